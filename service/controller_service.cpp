// Start-up and shutdown of the tracking service, the radio protocol callbacks and the worker
// threads that move data between the shared memory, the engine and the status block.
#include "service/controller_service.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {
namespace {

// Runs the tracking service and moves its data between radio, engine, shared memory and socket
// clients. Initialize brings the parts up in dependency order and Stop takes them down, unmapping
// the shared memory last. Radio callbacks deliver IMU samples, device state and clock offsets,
// while four polling threads pick up head poses and images from shared memory and keep the status
// block current. Each IMU sample passes through the pose provider and comes out as a hand pose in
// shared memory. status_ is non-null only while that memory is mapped, which is why several
// callbacks and passes test it first.
constexpr const char* kTag = "ctrl_svc";
// A source counts as alive for 3 s after its last data: an arrival at 10000 ms sets the deadline
// to 13000, so StatusPass reports 1 at 12999 and 0 at 13000.
constexpr int64_t kHeartbeatMs = 3000;
// Indices into deadlines_, written where the data arrive and read by StatusPass.
enum Deadline { kLeftImu = 0, kRightImu = 1, kHeadPose = 2, kImage = 3 };

// The unsigned subtraction wraps and the cast makes it signed again: 5 and 8 give -3 instead of a
// huge number. This holds while the two times are less than 2^63 apart.
int64_t SignedDiff(uint64_t a, uint64_t b) { return int64_t(a - b); }

uint64_t AbsDiff(uint64_t a, uint64_t b) {
  int64_t d = SignedDiff(a, b);
  return d < 0 ? uint64_t(-d) : uint64_t(d);
}

}  // namespace

ControllerService::ControllerService() : ControllerService(Options{}) {}

// An update manager passed in the options takes the place of the process-wide instance.
ControllerService::ControllerService(Options options)
    : options_(options),
      update_manager_(options.updateManager ? *options.updateManager
                                            : FirmwareUpdateManager::Instance()) {
  for (auto& info : device_info_) info.enable = 1;
  // The records name their hand from the start, before a controller has reported anything.
  raw_data_[0].hand = 1;
  raw_data_[1].hand = 2;
}

// Stop comes first because it ends the threads and callbacks that still add data to the recorder.
ControllerService::~ControllerService() {
  Stop();
  data_set_helper_.Stop();
}

// The block lies inside the shared memory, so the pointer is good only while that is mapped; the
// callers here test status_ beforehand.
ServiceTestControl* ControllerService::TestControl() const {
  return reinterpret_cast<ServiceTestControl*>(
      data_share_server_.GetPointer(kShareTypeTestControl));
}

// A false return undoes nothing at this point; the parts already started are taken down by Stop,
// which the destructor runs.
bool ControllerService::Initialize() {
  // A second service must not empty the running one's log: it takes the share's liveness lock
  // before it selects (and truncates) the log file, and refuses while another service holds it.
  bool busy = false;
  std::string lockError;
  // Any other lock error is met again, and logged, when the share is created below.
  auto liveness = orvel::platform::FileLock::TryAcquire(kServiceShareName, &busy, &lockError);
  // Reported on stderr because no log file has been selected yet.
  if (!liveness && busy) {
    std::fprintf(stderr,
                 "lumoralinkhcsvc: shared memory %s is held by another running service; "
                 "its log is left as it is\n",
                 kServiceShareName);
    return false;
  }

  SetLogFileInAppData(L"ctrl_mrg_service.log");
  LogPrintf("%s debug:service version=%s\n", kTag, kServiceVersion);

  // Its result does not stop the start-up: an older head.yaml may still serve.
  calib_convert_.Convert();

  const std::string headPath = CurrentDirectory() + "/head.yaml";
  if (!controller_pose_provider_.Initialize(headPath.c_str())) {
    LogPrintf("%s error:controller_pose_provider_.Initialize failed\n", kTag);
    return false;
  }

  // The lock taken above is handed over rather than released and taken again, so no other service
  // can get in between.
  if (!data_share_server_.Initialize(kServiceShareName, std::move(liveness))) {
    LogPrintf("%s error:data_share_server_.Initialize failed\n", kTag);
    return false;
  }
  // Set before the callbacks are installed and the radio starts, so they find the status block
  // mapped.
  status_ =
      reinterpret_cast<ServiceSystemInfo*>(data_share_server_.GetPointer(kShareTypeSystemInfo));
  // A plain memset will do here, as none of this service's callbacks or threads is running yet.
  std::memset(status_, 0, sizeof(ServiceSystemInfo));

  // The callbacks are installed before the radio is initialized, so the first events already find
  // their handlers.
  firmware_protocol_.SetConnectionStateCallback(
      [this](ZC::DeviceType d, bool c) { OnConnectionState(d, c); });
  firmware_protocol_.SetDeviceInfoCallback(
      [this](ZC::DeviceType d, TvrDeviceInfo& info) { OnDeviceInfo(d, info); });
  firmware_protocol_.SetImuCallback([this](TvrHandImuRawData* s) { OnImuSample(s); });
  firmware_protocol_.SetInputDataCallback(
      [this](ZC::TvrHandDeviceRawData* r) { OnDeviceRawData(r); });
  firmware_protocol_.SetTimestampOffsetCallback(
      [this](uint64_t rx, uint64_t cam, uint64_t off) { OnTimestampOffset(rx, cam, off); });
  // Installed once; it does nothing unless a pairing is active.
  firmware_protocol_.SetPairResultCallback([this](bool l, bool r) { OnPairResult(l, r); });

  if (options_.startRadio && !firmware_protocol_.Initialize()) {
    LogPrintf("%s error:firmware_protocol_.Initialize failed\n", kTag);
    return false;
  }

  // The parser goes with its socket: a later connection that gets the same number must not inherit
  // half a packet.
  local_socket_server_.SetCloseCallback([this](int32_t socket) { parsers_.erase(socket); });
  // Listening on the loopback address means only processes on this machine can connect.
  const bool listening = local_socket_server_.Initialize(
      "127.0.0.1",
      [this](int32_t socket, const char* data, int32_t length) {
        // TCP keeps no message boundaries, so each socket has its own parser to hold an incomplete
        // packet until the rest arrives. operator[] adds an empty entry for a new socket, and the
        // first data create the parser.
        auto& parser = parsers_[socket];
        if (!parser) {
          parser = std::make_unique<PacketStreamParser>(
              [this](const DataHeader* header, const uint8_t* body, int32_t s) {
                OnDataReceiver(s, *header, body);
              });
        }
        parser->Feed(data, uint64_t(length), socket);
      },
      [](int32_t) {}, options_.port);
  if (!listening) {
    LogPrintf("%s error:local_socket_server_.Initialize failed\n", kTag);
    return false;
  }

  // Must be set before the threads start, since their loops test it first and would otherwise end
  // at once.
  running_ = true;
  if (options_.startWorkers) {
    threads_[0] = std::thread([this] { HeadPoseThread(); });
    threads_[1] = std::thread([this] { ImageThread(); });
    threads_[2] = std::thread([this] { StatusThread(); });
    threads_[3] = std::thread([this] { StatusLogThread(); });
  }
  return true;
}

// The order matters: clients are cut off first, a running update may finish, then the radio and
// the workers end, and only then is the shared memory they use released. Clearing running_ at the
// top lets the workers leave after their current pass.
void ControllerService::Stop() {
  running_ = false;
  local_socket_server_.Stop();
  // A receiver or controller cut off mid-update would stay in its boot loader: let the update end.
  if (update_manager_.IsUpdating()) {
    LogPrintf("%s info:Stop waits for the running firmware update to end\n", kTag);
    update_manager_.WaitIdle();
  }
  // The manager may be the process-wide instance and outlive this object, so it must keep no
  // helper or callback that leads back here.
  update_manager_.SetFirmwareHelper(nullptr);
  update_manager_.SetProgressCallback(nullptr);
  // Stop the radio side and end its threads: the serial read thread would otherwise go on running
  // the callbacks, which write into the shared memory that is unmapped below.
  firmware_protocol_.Shutdown();
  // Threads that were never started are not joinable and are skipped. The join has to come before
  // status_ is cleared, as the passes use it.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  status_ = nullptr;
  data_share_server_.Close();
}

// ---- radio protocol callbacks ----

void ControllerService::OnConnectionState(ZC::DeviceType device, bool connected) {
  if (device != ZC::kDeviceLeftController && device != ZC::kDeviceRightController) return;
  if (status_) {
    StatusStore(status_,
                device == ZC::kDeviceLeftController ? &ServiceSystemInfo::leftConnected
                                                    : &ServiceSystemInfo::rightConnected,
                uint8_t(connected ? 1 : 0));
  }
  // The decision to report compares with the last reported state, not with the cache: the status
  // thread and device_info requests refresh the cache from the protocol without an event, and a
  // refresh that lands just before this callback would otherwise swallow the change.
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    device_info_[device].state = uint32_t(connected);
    if (reported_state_[device] != uint32_t(connected)) {
      reported_state_[device] = uint32_t(connected);
      changed = true;
    }
  }
  // Sent after the lock is released, so the notification does not run under cache_mutex_.
  if (changed) SendDeviceStateChanged(int32_t(device));
}

void ControllerService::OnDeviceInfo(ZC::DeviceType device, TvrDeviceInfo& info) {
  LogPrintf("%s debug:device info update = %d\n", kTag, int(device));
  // The device number indexes device_info_, so anything beyond the right controller is refused.
  if (device > ZC::kDeviceRightController) {
    LogPrintf("%s error:Invalid type\n", kTag);
    return;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Replaces the whole entry, its connection state included, but leaves reported_state_ alone, so
  // it cannot hide a later connection event.
  device_info_[device] = info;
}

void ControllerService::OnImuSample(TvrHandImuRawData* sample) {
  if (!status_) return;
  // Samples come from the serial read thread and, in an offline test, from the head-pose thread;
  // this lock lets one through at a time, which also protects last_imu_ts_ and the engine call.
  std::lock_guard<std::mutex> imuLock(imu_mutex_);
  ServiceTestControl* control = TestControl();
  if (SharedLoad<uint8_t>(&control->suspend) != 0) return;
  // Zero in the prev_ fields means no earlier value, so the next OnTimestampOffset skips its
  // comparisons and starts afresh. The sample that meets the request is dropped.
  if (SharedLoad<uint8_t>(&control->resyncRequest) != 0) {
    {
      std::lock_guard<std::mutex> lock(offset_mutex_);
      prev_camera_time_ = prev_receiver_time_ = prev_offset_ = 0;
    }
    SharedStore<uint8_t>(&control->resyncRequest, 0);
    LogPrintf("%s debug:img_tck:resync time flag cleared\n", kTag);
    return;
  }
  // Zero means that no clock offset is known yet. OnTimestampOffset stores the first one, and
  // until then samples cannot be placed on the host clock.
  if (StatusLoadU64Stable(status_, &ServiceSystemInfo::receiverToHostNs) == 0) return;

  // Another process can write the hand byte (offline test records) and a damaged frame can carry
  // any value: only 1 and 2 name a hand.
  if (sample->hand != 1 && sample->hand != 2) {
    if (bad_hand_count_++ % 100 == 0) {
      LogPrintf("%s warn:imu sample with invalid hand %u dropped\n", kTag, unsigned(sample->hand));
    }
    return;
  }
  const uint64_t offset = firmware_protocol_.ReceiverToHostOffset();
  StatusStore(status_, &ServiceSystemInfo::receiverToHostNs, offset);
  // Moves the caller's sample itself from the receiver clock to the host clock. Unsigned
  // wrap-around makes this work for a negative offset too: with an offset of -500, a time of 2000
  // becomes 1500.
  sample->timestampNs += offset;

  const int h = sample->hand == 1 ? 0 : 1;
  const uint64_t ts = sample->timestampNs;
  // Repeated or late samples are dropped, judged for each hand separately, so the engine sees
  // strictly rising times.
  if (ts <= last_imu_ts_[h]) return;
  const uint64_t gap = ts - last_imu_ts_[h];
  // 10000000 ns is 10 ms. The gap is only logged; the sample is still used.
  if (gap > 10000000) {
    if (imu_gap_count_[h]++ % 100 == 0) {
      LogPrintf(h == 0 ? "%s info:left imu data ts diff too large: %lld ms\n"
                       : "%s info:right imu data ts diff too large: %lld ms\n",
                kTag, (long long)(gap / 1000000));
    }
  }
  last_imu_ts_[h] = ts;

  controller_pose_provider_.OnImu(*sample);
  // Refreshed whether or not the engine gave a pose: the flag tells that samples arrive, not that
  // tracking works.
  deadlines_[h == 0 ? kLeftImu : kRightImu] = NowMilliseconds() + kHeartbeatMs;

  ServiceHandPose pose;
  // If OnImu made no record from this sample, this is the hand's previous one, published again.
  if (controller_pose_provider_.GetPose(sample->hand, &pose)) {
    StatusStore(status_,
                h == 0 ? &ServiceSystemInfo::leftTrackStatus : &ServiceSystemInfo::rightTrackStatus,
                pose.trackStatus);
    auto* share = reinterpret_cast<ServiceHandPose*>(
        data_share_server_.GetPointer(h == 0 ? kShareTypeLeftHandPose : kShareTypeRightHandPose));
    // The counter brackets the write, so a reader can notice that its copy overlapped one and
    // discard it.
    SeqWriteBegin(&share->seq);
    // Body first, the pose time (offset 0) last, then the counter.
    SharedWriteBytes(reinterpret_cast<uint8_t*>(share) + 8, reinterpret_cast<uint8_t*>(&pose) + 8,
                     offsetof(ServiceHandPose, seq) - 8);
    SharedStore<uint64_t>(&share->timeNs, pose.timeNs);
    SeqWriteEnd(&share->seq);
    // Recorded under the sample's host time, the same time the raw IMU values get below.
    if (recording_.load())
      data_set_helper_.AddHandPose(sample->hand, pose.position, pose.orientation, ts);
  }
  if (recording_.load()) {
    // The sample is packed: its triplets are copied out rather than pointed at.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sample);
    int16_t accel[3], gyro[3];
    std::memcpy(accel, bytes + offsetof(TvrHandImuRawData, accel), sizeof accel);
    std::memcpy(gyro, bytes + offsetof(TvrHandImuRawData, gyro), sizeof gyro);
    data_set_helper_.AddHandImu(sample->hand, accel, gyro, ts);
  }
}

void ControllerService::OnDeviceRawData(ZC::TvrHandDeviceRawData* record) {
  const int h = record->hand == 1 ? 0 : 1;
  // Index 0 of the per-device arrays is not a controller: left is 1 and right is 2, one above the
  // hand index.
  const int device = h + 1;
  // One byte carries both values, the level in the low seven bits and charging in the top bit:
  // 0xD5 gives battery 85 and charging 1.
  const int32_t battery = record->batteryCharging & 0x7F;
  const int32_t charging = (record->batteryCharging >> 7) & 1;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    raw_data_[h] = *record;
    // The raw record is passed on with every report, while clients are notified only when battery
    // or charging differs from the cached value.
    if (status_) {
      data_share_server_.CopyTo(h == 0 ? kShareTypeLeftDeviceRawData : kShareTypeRightDeviceRawData,
                                record, sizeof(*record));
    }
    if (battery != battery_[device]) {
      battery_[device] = battery;
      if (status_) {
        StatusStore(status_,
                    h == 0 ? &ServiceSystemInfo::leftBattery : &ServiceSystemInfo::rightBattery,
                    battery);
      }
      changed = true;
    }
    if (charging != charging_[device]) {
      charging_[device] = charging;
      if (status_) {
        StatusStore(status_,
                    h == 0 ? &ServiceSystemInfo::leftCharging : &ServiceSystemInfo::rightCharging,
                    uint8_t(charging));
      }
      changed = true;
    }
  }
  if (changed) SendDeviceStateChanged(device);
}

void ControllerService::WriteStatusTimeOffset(uint64_t offset) {
  StatusStore(status_, &ServiceSystemInfo::cameraToHostNs, offset);
}

void ControllerService::OnTimestampOffset(uint64_t receiverTime, uint64_t cameraTime,
                                          uint64_t receiverToHost) {
  if (!status_) return;
  // Without a valid image time there is no base to which the camera time could be added.
  if (StatusLoad(status_, &ServiceSystemInfo::imageTimeValid) == 0) return;
  const uint64_t base = StatusLoadU64Stable(status_, &ServiceSystemInfo::cameraTimeBaseNs);
  const uint64_t d = AddTimeCode33(base, cameraTime);
  std::lock_guard<std::mutex> lock(offset_mutex_);
  // A jump of more than 1 s is ignored and the earlier value kept for the next comparison. A
  // resync request zeroes these values and so lets a new time base in.
  if (prev_camera_time_ != 0 && AbsDiff(d, prev_camera_time_) > 1000000000) return;
  prev_camera_time_ = d;
  if (prev_receiver_time_ != 0 && AbsDiff(receiverTime, prev_receiver_time_) > 1000000000) return;
  prev_receiver_time_ = receiverTime;
  if (receiverToHost == 0) return;
  StatusStore(status_, &ServiceSystemInfo::receiverToHostNs, receiverToHost);
  // The amount that takes camera time to host time. With receiver time 5000, camera time 3000 and
  // receiver offset 700 it is 2700, and 3000 + 2700 equals 5000 + 700.
  const uint64_t e = receiverTime - d + receiverToHost;
  // Published only when within 10 ms of the previous estimate, though prev_offset_ always moves
  // on. Estimates of 100, 150 and 151 ms publish 100, hold back 150 and publish 151, so a lone
  // outlier is kept out while a lasting change gets through at its second value.
  if (prev_offset_ == 0 || AbsDiff(e, prev_offset_) < 10000000) WriteStatusTimeOffset(e);
  prev_offset_ = e;
}

// ---- worker threads ----

void ControllerService::InjectTestImu() {
  const int32_t types[2] = {kShareTypeLeftImuRawData, kShareTypeRightImuRawData};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* shared = data_share_server_.GetPointer(types[i]);
    if (!shared) return;
    // Work on a copy: the sample is changed in place on its way, and the client may be writing.
    TvrHandImuRawData sample;
    for (size_t b = 0; b < sizeof(sample); ++b)
      reinterpret_cast<uint8_t*>(&sample)[b] = SharedLoad<uint8_t>(shared + b);
    // The timestamp marks a new record; without this test the same sample would be injected again
    // on each pass.
    if (sample.timestampNs == last_injected_ts_[i]) continue;
    last_injected_ts_[i] = sample.timestampNs;
    firmware_protocol_.InjectImuSample(&sample);
  }
}

void ControllerService::HeadPosePass() {
  if (!status_) return;
  if (offline_test_.load()) InjectTestImu();
  auto* shared =
      reinterpret_cast<ServiceHeadPose*>(data_share_server_.GetPointer(kShareTypeHeadPose));
  // A look at the timestamp alone, so a pass that finds no new pose costs a single load instead of
  // a full copy.
  const uint64_t ts = SharedLoad<uint64_t>(&shared->timestampNs);
  if (ts == last_head_ts_ || SharedLoad<uint8_t>(&TestControl()->suspend) != 0) return;
  // No consistent copy (the client is writing, or died in the middle of a write): this pose is not
  // taken, and the next pass looks again.
  ServiceHeadPose pose{};
  if (!SeqReadCopy(shared, sizeof(pose), &shared->seq, &pose)) return;
  // The client may have written between the first look and the copy, so the copy's own timestamp
  // is tested again.
  if (pose.timestampNs == last_head_ts_) return;
  deadlines_[kHeadPose] = NowMilliseconds() + kHeartbeatMs;
  const uint64_t now = uint64_t(NowNanoseconds());
  // Compares the current time with the last pose taken, which shows a late pass or a late client.
  // The counter rises only when the first condition holds, so the 1st, 101st and so on are logged.
  if (SignedDiff(now, last_head_ts_) > 20000000 && head_sleep_count_++ % 100 == 0) {
    LogPrintf("%s info:warning,head_update sleep timed out,diff=%lu us\n\n", kTag,
              (unsigned long)((now - last_head_ts_) / 1000));
  }
  // Compares two successive pose times, independently of when this thread ran, so it shows gaps in
  // the client's data.
  if (SignedDiff(pose.timestampNs, last_head_ts_) > 18000000 && head_gap_count_++ % 100 == 0) {
    LogPrintf("%s info:warning,head_data timestamp diff too long, diff=%lu us\n\n", kTag,
              (unsigned long)((pose.timestampNs - last_head_ts_) / 1000));
  }
  // Headset axes to the engine's: (x, y, z) -> (y, x, -z); acceleration from g to m/s^2.
  const float position[3] = {pose.position[1], pose.position[0], -pose.position[2]};
  // Swapping two axes and negating the third is a proper rotation, so the vector part changes like
  // a position and the scalar in the last element stays the same.
  const float quaternion[4] = {pose.orientation[1], pose.orientation[0], -pose.orientation[2],
                               pose.orientation[3]};
  const float accel[3] = {pose.acceleration[1] * 9.8f, pose.acceleration[0] * 9.8f,
                          -pose.acceleration[2] * 9.8f};
  const float gyro[3] = {pose.angularRate[1], pose.angularRate[0], -pose.angularRate[2]};
  if (recording_.load()) {
    data_set_helper_.AddHeadPose(position, quaternion, pose.timestampNs);
    data_set_helper_.AddHeadImu(accel, gyro, pose.timestampNs);
  }
  controller_pose_provider_.PushHeadPose(position, quaternion, accel, gyro, pose.timestampNs);
  // Set last: if something above throws, RunPass catches it and the next pass takes the same pose
  // again.
  last_head_ts_ = pose.timestampNs;
}

const ServiceImageSlot* ControllerService::NewestImageSlot() {
  uint8_t* share = data_share_server_.GetPointer(kShareTypeImageInfo);
  if (!share) {
    LogPrintf("%s error:get kShareTypeImageInfo pointer!\n", kTag);
    return nullptr;
  }
  // The ring counter is kept in the header of slot 0, whichever slot is newest; its remainder by
  // the slot count selects the slot.
  const uint64_t counter = SharedLoad<uint64_t>(&ImageSlotAt(share, 0)->ringCounter);
  return ImageSlotAt(share, int(counter % kImageSlotCount));
}

void ControllerService::ImagePass() {
  const ServiceImageSlot* slot = NewestImageSlot();
  if (!slot) return;
  ServiceImageSlot header{};
  if (!SeqReadCopy(slot, sizeof(header), &slot->seq, &header)) return;  // as for head poses
  // The exposure start identifies the frame, so one that was already handled is not processed
  // twice.
  if (header.exposureStartNs == last_image_ts_) return;
  deadlines_[kImage] = NowMilliseconds() + kHeartbeatMs;
  // Noted before the size check, so a frame that does not fit is counted once and not met again on
  // each pass.
  last_image_ts_ = header.exposureStartNs;
  // Width and height come from another process: the pixels must lie inside the slot.
  if (!ImageSizeFitsSlot(header.width, header.height)) {
    if (bad_image_count_++ % 100 == 0) {
      LogPrintf("%s warn:image %ux%u does not fit its slot, dropped\n", kTag,
                unsigned(header.width), unsigned(header.height));
    }
    return;
  }
  // Only the header was copied; the recorder and the engine bridge get a pointer to the pixels in
  // the shared slot.
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(slot) + kImagePixelOffset;
  if (recording_.load()) {
    // Timed because recording runs on this thread and delays the frame's way to the engine.
    const int64_t before = NowMilliseconds();
    data_set_helper_.AddImage(header.exposureStartNs + header.exposureNs / 2,
                              int32_t(header.frameNumber), pixels, header.width, header.height);
    const int64_t cost = NowMilliseconds() - before;
    if (cost > 20)
      LogPrintf("%s debug:save image cost time too long! cost=%llu\n", kTag,
                static_cast<unsigned long long>(cost));
  }
  controller_pose_provider_.OnImage(pixels, header.exposureStartNs, header.exposureNs, header.width,
                                    header.height);
}

void ControllerService::StatusPass() {
  if (!status_) return;
  const bool left = firmware_protocol_.IsLeftConnected();
  const bool right = firmware_protocol_.IsRightConnected();
  StatusStore(status_, &ServiceSystemInfo::leftConnected, uint8_t(left));
  StatusStore(status_, &ServiceSystemInfo::rightConnected, uint8_t(right));
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    device_info_[1].state = left;
    device_info_[2].state = right;
  }
  const int64_t nowMs = NowMilliseconds();
  // The port name is checked once a second, although the pass itself runs about every 200 ms.
  if (nowMs >= next_port_check_ms_) {
    next_port_check_ms_ = nowMs + 1000;
    std::string port = firmware_protocol_.GetPortName();
    // 74 characters leave room for the terminator in the 75 bytes compared and written.
    if (port.size() > 74) port.resize(74);
    char current[75];
    for (size_t i = 0; i < sizeof(current); ++i)
      current[i] = SharedLoad<char>(&status_->portName[i]);
    current[74] = '\0';
    if (port != current) {
      // Zero-filled and written at full length, so a shorter name leaves nothing of a longer one
      // behind: after COM12, COM3 is not followed by old characters.
      char text[75] = {};
      std::memcpy(text, port.data(), port.size());
      SharedWriteBytes(status_->portName, text, sizeof(text));
    }
  }
  if (nowMs >= next_pair_check_ms_) {
    next_pair_check_ms_ = nowMs + 1000;
    const uint8_t pair = firmware_protocol_.PairStatus();
    // Bit 0 stands for left and bit 1 for right, so 2 means only the right one is paired. A value
    // above 3 leaves both flags as they were.
    if (pair <= 3) {
      StatusStore(status_, &ServiceSystemInfo::leftPaired, uint8_t(pair & 1));
      StatusStore(status_, &ServiceSystemInfo::rightPaired, uint8_t((pair >> 1) & 1));
    }
  }
  StatusStore(status_, &ServiceSystemInfo::leftImuAlive,
              int32_t(nowMs < deadlines_[kLeftImu].load()));
  StatusStore(status_, &ServiceSystemInfo::rightImuAlive,
              int32_t(nowMs < deadlines_[kRightImu].load()));
  StatusStore(status_, &ServiceSystemInfo::headPoseAlive,
              int32_t(nowMs < deadlines_[kHeadPose].load()));
  StatusStore(status_, &ServiceSystemInfo::imageAlive, int32_t(nowMs < deadlines_[kImage].load()));
}

void ControllerService::StatusLogPass() {
  if (!status_) return;
  const int64_t nowMs = NowMilliseconds();
  if (nowMs < next_status_log_ms_) return;
  // At most one line every 10 s; the pass itself comes round far more often, so that shutdown need
  // not wait that long for the thread.
  next_status_log_ms_ = nowMs + 10000;
  const ServiceSystemInfo* s = status_;
  char port[75];
  for (size_t i = 0; i < sizeof(port); ++i) port[i] = SharedLoad<char>(&s->portName[i]);
  port[74] = '\0';
  // In the text, bx_to_pc is the camera-to-host offset and mcu_to_pc the receiver-to-host one. The
  // arguments must keep the order of the format string.
  LogPrintf(
      "%s debug:system_state: left_ctrl={connect=%d,charge=%d,pair=%d,battery=%d} "
      "right_ctrl={connect=%d,charge=%d,pair=%d,battery=%d} imu={left=%d,right=%d} "
      "tracking={left=%d,right=%d} data={head=%d,image=%d} pause=%d have_img_ts=%d com=%s "
      "ts_offset={bx_to_pc=%llu,mcu_to_pc=%llu}\n",
      kTag, StatusLoad(s, &ServiceSystemInfo::leftConnected),
      StatusLoad(s, &ServiceSystemInfo::leftCharging),
      StatusLoad(s, &ServiceSystemInfo::leftPaired), StatusLoad(s, &ServiceSystemInfo::leftBattery),
      StatusLoad(s, &ServiceSystemInfo::rightConnected),
      StatusLoad(s, &ServiceSystemInfo::rightCharging),
      StatusLoad(s, &ServiceSystemInfo::rightPaired),
      StatusLoad(s, &ServiceSystemInfo::rightBattery),
      StatusLoad(s, &ServiceSystemInfo::leftImuAlive),
      StatusLoad(s, &ServiceSystemInfo::rightImuAlive),
      StatusLoad(s, &ServiceSystemInfo::leftTrackStatus),
      StatusLoad(s, &ServiceSystemInfo::rightTrackStatus),
      StatusLoad(s, &ServiceSystemInfo::headPoseAlive),
      StatusLoad(s, &ServiceSystemInfo::imageAlive), StatusLoad(s, &ServiceSystemInfo::paused),
      StatusLoad(s, &ServiceSystemInfo::imageTimeValid), port,
      (unsigned long long)StatusLoadU64Stable(s, &ServiceSystemInfo::cameraToHostNs),
      (unsigned long long)StatusLoadU64Stable(s, &ServiceSystemInfo::receiverToHostNs));
}

void ControllerService::HeadPoseThread() {
  while (running_.load()) {
    RunPass("head pose", &head_error_count_, [this] { HeadPosePass(); });
    SleepMilliseconds(1);
  }
}

void ControllerService::ImageThread() {
  while (running_.load()) {
    // An exception from the camera road ends this frame, not the service.
    RunPass("image", &image_error_count_, [this] { ImagePass(); });
    SleepMilliseconds(2);
  }
}

void ControllerService::StatusThread() {
  while (running_.load()) {
    RunPass("status", &status_error_count_, [this] { StatusPass(); });
    SleepMilliseconds(200);
  }
}

void ControllerService::StatusLogThread() {
  while (running_.load()) {
    // Shares its error counter with the status thread, so the two have a common log limit.
    RunPass("status log", &status_error_count_, [this] { StatusLogPass(); });
    SleepMilliseconds(200);
  }
}

// An exception that left a thread function would terminate the process, so each pass runs inside
// this guard and the loop goes on. Errors are counted by the caller's counter, and the first of
// every hundred is logged.
void ControllerService::RunPass(const char* name, std::atomic<uint64_t>* errors,
                                const std::function<void()>& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    if ((*errors)++ % 100 == 0) LogPrintf("%s error:%s pass: %s\n", kTag, name, e.what());
  } catch (...) {
    if ((*errors)++ % 100 == 0) LogPrintf("%s error:%s pass: unknown exception\n", kTag, name);
  }
}

}  // namespace tamo
