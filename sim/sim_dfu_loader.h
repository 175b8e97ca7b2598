// Simulated MCU with its USB DFU loader: the application's command port restarts into the loader
// ("reboot_loader") or itself ("sysreset"); the loader takes an image container over DFU control
// transfers, checks it and restarts into it. Faults on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/usb_dfu.h"
#include "sim/mcu_writer_firmware.h"
#include "sim/sim_device.h"
#include "sim/sim_mcu.h"

namespace orvel::sim {

// zlib's CRC-32, as the loader checks its images.
uint32_t ImageCrc32(const uint8_t* data, size_t size);

// The loader's image container: a 20-byte little-endian header, then the payload. The kind
// chooses the program: the normal firmware, or a writer firmware added with AddWriter.
struct McuImageHeader {
  static constexpr uint32_t kMagic = 0x55434D4F;  // "OMCU"
  static constexpr size_t kSize = 20;
  static constexpr uint32_t kKindApplication = 1;
  uint32_t magic = kMagic;
  uint32_t kind = kKindApplication;
  uint32_t version = 0;
  uint32_t length = 0;  // payload bytes
  uint32_t crc32 = 0;   // zlib CRC-32 of the payload
};
std::vector<uint8_t> BuildMcuImage(uint32_t version, const std::vector<uint8_t>& payload,
                                   uint32_t kind = McuImageHeader::kKindApplication);
// nullopt when the bytes are not one whole, intact container.
std::optional<McuImageHeader> CheckMcuImage(const std::vector<uint8_t>& bytes);

// The MCU model with its loader. Text commands arrive on the pty thread, control transfers on the
// device's socket thread; restarts move on in Poll(), by the process clock (platform::GetClock()),
// so a test clock drives them. Everything is guarded by mutex_.
// A writer firmware, once installed, runs instead of the application (Mode::kWriter) on the same
// port until it restarts into the loader.
class McuLoaderModel : public McuModel {
 public:
  enum class Mode { kApplication, kRestarting, kLoader, kWriter };
  static constexpr uint32_t kLoaderCapBytes = 16u << 20;

  struct LoaderFaults {
    int failTransfers = 0;          // this many transfers fail (stall) ...
    int failFromBlock = -1;         // ... starting at the DNLOAD of this block (-1: at once)
    int idleAfterDnload = 0;        // this many DNLOADs are answered with dfuDNLOAD-IDLE, not busy
    bool stuckError = false;        // GETSTATUS answers dfuERROR; ABORT does not clear it
    bool failVersionRead = false;   // the loader version request stalls
    int64_t restartDelayMs = 3000;  // a restart takes the device away for this long
    bool neverReturn = false;       // the application never comes back after a restart
  };

  McuLoaderModel();

  void SetLoaderFaults(const LoaderFaults& faults);
  LoaderFaults GetLoaderFaults() const;
  Mode GetMode() const;
  // Version the application reports on "ver".
  uint32_t ApplicationVersion() const;
  void SetApplicationVersion(uint32_t version);
  void SetLoaderVersion(uint8_t major, uint8_t minor);
  // Puts the MCU into its loader at once (as if it had been restarted into it earlier).
  void EnterLoaderNow();
  // Every setup packet received, in order.
  std::vector<dfu::SetupPacket> SetupLog() const;
  // Payload sizes of the DNLOAD requests received, in order.
  std::vector<size_t> DnloadSizes() const;
  int ImagesInstalled() const;
  int RejectedImages() const;
  // The loader can install `writer` (by its kind). Its fields are guarded by this model's lock.
  template <class W>
  W& AddWriter(std::unique_ptr<W> writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    W& w = *writer;
    writers_.push_back(std::move(writer));
    return w;
  }
  // Kind of the program the MCU runs or restarts into (the application's when none installed).
  uint32_t RunningKind() const;

  // Control transfer: the reply's result (bytes, or -1 for a stall) and IN data.
  int32_t Control(const dfu::SetupPacket& setup, const std::vector<uint8_t>& out,
                  std::vector<uint8_t>* in);
  // The host let go of the loader's interface: a complete, intact image is installed and run.
  void LoaderReleased();
  // Moves a pending restart on when its time has come.
  void Poll();

  // Presence changes, called with mutex_ held: the command port and the loader's USB device.
  std::function<void(bool)> onCommandPort;
  std::function<void(bool)> onLoader;

 protected:
  std::optional<std::string> HandleCommand(const std::string& line) override;
  std::vector<uint8_t> HandlePacket(const std::vector<uint8_t>& packet) override;

 private:
  class Flash;
  void StartRestart(Mode target);
  bool FailThisTransfer(const dfu::SetupPacket& setup);

  LoaderFaults loaderFaults_;
  Mode mode_ = Mode::kApplication;
  Mode restartTarget_ = Mode::kApplication;
  int64_t restartDueNs_ = 0;
  uint32_t applicationVersion_ = 100;
  uint8_t loaderVersion_[2] = {1, 1};
  int state_ = dfu::kStateIdle;
  std::vector<uint8_t> image_;
  int lastBlock_ = -1;
  size_t lastBlockSize_ = 0;
  int failing_ = 0;
  std::vector<dfu::SetupPacket> setupLog_;
  std::vector<size_t> dnloadSizes_;
  int installed_ = 0;
  int rejected_ = 0;
  std::vector<std::unique_ptr<McuWriterFirmware>> writers_;
  McuWriterFirmware* writer_ = nullptr;  // installed writer firmware; null: the application
};

// The MCU with its loader as a running device: the command port on a pseudo-terminal
// (tty 7c3a:9fed) and the loader's control endpoint on a SOCK_SEQPACKET socket (USB device
// 7c3a:a014), each listed in the fake sysfs only while the MCU presents it. A thread serves both;
// Sync() serves whatever is queued at once, for a test clock that calls it from its sleeps.
class McuDfuSimDevice : public SimDevice {
 public:
  McuDfuSimDevice();
  ~McuDfuSimDevice() override;
  bool Start(SimContext& context, std::string* error) override;
  void Stop() override;
  std::string Describe() const override;
  void Sync();
  // The command port's line drops (a pulled cable): a host that holds it open sees a hang-up, and
  // the port comes back at once as a new pseudo-terminal. Call it only while no other thread asks
  // for PortPath().
  bool HangUpCommandPort(std::string* error);
  // The cable: unplugged, neither the command port nor the loader is listed; plugged in again,
  // whichever of them the MCU presents is listed again. Not while the MCU restarts.
  void SetPlugged(bool plugged);

  McuLoaderModel& Model() { return model_; }
  const std::string& PortPath() const { return slavePath_; }
  const std::string& SocketPath() const { return socketPath_; }

 private:
  void Run();
  void Pump();  // with ioMutex_ held
  void Drop();  // closes the host's connection; with ioMutex_ held

  McuLoaderModel model_;
  FakeSysfs* sysfs_ = nullptr;
  std::string slavePath_, socketPath_;
  int masterFd_ = -1, keepSlaveFd_ = -1, listenFd_ = -1, connFd_ = -1;
  std::mutex ioMutex_;
  std::mutex writeMutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvel::sim
