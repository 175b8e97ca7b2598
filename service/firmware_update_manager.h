// Firmware update of the radio receiver and the hand controllers: checks the image named by the
// request and flashes it on the update thread, reporting progress through a callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/radio/firmware_protocol.h"
#include "service/radio/tvr_device_info.h"

namespace tamo {

// Threads: Start, IsUpdating and the setters run on the socket thread; the update itself and the
// progress callback run on the update thread; Shutdown (and the destructor) on the owner's thread.
// One update at a time. The firmware helper and the callback are set before each Start and stay
// valid until the update has ended (the service waits for it before it stops its protocol).
class FirmwareUpdateManager {
 public:
  using ProgressCallback =
      std::function<void(bool final, ZC::DeviceType type, float percent, std::string state,
                         std::string result, std::string details)>;

  // Images are read only from this folder under the working directory.
  static constexpr const char* kFirmwareFolder = "hmd_firmwares";

  static FirmwareUpdateManager& Instance();
  FirmwareUpdateManager() = default;
  ~FirmwareUpdateManager();
  FirmwareUpdateManager(const FirmwareUpdateManager&) = delete;
  FirmwareUpdateManager& operator=(const FirmwareUpdateManager&) = delete;

  void SetFirmwareHelper(FirmwareProtocol* protocol);
  void SetProgressCallback(ProgressCallback cb);
  // Accepts an update of device `type` (0 receiver, 1 left, 2 right controller) with `image`, or
  // with the file at `path` when the image is empty; false when one runs already.
  bool Start(uint32_t type, std::vector<uint8_t> image, std::string path);
  // From an accepted Start until the update has ended and the receiver's stream runs again.
  bool IsUpdating() const;
  // Waits until no update runs.
  void WaitIdle();
  // Waits for a running update, then ends the update thread.
  void Shutdown();

  // The image of `path`, confined to <working directory>/hmd_firmwares: a regular file of 1 byte
  // to 65536 packets. Empty with `reason` set on any failure.
  static std::vector<uint8_t> LoadFirmwareFile(int type, const std::string& path,
                                               std::string* reason);

 private:
  void UpdateThread();
  bool RunUpdate();
  bool update_firmware_impl(int type);
  bool UpdateReceiver();
  bool UpdateController(int type);
  bool SendUpdatePacket(int type);
  void ReportProgress(bool final, float percent, const std::string& state,
                      const std::string& result, const std::string& details);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;                           // started by the first accepted Start
  bool thread_running_ = false;                  // guarded by mutex_
  bool updating_ = false;                        // guarded by mutex_
  FirmwareProtocol* firmware_helper_ = nullptr;  // guarded by mutex_ (set while idle)
  ProgressCallback progress_;                    // guarded by mutex_ (set while idle)

  // The running update's request; written by Start while idle, read by the update thread.
  uint32_t type_ = 0;
  std::string path_;
  std::vector<uint8_t> image_;
  uint16_t content_crc_ = 0;
};

}  // namespace tamo
