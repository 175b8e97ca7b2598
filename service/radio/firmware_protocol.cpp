// The radio receiver's protocol: sending frames, reassembly and the receive handlers.
#include "service/radio/firmware_protocol.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "service/radio/radio_log.h"

namespace tamo {

namespace {
// Turns bytes from the radio receiver into handler calls and builds the command frames sent to it.
// OnUartData feeds the reassembler, which passes frames to Dispatch, and Dispatch picks a handler
// by command number. IMU and controller records are checked against their checksum, stored per
// hand under records_mutex_ for the Newest getters, and then given to the installed callbacks.
// Work that has to wait for replies goes through PostWork to a worker thread. Shutdown ends the
// worker before the link.
constexpr const char* kTag = "zaric::tesh_proto";
}  // namespace

using namespace radio;

FirmwareProtocol::FirmwareProtocol(DongleTimerService& timers)
    : timers_(timers), reassembler_([this](uint8_t* f, uint32_t n) { return Dispatch(f, n); }) {
  // Slots 0, 1 and 2 get their index as device type; slot 3 gets kDeviceAuxiliary.
  for (int i = 0; i < 4; ++i) devices_[i].device_type = i < 3 ? uint32_t(i) : ZC::kDeviceAuxiliary;
  // Started in the constructor body, when the mutex, condition variable and queue that the loop
  // uses at once are all constructed.
  worker_ = std::thread([this] { WorkerLoop(); });
}

FirmwareProtocol::~FirmwareProtocol() {
  // The read thread calls into this object: end it before the members go.
  Shutdown();
}

void FirmwareProtocol::Shutdown() {
  // The exchange lets only the first call through, so the destructor does nothing more after an
  // explicit Shutdown.
  if (shut_down_.exchange(true)) return;
  Stop();
  // Joins the worker, so no posted task is still running when ShutdownLink begins.
  StopWorker();
  ShutdownLink();
}

bool FirmwareProtocol::SendFrame(const uint8_t* frame, uint32_t length) {
  return uart_write(frame, int(length));
}

bool FirmwareProtocol::SendCommand(uint16_t command, const void* payload, uint32_t payloadLength) {
  uint8_t frame[64];
  // Header and payload together must fit the 64-byte buffer; a longer payload is refused and
  // nothing is sent.
  if (payloadLength + kFrameHeaderSize > sizeof(frame)) return false;
  const uint32_t n = BuildFrame(command, payload, payloadLength, frame);
  return SendFrame(frame, n);
}

// The log line records the request only; the receiver's answer arrives separately and is reported
// by OnDebugLogControl.
void FirmwareProtocol::EnableDebugLog() {
  const uint8_t payload[3] = {1, 0, 1};
  SendCommand(kCmdDebugLogControl, payload, 3);
  LogPrintf("%s debug:EnableDebugLog\n", kTag);
}

void FirmwareProtocol::DisableDebugLog() {
  const uint8_t payload[3] = {0, 0, 0};
  SendCommand(kCmdDebugLogControl, payload, 3);
  LogPrintf("%s debug:DisableDebugLog\n", kTag);
}

void FirmwareProtocol::ReadVddVoltage() {
  const uint8_t payload[2] = {0, 0};
  SendCommand(kCmdReadVddVoltage, payload, 2);
  LogPrintf("%s debug:ReadVddVoltage\n", kTag);
}

void FirmwareProtocol::OnUartData(const uint8_t* data, uint32_t length) {
  reassembler_.Push(data, length);
}

// Returns false only when an IMU or controller frame fails its checksum. Unknown commands and
// frames that are too short for their handler still give true. The command number is read from
// bytes 6 and 7, so the caller must pass at least 8 bytes.
bool FirmwareProtocol::Dispatch(uint8_t* f, uint32_t len) {
  switch (ReadU16(f + 6)) {
    case kCmdStartStream:
      OnStartDataFlowResponse(f, len);
      break;
    case kCmdStopStream:
      data_flow_is_start_.store(false);
      break;
    case kCmdStopImuLostAnalyze:
      OnStopImuLostAnalyze(f, len);
      break;
    case kCmdReadVddVoltage:
      OnReadVddVoltage(f, len);
      break;
    case kCmdDebugLogControl:
      OnDebugLogControl(f, len);
      break;
    case kCmdControllerImuData:
      return OnControllerImuData(f, len);
    case kCmdHeadNrfData:
      OnHeadNrfData(f, len);
      break;
    case kCmdControllerData:
      return OnControllerData(f, len);
    case kCmdTimestampOffset:
      OnReadTimestampOffset(f, len);
      break;
    case kCmdTimeSync:
      OnTimeSync(f, len);
      break;
    case kCmdReadSn:
      OnReadSn(f, len);
      break;
    case kCmdReadVersion:
      OnReadVersion(f, len);
      break;
    case kCmdFirmwareUpgrade:
      OnFirmwareUpgrade(f, len);
      break;
    case kCmdPairControl:
      OnPairControllerResponse(f, len);
      break;
    case kCmdQueryPairStatus:
      OnQueryPairStatus(f, len);
      break;
    case kCmdRadioStatistics:
      OnRadioStatistics(f, len);
      break;
    case kCmdDebugLogOutput:
      OnDebugLogOutput(f, len);
      break;
    default:
      break;
  }
  return true;
}

void FirmwareProtocol::CallImuCallback(TvrHandImuRawData* sample) {
  if (!imu_cb_) return;
  // Keeps a radio sample and an injected one from running the callback at the same time. The mutex
  // is not recursive, so the callback must not call InjectImuSample.
  std::lock_guard<std::mutex> lock(imu_cb_mutex_);
  imu_cb_(sample);
}

bool FirmwareProtocol::OnControllerImuData(uint8_t* f, uint32_t len) {
  if (len < kImuFrameLength) {
    LogPrintf("%s error:OnControllerImuData, invalid len = %d\n", kTag, int(len));
    return true;
  }
  // The last byte of the fixed frame length holds the XOR of all bytes before it; bytes beyond
  // that length are not looked at.
  const uint8_t computed = XorChecksum(f, kImuFrameLength - 1);
  if (computed != f[kImuFrameLength - 1]) {
    // Logs the 1st, 6th, 11th bad frame and so on, so a noisy link does not flood the log.
    if (bad_imu_frames_.fetch_add(1) % 5 == 0)
      LogPrintf("%s info:OnControllerImuData, invalid data, now crc != old crc, %d,%d\n", kTag,
                int(computed), int(f[kImuFrameLength - 1]));
    return false;
  }
  // Points into the frame instead of copying. StoreNewestImu copies the sample before the callback
  // gets its mutable pointer, so changes made there do not reach the stored record.
  auto* sample = reinterpret_cast<TvrHandImuRawData*>(f + kFrameHeaderSize);
  const int h = StoreNewestImu(*sample);
  if (h >= 0 && loss_active_.load()) (h == 0 ? loss_left_ : loss_right_).fetch_add(1);
  CallImuCallback(sample);
  return true;
}

// Takes the same path as a radio sample, but without the checksum and without counting towards the
// loss analysis.
void FirmwareProtocol::InjectImuSample(TvrHandImuRawData* sample) {
  if (!sample) return;
  StoreNewestImu(*sample);
  CallImuCallback(sample);
}

// Maps hand 1 to index 0 and hand 2 to index 1. Any other hand gives -1 and is not stored, though
// both callers still pass the sample to the callback.
int FirmwareProtocol::StoreNewestImu(const TvrHandImuRawData& sample) {
  if (sample.hand != 1 && sample.hand != 2) return -1;
  const int h = sample.hand - 1;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    std::memcpy(&newest_imu_[h], &sample, sizeof(TvrHandImuRawData));
    have_imu_[h] = true;
  }
  // The time comes from NowMilliseconds at storing, not from the sample.
  imu_time_ms_[h].store(NowMilliseconds());
  return h;
}

bool FirmwareProtocol::OnControllerData(uint8_t* f, uint32_t len) {
  if (len < kControllerFrameLength) {
    LogPrintf("%s error:OnControllerData, invalid len = %d\n", kTag, int(len));
    return true;
  }
  // Dropped silently.
  if (XorChecksum(f, kControllerFrameLength - 1) != f[kControllerFrameLength - 1]) return false;
  auto* record = reinterpret_cast<ZC::TvrHandDeviceRawData*>(f + kFrameHeaderSize);
  const uint8_t hand = f[kFrameHeaderSize];
  // A record with another hand value is not stored but still reaches the callback.
  if (hand == 1 || hand == 2) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    std::memcpy(&newest_input_[hand - 1], record, sizeof(ZC::TvrHandDeviceRawData));
    have_input_[hand - 1] = true;
  }
  if (input_cb_) input_cb_(record);
  return true;
}

void FirmwareProtocol::OnReadTimestampOffset(const uint8_t* f, uint32_t len) {
  // The last field read starts at offset 17 and is 8 bytes long, hence 25.
  if (len < 25) {
    LogPrintf("%s error:OnReadTimestampOffset, invalid len = %d\n", kTag, int(len));
    return;
  }
  if (!timestamp_cb_) {
    LogPrintf("%s error:OnReadTimestampOffset, no timestamp callback installed\n", kTag);
    return;
  }
  timestamp_cb_(ReadU64(f + 17), ReadU64(f + 9), receiver_to_host_.load());
}

void FirmwareProtocol::OnStopImuLostAnalyze(const uint8_t* f, uint32_t len) {
  LogPrintf("%s info:OnStopImuLostAnalyze\n", kTag);
  if (len < 33) {
    LogPrintf("%s error:OnStopImuLostAnalyze, invalid len = %d\n", kTag, int(len));
    return;
  }
  const uint32_t left = ReadU32(f + 9);
  const uint32_t right = ReadU32(f + 13);
  const uint64_t start = ReadU64(f + 17);
  const uint64_t end = ReadU64(f + 25);
  // Each time is cut to whole milliseconds before subtracting: 1999999 and 2000000 become 1 and 2,
  // a window of 1 ms. The signed type lets an end before the start come out negative.
  const int64_t ms = int64_t(end / 1000000) - int64_t(start / 1000000);
  // The number of samples due from each hand in the window. It must be above 0, as it is the
  // divisor below.
  const double expected = double(ms) / 1000.0 * double(kImuRatePerSecond);
  if (expected <= 0.0) {
    // A window shorter than one sample period expects nothing: no rate to give.
    LogPrintf("%s debug:left lost rate = n/a, right lost rate = n/a (window %lld ms)\n", kTag,
              static_cast<long long>(ms));
    return;
  }
  // The counts are samples that arrived: 90 of 100 expected gives 0.1. More arrivals than expected
  // give a negative rate.
  LogPrintf("%s debug:left lost rate = %f, right lost rate = %f\n", kTag, 1.0 - left / expected,
            1.0 - right / expected);
}

void FirmwareProtocol::OnReadVddVoltage(const uint8_t* f, uint32_t len) {
  if (len < 12) {
    LogPrintf("%s error:OnReadVddVoltage, invalid len = %d\n", kTag, int(len));
    return;
  }
  const unsigned v = ReadU16(f + 10);
  LogPrintf("%s debug:OnReadVddVoltage: VDD voltage = %u (0x%04X)\n", kTag, v, v);
}

void FirmwareProtocol::OnDebugLogControl(const uint8_t* f, uint32_t len) {
  if (len < 11) {
    LogPrintf("%s error:OnDebugLogControl, invalid len = %d\n", kTag, int(len));
    return;
  }
  // Values other than 0 and 1 are not logged.
  if (f[9] == 1)
    LogPrintf("%s debug:OnDebugLogControl: Debug log enabled\n", kTag);
  else if (f[9] == 0)
    LogPrintf("%s debug:OnDebugLogControl: Debug log disabled\n", kTag);
}

void FirmwareProtocol::OnRadioStatistics(const uint8_t* f, uint32_t len) {
  if (len < 35) return;
  bool loss = false;
  // Bytes 25 to 29 are the left loss counts and 30 to 34 the right ones. If all ten are zero
  // nothing is logged, which keeps a good link quiet.
  for (int i = 25; i < 35; ++i) loss |= f[i] != 0;
  if (!loss) return;
  LogPrintf(
      "%s debug:left imu_rssi=%u,%u,%u,%u,%u; imu_loss=%u,%u,%u,%u,%u;right "
      "imu_rssi=%u,%u,%u,%u,%u; imu_loss=%u,%u,%u,%u,%u\n",
      kTag, f[15], f[16], f[17], f[18], f[19], f[25], f[26], f[27], f[28], f[29], f[20], f[21],
      f[22], f[23], f[24], f[30], f[31], f[32], f[33], f[34]);
}

void FirmwareProtocol::OnDebugLogOutput(const uint8_t* f, uint32_t len) {
  if (len <= 10) {
    LogPrintf("%s error:OnDebugLogOutput, invalid len = %d\n", kTag, int(len));
    return;
  }
  if (len == 11) return;
  char text[1024];
  // The text starts at offset 10 and the frame's last byte is left out: length 31 gives 20
  // characters. The cap of 1023 leaves room for the terminator.
  const uint32_t n = std::min<uint32_t>(len - 11, 1023);
  std::memcpy(text, f + 10, n);
  text[n] = '\0';
  LogPrintf("%s debug:DebugLog: %s\n", kTag, text);
}

void FirmwareProtocol::OnHeadNrfData(const uint8_t*, uint32_t) {
  LogPrintf("%s info:OnHeadNrfData\n", kTag);
}

// Returns false, leaving out untouched, until a sample of that hand has been stored. The copy is
// made under the lock, so it cannot mix two samples.
bool FirmwareProtocol::NewestImuSample(int hand, TvrHandImuRawData* out) const {
  if ((hand != 1 && hand != 2) || !out) return false;
  std::lock_guard<std::mutex> lock(records_mutex_);
  if (!have_imu_[hand - 1]) return false;
  *out = newest_imu_[hand - 1];
  return true;
}

bool FirmwareProtocol::NewestInputData(int hand, ZC::TvrHandDeviceRawData* out) const {
  if ((hand != 1 && hand != 2) || !out) return false;
  std::lock_guard<std::mutex> lock(records_mutex_);
  if (!have_input_[hand - 1]) return false;
  *out = newest_input_[hand - 1];
  return true;
}

int64_t FirmwareProtocol::ImuTimeMs(int hand) const {
  if (hand != 1 && hand != 2) return 0;
  return imu_time_ms_[hand - 1].load();
}

// Worker thread: stream restarts asked for on the read thread run here, so that their waits for
// the receiver's replies do not block the thread that reads those replies.
void FirmwareProtocol::WorkerLoop() {
  std::unique_lock<std::mutex> lock(worker_mutex_);
  for (;;) {
    worker_cv_.wait(lock, [this] { return worker_stop_ || !worker_queue_.empty(); });
    // Tested before the queue, so a stop wins over tasks still waiting.
    if (worker_stop_) return;
    std::function<void()> work = std::move(worker_queue_.front());
    worker_queue_.pop_front();
    // The task runs unlocked, so PostWork can add more meanwhile, even from the task itself.
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      LogPrintf("%s error:worker task failed: %s\n", kTag, e.what());
    }
    lock.lock();
  }
}

void FirmwareProtocol::PostWork(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    // After StopWorker new work is dropped without a message, as no thread is left to run it.
    if (worker_stop_) return;
    worker_queue_.push_back(std::move(work));
  }
  worker_cv_.notify_one();
}

void FirmwareProtocol::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_stop_ = true;
    // Waiting tasks are discarded, but one already running is finished: the join below waits for
    // it. A task must therefore not call StopWorker itself.
    worker_queue_.clear();
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

}  // namespace tamo
