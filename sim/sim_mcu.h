// Simulated headset MCU: answers the text commands of its USB serial port, keeps a 16 MiB external
// flash, understands framed binary packets, and can misbehave on request.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/part_flash_model.h"
#include "sim/pty_device.h"
#include "sim/sim_device.h"

namespace orvel::sim {

// The device side of the MCU's port. Bytes from the host are a stream of text lines ended by "\r"
// and of binary frames (0x1C ... 0x1D, 0x7E escapes); each finished line or frame is handled and
// its reply sent, subject to the fault settings. Acknowledgements come as the device sends them,
// inside line ends ("\r\nOK\r\n", "\r\nOK 1\r\n", "\r\nNG\r\n"); data replies (flash bytes,
// versions, display-port state, IMU curves) are their text followed by "\r\n". Runs on the pty's
// thread; the inspection and fault setters are safe from any thread. Later device models (DFU
// loader, writer firmwares) derive from it and take over HandleCommand/HandlePacket.
class McuModel : public DeviceModel {
 public:
  static constexpr uint32_t kFlashSize = 16u << 20;
  static constexpr uint32_t kSectorSize = 4096;

  struct Faults {
    bool silent = false;       // never answer
    int64_t replyDelayMs = 0;  // every reply goes out this late
    size_t splitAfter = 0;     // > 0: a reply's first bytes at once, the rest splitGapMs later
    int64_t splitGapMs = 0;
    std::string garbageReply;    // non-empty: every text command is answered with this
    int answerCount = -1;        // >= 0: answer this many more commands, then fall silent
    bool wrongEcho = false;      // packets are echoed with wrong sequence bytes
    bool shortEcho = false;      // packets are echoed with their first byte only
    std::string echoPrefix;      // bytes sent before every echo
    int corruptReads = 0;        // the next N flash read replies carry a flipped bit
    std::string flashReadReply;  // non-empty: every flash read is answered with this line
  };

  McuModel();
  void OnHostBytes(const uint8_t* data, size_t size) override;
  void OnTick(int64_t nowNs) override;

  void SetFaults(const Faults& faults);
  Faults GetFaults() const;

  // Every text command received (without its "\r"), in order.
  std::vector<std::string> Commands() const;
  // Every raw byte received, in order.
  std::string RawBytes() const;
  // Every unescaped packet received.
  std::vector<std::vector<uint8_t>> Packets() const;
  void ClearLog();
  // True while delayed or split replies still wait to go out.
  bool HasPendingReplies() const;

  // Device state.
  int backlight = 3;  // guarded by mutex_ like everything below
  std::string dpReadyReply = "0";
  // The display port comes up this long after the last "dc_mirror" (or the model's start);
  // before that "dc_dp_ready" is answered "1". -1: it never comes up.
  int64_t dpReadyDelayMs = 0;
  int stereoCameraVersion = 1203;
  int colourCameraVersion = 2104;
  std::array<std::array<float, 16>, 4> imuCurves{};
  int resets = 0;
  // Called (with mutex_ held, on the port's thread) when "sysreset" arrives.
  std::function<void()> onSysreset;
  std::map<std::string, std::string> switches;  // last "on"/"off"-style state per command family
  // The display controller's and the codec's flash and their write and version commands.
  PartFlashModel partFlash;

  std::vector<uint8_t> ReadFlash(uint32_t address, size_t size) const;
  void WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes);  // bytes as stored
  int erases() const;
  template <class F>
  auto WithLock(F f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 protected:
  // Reply to one command line, or nullopt for no reply. Called with mutex_ held.
  virtual std::optional<std::string> HandleCommand(const std::string& line);
  // Reply bytes to one unescaped packet. Called with mutex_ held. Echoes the sequence bytes.
  virtual std::vector<uint8_t> HandlePacket(const std::vector<uint8_t>& packet);
  // Sends a reply through the fault settings. Called with mutex_ held.
  void Reply(std::string bytes, bool isText);
  // The flash as the firmware sees it, with mutex_ held.
  uint8_t FlashByte(uint32_t address) const;
  void SetFlashByte(uint32_t address, uint8_t value);
  void EraseFlashSector(uint32_t address);  // counted in erases()

  mutable std::mutex mutex_;

 private:
  std::optional<std::string> FlashCommand(const std::string& verb,
                                          const std::vector<std::string>& args);

  Faults faults_;
  std::string line_;
  bool inFrame_ = false;
  bool escape_ = false;
  std::vector<uint8_t> frame_;
  std::vector<std::string> commands_;
  std::string raw_;
  std::vector<std::vector<uint8_t>> packets_;
  std::map<uint32_t, std::vector<uint8_t>> sectors_;  // erased sectors are absent
  int erases_ = 0;
  struct Pending {
    int64_t dueNs;
    std::string bytes;
  };
  std::vector<Pending> pending_;
  int64_t mirrorAtNs_ = 0;
};

// The MCU as orvel-sim runs it: the model on a pseudo-terminal, published in the fake sysfs as a
// tty of USB device 7c3a:9fed. "sysreset" drops the port and its sysfs entry for resetDownMs;
// the MCU then comes back on a new pseudo-terminal.
class McuSimDevice : public SimDevice {
 public:
  McuSimDevice();
  ~McuSimDevice() override;
  int64_t resetDownMs = 3000;
  bool Start(SimContext& context, std::string* error) override;
  void Stop() override;
  std::string Describe() const override;
  McuModel& Model() { return *model_; }
  std::string PortPath() const;
  // True while a reset keeps the device away.
  bool Resetting() const;

 private:
  void ResetLoop();
  std::unique_ptr<McuModel> model_;
  std::unique_ptr<PtyDevice> pty_;  // guarded by resetMutex_
  FakeSysfs* sysfs_ = nullptr;
  mutable std::mutex resetMutex_;  // the port and its sysfs entry
  bool resetting_ = false;         // guarded by resetMutex_
  std::mutex signalMutex_;
  std::condition_variable signalCv_;
  bool resetAsked_ = false;  // guarded by signalMutex_
  bool stopping_ = false;    // guarded by signalMutex_
  std::thread resetThread_;
};

}  // namespace orvel::sim
