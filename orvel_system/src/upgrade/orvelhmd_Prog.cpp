// MCU DFU programmer, the MCU's restart commands and version query, and the restart wait.
#include "upgrade/orvelhmd_Prog.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/bus_records.h"
#include "protocol/usb_dfu.h"
#include "serial/serial_command.h"
#include "upgrade/image_bytes.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/upgrade_bus.h"

using orvel::platform::GetClock;
using orvel::platform::SerialPort;
using orvel::platform::Utf8ToWide;
using orvel::platform::WideToUtf8;
using orvel::upgrade::UpdatePhase;
namespace dfu = orvel::dfu;

// Log lines carry the operation's own name, which is not always the C++ function's.
namespace {

// Attempts to send one block, counting both resends after an abort and resends after an unexpected
// state.
constexpr int kDnloadAttempts = 99;
// Appears only in the retry log line; kDnloadAttempts is what ends the loop.
constexpr int kDnloadRetryLimitShown = 100;
constexpr int kStatusPolls = 99;
constexpr int kUploadAttempts = 5;
// Each scan follows a 3 s sleep, so the loader gets about 18 s to appear.
constexpr int kStartBootScans = 6;
// At one probe every 2000 ms, this stage lasts about 60 s and the late stage of 300 probes about
// 10 minutes, plus the time the port opens take.
constexpr int kRestartProbes = 30;
constexpr int kRestartLateProbes = 300;
constexpr int64_t kRestartProbeIntervalMs = 2000;
constexpr int64_t kRestartCommandWaitMs = 10'000;
constexpr const wchar_t* kProgressSource = L"orvelhmd_Prog";

void Sleep(int64_t ms) { GetClock().SleepMs(ms); }

// Other processes read the record: the byte is written with an atomic exchange.
void SetReconnectCableRequest(uint8_t value) {
  // Without a driver record the request is dropped silently, and the restart wait goes on without
  // a prompt.
  sShmOpenVRDriver* record = orvel::upgrade::UpgradeDriverRecord();
  if (!record) return;
  std::atomic_ref<uint8_t>(record->reconnectCableRequest)
      .exchange(value, std::memory_order_acq_rel);
}

// Presence is tested by really opening the command port. It is closed again at once so that the
// next probe or command can open it.
bool McuCommandPortPresent() {
  SerialCommand probe;
  bool open = probe.SerialPortOpen(kMcuVendorText, kMcuProductText);
  probe.ClosePort();
  return open;
}

// File length, or -1 when it cannot be read.
int64_t FileLength(const std::wstring& path) {
  // The error_code overload reports a missing or unreadable file through ec instead of throwing.
  std::error_code ec;
  auto size = std::filesystem::file_size(WideToUtf8(path), ec);
  return ec ? -1 : int64_t(size);
}

}  // namespace

Programmer::Programmer() : SerialProgrammer(1024) {}

Programmer::~Programmer() { CloseDevice(); }

// Takes the first matching node when several are listed. `path` is written only on success; a node
// that is too long leaves both outputs as they were, while the two earlier failures set `length`
// to 0.
bool Programmer::getDevicePath_byID(std::wstring& path, int& length) {
  bool listed = false;
  std::vector<std::string> nodes =
      orvel::upgrade::FindUsbDeviceNodes(dfu::kLoaderVendorId, dfu::kLoaderProductId, &listed);
  if (!listed) {
    OL_LOG_AS("[ERROR]", "getDevicePath_byID", "invalid handle error");
    length = 0;
    return false;
  }
  if (nodes.empty()) {
    OL_LOG_AS("[ERROR]", "getDevicePath_byID", "cannot find dfu interface");
    length = 0;
    return false;
  }
  // The limit leaves room for a terminator: a node of 259 bytes passes, one of 260 is refused. The
  // count is in UTF-8 bytes, whereas `length` counts wide characters.
  if (nodes.front().size() >= size_t(kPathChars)) {
    OL_LOG_AS("[ERROR]", "getDevicePath_byID", "buffer error");
    return false;
  }
  path = Utf8ToWide(nodes.front());
  length = int(path.size());
  OL_LOG_AS("[INFO]", "getDevicePath_byID", "devicePath=%s", nodes.front().c_str());
  return true;
}

// Replaces whatever handle was held before, so after a failure deviceHandle is null and the
// transfer methods refuse to work.
bool Programmer::OpenDevice(const std::wstring& path) {
  orvel::upgrade::UsbOpenError failure = orvel::upgrade::UsbOpenError::kNone;
  std::string why;
  deviceHandle =
      orvel::upgrade::OpenUsbControl(WideToUtf8(path), dfu::kLoaderInterface, &failure, &why);
  if (deviceHandle) return true;
  OL_LOG_AS("[ERROR]", "OpenDevice", "%s",
            failure == orvel::upgrade::UsbOpenError::kOpen ? "invalid handle error"
                                                           : "WinUsb_Initialize error");
  OL_LOG_AS("[ERROR]", "OpenDevice", "%s", why.c_str());
  return false;
}

// Returns the transfer's byte count, or -1 when it fails. A closed device gives 0, which looks
// like an empty transfer, so callers test deviceHandle first or compare the count with the length
// they expect.
int Programmer::_UsbControl(uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue,
                            uint8_t* buffer, uint16_t wLength) {
  if (!deviceHandle) return 0;
  unsigned long code = 0;
  int n = deviceHandle->Transfer(bmRequestType, bRequest, wValue, buffer, wLength, &code);
  if (n < 0) {
    OL_LOG_AS("[ERROR]", "_UsbControl", "WinUsb_ControlTransfer failed: %lu", code);
    return -1;
  }
  return n;
}

// Returns the loader's state, or -1 when the device is closed or the record is incomplete.
// `pollTimeout` is written only after a full record has arrived.
int Programmer::DFU_GetStatus(int* pollTimeout) {
  if (!deviceHandle) return -1;
  uint8_t record[dfu::kStatusLength] = {};
  int n = _UsbControl(dfu::kRequestGetStatus, dfu::kTypeClassIn, 0, record, dfu::kStatusLength);
  // A short record carries no state.
  if (n != dfu::kStatusLength) return -1;
  dfu::Status status = dfu::ParseStatus(record);
  if (pollTimeout) *pollTimeout = int(status.pollTimeoutMs);
  return status.state;
}

// Accepts two states: idle, as before the first block or after an abort, and download-idle, as
// between blocks. A failed status read uses up a poll but does not end the wait, so giving up
// takes at least 99 x 200 ms, about 20 s.
bool Programmer::DFU_WaitIdle() {
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    int state = DFU_GetStatus();
    if (state == dfu::kStateIdle || state == dfu::kStateDnloadIdle) {
      Sleep(200);
      return true;
    }
    if (state == -1) OL_LOG_AS("[ERROR]", "DFU_WaitIdle", "usb protocol error");
    Sleep(200);
  }
  return false;
}

// Sends one block until the loader reports busy. A failed transfer is followed by an abort and a
// wait for idle before the resend; an unexpected state leads straight to a resend. It returns
// false when the abort or the idle wait fails, or when all attempts are used up.
bool Programmer::DFU_DnloadBlock(const uint8_t* data, uint16_t length, uint16_t block) {
  if (!deviceHandle) return false;
  // The block is only read; the transfer layer takes a mutable buffer for both directions. The
  // buffer is kept from block to block, so that a write allocates it once.
  dnloadBuffer_.assign(data, data + length);
  // Every attempt reuses the same block number and bytes, so a resend does not shift the blocks
  // that follow.
  for (int attempt = 1; attempt <= kDnloadAttempts; ++attempt) {
    int sent =
        _UsbControl(dfu::kRequestDnload, dfu::kTypeClassOut, block, dnloadBuffer_.data(), length);
    if (sent < 0) {
      OL_LOG_AS("[ERROR]", "DFU_DnloadBlock", "download error");
      Sleep(100);
      // The abort takes the loader out of the broken transfer; DFU_WaitIdle below confirms that it
      // is ready before the block is sent again. A result of 0 is success here, as the request
      // carries no data.
      if (!deviceHandle || _UsbControl(dfu::kRequestAbort, dfu::kTypeClassOut, 0, nullptr, 0) < 0) {
        OL_LOG_AS("[ERROR]", "DFU_DnloadBlock", "abort error");
        return false;
      }
      OL_LOG_AS("[ERROR]", "DFU_DnloadBlock", "DFU aborted");
      Sleep(100);
      if (!DFU_WaitIdle()) {
        OL_LOG_AS("[ERROR]", "DFU_DnloadBlock", "status error");
        return false;
      }
      Sleep(100);
      OL_LOG_AS("[INFO]", "DFU_DnloadBlock", "retry download [%d / %d]", attempt,
                kDnloadRetryLimitShown);
      continue;
    }
    Sleep(100);
    // Accepted only once the loader says it is busy with the block; any other state sends the
    // block again (a standard loader answering dfuDNLOAD-IDLE gets every block resent).
    int failures = 0;
    // Only a failed status read (-1) keeps this loop polling. Any state other than busy leaves it
    // and goes on to the next attempt.
    for (int poll = 0; poll < kStatusPolls; ++poll) {
      int state = DFU_GetStatus();
      if (state == dfu::kStateDnBusy) {
        OL_LOG_AS("[INFO]", "DFU_CheckDnloadBusy", "STATE_DFU_DOWNLOAD_BUSY");
        // Together with the 100 ms after the transfer and the 200 ms in DFU_WaitIdle, a block
        // costs at least 900 ms. An image of 100,000 bytes therefore needs about 88 s in 98 blocks
        // of 1024 bytes, or about 469 s in 521 blocks of 192.
        Sleep(500);
        Sleep(100);
        return true;
      }
      if (state != -1) break;
      OL_LOG_AS("[ERROR]", "DFU_CheckDnloadBusy", "usb protocol error");
      Sleep(200);
      if (++failures >= kStatusPolls) OL_LOG_AS("[ERROR]", "DFU_CheckDnloadBusy", "timeout error");
    }
    Sleep(100);
  }
  return false;
}

// Returns the number of bytes the loader accepted, or -1 without an open device. It stops at the
// first block that fails, so the caller must compare the result with `total` to tell a full write
// from a partial one.
int Programmer::WriteFWData(const uint8_t* data, int total) {
  if (!deviceHandle) return -1;
  uint8_t version[dfu::kVersionLength] = {};
  bool versionRead = _UsbControl(dfu::kRequestVersion, dfu::kTypeVendorIn, 0, version,
                                 dfu::kVersionLength) == dfu::kVersionLength;
  OL_LOG_AS("[INFO]", "WriteFWData", "bootloader version read %s",
            versionRead ? "succeeded" : "failed");
  OL_LOG_AS("[INFO]", "WriteFWData", "bootloader version = %0x.%0x", version[0], version[1]);
  // The larger block is used only when the version was read in full and both of its bytes are at
  // least 1. Loader 1.1 gets 1024 bytes, while 1.0 or a failed read falls back to 192.
  const int blockSize = (versionRead && version[0] >= 1 && version[1] >= 1) ? 1024 : 192;
  OL_LOG_AS("[INFO]", "WriteFWData", "Firmware write started with block size %d", blockSize);
  // The extra block carries the remainder: 1000 bytes at 192 give 5 + 1 = 6 blocks, the last with
  // 40 bytes. An exact multiple such as 384 gives 3, the last with length 0.
  const int numOfBlocks = total / blockSize + 1;
  int written = 0;
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  // At kMaxImageBytes and 192-byte blocks, n ends at 65533. With numbering from 2 the last block
  // is 65535, the largest value 16 bits hold.
  for (int n = 0; n < numOfBlocks; ++n) {
    OL_LOG_AS("[INFO]", "WriteFWData", "nBlock=%d, numOfBlocks=%d", n, numOfBlocks);
    if (!DFU_WaitIdle()) {
      OL_LOG_AS("[ERROR]", "WriteFWData", "timeout error");
      break;
    }
    // A short last block leaves older bytes at the end of `block`, but only `length` bytes are
    // passed on.
    const int length = std::min(blockSize, total - written);
    std::copy(data + written, data + written + length, block.begin());
    // Callers cap the image so that block numbers stay within 16 bits.
    if (!DFU_DnloadBlock(block.data(), uint16_t(length), uint16_t(n + dfu::kFirstBlockNumber))) {
      OL_LOG_AS("[ERROR]", "WriteFWData", "timeout error");
      break;
    }
    // Moves on only after the block was accepted, because `written` is both the offset of the next
    // block and the result after a break.
    written += length;
    if (progressCallback) progressCallback(blockSize, kProgressSource);
  }
  OL_LOG_AS("[INFO]", "WriteFWData", "Firmware write finished. writedData=%d", written);
  return written;
}

// Returns 1 on a complete write, 0 on a file or write failure and -1 without an open device; the
// caller treats 0 and -1 alike. The whole image is read into memory before the first transfer, so
// a read failure sends nothing to the loader.
int Programmer::McuDFUUploader(const std::wstring& path) {
  if (!deviceHandle) return -1;
  const std::string file = WideToUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  OL_LOG_AS("[INFO]", "McuDFUUploader", "secure fw data is opened: %s", file.c_str());
  const int64_t size = FileLength(path);
  // Also catches the -1 of an unreadable length, and keeps the later casts of `size` to int within
  // range.
  if (size < 0 || size > kMaxImageBytes) {
    OL_LOG_AS("[ERROR]", "McuDFUUploader", "image size %lld outside 0..%lld", (long long)size,
              (long long)kMaxImageBytes);
    return 0;
  }
  const auto image = orvel::upgrade::ReadImageBytes(in, size, kMaxImageBytes);
  if (!image) return 0;
  phases.Set(UpdatePhase::kWrite);
  const int written = WriteFWData(image->data(), int(size));
  OL_LOG_AS("[INFO]", "McuDFUUploader", "verity datalen=%d, len=%d", written, int(size));
  if (written != int(size)) {
    // The loader installs an image only once it has all of it: the application is still the
    // old one, and the MCU waits in its loader for the update to be run again from the start.
    OL_LOG_AS("[ERROR]", "McuDFUUploader",
              "image write broke off after %d of %d bytes: the MCU keeps its old application and "
              "stays in its loader; run the update again",
              std::max(written, 0), int(size));
    return 0;
  }
  phases.Set(UpdatePhase::kVerify);
  return 1;
}

// The result is an int, so a file above INT_MAX bytes gives -1 like an unreadable one. The
// loader's own limit is not applied here.
int Programmer::GetFWDataSize(const std::wstring& path) {
  int64_t size = FileLength(path);
  if (size < 0 || size > INT_MAX) return -1;
  return int(size);
}

std::unique_ptr<SerialPort> Programmer::OpenCOMPort(const std::wstring& name) {
  auto port = SerialPort::Open(WideToUtf8(name), 115200);
  if (!port) return nullptr;
  port->Flush();
  Sleep(100);
  return port;
}

// Searches at once, then up to 30 more times at 5 s intervals, about 150 s with the default
// settings. The first port found is opened, and a failed open is not retried. Failures, the
// timeout included, reach the caller as nullptr.
std::unique_ptr<SerialPort> Programmer::WaitAndOpenTargetCOMPort(const std::wstring& vid,
                                                                 const std::wstring& pid) {
  try {
    std::vector<std::wstring> ports = FindComPortsByVidPid(vid, pid);
    int retry = 0;
    while (ports.empty()) {
      // Thrown only to reach the handler below, which logs it and falls through to the nullptr
      // return.
      if (++retry > comWaitRetries) throw std::runtime_error("Timeout.");
      OL_LOG_AS("[INFO]", "WaitAndOpenTargetCOMPort", "COM is not found. RetryCount: %d / %d",
                retry, comWaitRetries);
      Sleep(int64_t(comWaitIntervalSec) * 1000);
      ports = FindComPortsByVidPid(vid, pid);
    }
    return OpenCOMPort(ports.front());
  } catch (const std::exception& e) {
    OL_LOG_AS("INFO", "WaitAndOpenTargetCOMPort", "%s", e.what());
  } catch (...) {
    OL_LOG_AS("INFO", "WaitAndOpenTargetCOMPort", "An unknown exception occured.");
  }
  return nullptr;
}

// The result tells only whether the command was written, not whether the MCU restarted. Callers
// find that out by looking for the loader or the command port afterwards.
bool Programmer::SendRestartCommand(const char* command, size_t length) {
  auto port = WaitAndOpenTargetCOMPort(kMcuVendorText, kMcuProductText);
  if (!port) return false;
  Sleep(100);
  bool written = port->Write(command, length, timeouts.writeTotalMs);
  // Closes the port before the long wait, so that no handle is held on it while the MCU restarts.
  // The wait is also served when the write failed.
  port.reset();
  Sleep(kRestartCommandWaitMs);
  return written;
}

// The length is passed by hand: 13 letters and signs plus the carriage return make 14, without the
// terminating null. It must change together with the text.
bool Programmer::RebootLoader() { return SendRestartCommand("reboot_loader\r", 14); }

bool Programmer::HMDSystemReset() {
  bool written = SendRestartCommand("sysreset\r", 9);
  if (written) OL_LOG_AS("[INFO]", "HMDSystemReset", "Succeeded to send sysreset command.");
  return written;
}

// The text "error" stands for a port that did not open. It is not a number, so olProgrammerMCU_Ver
// turns it into its failure value.
std::wstring Programmer::GetMcuVersion() {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return L"error";
  std::wstring reply = SendCommandReadReply(L"ver\r", -1, 17);
  ClosePort();
  return reply;
}

// Each stage probes first and sleeps only after a miss, so an MCU that is already back returns
// without delay. The cable request is raised only between the two stages.
bool WaitMCURestart() {
  bool back = false;
  for (int probe = 0; probe < kRestartProbes && !back; ++probe) {
    back = McuCommandPortPresent();
    if (!back) Sleep(kRestartProbeIntervalMs);
  }
  if (!back) {
    OL_LOG_AS("[ERROR]", "WaitMCURestart", "Timeout:1");
    SetReconnectCableRequest(1);
    OL_LOG_AS("[INFO]", "WaitMCURestart", "Please reconnect cable...");
    for (int probe = 0; probe < kRestartLateProbes && !back; ++probe) {
      back = McuCommandPortPresent();
      if (!back) Sleep(kRestartProbeIntervalMs);
    }
    if (!back) OL_LOG_AS("[ERROR]", "WaitMCURestart", "Timeout:2");
  }
  // Runs on every outcome, so the request does not stay set after the late stage times out.
  SetReconnectCableRequest(0);
  return back;
}

extern "C" {

int olProgrammerDFU_Scan() {
  Programmer programmer;
  std::wstring path;
  int length = 0;
  return programmer.getDevicePath_byID(path, length) ? 1 : 0;
}

int olProgrammerDFU_StartBoot() {
  OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "ENTER olProgrammerDFU_StartBoot()");
  Programmer programmer;
  std::wstring path;
  int length = 0;
  // An MCU already in its loader is left alone, without a restart command or its waits.
  if (programmer.getDevicePath_byID(path, length)) {
    OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "DFU mode found");
    OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "EXIT olProgrammerDFU_StartBoot() return=%d",
              1);
    return 1;
  }
  // The result is not needed: whether the loader appears in the scans below decides the outcome.
  // The call itself can block for minutes while it looks for the command port.
  programmer.RebootLoader();
  OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "Waiting for DFU bootup...");
  bool found = false;
  for (int attempt = 0; attempt < kStartBootScans && !found; ++attempt) {
    Sleep(3000);
    OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "ScanDevices() try=%d", attempt);
    found = programmer.getDevicePath_byID(path, length);
  }
  if (found)
    OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "DFU mode found");
  else
    OL_LOG_AS("[ERROR]", "olProgrammerDFU_StartBoot", "DFU mode not found, timeout");
  OL_LOG_AS("[INFO]", "olProgrammerDFU_StartBoot", "EXIT olProgrammerDFU_StartBoot() return=%d",
            found ? 1 : 0);
  return found ? 1 : 0;
}

int olProgrammerDFU_forThread(const wchar_t* path, int mode) {
  // An unknown mode ends here, before the path is looked at. In mode 2 failures are -1 instead,
  // because 0 is the valid size of an empty file.
  if (mode != 0 && mode != 1 && mode != 2) return 0;
  // A std::wstring must not be built from a null pointer, so null becomes an empty path before the
  // check.
  const std::wstring image = path ? path : L"";
  if (!orvel::upgrade::IsFirmwareImagePath(image)) {
    std::string shown = WideToUtf8(image.substr(0, 200));
    OL_LOG_AS("[ERROR]", "olProgrammerDFU_forThread", "image path refused: %s", shown.c_str());
    return mode == 2 ? -1 : 0;
  }
  Programmer programmer;
  // A size query ends here, before any phase is set or the device is searched for.
  if (mode == 2) return programmer.GetFWDataSize(image);
  programmer.progressCallback = mode == 0 ? &ByteProgressVolume2Progress : nullptr;
  programmer.phases.Set(UpdatePhase::kPrepare);
  // The block numbers and byte counts of the transfer hold only so much.
  const int64_t size = FileLength(image);
  // Checked before the attempts, since an oversized image would fail each of them. An unreadable
  // file has size -1, passes here and fails in McuDFUUploader.
  if (size > Programmer::kMaxImageBytes) {
    OL_LOG_AS("[ERROR]", "olProgrammerDFU_forThread",
              "image of %lld bytes exceeds the loader's %lld", (long long)size,
              (long long)Programmer::kMaxImageBytes);
    programmer.phases.Set(UpdatePhase::kFailed);
    return 0;
  }
  // Each attempt searches for the interface and opens it anew, then sends the image from its first
  // block; nothing is resumed from an earlier attempt.
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    programmer.phases.Set(UpdatePhase::kPrepare);
    OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "opening device...");
    std::wstring devicePath;
    int length = 0;
    bool opened = programmer.getDevicePath_byID(devicePath, length);
    if (!opened) OL_LOG_AS("[ERROR]", "OpenDevice", "device path not found");
    opened = opened && programmer.OpenDevice(devicePath);
    if (!opened) {
      OL_LOG_AS("[ERROR]", "olProgrammerDFU_forThread", "open failed");
      Sleep(1000);
      OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "retry %d/%d", attempt, kUploadAttempts);
      continue;
    }
    OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "device opened.");
    Sleep(1000);
    OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "McuDFUUploader() start");
    int result = programmer.McuDFUUploader(image);
    if (result <= 0) {
      OL_LOG_AS("[ERROR]", "olProgrammerDFU_forThread", "McuDFUUploader() failed");
      // Drops the handle so that the next attempt starts from a fresh search.
      programmer.CloseDevice();
      Sleep(1000);
      OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "retry %d/%d", attempt, kUploadAttempts);
      continue;
    }
    OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "McuDFUUploader() succeeded");
    Sleep(2000);
    OL_LOG_AS("[INFO]", "olProgrammerDFU_forThread", "device detached, res=%d",
              programmer.deviceHandle ? 1 : -1);
    programmer.CloseDevice();
    programmer.phases.Set(UpdatePhase::kRestart);
    // Once the image is written, a restart that times out is final: it returns 0 and the image is
    // not sent again.
    bool back = WaitMCURestart();
    programmer.phases.Set(back ? UpdatePhase::kDone : UpdatePhase::kFailed);
    return back ? 1 : 0;
  }
  programmer.phases.Set(UpdatePhase::kFailed);
  return 0;
}

}  // extern "C"

// Parses both texts with std::stoi, which skips leading white space and ignores whatever follows
// the digits, so a reply such as "12\r" reads as 12.
int64_t olProgrammerMCU_Ver(std::wstring target) {
  Programmer programmer;
  std::wstring reply = programmer.GetMcuVersion();
  int installed = 0, wanted = 0;
  try {
    installed = std::stoi(reply);
    wanted = std::stoi(target);
  } catch (const std::invalid_argument&) {
    OL_LOG_AS("[ERROR]", "olProgrammerMCU_Ver", "MCU Version failed");
    // Installed becomes the largest int and the target the smallest, so a comparison of the two
    // halves never finds the installed version older.
    return int64_t(orvel::upgrade::MakeVersionPair(0x7FFFFFFF, int32_t(0x80000000u)));
  }
  OL_LOG_AS("[INFO]", "olProgrammerMCU_Ver", "MCU Version installed: %d target %d", installed,
            wanted);
  // Installed 5 and target 7 give 0x0000000700000005.
  return int64_t(orvel::upgrade::MakeVersionPair(installed, wanted));
}
