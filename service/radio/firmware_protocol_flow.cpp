// The receiver's data flow and devices: stream start and keep-alive, boot mode, device versions
// and serial numbers, connection and pairing states, clock synchronisation, controller requests.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "service/radio/firmware_protocol.h"
#include "service/radio/radio_log.h"

namespace tamo {

namespace {
constexpr const char* kTag = "zaric::tesh_proto";
// Both texts go out without their terminating NUL: the senders pass sizeof minus one as the
// payload length.
constexpr char kStartStream[] = "StartStream";
constexpr char kStopStream[] = "StopStream";

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }
}  // namespace

using namespace radio;

// ---------------------------------------------------------------------------------------------
// Life cycle and stream.

bool FirmwareProtocol::Initialize() {
  // Both callbacks must be in place before uart_open, since the read thread may use them as soon
  // as the port is open.
  read_data_cb_ = [this](const uint8_t* data, uint32_t length) { OnUartData(data, length); };
  reopen_cb_ = [this] { OnReopenCallBack(); };
  uart_open();
  if (query_version_timer_.load()) return true;
  DongleTimer* timer =
      timers_.AddTimer([this] { KeepAliveTick(); }, int32_t(kKeepAlivePeriodMs), true);
  DongleTimer* expected = nullptr;
  // If two callers get here together, one timer is kept and the loser removes its own, so two
  // ticks never run side by side.
  if (!query_version_timer_.compare_exchange_strong(expected, timer)) {
    timers_.RemoveTimer(timer);
    LogPrintf("%s error:start query_version_timer_ failed\n", kTag);
    return false;
  }
  return true;
}

// The pairing and stream stops come first. Each sends a command and does nothing lasting to the
// port, which stays open.
void FirmwareProtocol::Stop() {
  if (pair_status_timer_.load()) StopPairController();
  // Only a running stream needs stopping (the stop request is sent once otherwise).
  StopDataFlow();
  if (DongleTimer* timer = query_version_timer_.exchange(nullptr)) timers_.RemoveTimer(timer);
}

void FirmwareProtocol::OnReopenCallBack() {
  LogPrintf("%s info:OnReopenCallBack\n", kTag);
  if (is_updating_.load()) return;
  // The reopen may run on the read thread, which must stay free to read the replies.
  RequestDataFlowRestart();
}

void FirmwareProtocol::RequestDataFlowRestart() {
  PostWork([this] { ReStartDataFlow(); });
}

// Blocks for up to about 300 ms, so it must not run on the read thread, which has to deliver the
// reply that sets data_flow_is_start_.
void FirmwareProtocol::StartDataFlow() {
  LogPrintf("%s info:StartDataFlow\n", kTag);
  for (int pass = 0; pass < 3; ++pass) {
    // With the port closed no reply can come; the keep-alive tick tries again later.
    if (!SendCommand(kCmdStartStream, kStartStream, sizeof(kStartStream) - 1)) break;
    // Tested straight after the send, so a reply that arrives during the sleep is noticed only
    // after the next request has gone out. The test after the loop covers a reply to the third
    // request.
    if (data_flow_is_start_.load()) {
      LogPrintf("%s info:StartDataFlow successfully\n", kTag);
      return;
    }
    SleepMilliseconds(100);
  }
  if (!data_flow_is_start_.load()) LogPrintf("%s error:StartDataFlow failed\n", kTag);
}

bool FirmwareProtocol::ReStartDataFlow() {
  LogPrintf("%s info:ReStartDataFlow\n", kTag);
  // Without this reset, a flag left from the earlier stream would end StartDataFlow after its
  // first request, before the receiver had answered anew.
  data_flow_is_start_.store(false);
  StartDataFlow();
  return data_flow_is_start_.load();
}

// Sends at least one request even when the flag is already false, then repeats every 100 ms, at
// most ten times, until the flag reads false or a send fails.
void FirmwareProtocol::StopDataFlow() {
  LogPrintf("%s info:StopDataFlow\n", kTag);
  for (int pass = 0; pass < 10; ++pass) {
    if (!SendCommand(kCmdStopStream, kStopStream, sizeof(kStopStream) - 1)) break;
    if (!data_flow_is_start_.load()) break;
    SleepMilliseconds(100);
  }
  if (data_flow_is_start_.load()) LogPrintf("%s error:StopDataFlow failed\n", kTag);
  LogPrintf("%s info:StopDataFlow end\n", kTag);
}

// Every answer counts as started, even one from boot mode; boot_ tells the two apart. Forgetting
// the versions and reported_ marks of records 0 to 2 makes PollDeviceState query and report those
// devices again. Record 3 keeps its version, and the serial numbers stay.
void FirmwareProtocol::OnStartDataFlowResponse(const uint8_t* f, uint32_t len) {
  data_flow_is_start_.store(true);
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    for (int i = 0; i < 3; ++i) {
      devices_[i].software_version[0] = '\0';
      reported_[i] = false;
    }
  }
  LogPrintf("%s debug:OnStartDataFlowResponse data_flow_is_start_ = true\n", kTag);
  // A nine-byte frame whose only payload byte is 0xBB marks boot mode. An update enters this state
  // on purpose, so boot_time_ then stays 0 and KeepDataFlowOpen starts no countdown.
  if (len == 9 && f[8] == 0xBB) {
    boot_.store(true);
    // The zero test keeps the first detection time, so repeated boot answers don't prolong the 15
    // s wait.
    if (!is_updating_.load() && boot_time_.load() == 0) {
      LogPrintf("%s error:Unexpected boot mode detected, will reconnect in 15s\n", kTag);
      boot_time_.store(NowMilliseconds());
    }
  } else {
    boot_.store(false);
    boot_time_.store(0);
  }
}

// The steps run one after another on the timer thread, and the first two may sleep while waiting
// for replies. The host time for the synchronisation is therefore read last, just before it is
// sent.
void FirmwareProtocol::KeepAliveTick() {
  KeepDataFlowOpen();
  PollDeviceState();
  // Logs on the first tick and then on every 50th, which is about every 25 s at the nominal
  // period.
  if (ticks_.fetch_add(1) % 50 == 0)
    LogPrintf("%s info:is boot=%d, is pause=%d\n\n", kTag, int(boot_.load()), int(paused_.load()));
  SendTimeSync(uint64_t(NowNanoseconds()));
}

void FirmwareProtocol::KeepDataFlowOpen() {
  if (is_updating_.load() || paused_.load()) return;
  if (boot_.load() && boot_time_.load() != 0) {
    // After a boot answer at 20000 ms, the first tick at or after 35000 ms clears all three states
    // and returns. The tick after that finds the stream not started and sends StartStream.
    if (NowMilliseconds() - boot_time_.load() >= kBootModeTimeoutMs) {
      LogPrintf("%s error:Unexpected boot mode timeout 15s, triggering reconnect\n", kTag);
      boot_time_.store(0);
      boot_.store(false);
      data_flow_is_start_.store(false);
    }
    return;
  }
  if (LinkIsOpen() && !data_flow_is_start_.load()) {
    LogPrintf("%s error:KeepDataFlowOpen: data flow is not start, try to start it\n", kTag);
    StartDataFlow();
  }
}

// The callback runs only on a change and after the lock is released, so it may call GetDeviceInfo
// or IsLeftConnected, which take the same non-recursive mutex.
void FirmwareProtocol::SetConnectionState(int index, bool connected) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const uint32_t want = connected ? 1 : 0;
    if ((devices_[index].state != 0) != connected) {
      devices_[index].state = want;
      changed = true;
    }
  }
  if (changed && connection_cb_) connection_cb_(ZC::DeviceType(index), connected);
}

void FirmwareProtocol::PollDeviceState() {
  if (is_updating_.load()) return;
  const int64_t now = NowMilliseconds();
  for (int hand = 1; hand <= 2; ++hand) {
    // With the newest sample at 10000 ms, a hand still counts as connected at 12500 and as gone
    // from 12501. A time of 0, meaning no sample yet, reads as gone once the clock has passed
    // 2500.
    const bool gone = imu_time_ms_[hand - 1].load() + kDisconnectAfterMs < now;
    SetConnectionState(hand, !gone);
  }
  // While paused, the connection states above are still updated, but no queries are sent.
  if (paused_.load()) return;
  GetDeviceVersionInfo(0, ZC::kDeviceReceiver);
  if (IsLeftConnected()) GetDeviceVersionInfo(1, ZC::kDeviceLeftController);
  if (IsRightConnected()) GetDeviceVersionInfo(2, ZC::kDeviceRightController);
  if (SoftwareVersionEmpty(3)) {
    GetVersion(3);
    GetSn(3);
  }
  QueryPairStatus();
}

// ---------------------------------------------------------------------------------------------
// Device information.

bool FirmwareProtocol::SoftwareVersionEmpty(int index) const {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return devices_[index].software_version[0] == '\0';
}

// Queries the device if its version is unknown, then hands its record to the device information
// callback once per stream start. If no version arrives, it returns without reporting and a later
// tick tries again. May block for the full retry time of GetVersion and GetSn.
void FirmwareProtocol::GetDeviceVersionInfo(int index, ZC::DeviceType type) {
  if (index < 0 || index > 2) return;
  if (SoftwareVersionEmpty(index)) {
    GetVersion(index);
    GetSn(index);
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (devices_[index].software_version[0] == '\0') return;
    if (index == 0) devices_[index].state = 1;
    if (reported_[index]) return;
    LogPrintf("%s debug:GetDeviceVersionInfo 4 %d\n", kTag, int(type));
  } else {
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (reported_[index]) return;
  }
  if (!device_info_cb_) return;
  TvrDeviceInfo copy;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    // Copy and mark are made under one lock, and the callback gets the copy with the lock
    // released, so it may call back into this object.
    copy = devices_[index];
    reported_[index] = true;
  }
  device_info_cb_(type, copy);
}

void FirmwareProtocol::GetVersion(int index) {
  if (index < 0 || index > 3) return;
  LogPrintf("%s debug:GetVersion %d\n", kTag, index);
  const uint8_t payload = uint8_t(index);
  // The first answers are discarded: a version is accepted from the third receipt on, or the
  // second for index 3. The count is never reset, so the first query of index 0 takes three
  // passes, about 600 ms, while later ones accept the first answer.
  const uint64_t needed = index == 3 ? 2 : 3;
  for (int pass = 0; pass < 4; ++pass) {
    if (!SendCommand(kCmdReadVersion, &payload, 1)) return;  // port closed: no reply can come
    SleepMilliseconds(200);
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (devices_[index].software_version[0] == '\0') continue;
    if (++version_receipts_[index] >= needed) return;
    // Emptied again so that the next pass can tell a new reply from the one just counted.
    devices_[index].software_version[0] = '\0';
  }
}

// Up to five requests, 250 ms apart. The number survives a stream restart, so for a device already
// known this returns after one request and one sleep.
void FirmwareProtocol::GetSn(int index) {
  if (index < 0 || index > 3) return;
  const uint8_t payload = uint8_t(index);
  for (int pass = 0; pass < 5; ++pass) {
    if (!SendCommand(kCmdReadSn, &payload, 1)) break;  // port closed: no reply can come
    SleepMilliseconds(250);
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (devices_[index].sn[0] != '\0') return;
  }
  LogPrintf("%s error:no sn\n", kTag);
}

void FirmwareProtocol::OnReadVersion(const uint8_t* f, uint32_t len) {
  // The device id is eight bytes from offset 21, so the frame must reach through byte 28.
  if (len < 29) {
    LogPrintf("%s error:OnReadVersion invalid packet len = %d\n", kTag, int(len));
    return;
  }
  const unsigned index = f[8];
  if (index > 3) {
    LogPrintf("%s error:OnReadVersion invalid type\n", kTag);
    return;
  }
  char software[42];
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    TvrDeviceInfo& d = devices_[index];
    // Index 3 has the software version at byte 9 and the hardware version at 12; the other indexes
    // have hardware at 9 and software at 15.
    const uint8_t* sw = index == 3 ? f + 9 : f + 15;
    const uint8_t* hw = index == 3 ? f + 12 : f + 9;
    std::snprintf(d.software_version, sizeof(d.software_version), "%u.%u.%u", sw[0], sw[1], sw[2]);
    std::snprintf(d.hardware_version, sizeof(d.hardware_version), "%u.%u.%u", hw[0], hw[1], hw[2]);
    d.device_id = ReadU64(f + 21);
    d.enable = 1;
    std::memcpy(software, d.software_version, sizeof(software));
  }
  LogPrintf("%s debug:OnReadVersion 3 version = %s, type=%u\n", kTag, software, index);
}

void FirmwareProtocol::OnReadSn(const uint8_t* f, uint32_t len) {
  if (len < 34) {
    LogPrintf("%s error:OnReadSn invalid packet len = %d\n", kTag, int(len));
    return;
  }
  const unsigned index = f[8];
  if (index > 2) {
    LogPrintf("%s error:OnReadSn invalid type\n", kTag);
    return;
  }
  std::lock_guard<std::mutex> lock(records_mutex_);
  char* sn = devices_[index].sn;
  // Each call writes two digits and a NUL, which the next call overwrites: bytes 0A 1F become
  // "0A1F". The 17 bytes need 35 characters of room, including the final NUL.
  for (int i = 0; i < 17; ++i) std::snprintf(sn + 2 * i, 3, "%02X", f[9 + i]);
}

TvrDeviceInfo FirmwareProtocol::GetDeviceInfo(int index) const {
  const int i = (index >= 1 && index <= 3) ? index : 0;
  std::lock_guard<std::mutex> lock(records_mutex_);
  return devices_[i];
}

bool FirmwareProtocol::IsLeftConnected() const {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return devices_[1].state != 0;
}

bool FirmwareProtocol::IsRightConnected() const {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return devices_[2].state != 0;
}

// ---------------------------------------------------------------------------------------------
// Pairing.

void FirmwareProtocol::StartPairController() {
  const uint8_t payload[3] = {0, kPairStart, 100};
  for (int pass = 0; pass < 5; ++pass) {
    pairing_start_pending_.store(true);
    SendCommand(kCmdPairControl, payload, 3);
    if (pair_status_timer_.load()) {
      LogPrintf("%s info:send StartPairController cmd success after %d try\n", kTag, pass);
      pairing_start_pending_.store(false);
      return;
    }
    SleepMilliseconds(100);
  }
  pairing_start_pending_.store(false);
  LogPrintf("%s error:StartPairController cmd no resposed!\n\n", kTag);
}

void FirmwareProtocol::OnPairControllerResponse(const uint8_t* f, uint32_t len) {
  LogPrintf("%s info:OnPairControllerResponse\n", kTag);
  if (len < 18) {
    LogPrintf("%s error:OnPairControllerResponse, invalid len = %d\n", kTag, int(len));
    return;
  }
  if (f[9] == 0) {
    LogPrintf("%s error:OnPairControllerResponse failed\n", kTag);
    return;
  }
  LogPrintf("%s info:OnPairControllerResponse, device id = %" PRIx64 "\n", kTag, ReadU64(f + 10));
  if (pairing_start_pending_.load() && !pair_status_timer_.load()) {
    DongleTimer* timer =
        timers_.AddTimer([this] { QueryPairStatus(); }, int32_t(kKeepAlivePeriodMs), true);
    DongleTimer* expected = nullptr;
    // Only one poll timer may be stored; a surplus one is removed at once.
    if (!pair_status_timer_.compare_exchange_strong(expected, timer)) timers_.RemoveTimer(timer);
  }
  // The exchange consumes the pending clear, so just one successful answer sets the status to 0
  // and later ones leave it alone.
  if (pair_clear_pending_.exchange(false)) pair_status_.store(0);
}

bool FirmwareProtocol::QueryPairStatus() {
  const uint8_t payload[2] = {0, 0};
  return SendCommand(kCmdQueryPairStatus, payload, 2);
}

void FirmwareProtocol::StopPairController() {
  if (!pair_status_timer_.load()) return;
  const uint8_t payload[3] = {0, kPairStop, 0};
  SendCommand(kCmdPairControl, payload, 3);
  // The exchange hands the timer to a single caller, so concurrent stops cannot remove it twice.
  if (DongleTimer* timer = pair_status_timer_.exchange(nullptr)) timers_.RemoveTimer(timer);
}

void FirmwareProtocol::ClearControllerPair() {
  pair_status_.store(0xFF);
  // Set before the send, because the answer may reach the read thread before SendCommand returns.
  pair_clear_pending_.store(true);
  const uint8_t payload[3] = {0, kPairClear, 0};
  SendCommand(kCmdPairControl, payload, 3);
  SleepMilliseconds(200);
  // Let PollDeviceState report the controllers gone soon unless their samples keep coming.
  for (auto& t : imu_time_ms_) {
    int64_t v = t.load();
    // Ageing by 2000 ms leaves 500 of the 2500 ms limit: a sample from 10000 becomes 8000 and
    // expires after 10500. The compare-exchange retries if the read thread stores a newer time
    // meanwhile, so that time isn't overwritten by an older one. Zero, no sample yet, is left as
    // it is.
    while (v != 0 && !t.compare_exchange_weak(v, v - 2000)) {
    }
  }
}

void FirmwareProtocol::OnQueryPairStatus(const uint8_t* f, uint32_t len) {
  if (len < 18) {
    LogPrintf("%s error:OnQueryPairStatus, invalid len = %d\n", kTag, int(len));
    return;
  }
  const uint8_t status = f[9];
  if (status == 0 && pair_none_count_.fetch_add(1) % 50 == 0)
    LogPrintf("%s info:OnQueryPairStatus nothing connect\n", kTag);
  if (status == 0xFF && pair_error_count_.fetch_add(1) % 50 == 0)
    LogPrintf("%s info:OnQueryPairStatus error\n", kTag);
  pair_status_.store(status);
  // Status 1 is left, 2 is right and 3 is both. Any other value, 0xFF included, reports neither as
  // paired.
  if (pair_result_cb_) pair_result_cb_(status == 1 || status == 3, status == 2 || status == 3);
}

// ---------------------------------------------------------------------------------------------
// Clock synchronisation.

void FirmwareProtocol::SendTimeSync(uint64_t hostNs) {
  if (is_updating_.load() || !data_flow_is_start_.load()) return;
  // Stored before sending so that OnTimeSync can match the echo. A newer request replaces it,
  // after which the reply to the older one is ignored.
  last_sync_time_.store(hostNs);
  uint8_t payload[8];
  WriteU64(payload, hostNs);
  SendCommand(kCmdTimeSync, payload, 8);
}

// Offsets are kept signed: a receiver clock ahead of the host gives a negative offset, which the
// unsigned field carries as its two's complement (adding it to a receiver time still gives host
// time). The running mean is updated without forming mean × n, so it cannot overflow.
void FirmwareProtocol::OnTimeSync(const uint8_t* f, uint32_t len) {
  if (len < 25) {
    LogPrintf("%s error:OnReadTimestampOffset, invalid len = %d\n", kTag, int(len));
    return;
  }
  const int64_t now = NowNanoseconds();
  const uint64_t echoed = ReadU64(f + 9);
  const uint64_t receiver = ReadU64(f + 17);
  if (echoed != last_sync_time_.load()) {
    LogPrintf("%s debug:error time sync\n", kTag);
    return;
  }
  if (Abs64(now - int64_t(echoed)) > 12000000) return;  // the reply came too late
  // The receiver is taken to have read its clock 2 ms after the host sent the request. With an
  // echo of 1000 ms and a receiver time of 400 ms, the offset is 602 ms.
  const int64_t o = int64_t(echoed + uint64_t(kAssumedLatencyNs) - receiver);
  if (have_previous_offset_ && Abs64(o - previous_offset_) > 8000000) {
    previous_offset_ = o;  // a jump: wait for a second sample that confirms it
    return;
  }
  have_previous_offset_ = true;
  previous_offset_ = o;
  const int64_t current = int64_t(receiver_to_host_.load());
  // Offsets between 1 and 8 ms away from the published one pass the jump test but restart the
  // mean, as does a confirmed jump. Smaller differences are averaged in. A published 0 means not
  // yet synchronised.
  if (current != 0 && Abs64(current - o) > 1000000) {
    offset_mean_ = o;
    offset_count_ = 1;
  } else if (offset_mean_ == 0) {
    offset_mean_ = o;
    ++offset_count_;
  } else {
    // The product is formed in 128 bits, since an offset of 1e18 ns times a count of 10 already
    // exceeds 64 signed bits. With a mean of 602.0 ms over 3 samples, a new 602.4 gives 602.1.
    const __int128 sum = __int128(o) + __int128(offset_mean_) * __int128(offset_count_);
    offset_mean_ = int64_t(sum / __int128(offset_count_ + 1));
    ++offset_count_;
  }
  receiver_to_host_.store(uint64_t(offset_mean_));
}

// ---------------------------------------------------------------------------------------------
// Pause, resume, haptics, loss analysis.

void FirmwareProtocol::Pause() {
  if (!paused_.load()) StopDataFlow();
  paused_.store(true);
  LogPrintf("%s debug:Pause\n", kTag);
}

void FirmwareProtocol::Resume() {
  SleepMilliseconds(350);
  // paused_ is still set here, which keeps the tick from sending its own start requests meanwhile.
  // If this start fails, the tick takes over once the flag is cleared.
  if (paused_.load()) StartDataFlow();
  paused_.store(false);
  LogPrintf("%s debug:Resume\n", kTag);
}

void FirmwareProtocol::SendHaptic(int hand, float duration, float frequency, float amplitude) {
  if (!data_flow_is_start_.load()) return;
  uint8_t payload[14];
  payload[0] = uint8_t(hand);
  payload[1] = 1;
  // The wire order is frequency, amplitude, duration, unlike the parameter order. Two bytes and
  // three 4-byte floats fill the 14 bytes.
  WriteF32(payload + 2, frequency);
  WriteF32(payload + 6, amplitude);
  WriteF32(payload + 10, duration);
  SendCommand(kCmdHaptic, payload, sizeof(payload));
}

void FirmwareProtocol::StartImuLostAnalyze() {
  loss_left_.store(0);
  loss_right_.store(0);
  loss_start_ms_.store(NowMilliseconds());
  // Set last, so that counting begins with zeroed counters and a valid start time.
  loss_active_.store(true);
  const uint8_t payload[2] = {0, 0};
  SendCommand(kCmdStartImuLostAnalyze, payload, 2);
}

// The right rate comes first, and either pointer may be null. Over 2000 ms, 500 samples are
// expected, so 450 received give a rate of 0.1. More samples than expected give a negative rate:
// 510 yield -0.02.
void FirmwareProtocol::StopImuLostAnalyze(float* rightRate, float* leftRate) {
  loss_active_.store(false);
  const double t = double(NowMilliseconds() - loss_start_ms_.load());
  const double expected = t / 1000.0 * double(kImuRatePerSecond);
  const uint64_t left = loss_left_.load();
  const uint64_t right = loss_right_.load();
  // Before a whole sample period has passed nothing was expected, and nothing can be lost.
  const double l = expected > 0.0 ? 1.0 - double(left) / expected : 0.0;
  const double r = expected > 0.0 ? 1.0 - double(right) / expected : 0.0;
  if (rightRate) *rightRate = float(r);
  if (leftRate) *leftRate = float(l);
  LogPrintf("%s debug:ImuLost: l=%f, r=%f, count l=%llu,r=%llu, t len = %f, expect=%f\n", kTag, l,
            r, static_cast<unsigned long long>(left), static_cast<unsigned long long>(right), t,
            expected);
  const uint8_t payload[2] = {0, 0};
  SendCommand(kCmdStopImuLostAnalyze, payload, 2);
}

}  // namespace tamo
