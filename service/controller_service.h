// The tracking service object: joins the client library (command socket and shared memory), the
// radio receiver (FirmwareProtocol) and the tracking engine (ControllerPoseProvider), and runs
// the head-pose, image, status and status-log threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/packet_header.h"
#include "protocol/service_share.h"
#include "service/calib_convert.h"
#include "service/controller_pose_provider.h"
#include "service/data_set_helper.h"
#include "service/data_share_server.h"
#include "service/firmware_update_manager.h"
#include "service/local_socket_server.h"
#include "service/radio/firmware_protocol.h"
#include "service/radio/tvr_device_info.h"
#include "service_common/packet_framing.h"

namespace tamo {

inline constexpr const char* kServiceVersion = kInterfaceVersion;

// Threads that touch this object:
// - the main thread: construction, Initialize, Stop, destruction;
// - the serial read thread (FirmwareProtocol): OnConnectionState, OnDeviceInfo, OnImuSample,
//   OnDeviceRawData, OnTimestampOffset, OnPairResult;
// - the socket thread: OnDataReceiver and every request handler;
// - the four worker threads below; the head-pose thread also reaches OnImuSample through
//   InjectTestImu during an offline test.
// The status block is written one field at a time (StatusStore); flags and deadlines are atomic;
// the device-info cache is guarded by cache_mutex_; OnImuSample runs one call at a time.
class ControllerService {
 public:
  struct Options {
    uint16_t port = kLocalSocketPort;  // tests may pick 0 (a free port)
    bool startWorkers = true;          // the four worker threads (tests drive the passes)
    bool startRadio = true;            // the receiver link (tests without a receiver skip it)
    // The firmware update manager; null: the process-wide one.
    FirmwareUpdateManager* updateManager = nullptr;
  };

  ControllerService();
  explicit ControllerService(Options options);
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  bool Initialize();
  void Stop();

  // Radio protocol callbacks.
  void OnConnectionState(ZC::DeviceType device, bool connected);
  void OnDeviceInfo(ZC::DeviceType device, TvrDeviceInfo& info);
  void OnImuSample(TvrHandImuRawData* sample);
  void OnDeviceRawData(ZC::TvrHandDeviceRawData* record);
  void OnTimestampOffset(uint64_t receiverTime, uint64_t cameraTime, uint64_t receiverToHost);

  // Command dispatcher (runs on the socket thread).
  void OnDataReceiver(int32_t socket, const DataHeader& header, const uint8_t* body);
  void SendDeviceStateChanged(int32_t device);
  void OnPairResult(bool leftPaired, bool rightPaired);
  void OnUpdateProgress(bool final, ZC::DeviceType deviceType, float percent,
                        const std::string& state, const std::string& result,
                        const std::string& details);

  // One pass of each worker loop (the threads call them on their periods).
  void HeadPosePass();
  void ImagePass();
  void StatusPass();
  void StatusLogPass();
  void InjectTestImu();
  const ServiceImageSlot* NewestImageSlot();

  ServiceSystemInfo* Status() const { return status_; }
  DataShareServer& Share() { return data_share_server_; }
  FirmwareProtocol& Protocol() { return firmware_protocol_; }
  FirmwareUpdateManager& UpdateManager() { return update_manager_; }
  DataSetHelper& Recorder() { return data_set_helper_; }
  uint16_t Port() const { return local_socket_server_.Port(); }
  bool OfflineTestActive() const { return offline_test_.load(); }

 private:
  void HeadPoseThread();
  void ImageThread();
  void StatusThread();
  void StatusLogThread();
  // Runs one pass of a worker loop; an exception ends the pass, never the thread (logged, 1 in
  // 100).
  static void RunPass(const char* name, std::atomic<uint64_t>* errors,
                      const std::function<void()>& pass);

  bool SendReply(int32_t socket, uint64_t requestId, uint16_t command, const std::string& text);
  void SendErrorReply(int32_t socket, uint64_t requestId, uint16_t command, const char* message);
  void SendEvent(int32_t command, const std::string& text);

  std::string DoGetDeviceInfo(const std::string& body, bool* ok);
  std::string DoPairController(const std::string& body);
  std::string DoUpdateFirmware(const std::string& body);
  std::string QueryPairState();
  std::string DoStopImuLostAnalysis();
  bool DoHapticWithArgs(const std::string& body);

  void WriteStatusTimeOffset(uint64_t offset);
  ServiceTestControl* TestControl() const;

  const Options options_;
  std::atomic<bool> running_{false};
  DataShareServer data_share_server_;
  LocalSocketServer local_socket_server_;
  ControllerPoseProvider controller_pose_provider_;
  FirmwareProtocol firmware_protocol_;
  FirmwareUpdateManager& update_manager_;

  std::mutex cache_mutex_;
  TvrDeviceInfo device_info_[3]{};          // guarded by cache_mutex_
  uint32_t reported_state_[3] = {0, 0, 0};  // guarded by cache_mutex_: connection last reported
  int32_t battery_[3] = {0, 0, 0};          // guarded by cache_mutex_
  int32_t charging_[3] = {0, 0, 0};         // guarded by cache_mutex_
  ZC::TvrHandDeviceRawData raw_data_[2]{};  // guarded by cache_mutex_

  // One stream parser per connection, used only on the socket thread.
  std::map<int32_t, std::unique_ptr<PacketStreamParser>> parsers_;

  std::thread threads_[4];
  std::atomic<bool> offline_test_{false};
  std::atomic<bool> pairing_active_{false};
  std::atomic<bool> recording_{false};
  CalibConvert calib_convert_;
  DataSetHelper data_set_helper_;
  ServiceSystemInfo* status_ = nullptr;
  // Host-millisecond deadlines of the heartbeats: left IMU, right IMU, head pose, image.
  std::atomic<int64_t> deadlines_[4] = {0, 0, 0, 0};

  // Serialises OnImuSample (serial read thread and, in the offline test, the head-pose thread).
  std::mutex imu_mutex_;
  uint64_t last_imu_ts_[2] = {0, 0};    // guarded by imu_mutex_
  uint64_t imu_gap_count_[2] = {0, 0};  // guarded by imu_mutex_
  uint64_t bad_hand_count_ = 0;         // guarded by imu_mutex_

  // Camera-to-host offset filter (serial read thread; cleared from OnImuSample).
  std::mutex offset_mutex_;
  uint64_t prev_camera_time_ = 0;  // guarded by offset_mutex_
  uint64_t prev_receiver_time_ = 0;
  uint64_t prev_offset_ = 0;

  // Head-pose thread state.
  uint64_t last_head_ts_ = 0;
  uint64_t head_sleep_count_ = 0;
  uint64_t head_gap_count_ = 0;
  uint64_t last_injected_ts_[2] = {0, 0};
  // Image thread state.
  uint64_t last_image_ts_ = 0;
  uint64_t bad_image_count_ = 0;
  std::atomic<uint64_t> image_error_count_{0};
  std::atomic<uint64_t> head_error_count_{0};
  std::atomic<uint64_t> status_error_count_{0};
  // Status threads' state.
  int64_t next_port_check_ms_ = 0;
  int64_t next_pair_check_ms_ = 0;
  int64_t next_status_log_ms_ = 0;

  // Pairing events already reported.
  std::atomic<bool> left_reported_{false};
  std::atomic<bool> right_reported_{false};
  std::atomic<bool> completion_reported_{false};
};

}  // namespace tamo
