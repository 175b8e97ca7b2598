// MCU text command channel and the serial port finder/opener.
#include "serial/serial_command.h"

#include <algorithm>
#include <cstring>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/sysfs.h"
#include "platform/utf.h"
#include "serial/serial_frame.h"

using orvel::platform::GetClock;
using orvel::platform::SerialLink;
using orvel::platform::SerialPort;

// Finds and opens serial ports by USB id and runs the MCU's text commands over one. SetParamValue
// and GetParamValue map a parameter number to a command, take the process-wide lock and pass the
// work to private helpers. Those write the command, pause, and then either look for an expected
// word with WaitReply or fetch the text with ReadReply. The helpers do not lock, and the mutex is
// not recursive, so they must not call the public locking methods. Apart from the version
// commands, which open a port for themselves when needed, commands fail while no port is open.
SerialCommand* g_SerialCommand = nullptr;

std::mutex& SerialCommandLock() {
  // A function-local static is built on first use, and its initialisation is thread-safe, so the
  // lock is ready whichever thread comes first.
  static std::mutex lock;
  return lock;
}

namespace {

// Shared by WaitReply and ReadReply. Each read may itself wait up to its time-out, so with the
// default 1000 ms a silent line can hold the caller for about 50 seconds.
constexpr int kReplyReads = 50;

}  // namespace

bool ParseUsbId(const std::wstring& text, uint16_t* id) {
  std::string digits;
  for (wchar_t c : text) {
    if (c == L' ') continue;
    // Must come before the narrowing cast, which could otherwise turn a foreign character into a
    // digit: U+0131 would become 0x31, the digit 1.
    if (c > 0x7F) return false;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty() || digits.size() > 4) return false;
  // Short ids are padded on the left to two whole bytes: "915" becomes "0915", then 0x09 and 0x15,
  // giving 0x0915. The size check above keeps 4 - size from wrapping around.
  auto bytes = orvel::hmd::ParseHexBytes(std::string(4 - digits.size(), '0') + digits);
  if (!bytes) return false;
  *id = static_cast<uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
  return true;
}

std::vector<std::wstring> FindComPortsByVidPid(const std::wstring& vendor,
                                               const std::wstring& product) {
  std::vector<std::wstring> ports;
  uint16_t vid = 0, pid = 0;
  if (!ParseUsbId(vendor, &vid) || !ParseUsbId(product, &pid)) return ports;
  for (const auto& node : orvel::platform::FindUsbNodes("tty", vid, pid))
    ports.push_back(orvel::platform::Utf8ToWide(node.devNode));
  return ports;
}

std::unique_ptr<SerialPort> OpenComPort(const std::wstring& name) {
  auto port = SerialPort::Open(orvel::platform::WideToUtf8(name), 115200);
  // The settling time is spent only on a port that opened, so a failed open returns without this
  // delay.
  if (port) GetClock().SleepMs(100);
  return port;
}

std::unique_ptr<SerialPort> OpenComPortByVidPid(const std::wstring& vendor,
                                                const std::wstring& product) {
  auto ports = FindComPortsByVidPid(vendor, product);
  if (ports.empty()) return nullptr;
  return OpenComPort(ports.front());
}

bool SerialCommand::SerialPortOpen(const std::wstring& vendor, const std::wstring& product) {
  if (portHandle) return true;
  portHandle = OpenComPortByVidPid(vendor, product);
  return portHandle != nullptr;
}

bool SerialCommand::WriteCommand(std::string_view command) {
  if (!portHandle) return false;
  return portHandle->Write(command.data(), command.size(), timeouts.writeTotalMs);
}

bool SerialCommand::WaitReply(std::string_view expected) {
  if (!portHandle) return false;
  for (int i = 0; i < kReplyReads; ++i) {
    if (i > 0) GetClock().SleepMs(10);
    char buffer[256] = {};
    // Leaves four bytes beyond the expected word, for example for line ends: "OK" asks for 6
    // bytes. The upper limit of 255 keeps the request inside the buffer.
    size_t want = std::min(sizeof buffer - 1, expected.size() + 4);
    size_t got = 0;
    auto status = portHandle->Read(buffer, want, &got, timeouts.ForRead());
    if (status == SerialLink::ReadStatus::kHangUp || status == SerialLink::ReadStatus::kError)
      return false;
    if (got == 0) continue;
    std::string_view text = orvel::hmd::UpToNul(std::string_view(buffer, got));
    // The word may stand anywhere in the bytes read, so text around "OK" does not matter. Bytes
    // that are not valid UTF-8 count as a failed reply.
    bool found = orvel::hmd::IsValidUtf8(text) && text.find(expected) != std::string_view::npos;
    // Drops what is left of the reply so that the next command does not read it as its own answer.
    portHandle->Flush();
    return found;
  }
  return false;
}

// A null port, a hang-up, a read error and plain silence all end in "NG", so callers need no
// separate error path: the text fails their number parsing or comparison.
std::string SerialCommand::ReadReply(int pauseMs, size_t readSize, int retryMs,
                                     bool purgeWhenSilent) {
  GetClock().SleepMs(pauseMs);
  for (int i = 0; i < kReplyReads && portHandle; ++i) {
    if (i > 0) GetClock().SleepMs(retryMs);
    std::string buffer(readSize, '\0');
    size_t got = 0;
    auto status = portHandle->Read(buffer.data(), readSize, &got, timeouts.ForRead());
    if (status == SerialLink::ReadStatus::kHangUp || status == SerialLink::ReadStatus::kError)
      break;
    if (got == 0) continue;
    buffer.resize(got);
    portHandle->Flush();
    return orvel::hmd::StripLineEnds(buffer);
  }
  // With `purgeWhenSilent`, a failed wait also empties the queue, which matters to a caller that
  // sends the same query again at once.
  if (purgeWhenSilent && portHandle) portHandle->Flush();
  return "NG";
}

bool SerialCommand::SendAndWait(std::string_view command, std::string_view expected, int pauseMs) {
  if (!portHandle) return false;
  if (!WriteCommand(command)) return false;
  // Gives the MCU `pauseMs` to act on the command before the first read.
  GetClock().SleepMs(pauseMs);
  return WaitReply(expected);
}

bool SerialCommand::SendWithRetries(std::string_view command) {
  if (!portHandle) return false;
  bool written = WriteCommand(command);
  GetClock().SleepMs(10);
  for (int round = 0; round < 50; ++round) {
    if (round > 0) GetClock().SleepMs(10);
    // Once a write has succeeded the command is not sent again; later rounds just wait for the
    // acknowledgement. After a failed write the round is used to write again, and its reply is
    // read in the next round.
    if (written) {
      if (WaitReply("OK")) return true;
    } else {
      written = WriteCommand(command);
    }
    if (!portHandle) break;
  }
  return false;
}

bool SerialCommand::Reset() {
  if (!portHandle) return false;
  bool written = WriteCommand("sysreset\r");
  // The wait comes before the port is dropped and is spent even when the write failed.
  GetClock().SleepMs(10'000);
  if (written) {
    // The MCU restarts and comes back as a new port.
    portHandle.reset();
    WriteLogLine("[INFO]", "-", "Succeeded to write sysreset command.", "Reset", __LINE__,
                 __FILE__);
  } else {
    WriteLogLine("[ERROR]", "-", "Failed to write sysrese command.", "Reset", __LINE__, __FILE__);
  }
  return written;
}

bool SerialCommand::SetVersion(std::string_view command) {
  bool opened = false;
  if (!portHandle) {
    if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return false;
    opened = true;
  }
  bool ok = SendAndWait(command, "OK", 100);
  // Closes the port only if this call opened it; a port the owner had open stays open.
  if (opened) portHandle.reset();
  return ok;
}

int SerialCommand::GetVersion(std::string_view command) {
  bool opened = false;
  if (!portHandle) {
    if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return -1;
    opened = true;
  }
  int version = -1;
  if (WriteCommand(command)) {
    // Reads at most 10 bytes. "NG" or other text that is not a number leaves `version` at -1.
    std::string reply = ReadReply(100, 10, 100, false);
    if (auto value = orvel::hmd::ParseDecimalInt(reply)) version = *value;
  }
  if (opened) portHandle.reset();
  return version;
}

int SerialCommand::DisplayPortReady() {
  for (int attempt = 0; attempt < 10 && portHandle; ++attempt) {
    if (attempt > 0) GetClock().SleepMs(10);
    // The write result is not checked: when no reply follows, ReadReply gives "NG" and the next of
    // the ten attempts repeats the query.
    WriteCommand("dc_dp_ready\r");
    if (ReadReply(10, 256, 10, true) == "0") return 1;
  }
  return 0;
}

bool SerialCommand::SetParamValue(int param, int value) {
  std::lock_guard<std::mutex> lock(SerialCommandLock());
  // Only 1 means on; a value such as 2 or -1 switches off.
  const char* onOff = value == 1 ? "on" : "off";
  switch (param) {
    case 0: {
      int level = std::clamp(value, 0, 5);
      // Compares the clamped level: with 5 stored, a request for 9 becomes 5, so nothing is sent
      // and the result is false.
      if (!portHandle || level == backlightLevel) return false;
      bool ok = SendAndWait("set_backlight " + std::to_string(level) + "\r", "OK", 10);
      // Stored after the acknowledgement, so a failed command can be repeated with the same level
      // and is not taken for "already set".
      if (ok) backlightLevel = level;
      return ok;
    }
    case 1:
      return SendAndWait(value == 1 ? "dc_mirror\r" : "dc_through\r", "OK", 10);
    case 2:
      return SendAndWait(value == 1 ? "prox_enable\r" : "prox_disable\r", "OK", 10);
    case 3:
      return SendAndWait(std::string("stereocamera_power ") + onOff + "\r", "OK", 10);
    case 4:
      return SendAndWait(std::string("throughcamera_power ") + onOff + "\r", "OK", 10);
    case 5:
      return SendAndWait(std::string("display_power ") + onOff + "\r", "OK", 10);
    case 6:
      // Needs the longer "OK 1"; a bare "OK" does not pass. `value` has no effect here or in case
      // 7.
      return SendAndWait("connect_host 1\r", "OK 1", 10);
    case 7:
      return SendWithRetries("rf_enable 1\r");
    case 8:
      return Reset();
    case 9:
      return SendWithRetries(value == 1 ? "imu_enable\r" : "imu_disable\r");
    case 15:
      return SendAndWait("dc_second_stage\r", "OK", 10);
    case 16:
      return SetVersion("stecam_setfwver " + std::to_string(value) + "\r");
    case 17:
      return SetVersion("rgbcam_setfwver " + std::to_string(value) + "\r");
    default:
      WriteLogLine("[ERROR]", "-", "param=%d out of range", "SetParamValue", __LINE__, __FILE__,
                   param);
      return false;
  }
}

int SerialCommand::GetParamValue(int param) {
  std::lock_guard<std::mutex> lock(SerialCommandLock());
  switch (param) {
    case 0:
      // Answers from the stored level without asking the MCU; before the first acknowledged change
      // this is the initial 3.
      return portHandle ? backlightLevel : -1;
    case 14:
      return DisplayPortReady();
    case 16:
      return GetVersion("stecam_getfwver\r");
    case 17:
      return GetVersion("rgbcam_getfwver\r");
    default:
      WriteLogLine("[ERROR]", "-", "param=%d out of range", "GetParamValue", __LINE__, __FILE__,
                   param);
      return -1;
  }
}

int SerialCommand::GetParamFloatArray(int param, float* values, int capacity) {
  // Checked before the lock is taken, so a bad call returns without waiting for a running command.
  if (param < 10 || param > 13 || !values || capacity <= 0) return -1;
  std::lock_guard<std::mutex> lock(SerialCommandLock());
  // Params 10 to 13 select curves 1 to 4: param 12 sends "imu_getcrcv3".
  if (!WriteCommand("imu_getcrcv" + std::to_string(param - 9) + "\r")) return -1;
  std::string reply = ReadReply(100, 256, 10, false);
  // Parse into scratch first so a malformed reply leaves the caller's array untouched.
  std::vector<float> parsed(static_cast<size_t>(capacity));
  int count = orvel::hmd::ParseFloatList(reply, parsed.data(), capacity);
  if (count > 0) std::copy_n(parsed.begin(), count, values);
  return count;
}
