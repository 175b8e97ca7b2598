// The simulated radio receiver and its two controllers.
#include "sim/radio_receiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "protocol/byte_order.h"
#include "protocol/radio_messages.h"
#include "sim/sim_device.h"

namespace orvel::sim {

namespace {
using orvel::protocol::AppendU16;
using orvel::protocol::AppendU32;
using orvel::protocol::AppendU64;
using orvel::protocol::ReadF32;
using orvel::protocol::ReadU16;
using orvel::protocol::ReadU64;
using namespace tamo::radio;  // frame marker and command ids

// Plays a radio receiver with two controllers over a byte stream. OnHostBytes collects host bytes
// into frames and HandleFrame answers or records each command; OnTick sends delayed replies,
// finishes pairing, advances input scripts and, while streaming, emits IMU, input and timestamp
// frames. Both run on the device thread and share their state with the setters under mutex_, which
// stays held while frames are sent. SimRadioReceiver ties the model to a pseudo-terminal and a
// sysfs node, and RadioSimDevice configures it before plugging it in.
std::vector<uint8_t> Frame(uint16_t command, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  f.reserve(payload.size() + 8);
  // Each length counts the bytes after itself: a 3-byte payload gives 9 here and 5 in the second
  // length, for 11 bytes in all.
  AppendU16(f, uint16_t(payload.size() + 6));
  AppendU16(f, kFrameMarker);
  AppendU16(f, uint16_t(payload.size() + 2));
  AppendU16(f, command);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

uint8_t Xor(const std::vector<uint8_t>& v, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= v[i];
  return x;
}
}  // namespace

RadioReceiverModel::RadioReceiverModel() {
  // Each index gets its own values so that replies can be told apart: index 2 has hardware 1.2.0,
  // software 2.2.7 and device id 0xC0FFEE02.
  for (int i = 0; i < 4; ++i) {
    versions_[i].hardware = {1, uint8_t(i), 0};
    versions_[i].software = {2, uint8_t(i), 7};
    versions_[i].deviceId = 0xC0FFEE00ull + uint64_t(i);
  }
  driftEpochNs_ = platform::MonotonicNowNs();
  motion_ = std::make_shared<ControllerMotion>();
  motionStartNs_ = driftEpochNs_;
}

void RadioReceiverModel::SetControllerMotion(std::shared_ptr<const ControllerMotion> motion,
                                             int64_t startNs,
                                             const ControllerImuIntrinsics& intrinsics) {
  std::lock_guard<std::mutex> lock(mutex_);
  motion_ = std::move(motion);
  motionStartNs_ = startNs;
  intrinsics_ = intrinsics;
}

void RadioReceiverModel::SetBootMode(bool boot) {
  std::lock_guard<std::mutex> lock(mutex_);
  boot_ = boot;
}
void RadioReceiverModel::SetControllerActive(int hand, bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hand 1 is slot 0 and any other value is slot 1; the other setters map hands the same way.
  active_[hand == 1 ? 0 : 1] = active;
}
void RadioReceiverModel::SetBattery(int hand, uint8_t level, bool charging) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bit 7 of the battery byte on the wire is the charging flag, so the level keeps only 7 bits.
  battery_[hand == 1 ? 0 : 1] = level & 0x7F;
  charging_[hand == 1 ? 0 : 1] = charging;
}
void RadioReceiverModel::SetClockOffsetNs(int64_t offsetNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  clockOffsetNs_ = offsetNs;
}
void RadioReceiverModel::SetClockDriftPpm(double ppm) {
  std::lock_guard<std::mutex> lock(mutex_);
  driftPpm_ = ppm;
  // Drift is counted afresh from this moment, so what built up at the earlier rate is dropped from
  // the receiver's clock.
  driftEpochNs_ = platform::MonotonicNowNs();
}
void RadioReceiverModel::SetTimeSyncReplyDelayNs(int64_t delayNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  syncDelayNs_ = delayNs;
}
void RadioReceiverModel::CorruptNextImuFrames(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  corruptImu_ = n;
}
void RadioReceiverModel::TearNextImuFrames(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  tearImu_ = n;
}
void RadioReceiverModel::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}
void RadioReceiverModel::SetIgnoreStopStream(bool ignore) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignoreStop_ = ignore;
}
void RadioReceiverModel::SetPairStatus(uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  pairStatus_ = status;
  // Cancels a running pairing; otherwise OnTick would later replace this status with 3.
  pairingDoneNs_ = 0;
}
void RadioReceiverModel::SetVersions(int index, const Versions& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= 0 && index < 4) versions_[index] = v;
}

void RadioReceiverModel::SetInputs(int hand, const ControllerInputs& inputs) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_[hand == 1 ? 0 : 1] = inputs;
}
RadioReceiverModel::ControllerInputs RadioReceiverModel::Inputs(int hand) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_[hand == 1 ? 0 : 1];
}
void RadioReceiverModel::PlayInputScript(int hand, std::vector<InputStep> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_[hand == 1 ? 0 : 1] = std::move(steps);
  // -1 means not started: the next PlayScripts call takes its own time as the start. An empty
  // script ends playback and leaves the last inputs in place.
  scriptStartNs_[hand == 1 ? 0 : 1] = -1;
}

// Builds one pass of 4.86 s: 500 ms at rest, 2 s of buttons, 900 ms of squeezing, 960 ms of stick
// movement and 500 ms of thumb rest. PlayScripts repeats it.
std::vector<RadioReceiverModel::InputStep> RadioReceiverModel::DemoInputScript(int hand) {
  std::vector<InputStep> steps;
  auto add = [&](int64_t ms, const ControllerInputs& in, int battery) {
    InputStep step;
    step.durationNs = ms * 1'000'000;
    step.inputs = in;
    step.battery = battery;
    steps.push_back(step);
  };
  ControllerInputs rest;
  rest.thumbstickX = rest.thumbstickY = 127;
  const int battery = 90;
  add(500, rest, battery);
  for (int bit : {0, 1, 4, 5}) {  // A/X, B/Y, menu/home, stick click, each touched then pressed
    ControllerInputs in = rest;
    // Bit 4 has no touch, so its first 250 ms look the same as rest.
    in.touches = uint8_t(bit == 4 ? 0 : 1 << bit);
    add(250, in, battery);
    in.buttons = uint8_t(1 << bit);
    add(250, in, battery);
  }
  for (int k = 0; k <= 8; ++k) {  // trigger and grip squeezed with the fingers curling
    ControllerInputs in = rest;
    in.touches = 0x0C;
    // Integer steps reach both ends exactly: k = 0 gives 0, k = 4 gives 127 and k = 8 gives 255.
    in.trigger = uint8_t(k * 255 / 8);
    in.grip = uint8_t(k * 255 / 8);
    for (int f = 0; f < 4; ++f) in.curls[f] = uint8_t(k * 255 / 8);
    if (k == 8) in.buttons = 0x0C;
    add(100, in, battery);
  }
  for (int k = 0; k < 16; ++k) {  // one stick circle, thumb on the stick
    ControllerInputs in = rest;
    in.touches = 0x20;
    // Each step turns 22.5 degrees, and hand 2 goes round the opposite way. A radius of 127 around
    // 127 keeps both axes within 0..254.
    const double a = 2 * M_PI * k / 16 * (hand == 1 ? 1 : -1);
    in.thumbstickX = uint8_t(std::lround(127 + 127 * std::cos(a)));
    in.thumbstickY = uint8_t(std::lround(127 + 127 * std::sin(a)));
    add(60, in, battery);
  }
  ControllerInputs thumbRest = rest;
  thumbRest.touches = 0x40;
  add(500, thumbRest, battery - 10);
  return steps;
}

// Called with mutex_ held: each playing script sets its step's inputs and battery; the battery
// source, when set, has the last word on the battery.
void RadioReceiverModel::PlayScripts(int64_t nowNs) {
  for (int h = 0; h < 2; ++h) {
    if (script_[h].empty()) continue;
    if (scriptStartNs_[h] < 0) scriptStartNs_[h] = nowNs;
    int64_t total = 0;
    // Counting a step as at least 1 ns keeps the total above zero, so the remainder below is
    // defined. The search loop must use the same minimum.
    for (const InputStep& step : script_[h]) total += std::max<int64_t>(step.durationNs, 1);
    // The script loops: 5000 ms into a 4860 ms script, t is 140 ms.
    int64_t t = (nowNs - scriptStartNs_[h]) % total;
    for (const InputStep& step : script_[h]) {
      // The step that takes t below zero is the current one. With steps of 500 and 250 ms, t = 600
      // ms goes to 100 and then to -150, which picks the second.
      t -= std::max<int64_t>(step.durationNs, 1);
      if (t >= 0) continue;
      inputs_[h] = step.inputs;
      // A negative battery leaves both the level and the charging flag as they were.
      if (step.battery >= 0) {
        battery_[h] = uint8_t(step.battery & 0x7F);
        charging_[h] = step.charging;
      }
      break;
    }
  }
  if (!batteryLevel) return;
  for (int h = 0; h < 2; ++h) {
    // The source is asked with mutex_ held, so it must not call the model's locking methods. A
    // negative level means no change for that hand.
    const int level = batteryLevel(h + 1, nowNs);
    if (level < 0) continue;
    battery_[h] = uint8_t(level & 0x7F);
    charging_[h] = false;
  }
}

int RadioReceiverModel::CommandCount(uint16_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = commandCounts_.find(command);
  return it == commandCounts_.end() ? 0 : it->second;
}

std::vector<uint8_t> RadioReceiverModel::LastPayload(uint16_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lastPayloads_.find(command);
  return it == lastPayloads_.end() ? std::vector<uint8_t>{} : it->second;
}

void RadioReceiverModel::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops the stream, the half-received input and the queued replies, so none of them carry over
  // to the next plug. Settings and command counts stay. With the hook cleared, SendRaw discards
  // its bytes until PtyDevice::Start sets a new one.
  streaming_.store(false);
  rx_.clear();
  delayed_.clear();
  sendToHost = nullptr;
}

uint64_t RadioReceiverModel::ReceiverTimeNs(int64_t hostNs) const {
  // Parts per million of the time since the epoch: 100 ppm over 10 s adds 1 ms. The caller holds
  // mutex_.
  const double drift = double(hostNs - driftEpochNs_) * driftPpm_ * 1e-6;
  return uint64_t(hostNs + clockOffsetNs_ + int64_t(std::llround(drift)));
}

void RadioReceiverModel::SendRaw(const std::vector<uint8_t>& bytes) {
  if (sendToHost) sendToHost(bytes.data(), bytes.size());
}

void RadioReceiverModel::SendFrame(uint16_t command, const std::vector<uint8_t>& payload) {
  SendRaw(Frame(command, payload));
}

void RadioReceiverModel::OnHostBytes(const uint8_t* data, size_t size) {
  const int64_t now = platform::MonotonicNowNs();
  std::lock_guard<std::mutex> lock(mutex_);
  rx_.insert(rx_.end(), data, data + size);
  size_t pos = 0;
  // Eight bytes hold both lengths, the marker and the command, the least that can be checked.
  while (rx_.size() - pos >= 8) {
    const uint8_t* p = rx_.data() + pos;
    const uint16_t lengthA = ReadU16(p), lengthB = ReadU16(p + 4);
    // In a valid frame the first length is the second plus 4. On a mismatch the scan moves by a
    // single byte, so it finds the next frame after stray data. A second length below 2 has no
    // room for the command and would make the payload length wrap below zero.
    if (ReadU16(p + 2) != kFrameMarker || lengthA != lengthB + 4 || lengthB < 2) {
      ++pos;
      continue;
    }
    const size_t total = size_t(lengthA) + 2;
    // The frame is incomplete: its bytes stay in rx_ until a later call brings the rest.
    if (rx_.size() - pos < total) break;
    HandleFrame(ReadU16(p + 6), p + 8, total - 8, now);
    pos += total;
  }
  rx_.erase(rx_.begin(), rx_.begin() + long(pos));
}

// Called with mutex_ held.
void RadioReceiverModel::HandleFrame(uint16_t command, const uint8_t* payload, size_t length,
                                     int64_t nowNs) {
  // Recorded before the silent check, so CommandCount and LastPayload also show commands that got
  // no reply.
  commandCounts_[command]++;
  lastPayloads_[command].assign(payload, payload + length);
  if (silent_) return;
  switch (command) {
    case kCmdStartStream:  // StartStream
      if (!boot_) {
        // A repeated start keeps the running schedule. A fresh one begins at the present time, or
        // OnTick would try to catch up on the idle period.
        if (!streaming_.load()) {
          for (int h = 0; h < 2; ++h) nextImuNs_[h] = nextInputNs_[h] = nowNs;
          nextTimestampNs_ = nowNs;
        }
        streaming_.store(true);
      }
      // In boot mode the command is answered with 0xBB and no stream begins.
      SendFrame(kCmdStartStream, {uint8_t(boot_ ? 0xBB : 0x00)});
      break;
    case kCmdFirmwareUpgrade:
      HandleUpgrade(payload, length);
      break;
    case kCmdStopStream:  // StopStream
      if (ignoreStop_) break;
      streaming_.store(false);
      SendFrame(kCmdStopStream, {0x00});
      break;
    case kCmdTimeSync: {  // time synchronisation: echo the host time with the receiver's time of
                          // arrival
      if (length < 8) break;
      std::vector<uint8_t> p{0x00};
      AppendU64(p, ReadU64(payload));
      // The arrival time is taken now and not when the reply leaves, so a configured delay
      // lengthens the round trip without changing the reported time.
      AppendU64(p, ReceiverTimeNs(nowNs));
      // Even with no delay the reply waits in the queue for the next OnTick.
      delayed_.push_back({nowNs + syncDelayNs_, Frame(kCmdTimeSync, p)});
      break;
    }
    case kCmdReadVersion: {  // versions
      if (length < 1) break;
      const uint8_t index = payload[0];
      // Indexes 1 and 2 are the controllers, which stay mute while inactive; 0 and 3 answer
      // regardless.
      if (index > 3 || ((index == 1 || index == 2) && !active_[index - 1])) break;
      const Versions& v = versions_[index];
      std::vector<uint8_t> p{index};
      // The order of the fields depends on the index. With the initial values, index 1 sends 1 1
      // 0, 0 0 0, 2 1 7, while index 3 sends 2 3 7, 1 3 0, 0 0 0.
      const auto& first = index == 3 ? v.software : v.hardware;
      const auto& second = index == 3 ? v.hardware : std::array<uint8_t, 3>{0, 0, 0};
      p.insert(p.end(), first.begin(), first.end());
      p.insert(p.end(), second.begin(), second.end());
      if (index == 3)
        p.insert(p.end(), {0, 0, 0});
      else
        p.insert(p.end(), v.software.begin(), v.software.end());
      p.insert(p.end(), {0, 0, 0});
      AppendU64(p, v.deviceId);
      SendFrame(kCmdReadVersion, p);
      break;
    }
    case kCmdReadSn: {  // serial number
      if (length < 1) break;
      const uint8_t index = payload[0];
      if (index > 3 || ((index == 1 || index == 2) && !active_[index - 1])) break;
      std::vector<uint8_t> p{index};
      // The 17 bytes count up from a base set by the index: index 1 gives 0xB0 to 0xC0. Zeros then
      // fill the payload to 26 bytes.
      for (int i = 0; i < 17; ++i) p.push_back(uint8_t(0xA0 + index * 0x10 + i));
      p.resize(26, 0);
      SendFrame(kCmdReadSn, p);
      break;
    }
    case kCmdPairControl: {  // pairing control
      if (length < 3) break;
      const uint8_t sub = payload[1];
      // Start only sets a due time, and OnTick turns the status to 3 once it has passed. Stop
      // cancels that but keeps the status, while clear resets both. The reply is the same for each
      // subcommand.
      if (sub == kPairStart) {
        pairStatus_ = 0;
        pairingDoneNs_ = nowNs + kPairingTimeNs;
      } else if (sub == kPairClear) {
        pairStatus_ = 0;
        pairingDoneNs_ = 0;
      } else if (sub == kPairStop) {
        pairingDoneNs_ = 0;
      }
      std::vector<uint8_t> p{0x00, 0x01};
      AppendU64(p, versions_[1].deviceId);
      SendFrame(kCmdPairControl, p);
      break;
    }
    case kCmdQueryPairStatus: {  // pair status
      std::vector<uint8_t> p{0x00, pairStatus_};
      p.resize(10, 0);
      SendFrame(kCmdQueryPairStatus, p);
      break;
    }
    case kCmdStartImuLostAnalyze:  // loss analysis start
      // These counters grow with each intact IMU frame that SendImu sends, so the stop reply
      // reports frames sent per hand since this point.
      lossLeft_ = lossRight_ = 0;
      lossStartNs_ = ReceiverTimeNs(nowNs);
      break;
    case kCmdStopImuLostAnalyze: {  // loss analysis stop
      std::vector<uint8_t> p{0x00};
      AppendU32(p, lossLeft_);
      AppendU32(p, lossRight_);
      AppendU64(p, lossStartNs_);
      AppendU64(p, ReceiverTimeNs(nowNs));
      SendFrame(kCmdStopImuLostAnalyze, p);
      break;
    }
    case kCmdReadVddVoltage: {  // supply voltage
      std::vector<uint8_t> p{0x00, 0x00};
      AppendU16(p, 3300);
      SendFrame(kCmdReadVddVoltage, p);
      break;
    }
    case kCmdDebugLogControl:  // debug log control
      if (length >= 1) SendFrame(kCmdDebugLogControl, {0x00, payload[0], 0x00});
      break;
    case kCmdHaptic:  // no reply
      // The three floats start at offsets 2, 6 and 10, so the last one ends at byte 14. The
      // callback runs with mutex_ held and must not call the model's locking methods.
      if (length >= 14 && onHaptic)
        onHaptic({payload[0], ReadF32(payload + 2), ReadF32(payload + 6), ReadF32(payload + 10)});
      break;
    default:  // the rest: no reply
      break;
  }
}

void RadioReceiverModel::SendImu(int hand, int64_t atNs) {
  std::vector<uint8_t> p{uint8_t(hand)};
  // Stamped with the sample's scheduled time, so samples sent together by a late tick still lie
  // one period apart.
  AppendU64(p, ReceiverTimeNs(atNs));
  const double t = double(atNs - motionStartNs_) * 1e-9;
  // The sample index advances for corrupted and torn frames too, so the motion goes on beneath the
  // gap.
  const ControllerImuCounts c =
      EncodeImu(motion_->Imu(hand, t, imuIndex_[hand - 1]++), intrinsics_);
  for (int16_t v : c.gyro) AppendU16(p, uint16_t(v));
  p.insert(p.end(), {0, 0});
  for (int16_t v : c.accel) AppendU16(p, uint16_t(v));
  // Both hands share this counter, which wraps after 255.
  p.push_back(uint8_t(sequence_++));
  p.push_back(0);  // check byte: XOR of every byte before it
  std::vector<uint8_t> f = Frame(kCmdControllerImuData, p);
  // The check covers the header as well, so it can be filled in only once the frame is built. The
  // payload must end exactly at kImuFrameLength, or the check would land on another byte.
  f[kImuFrameLength - 1] = Xor(f, kImuFrameLength - 1);
  if (corruptImu_ > 0) {
    --corruptImu_;
    // Flipping bits in the check byte alone is enough to make it disagree with the data.
    f[kImuFrameLength - 1] ^= 0x5A;
  } else if (tearImu_ > 0) {
    --tearImu_;
    // The next frame follows straight after these 17 bytes, so the host has to find its marker
    // again.
    f.resize(17);  // the rest of the frame never arrives
  } else {
    // Only intact frames count as sent.
    imuSent_[hand - 1].fetch_add(1);
    (hand == 1 ? lossLeft_ : lossRight_)++;
  }
  SendRaw(f);
}

void RadioReceiverModel::SendInput(int hand) {
  const ControllerInputs& in = inputs_[hand - 1];
  std::vector<uint8_t> p{uint8_t(hand)};
  for (uint8_t b : {in.buttons, uint8_t(0), in.touches, uint8_t(0), in.trigger, in.grip,
                    in.thumbstickX, in.thumbstickY})
    p.push_back(b);
  // Level 90 while charging goes out as 0xDA, that is 0x5A with bit 7 set.
  p.push_back(uint8_t((battery_[hand - 1] & 0x7F) | (charging_[hand - 1] ? 0x80 : 0)));
  for (uint8_t c : in.curls) p.push_back(c);
  p.push_back(0);  // check byte
  std::vector<uint8_t> f = Frame(kCmdControllerData, p);
  f[kControllerFrameLength - 1] = Xor(f, kControllerFrameLength - 1);
  SendRaw(f);
}

void RadioReceiverModel::OnTick(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < delayed_.size();) {
    if (delayed_[i].dueNs <= nowNs) {
      SendRaw(delayed_[i].bytes);
      // The next entry moves into this position, so the index stays where it is.
      delayed_.erase(delayed_.begin() + long(i));
    } else {
      ++i;
    }
  }
  if (pairingDoneNs_ != 0 && nowNs >= pairingDoneNs_) {
    pairStatus_ = 3;
    pairingDoneNs_ = 0;
  }
  // Runs before the streaming check, so scripts and battery advance even while nothing is being
  // sent.
  PlayScripts(nowNs);
  if (!streaming_.load() || silent_) return;
  for (int h = 0; h < 2; ++h) {
    // A late tick catches up, but never floods the host with more than 100 ms of samples.
    if (nowNs - nextImuNs_[h] > 100'000'000) {
      // With 250 ms of backlog, the oldest 150 ms are skipped and, for an active hand, counted in
      // imuSkipped_; the loop below sends the rest.
      const int64_t resumeNs = nowNs - 100'000'000;
      if (active_[h]) imuSkipped_[h].fetch_add(uint64_t((resumeNs - nextImuNs_[h]) / kImuPeriodNs));
      nextImuNs_[h] = resumeNs;
    }
    while (nextImuNs_[h] <= nowNs) {
      if (active_[h]) SendImu(h + 1, nextImuNs_[h]);
      // Advancing by the period and not from the current time keeps the average rate right when
      // ticks are uneven. An inactive hand advances too, so it has no backlog when it becomes
      // active.
      nextImuNs_[h] += kImuPeriodNs;
    }
    if (nextInputNs_[h] <= nowNs) {
      if (active_[h]) SendInput(h + 1);
      // Inputs are a snapshot of the present state, so a late tick sends one frame and missed ones
      // are not made up.
      nextInputNs_[h] = nowNs + kInputPeriodNs;
    }
  }
  if (nextTimestampNs_ <= nowNs) {
    std::vector<uint8_t> p{0x00};
    // The time code counts 125 us units in 16 bits, so it returns to zero every 8.192 s.
    AppendU64(p, uint64_t((nowNs / 125000) & 0xFFFF) * 125000);  // camera time code in ns
    AppendU64(p, ReceiverTimeNs(nowNs));
    SendFrame(kCmdTimestampOffset, p);
    nextTimestampNs_ = nowNs + kTimestampPeriodNs;
  }
}

// -------------------------------------------------------------------------------------------

SimRadioReceiver::SimRadioReceiver(FakeSysfs& sysfs, std::string nodeName)
    : sysfs_(sysfs), nodeName_(std::move(nodeName)) {}

SimRadioReceiver::~SimRadioReceiver() { Unplug(); }

bool SimRadioReceiver::Plug(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Plugging in twice is not an error and keeps the existing terminal.
  if (pty_) return true;
  auto pty = std::make_unique<PtyDevice>(model_);
  if (!pty->Start(error)) return false;
  // The node is added only after a successful start, when the slave path is known. A failed start
  // leaves the receiver unplugged.
  sysfs_.AddNode("tty", nodeName_, pty->SlavePath(), 0x1915, 0x5210);
  pty_ = std::move(pty);
  return true;
}

void SimRadioReceiver::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pty_) return;
  // The node goes first, so the host cannot look up a terminal that is closing. PowerOff comes
  // last, after the device thread has ended, because it clears the send hook that thread uses.
  sysfs_.RemoveNode("tty", nodeName_);
  pty_->Unplug();
  pty_.reset();
  model_.PowerOff();
}

std::string SimRadioReceiver::DevicePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pty_ ? pty_->SlavePath() : std::string();
}

namespace {
// The receiver as orvel-sim runs it.
class RadioSimDevice : public SimDevice {
 public:
  RadioSimDevice(std::shared_ptr<const ControllerMotion> motion, int64_t startNs,
                 std::function<int(int, int64_t)> batteryLevel)
      : motion_(std::move(motion)), startNs_(startNs), batteryLevel_(std::move(batteryLevel)) {}
  bool Start(SimContext& context, std::string* error) override {
    receiver_ = std::make_unique<SimRadioReceiver>(context.sysfs);
    // A given motion wins. Without one, a non-zero start time from the context is used with a
    // default motion; otherwise the model keeps the start time from its construction.
    if (motion_)
      receiver_->Model().SetControllerMotion(motion_, startNs_);
    else if (context.motionStartNs != 0)
      receiver_->Model().SetControllerMotion(std::make_shared<ControllerMotion>(),
                                             context.motionStartNs);
    // ORVEL_SIM_RADIO_SCRIPT=demo: both controllers play the demonstration inputs.
    const char* script = std::getenv("ORVEL_SIM_RADIO_SCRIPT");
    if (script && std::string(script) == "demo")
      for (int hand : {1, 2})
        receiver_->Model().PlayInputScript(hand, RadioReceiverModel::DemoInputScript(hand));
    // This callback and onHaptic are set without a lock, so they must be in place before Plug
    // starts the device thread.
    receiver_->Model().batteryLevel = batteryLevel_;
    // Haptic commands show in orvel-sim's output.
    receiver_->Model().onHaptic = [](const RadioReceiverModel::HapticCommand& h) {
      std::printf("radio: haptic hand %d: %.3f s, %.1f Hz, amplitude %.3f\n", h.hand,
                  double(h.duration), double(h.frequency), double(h.amplitude));
      // Flushed so that the line shows at once even when the output goes to a pipe.
      std::fflush(stdout);
    };
    return receiver_->Plug(error);
  }
  // Destroying the receiver unplugs it, which also removes its node. Start then builds a new one
  // with a new model.
  void Stop() override { receiver_.reset(); }
  std::string Describe() const override {
    return "radio 1915:5210 " + (receiver_ ? receiver_->DevicePath() : std::string());
  }

 private:
  std::shared_ptr<const ControllerMotion> motion_;
  int64_t startNs_ = 0;
  std::function<int(int, int64_t)> batteryLevel_;
  std::unique_ptr<SimRadioReceiver> receiver_;
};

SimDeviceRegistrar gRadioRegistrar("radio", [] { return MakeRadioSimDevice(); });
}  // namespace

// The motion may be null and batteryLevel may be empty: Start then picks a default motion, and the
// battery follows the scripts and setters alone.
std::unique_ptr<SimDevice> MakeRadioSimDevice(
    std::shared_ptr<const ControllerMotion> motion, int64_t startNs,
    std::function<int(int hand, int64_t nowNs)> batteryLevel) {
  return std::make_unique<RadioSimDevice>(std::move(motion), startNs, std::move(batteryLevel));
}

}  // namespace orvel::sim
