// The radio receiver's protocol over the serial link: frames, receive handlers, the receiver's
// data stream, device information, pairing, clock synchronisation and controller requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wake_word.h"
#include "protocol/service_share.h"
#include "service/radio/dongle_timer_service.h"
#include "service/radio/radio_frame.h"
#include "service/radio/tvr_device_info.h"
#include "service/radio/uart_manager.h"

namespace tamo {

// One per process (the service's firmware_protocol_). Threads:
// - the serial read thread runs OnUartData and every receive handler;
// - the timer thread runs the 500 ms keep-alive tick and the pair-status poll;
// - the socket thread (requests) and the update thread call the request operations, whose
//   request-and-wait loops sleep on the caller's thread while the read thread sets the flags;
// - a small worker thread of this object restarts the stream after a reopen, so that the read
//   thread never waits for replies that only it could read.
// Flags and counters shared between them are atomic; samples, input records and device records
// are copied under records_mutex_. The IMU callback never runs on two threads at once.
class FirmwareProtocol : public UartManager {
 public:
  using ImuCallback = std::function<void(TvrHandImuRawData*)>;
  using InputDataCallback = std::function<void(ZC::TvrHandDeviceRawData*)>;
  using TimestampOffsetCallback =
      std::function<void(uint64_t receiverTime, uint64_t cameraTime, uint64_t receiverToHost)>;
  using ConnectionStateCallback = std::function<void(ZC::DeviceType, bool)>;
  using DeviceInfoCallback = std::function<void(ZC::DeviceType, TvrDeviceInfo&)>;
  using PairResultCallback = std::function<void(bool leftPaired, bool rightPaired)>;

  static constexpr int64_t kKeepAlivePeriodMs = 500;
  static constexpr int64_t kDisconnectAfterMs = 2500;
  static constexpr int64_t kBootModeTimeoutMs = 15000;
  static constexpr int64_t kAssumedLatencyNs = 2000000;
  static constexpr int64_t kImuRatePerSecond = 250;

  explicit FirmwareProtocol(DongleTimerService& timers = DongleTimerService::Instance());
  ~FirmwareProtocol() override;

  // Callbacks are installed before Initialize and not changed while the link runs.
  void SetImuCallback(ImuCallback cb) { imu_cb_ = std::move(cb); }
  void SetInputDataCallback(InputDataCallback cb) { input_cb_ = std::move(cb); }
  void SetTimestampOffsetCallback(TimestampOffsetCallback cb) { timestamp_cb_ = std::move(cb); }
  void SetConnectionStateCallback(ConnectionStateCallback cb) { connection_cb_ = std::move(cb); }
  void SetDeviceInfoCallback(DeviceInfoCallback cb) { device_info_cb_ = std::move(cb); }
  void SetPairResultCallback(PairResultCallback cb) { pair_result_cb_ = std::move(cb); }

  // --- life cycle and stream ---
  bool Initialize();
  void Stop();
  // Stop, then end the worker and the serial read thread and close the port: once it returns no
  // callback runs any more, so their owner may tear down what they write to. Final: the link does
  // not open again.
  void Shutdown();
  void OnReopenCallBack();
  void StartDataFlow();
  bool ReStartDataFlow();
  void StopDataFlow();
  // ReStartDataFlow on this object's worker thread, for callers on the read thread.
  void RequestDataFlowRestart();
  void KeepAliveTick();
  void KeepDataFlowOpen();
  void PollDeviceState();

  // --- device information ---
  void GetDeviceVersionInfo(int index, ZC::DeviceType type);
  void GetVersion(int index);
  void GetSn(int index);
  // A copy of record 1, 2 or 3 for those indexes, record 0 for any other.
  TvrDeviceInfo GetDeviceInfo(int index) const;
  bool IsLeftConnected() const;
  bool IsRightConnected() const;

  // --- pairing ---
  void StartPairController();
  void StopPairController();
  void ClearControllerPair();
  bool QueryPairStatus();
  uint8_t PairStatus() const { return pair_status_.load(); }
  bool IsPairing() const { return pair_status_timer_.load() != nullptr; }

  // --- clock, requests ---
  void SendTimeSync(uint64_t hostNs);
  void Pause();
  void Resume();
  bool IsPaused() const { return paused_.load(); }
  void SendHaptic(int hand, float duration, float frequency, float amplitude);
  void StartImuLostAnalyze();
  void StopImuLostAnalyze(float* rightRate, float* leftRate);
  void EnableDebugLog();
  void DisableDebugLog();
  void ReadVddVoltage();

  // --- firmware update (command 0x100F); called on the update thread ---
  // type: 0 receiver (boot loader), 1 or 2 controller (over the air).
  void EnterUpdateMode(int type);
  void LeaveUpdateMode();
  bool StartUpdate(int type);
  bool SendUpgradePackageInfo(int type, uint32_t size, uint16_t crc);
  bool RequestOTABitmap(int type);
  bool StopUpdate(int type);
  bool SendOtaPacket(int type, uint16_t index, const uint8_t* data, uint32_t length);
  bool SendPacketWithAck(const uint8_t* frame, uint32_t length);
  bool IsAllPacketsReceived(uint32_t count);
  std::vector<uint16_t> GetMissingPackets(uint32_t count);
  bool ReadyReceived() const { return ready_received_.load(); }
  // The controller's answer to FINISH: 0 none since FINISH was sent, 1 VERIFY SUCCESS, -1 VERIFY
  // FAILED.
  int VerifyResult() const { return verify_result_.load(); }

  // --- receive path ---
  void OnUartData(const uint8_t* data, uint32_t length);
  // False when the frame's handler dropped it for a failed check byte.
  bool Dispatch(uint8_t* frame, uint32_t length);
  void InjectImuSample(TvrHandImuRawData* sample);

  std::string GetPortName() const { return PortName(); }
  bool DataFlowStarted() const { return data_flow_is_start_.load(); }
  bool IsBootMode() const { return boot_.load(); }
  // Offset in ns to add to a receiver time to get host time (two's complement when the receiver's
  // clock is ahead); 0 until the first accepted synchronisation.
  uint64_t ReceiverToHostOffset() const { return receiver_to_host_.load(); }
  // Newest sample / input record of hand 1 or 2; false before the first.
  bool NewestImuSample(int hand, TvrHandImuRawData* out) const;
  bool NewestInputData(int hand, ZC::TvrHandDeviceRawData* out) const;
  // Host ms of the newest IMU sample of hand 1 or 2; 0 before the first.
  int64_t ImuTimeMs(int hand) const;
  // IMU frames dropped for a failed check byte (the count behind the mismatch log line).
  uint64_t BadFrameCount() const { return bad_imu_frames_.load(); }

  // Set by the firmware update between its enter and leave steps.
  std::atomic<bool> is_updating_{false};

 protected:
  // Every frame the protocol sends goes through here (tests replace it with an in-process peer).
  virtual bool SendFrame(const uint8_t* frame, uint32_t length);
  virtual bool LinkIsOpen() const { return IsOpen(); }
  bool SendCommand(uint16_t command, const void* payload, uint32_t payloadLength);

 private:
  void OnStartDataFlowResponse(const uint8_t* f, uint32_t len);
  void OnStopImuLostAnalyze(const uint8_t* f, uint32_t len);
  void OnReadVddVoltage(const uint8_t* f, uint32_t len);
  void OnDebugLogControl(const uint8_t* f, uint32_t len);
  // The two data handlers judge their frame's check byte: false when it failed.
  bool OnControllerImuData(uint8_t* f, uint32_t len);
  void OnHeadNrfData(const uint8_t* f, uint32_t len);
  bool OnControllerData(uint8_t* f, uint32_t len);
  void OnReadTimestampOffset(const uint8_t* f, uint32_t len);
  void OnTimeSync(const uint8_t* f, uint32_t len);
  void OnReadSn(const uint8_t* f, uint32_t len);
  void OnReadVersion(const uint8_t* f, uint32_t len);
  void OnFirmwareUpgrade(const uint8_t* f, uint32_t len);
  void OnPairControllerResponse(const uint8_t* f, uint32_t len);
  void OnQueryPairStatus(const uint8_t* f, uint32_t len);
  void OnRadioStatistics(const uint8_t* f, uint32_t len);
  void OnDebugLogOutput(const uint8_t* f, uint32_t len);

  bool SendUpgradeCommand(const std::vector<uint8_t>& payload);
  // Waits until the reply handler has set `flag`, at most `timeoutMs` on the process clock; true
  // when it is set.
  bool WaitForReply(const std::atomic<bool>& flag, int64_t timeoutMs);
  void CallImuCallback(TvrHandImuRawData* sample);
  // Keeps the sample as its hand's newest; returns the hand index, or -1 for no hand.
  int StoreNewestImu(const TvrHandImuRawData& sample);
  bool SoftwareVersionEmpty(int index) const;
  void SetConnectionState(int index, bool connected);
  void WorkerLoop();
  void PostWork(std::function<void()> work);
  void StopWorker();

  DongleTimerService& timers_;
  radio::FrameReassembler reassembler_;

  ImuCallback imu_cb_;
  InputDataCallback input_cb_;
  TimestampOffsetCallback timestamp_cb_;
  ConnectionStateCallback connection_cb_;
  DeviceInfoCallback device_info_cb_;
  PairResultCallback pair_result_cb_;
  std::mutex imu_cb_mutex_;  // the IMU callback runs on one thread at a time

  // Newest samples and records; guarded by records_mutex_.
  mutable std::mutex records_mutex_;
  TvrHandImuRawData newest_imu_[2]{};
  ZC::TvrHandDeviceRawData newest_input_[2]{};
  bool have_imu_[2]{};
  bool have_input_[2]{};
  TvrDeviceInfo devices_[4]{};
  bool reported_[3]{};
  uint64_t version_receipts_[4]{};

  std::atomic<int64_t> imu_time_ms_[2]{};
  std::atomic<uint64_t> bad_imu_frames_{0};

  // Stream and modes.
  std::atomic<bool> data_flow_is_start_{false};
  std::atomic<bool> boot_{false};
  std::atomic<int64_t> boot_time_{0};
  std::atomic<bool> paused_{false};
  std::atomic<DongleTimer*> query_version_timer_{nullptr};
  std::atomic<uint64_t> ticks_{0};

  // Pairing.
  std::atomic<DongleTimer*> pair_status_timer_{nullptr};
  std::atomic<bool> pairing_start_pending_{false};
  std::atomic<bool> pair_clear_pending_{false};
  std::atomic<uint8_t> pair_status_{0xFF};
  std::atomic<uint64_t> pair_none_count_{0};
  std::atomic<uint64_t> pair_error_count_{0};

  // Loss analysis.
  std::atomic<bool> loss_active_{false};
  std::atomic<uint64_t> loss_left_{0};
  std::atomic<uint64_t> loss_right_{0};
  std::atomic<int64_t> loss_start_ms_{0};

  // Clock synchronisation. The filter state lives as long as the object and is touched only on
  // the read thread; the last request time is written by the tick.
  std::atomic<uint64_t> last_sync_time_{0};
  std::atomic<uint64_t> receiver_to_host_{0};
  bool have_previous_offset_ = false;
  int64_t previous_offset_ = 0;
  int64_t offset_mean_ = 0;
  uint64_t offset_count_ = 0;

  // Firmware update: flags set by OnFirmwareUpgrade on the read thread and awaited by the update
  // thread, which upgrade_reply_ wakes after each reply; the bitmap of received packets is guarded
  // by bitmap_mutex_.
  std::atomic<bool> current_upgrade_cmd_result_{false};
  std::atomic<bool> package_info_ack_{false};
  std::atomic<bool> packet_ack_{false};
  std::atomic<bool> waiting_ready_{false};
  std::atomic<bool> ready_received_{false};
  std::atomic<bool> bitmap_received_{false};
  std::atomic<int> verify_result_{0};
  orvel::platform::WakeWord upgrade_reply_;
  std::mutex bitmap_mutex_;
  std::vector<uint8_t> bitmap_;  // guarded by bitmap_mutex_
  uint32_t bitmap_packets_ = 0;  // guarded by bitmap_mutex_

  // Worker for stream restarts requested from the read thread.
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<std::function<void()>> worker_queue_;
  bool worker_stop_ = false;
  std::atomic<bool> shut_down_{false};  // Shutdown has run
  std::thread worker_;
};

}  // namespace tamo
