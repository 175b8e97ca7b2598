// Simulated headset MCU on a pseudo-terminal.
#include "sim/sim_mcu.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "platform/clock.h"

namespace orvel::sim {
namespace {

// Splits the host's byte stream into text lines and framed packets, answers them from a model of
// the device's state, and puts that model on a pseudo-terminal that can vanish and return.
// OnHostBytes() logs and dispatches input under mutex_, the handlers build a reply, and Reply()
// sends it or queues it for OnTick(). The model outlives each pseudo-terminal, so flash, switches
// and logs survive a "sysreset". A separate thread carries out resets, woken by a flag that the
// command's callback raises.
constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxFrame = 65536;

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole string must be digits: "1000" gives 4096, but "0x1000" stops at the x and is refused.
// Empty strings, signs and values over 32 bits are refused too.
std::optional<uint32_t> ParseHex32(const std::string& s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint32_t> ParseDec(const std::string& s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace

McuModel::McuModel() : mirrorAtNs_(platform::MonotonicNowNs()) {
  // The simulated IMU drifts with no temperature: each curve holds its upper temperature bound
  // (value 1: 25, 35, 45, 55 degrees) and zero slopes and intercepts (values 2 to 13), so the
  // server's compensation removes nothing. Values 0, 14 and 15, which nothing reads, tell the
  // curves apart.
  for (int c = 0; c < 4; ++c) {
    imuCurves[c].fill(0.0f);
    // For c = 1 the curve gets value 0 = 11, value 1 = 35, value 14 = 0.5 and value 15 = -3.
    imuCurves[c][0] = float(10 + c);
    imuCurves[c][1] = 25.0f + 10.0f * float(c);
    imuCurves[c][14] = 0.25f * float(c + 1);
    imuCurves[c][15] = -1.5f * float(c + 1);
  }
}

// Replaces the whole set, including the countdowns in answerCount and corruptReads. Replies
// already queued keep their old due times.
void McuModel::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

McuModel::Faults McuModel::GetFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

std::vector<std::string> McuModel::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string McuModel::RawBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

std::vector<std::vector<uint8_t>> McuModel::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

// Clears only the logs: a half-received line or frame, queued replies and the erase count stay.
void McuModel::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  raw_.clear();
  packets_.clear();
}

bool McuModel::HasPendingReplies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pending_.empty();
}

int McuModel::erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

// Addresses wrap at 16 MiB, so 0x1000010 reads the byte at 0x10. An absent sector reads as erased,
// 0xFF.
uint8_t McuModel::FlashByte(uint32_t address) const {
  address %= kFlashSize;
  auto it = sectors_.find(address / kSectorSize);
  return it == sectors_.end() ? 0xFF : it->second[address % kSectorSize];
}

// Stores the value as given; the rule that programming only clears bits is applied by
// "extflash_write". A sector's first write fills it with 0xFF, so its other bytes still read as
// erased.
void McuModel::SetFlashByte(uint32_t address, uint8_t value) {
  address %= kFlashSize;
  auto& sector = sectors_[address / kSectorSize];
  if (sector.empty()) sector.assign(kSectorSize, 0xFF);
  sector[address % kSectorSize] = value;
}

// Any address inside the sector will do: 0x1FFF erases 0x1000 to 0x1FFF. Erasing an already absent
// sector still counts.
void McuModel::EraseFlashSector(uint32_t address) {
  sectors_.erase((address % kFlashSize) / kSectorSize);
  ++erases_;
}

std::vector<uint8_t> McuModel::ReadFlash(uint32_t address, size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = FlashByte(address + uint32_t(i));
  return out;
}

// Bypasses the fault settings and needs no erase first. It locks mutex_, so it must not be called
// from a command handler or inside WithLock().
void McuModel::WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < bytes.size(); ++i) SetFlashByte(address + uint32_t(i), bytes[i]);
}

// The parser's state lives in members, so a line or frame may arrive in pieces over several calls.
// The lock is held for the whole chunk, handlers included.
void McuModel::OnHostBytes(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_.append(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (inFrame_) {
      // Tested before the escape state, so a raw 0x1D ends the frame even right after 0x7E. Inside
      // a packet it must come as 0x7E 0x3D, since 0x3D ^ 0x20 = 0x1D.
      if (b == 0x1D) {
        inFrame_ = false;
        packets_.push_back(frame_);
        auto reply = HandlePacket(frame_);
        if (!reply.empty()) Reply(std::string(reply.begin(), reply.end()), false);
      } else if (escape_) {
        escape_ = false;
        frame_.push_back(b ^ 0x20);
      } else if (b == 0x7E) {
        escape_ = true;
      } else if (frame_.size() < kMaxFrame) {
        frame_.push_back(b);
      }
      continue;
    }
    // A frame can open only at the start of a line; after other text 0x1C is an ordinary character
    // of that line.
    if (b == 0x1C && line_.empty()) {
      inFrame_ = true;
      escape_ = false;
      frame_.clear();
    } else if (b == '\r') {
      std::string line = line_;
      line_.clear();
      commands_.push_back(line);
      // With garbageReply set the handler is not called: the command is logged but changes no
      // state, and "sysreset" restarts nothing.
      std::optional<std::string> reply = faults_.garbageReply.empty()
                                             ? HandleCommand(line)
                                             : std::optional<std::string>(faults_.garbageReply);
      // "\n" is dropped wherever it comes, so hosts may end lines with "\r\n". A line over
      // kMaxLine loses its tail but is still handled at its "\r".
      if (reply) Reply(*reply, true);
    } else if (b != '\n' && line_.size() < kMaxLine) {
      line_.push_back(char(b));
    }
  }
}

// Faults here affect only the answer; the command has already taken effect. With answerCount = 2
// two replies go out and later ones are dropped, while commands that have no reply use up nothing.
void McuModel::Reply(std::string bytes, bool isText) {
  if (faults_.silent) return;
  if (faults_.answerCount == 0) return;
  if (faults_.answerCount > 0) --faults_.answerCount;
  int64_t now = platform::MonotonicNowNs();
  int64_t due = now + faults_.replyDelayMs * 1'000'000;
  // Both pieces are queued, so even the first waits for OnTick(). With splitAfter = 3,
  // "\r\nOK\r\n" goes out as "\r\nO" and, splitGapMs later, "K\r\n".
  if (faults_.splitAfter > 0 && bytes.size() > faults_.splitAfter) {
    pending_.push_back({due, bytes.substr(0, faults_.splitAfter)});
    pending_.push_back({due + faults_.splitGapMs * 1'000'000, bytes.substr(faults_.splitAfter)});
    return;
  }
  // A reply that is due now must still queue behind waiting ones, or it would overtake them.
  if (due <= now && pending_.empty()) {
    Send(bytes);
  } else {
    pending_.push_back({due, std::move(bytes)});
  }
}

// Due times come from platform::MonotonicNowNs(), so nowNs must be on the same clock.
void McuModel::OnTick(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pending replies go out in order; a later one never overtakes an earlier one.
  while (!pending_.empty() && pending_.front().dueNs <= nowNs) {
    Send(pending_.front().bytes);
    pending_.erase(pending_.begin());
  }
}

std::vector<uint8_t> McuModel::HandlePacket(const std::vector<uint8_t>& packet) {
  if (packet.size() < 2) return {};
  std::vector<uint8_t> echo(faults_.echoPrefix.begin(), faults_.echoPrefix.end());
  echo.push_back(packet[0]);
  echo.push_back(packet[1]);
  // Indexed from the end to leave echoPrefix intact: sequence bytes 05 01 go out as FA 01. This
  // must precede the pop below, which would shift the index.
  if (faults_.wrongEcho) echo[echo.size() - 2] ^= 0xFF;
  if (faults_.shortEcho) echo.pop_back();
  return echo;
}

// Called with mutex_ held. It returns nullopt only for an unknown verb, which HandleCommand()
// turns into "NG".
std::optional<std::string> McuModel::FlashCommand(const std::string& verb,
                                                  const std::vector<std::string>& args) {
  if (verb == "extflash_select")
    return std::string(args.size() == 1 && args[0] == "0" ? "\r\nOK\r\n" : "\r\nNG\r\n");
  if (verb == "extflash_erase") {
    auto address = args.size() == 1 ? ParseHex32(args[0]) : std::nullopt;
    if (!address) return "\r\nNG\r\n";
    EraseFlashSector(*address);
    return "\r\nOK\r\n";
  }
  if (verb == "extflash_read") {
    auto address = args.size() == 2 ? ParseHex32(args[0]) : std::nullopt;
    auto count = args.size() == 2 ? ParseDec(args[1]) : std::nullopt;
    if (!address || !count || *count > kSectorSize) return "\r\nNG\r\n";
    // Arguments are checked first, so a malformed read still gets "NG". This fixed answer does not
    // use up corruptReads.
    if (!faults_.flashReadReply.empty()) return faults_.flashReadReply + "\r\n";
    std::vector<uint8_t> bytes(*count);
    for (uint32_t i = 0; i < *count; ++i) bytes[i] = FlashByte(*address + i);
    // Only the reply is damaged: in a 256-byte read, byte 128 has its lowest bit flipped, and the
    // flash keeps its value, so a later read can succeed.
    if (faults_.corruptReads > 0 && !bytes.empty()) {
      --faults_.corruptReads;
      bytes[bytes.size() / 2] ^= 0x01;
    }
    return Hex(bytes) + "\r\n";
  }
  if (verb == "extflash_write") {
    auto address = args.size() == 2 ? ParseHex32(args[0]) : std::nullopt;
    // A parsed address implies two arguments, so args[1] is not touched when it is missing.
    if (!address || args[1].size() % 2 != 0) return "\r\nNG\r\n";
    // The whole string is decoded before anything is programmed, so a bad digit pair leaves the
    // flash unchanged.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < args[1].size(); i += 2) {
      auto v = ParseHex32(args[1].substr(i, 2));
      if (!v) return "\r\nNG\r\n";
      bytes.push_back(uint8_t(*v));
    }
    // NOR flash: programming only clears bits; erasing sets them again.
    for (size_t i = 0; i < bytes.size(); ++i)
      SetFlashByte(*address + uint32_t(i), FlashByte(*address + uint32_t(i)) & bytes[i]);
    return "\r\nOK\r\n";
  }
  return std::nullopt;
}

// The part flash gets each line first; what it does not answer is matched here by verb and
// argument count. A mismatch falls through to the final "NG", and only a blank line or "sysreset"
// gets no reply.
std::optional<std::string> McuModel::HandleCommand(const std::string& line) {
  if (auto reply = partFlash.HandleLine(line)) return reply;
  auto words = Words(line);
  if (words.empty()) return std::nullopt;
  const std::string& verb = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (verb.rfind("extflash_", 0) == 0) {
    auto reply = FlashCommand(verb, args);
    return reply ? reply : std::optional<std::string>("\r\nNG\r\n");
  }
  if (verb == "set_backlight" && args.size() == 1) {
    auto level = ParseDec(args[0]);
    if (!level || *level > 5) return "\r\nNG\r\n";
    backlight = int(*level);
    return "\r\nOK\r\n";
  }
  static const char* kSimple[] = {"dc_mirror",  "dc_through",  "prox_enable",    "prox_disable",
                                  "imu_enable", "imu_disable", "dc_second_stage"};
  // The text before the first underscore is the key, so "dc_mirror", "dc_through" and
  // "dc_second_stage" share "dc" and the last one sent wins.
  for (const char* name : kSimple) {
    if (verb == name && args.empty()) {
      if (verb == "dc_mirror") mirrorAtNs_ = platform::MonotonicNowNs();
      std::string family = verb.substr(0, verb.find('_'));
      switches[family] = verb;
      return "\r\nOK\r\n";
    }
  }
  if ((verb == "stereocamera_power" || verb == "throughcamera_power" || verb == "display_power") &&
      args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
    switches[verb] = args[0];
    return "\r\nOK\r\n";
  }
  if (verb == "connect_host" && args.size() == 1 && args[0] == "1") return "\r\nOK 1\r\n";
  if (verb == "rf_enable" && args.size() == 1 && args[0] == "1") {
    switches["rf"] = "on";
    return "\r\nOK\r\n";
  }
  if (verb == "sysreset" && args.empty()) {
    ++resets;
    // Runs with mutex_ held, so the callback must not call the model's locking methods.
    if (onSysreset) onSysreset();
    return std::nullopt;  // the MCU restarts without a word
  }
  // Each "dc_mirror" restarts the wait: with dpReadyDelayMs = 2000 and a mirror command at 5 s,
  // the answer is "1" until 7 s, then dpReadyReply.
  if (verb == "dc_dp_ready" && args.empty()) {
    bool up = dpReadyDelayMs >= 0 &&
              platform::MonotonicNowNs() - mirrorAtNs_ >= dpReadyDelayMs * 1'000'000;
    return (up ? dpReadyReply : std::string("1")) + "\r\n";
  }
  if (verb == "stecam_getfwver" && args.empty())
    return std::to_string(stereoCameraVersion) + "\r\n";
  if (verb == "rgbcam_getfwver" && args.empty())
    return std::to_string(colourCameraVersion) + "\r\n";
  // The first letter is enough to choose the camera, as just these two verbs get here. The stored
  // number is what the matching getfwver reports next.
  if ((verb == "stecam_setfwver" || verb == "rgbcam_setfwver") && args.size() == 1) {
    auto v = ParseDec(args[0]);
    if (!v) return "\r\nNG\r\n";
    (verb[0] == 's' ? stereoCameraVersion : colourCameraVersion) = int(*v);
    return "\r\nOK\r\n";
  }
  // The prefix has 11 characters, so index 11 is the curve's digit; testing the size first keeps
  // that index in range. Digit '1' selects imuCurves[0].
  if (verb.size() == 12 && verb.rfind("imu_getcrcv", 0) == 0 && args.empty() && verb[11] >= '1' &&
      verb[11] <= '4') {
    const auto& curve = imuCurves[verb[11] - '1'];
    std::string reply;
    for (int i = 0; i < 16; ++i) {
      char num[32];
      std::snprintf(num, sizeof num, "%g", double(curve[i]));
      // A space joins the two values of a pair and a comma separates pairs; the first curve starts
      // "10 25,0 0" and ends "0.25 -1.5".
      if (i) reply += (i % 2) ? " " : ",";
      reply += num;
    }
    return reply + "\r\n";
  }
  return "\r\nNG\r\n";
}

McuSimDevice::McuSimDevice()
    : model_(std::make_unique<McuModel>()), pty_(std::make_unique<PtyDevice>(*model_)) {}

McuSimDevice::~McuSimDevice() { Stop(); }

// The port starts first because its path goes into the sysfs entry. If it fails, nothing is listed
// and no reset thread runs.
bool McuSimDevice::Start(SimContext& context, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    if (!pty_->Start(error)) return false;
    sysfs_ = &context.sysfs;
    sysfs_->AddNode("tty", "ttyACM9", pty_->SlavePath(), 0x7C3A, 0x9FED, 0);
  }
  model_->WithLock([this] {
    // Runs on the port's thread, which must never wait for the reset: it only raises the flag.
    model_->onSysreset = [this] {
      // Taken while the model's mutex_ is held. The reset thread does not hold signalMutex_ during
      // its port work, so this wait stays short.
      std::lock_guard<std::mutex> lock(signalMutex_);
      resetAsked_ = true;
      signalCv_.notify_all();
    };
    return 0;
  });
  // Cleared before the thread exists; left true from an earlier Stop(), it would make ResetLoop()
  // return at once.
  stopping_ = false;
  resetThread_ = std::thread([this] { ResetLoop(); });
  return true;
}

// Each pass waits for a request, takes the port away, pauses and brings up a new one. resetMutex_
// is free during the pause, so PortPath() and Resetting() still answer while the device is away.
void McuSimDevice::ResetLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(signalMutex_);
      signalCv_.wait(lock, [this] { return resetAsked_ || stopping_; });
      if (stopping_) return;
      resetAsked_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(resetMutex_);
      resetting_ = true;
      // Away: the entry goes first (as a re-enumeration shows it), then the port hangs up.
      sysfs_->RemoveNode("tty", "ttyACM9");
      pty_->Unplug();
    }
    {
      std::unique_lock<std::mutex> lock(signalMutex_);
      // The wait releases signalMutex_, so Stop() can cut the pause short; the port then stays
      // away.
      if (signalCv_.wait_for(lock, std::chrono::milliseconds(resetDownMs),
                             [this] { return stopping_; }))
        return;
      resetAsked_ = false;  // a second reset while away changes nothing
    }
    // Held to the end of the pass, so other threads see the new port, its sysfs entry and
    // resetting_ change together.
    std::lock_guard<std::mutex> lock(resetMutex_);
    pty_ = std::make_unique<PtyDevice>(*model_);
    std::string error;
    if (pty_->Start(&error))
      sysfs_->AddNode("tty", "ttyACM9", pty_->SlavePath(), 0x7C3A, 0x9FED, 0);
    resetting_ = false;
  }
}

// The thread is joined before resetMutex_ is taken, because it may need that mutex to finish;
// holding it here would deadlock. After the join nothing can replace pty_ while it is stopped.
void McuSimDevice::Stop() {
  {
    std::lock_guard<std::mutex> lock(signalMutex_);
    stopping_ = true;
    signalCv_.notify_all();
  }
  if (resetThread_.joinable()) resetThread_.join();
  std::lock_guard<std::mutex> lock(resetMutex_);
  pty_->Stop();
}

// Returns a copy made under the lock, since a reset replaces the port. Ask again after a reset, as
// the path may differ.
std::string McuSimDevice::PortPath() const {
  std::lock_guard<std::mutex> lock(resetMutex_);
  return pty_->SlavePath();
}

bool McuSimDevice::Resetting() const {
  std::lock_guard<std::mutex> lock(resetMutex_);
  return resetting_;
}

std::string McuSimDevice::Describe() const { return "mcu 7c3a:9fed " + PortPath(); }

namespace {
SimDeviceRegistrar gMcuRegistrar("mcu", [] { return std::make_unique<McuSimDevice>(); });
}

}  // namespace orvel::sim
