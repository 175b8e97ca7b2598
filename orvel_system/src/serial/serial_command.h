// Text command channel to the headset's MCU over its USB serial port, and the serial port finder
// and opener shared with the serial programmers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.h"

// USB identifiers of the headset's MCU command port.
inline constexpr const wchar_t* kMcuVendorText = L"7C3A";
inline constexpr const wchar_t* kMcuProductText = L"9FED";

// Time-outs applied to every read and write of a port opened here: a read returns when its bytes
// are in, after readTotalMs, or after readIntervalMs of silence between bytes.
struct SerialPortTimeouts {
  int64_t readIntervalMs = 1000;
  int64_t readTotalMs = 1000;
  int64_t writeTotalMs = 1000;
  orvel::platform::SerialLink::Timeouts ForRead() const { return {readTotalMs, readIntervalMs}; }
};

// Four hexadecimal digits (blanks ignored) as a USB id; false, with *id untouched, otherwise.
bool ParseUsbId(const std::wstring& text, uint16_t* id);
// Device nodes of the serial ports whose USB device has these ids (four hexadecimal digits each,
// blanks ignored), in a stable order. Empty when none or when a text is not a USB id.
std::vector<std::wstring> FindComPortsByVidPid(const std::wstring& vendor,
                                               const std::wstring& product);
// Opens a serial port exclusively at 115200 8N1 and waits 100 ms before the first command;
// null when it cannot be opened (missing, held by another opener, settings unreadable).
std::unique_ptr<orvel::platform::SerialPort> OpenComPort(const std::wstring& name);
// The first port of that USB id, opened as above; null when none is listed or it does not open.
std::unique_ptr<orvel::platform::SerialPort> OpenComPortByVidPid(const std::wstring& vendor,
                                                                 const std::wstring& product);

// The MCU command port. One process-wide instance (`g_SerialCommand`) lives between
// olCommanderOpen and olCommanderClose. SetParamValue, GetParamValue and GetParamFloatArray may be
// called from several threads: each holds the process-wide command lock for its whole exchange, so
// commands never interleave on the wire. Opening and closing are the owner's business and are not
// locked.
class SerialCommand {
 public:
  SerialCommand() = default;
  virtual ~SerialCommand() = default;
  SerialCommand(const SerialCommand&) = delete;
  SerialCommand& operator=(const SerialCommand&) = delete;

  // True at once when a port is open; otherwise opens the first port of that USB id.
  bool SerialPortOpen(const std::wstring& vendor, const std::wstring& product);
  void ClosePort() { portHandle.reset(); }
  bool IsOpen() const { return portHandle != nullptr; }

  // One command by parameter number; true when the MCU acknowledged it.
  bool SetParamValue(int param, int value);
  // One query by parameter number; -1 when it failed.
  int GetParamValue(int param);
  // IMU calibration readout for params 10 to 13: writes at most `capacity` numbers and returns
  // their count, or -1 (other params, no reply, a reply that is not a list of numbers or that
  // holds more numbers than fit).
  int GetParamFloatArray(int param, float* values, int capacity);

  std::unique_ptr<orvel::platform::SerialLink> portHandle;  // null while closed
  int backlightLevel = 3;                                   // last acknowledged backlight level
  SerialPortTimeouts timeouts;

 private:
  bool WriteCommand(std::string_view command);
  // Up to 50 reads 10 ms apart; the first read that returns bytes decides whether they hold
  // `expected`. The receive queue is dropped afterwards.
  bool WaitReply(std::string_view expected);
  // After `pauseMs`, up to 50 reads of `readSize` bytes `retryMs` apart; the first bytes read,
  // without line ends, or "NG" when nothing came.
  std::string ReadReply(int pauseMs, size_t readSize, int retryMs, bool purgeWhenSilent);
  bool SendAndWait(std::string_view command, std::string_view expected, int pauseMs);
  bool SendWithRetries(std::string_view command);
  bool Reset();
  bool SetVersion(std::string_view command);
  int GetVersion(std::string_view command);
  int DisplayPortReady();
};

// The command lock shared by every SerialCommand.
std::mutex& SerialCommandLock();
// The process-wide command port object (null when none).
extern SerialCommand* g_SerialCommand;
