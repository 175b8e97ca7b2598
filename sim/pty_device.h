// A simulated serial device: a pseudo-terminal whose peer side runs a scripted device model.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::sim {

// What a simulated serial device does with the bytes the host writes. Called on the device's own
// thread; Send() may be called from any thread.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // Bytes written by the host, in arrival order (any chunking).
  virtual void OnHostBytes(const uint8_t* data, size_t size) = 0;
  // Called about every millisecond while the device runs (for streaming devices).
  virtual void OnTick(int64_t nowNs) {}

  // Set by PtyDevice before the model runs.
  std::function<void(const uint8_t*, size_t)> sendToHost;
  void Send(const std::string& s) {
    sendToHost(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void Send(const std::vector<uint8_t>& b) { sendToHost(b.data(), b.size()); }
};

// Opens a pseudo-terminal in raw mode: the master side non-blocking for the device model, and the
// slave side kept open (keepSlaveFd) so that the pty does not hang up between the host's opens.
bool OpenRawPty(int& masterFd, int& keepSlaveFd, std::string& slavePath, std::string* error);
// Writes all bytes to the non-blocking master side, waiting for room; gives up on a write error or
// once keepGoing() turns false.
void WriteToMaster(int masterFd, const uint8_t* data, size_t size,
                   const std::function<bool()>& keepGoing);

// Owns the master side of a pseudo-terminal. The host opens SlavePath() like a real port.
class PtyDevice {
 public:
  explicit PtyDevice(DeviceModel& model);
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();
  const std::string& SlavePath() const { return slavePath_; }
  // Simulates an unplug: the master closes, so the host's reads see a hang-up.
  void Unplug();

 private:
  void Run();
  DeviceModel& model_;
  int masterFd_ = -1;
  int keepSlaveFd_ = -1;  // keeps the slave side open so the pty does not hang up between opens
  std::string slavePath_;
  std::atomic<bool> stop_{false};
  std::mutex writeMutex_;
  std::thread thread_;
};

}  // namespace orvel::sim
