// The OV580 bridge's extension unit as a simulated device: 384-byte SPI requests over an SPI NOR
// model, reached over a SOCK_SEQPACKET socket beside the camera's video socket, with faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ov580_xu.h"
#include "sim/spi_nor_model.h"

namespace orvel::sim {

// The unit's state. Queries come on the server's thread; the inspection and fault setters are
// safe from any thread.
class XuUnit {
 public:
  static constexpr uint32_t kFlashSize = 512 * 1024;
  static constexpr uint8_t kUnitId = 4;

  struct Faults {
    int failSets = 0;         // the next N SET queries are refused
    bool neverDone = false;   // a write or erase never reports 0x56
    int64_t extraBusyMs = 0;  // 0x56 comes this much later than the chip's own busy time
    int corruptReads = 0;     // the next N page reads answer with one byte flipped
  };

  XuUnit() : flash_(kFlashSize) {}

  // One query; false when the control refuses it. `answer` is filled for a GET.
  bool Query(uint8_t query, uint8_t unit, uint8_t selector, const uint8_t* request, size_t size,
             ov580::Request* answer);

  void SetFaults(const Faults& faults);
  // Every SET request taken, in order.
  std::vector<ov580::Request> Requests() const;
  void ClearLog();
  std::vector<uint8_t> ReadFlash(uint32_t address, size_t size) const;
  void LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  int Erases() const;

  // Busy times of the chip (monotonic time of the process clock).
  int64_t pageProgramNs = 700'000;
  int64_t sectorEraseNs = 45'000'000;

 private:
  mutable std::mutex mutex_;
  SpiNorModel flash_;  // guarded by mutex_, like everything below
  Faults faults_;
  std::vector<ov580::Request> requests_;
  ov580::Request answer_{};   // what the next GET returns
  bool pendingDone_ = false;  // the answer's byte 0 becomes 0x56 once the chip is idle
};

// Serves one XuUnit on a socket, one host at a time, on its own thread.
class XuUnitServer {
 public:
  explicit XuUnitServer(XuUnit& unit) : unit_(unit) {}
  ~XuUnitServer() { Stop(); }
  bool Start(const std::string& socketPath, std::string* error);
  void Stop();

 private:
  void Loop();
  XuUnit& unit_;
  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Raw USB descriptors (the sysfs "descriptors" file) of a UVC bridge whose VideoControl interface
// carries an extension unit with the bridge's GUID and `unitId`, after `otherUnits` extension
// units of other GUIDs.
std::string UvcBridgeDescriptors(uint8_t unitId, int otherUnits = 0);

}  // namespace orvel::sim
