// USB multiplexer programmer through the MCU's multiplexer writer firmware.
#include "upgrade/orvelhmd_USBMUXprog.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "serial/serial_command.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/writer_wire.h"

using orvel::platform::GetClock;
using orvel::platform::WideToUtf8;
using orvel::upgrade::UpdatePhase;

namespace {

// Drives the erase, image writes and version query of the USB multiplexer over the MCU serial
// port. An upload opens the port, loads and bounds-checks a HEX image, initializes and unprotects
// the chip, streams the data in blocks, optionally restarts the MCU and closes the port. The erase
// and write methods instead expect a port that the caller has opened and will close. The C entry
// point picks write, size or erase by mode, and the version query pauses the IMU stream around its
// own use of the port.
constexpr const wchar_t* kProgressSource = L"USBMUXProgrammer";

// Loads `path` and checks where its data lie; nullopt (logged) when it does not load or is out of
// bounds.
std::optional<uint32_t> LoadImage(FWHexImage& image, const std::wstring& path, bool custom,
                                  const char* function) {
  image.Clear();
  if (!image.Load(path)) return std::nullopt;
  std::string why;
  std::optional<uint32_t> bytes = orvel::upgrade::UsbMuxImageBytes(image, custom, &why);
  if (!bytes) {
    std::string shown = WideToUtf8(path.substr(0, 200));
    OL_LOG_AS("[ERROR]", function, "%s image %s refused: %s", custom ? "USBMUX_CUSTOM" : "USBMUX",
              shown.c_str(), why.c_str());
  }
  return bytes;
}

// Null for an image without segments. The image keeps ownership, so the pointer must not outlive
// it.
const uint8_t* FirstSegmentData(const FWHexImage& image) {
  return image.segments.empty() ? nullptr : image.segments.front().data.get();
}

}  // namespace

USBMUXProgrammer::USBMUXProgrammer() : McuWriterProgrammer(32, "USBMUX") {}

bool USBMUXProgrammer::Command(uint8_t command) { return SendWriterPacket(1, command, 0); }

bool USBMUXProgrammer::InitializeFW() {
  bool ok = Command(kInitialize);
  if (!ok) OL_LOG_AS("[ERROR]", "InitializeFW", "Error:Init");
  return ok;
}

bool USBMUXProgrammer::UnprotectFW() {
  bool ok = Command(kUnprotect);
  if (!ok) OL_LOG_AS("[ERROR]", "UnprotectFW", "Error:Unprotect");
  return ok;
}

bool USBMUXProgrammer::ReturnDFUMode() {
  bool ok = Command(kReturnDfu);
  if (!ok) OL_LOG_AS("[ERROR]", "ReturnDFUMode", "Error:Reboot");
  return ok;
}

// The erase and both writes start with these two commands in this order; unprotect is not sent
// when initialize fails. `function` only labels the log lines.
bool USBMUXProgrammer::InitializeAndUnprotect(const char* function) {
  OL_LOG_AS("[INFO]", function, "IsComPort:Success");
  if (!InitializeFW()) {
    OL_LOG_AS("[ERROR]", function, "InitializeFW is failed.");
    return false;
  }
  OL_LOG_AS("[INFO]", function, "InitializeFW:Success");
  if (!UnprotectFW()) {
    OL_LOG_AS("[ERROR]", function, "UnprotectFW is failed.");
    return false;
  }
  OL_LOG_AS("[INFO]", function, "UnprotectFW:Success");
  return true;
}

bool USBMUXProgrammer::ChipEraseFWData() {
  if (!portHandle) {
    OL_LOG_AS("[ERROR]", "ChipEraseFWData", "Error:IsComPort");
    return false;
  }
  phases.Set(UpdatePhase::kErase);
  if (!InitializeAndUnprotect("ChipEraseFWData")) return false;
  if (!Command(kChipErase)) {
    OL_LOG_AS("[ERROR]", "ChipEraseFWData", "Error:ChipErase");
    return false;
  }
  return true;
}

// Sends a begin packet, the data blocks and a finish packet, in that order. The result is all or
// nothing: `size` after a full write, 0 when a step fails and -1 without an open port, so the
// uploader can compare it with the expected size.
int USBMUXProgrammer::WriteFWData(const uint8_t* data, int size) {
  if (!portHandle) {
    OL_LOG_AS("[ERROR]", "WriteFWData", "Error:IsComPort");
    return -1;
  }
  if (!InitializeAndUnprotect("WriteFWData")) return 0;
  phases.Set(UpdatePhase::kWrite);
  std::vector<uint8_t> begin = orvel::upgrade::BuildWriterPacket(CrcTable(), 1, kBeginWrite, 0);
  uint8_t reply = 0;
  if (!WriteFramedPacket(begin.data(), int32_t(begin.size()), &reply, 1)) return 0;
  // The one-byte answer to the begin packet selects the destination, 0xFC00 for 0xFF and 0 for
  // anything else, and later the flag in the finish packet. Offsets are added to this base, so the
  // block at byte 96 goes to 0xFC60 or to 0x60.
  const uint32_t base = reply == 0xFF ? 0xFC00 : 0;
  const int blocks = size / blockSize;
  int sent = 0;
  // The loop runs once more than there are full blocks, to carry the remainder. With 100 bytes and
  // blocks of 32, `blocks` is 3, packets 1 to 3 carry 32 bytes each and packet 4 carries 4. With
  // 64 bytes the last pass has n = 0 and sends nothing.
  for (int i = 0; i <= blocks; ++i) {
    const int n = i < blocks ? blockSize : size % blockSize;
    if (n > 0) {
      if (!SendWriterPacket(uint16_t(i + 1), kWrite, base + uint32_t(sent), data + i * blockSize,
                            size_t(n))) {
        OL_LOG_AS("[ERROR]", "WriteFWData", "Error:Write");
        break;
      }
    }
    sent += n;
    if (progressCallback) progressCallback(n, kProgressSource);
  }
  // A break above leaves `sent` short, and returning here keeps the finish packet from following a
  // partial image.
  if (sent != size) return 0;
  const uint8_t flag = reply == 0xFF ? 0x00 : 0xFF;
  if (!SendWriterPacket(1, kFinish, 0, &flag, 1)) {
    OL_LOG_AS("[ERROR]", "WriteFWData", "Error:Write FWptr");
    return 0;
  }
  return sent;
}

// Unlike WriteFWData, this sends no begin or finish packet and makes no progressCallback call. The
// destination is the fixed custom address, while the source starts kUsbMuxCustomOffset bytes into
// the segment, so the buffer must hold that offset plus `size` bytes.
int USBMUXProgrammer::WriteCustomData(const uint8_t* data, int size) {
  if (!portHandle) {
    OL_LOG_AS("[ERROR]", "WriteCustomData", "Error:IsComPort");
    return -1;
  }
  if (!InitializeAndUnprotect("WriteCustomData")) return 0;
  phases.Set(UpdatePhase::kWrite);
  const int blocks = size / blockSize;
  int sent = 0;
  for (int i = 0; i <= blocks; ++i) {
    const int n = i < blocks ? blockSize : size % blockSize;
    if (n > 0) {
      if (!SendWriterPacket(
              uint16_t(i + 1), kWrite, orvel::upgrade::kUsbMuxCustomAddress + uint32_t(sent),
              data + orvel::upgrade::kUsbMuxCustomOffset + i * blockSize, size_t(n))) {
        OL_LOG_AS("[ERROR]", "WriteCustomData", "Error:Write");
        break;
      }
    }
    sent += n;
  }
  return sent == size ? sent : 0;
}

bool USBMUXProgrammer::USBMUXUploader(bool custom, std::wstring path, bool rebootAfter) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    OL_LOG_AS("[ERROR]", "USBMUXUploader", "SerialPortOpen is failed.");
    return false;
  }
  phases.Set(UpdatePhase::kPrepare);
  FWHexImage image;
  bool ok = false;
  // A refused image skips the write but not the steps below, so the optional restart, the port
  // close and the final phase still happen.
  if (std::optional<uint32_t> size = LoadImage(image, path, custom, "USBMUXUploader")) {
    const uint8_t* data = FirstSegmentData(image);
    int written = custom ? WriteCustomData(data, int(*size)) : WriteFWData(data, int(*size));
    // A failed write returns 0 or -1, and neither matches the byte count of an image that has
    // data.
    ok = written == int(*size);
    if (!ok) OL_LOG_AS("[ERROR]", "USBMUXUploader", "Error:%d != %d", written, int(*size));
  }
  GetClock().SleepMs(1000);
  // `ok` reflects the write alone: a failed initialize here is only logged, and the result of
  // ReturnDFUMode is not used.
  if (rebootAfter) {
    if (InitializeFW()) {
      phases.Set(UpdatePhase::kRestart);
      ReturnDFUMode();
    } else {
      OL_LOG_AS("[ERROR]", "USBMUXUploader", "InitializeFW is failed.");
    }
  }
  image.Clear();
  ClosePort();
  phases.Set(ok ? UpdatePhase::kDone : UpdatePhase::kFailed);
  return ok;
}

int USBMUXProgrammer::GetFWDataSize(std::wstring path, bool custom) {
  FWHexImage image;
  std::optional<uint32_t> size = LoadImage(image, path, custom, "GetFWDataSize");
  return size ? int(*size) : -1;
}

std::wstring USBMUXProgrammer::GetVersion() {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    OL_LOG_AS("[ERROR]", "GetVersion", "SerialPortOpen is failed.");
    return L"error";
  }
  std::wstring reply = SendCommandReadReply(L"anx_version\r", -2, 0);
  ClosePort();
  return reply;
}

// The restart command alone decides the result; initialize is sent first, but its failure does not
// stop the restart attempt.
bool USBMUXProgrammer::RebootBootloader() {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    OL_LOG_AS("[ERROR]", "RebootBootloader", "SerialPortOpen is failed.");
    return false;
  }
  InitializeFW();
  bool ok = ReturnDFUMode();
  ClosePort();
  return ok;
}

extern "C" {

int olProgrammerUSBMUX_forThread(int custom, const wchar_t* path, int rebootAfter, int mode) {
  if (mode != 0 && mode != 2 && mode != 3) return 0;
  USBMUXProgrammer programmer;
  if (mode == 3) {
    if (!programmer.SerialPortOpen(kMcuVendorText, kMcuProductText)) {
      OL_LOG_AS("[ERROR]", "USBMUXUPreprocessor", "SerialPortOpen is failed.");
      return 0;
    }
    bool ok = programmer.ChipEraseFWData();
    programmer.ClosePort();
    // The erase has its own phase line; a failed one says so (a done one is followed by the
    // writes' own phases).
    if (!ok) programmer.phases.Set(UpdatePhase::kFailed);
    return ok ? 1 : 0;
  }
  const std::wstring image = path ? path : L"";
  if (!orvel::upgrade::IsFirmwareImagePath(image)) {
    std::string shown = WideToUtf8(image.substr(0, 200));
    OL_LOG_AS("[ERROR]", "olProgrammerUSBMUX_forThread", "image path refused: %s", shown.c_str());
    return mode == 2 ? -1 : 0;
  }
  if (mode == 2) return programmer.GetFWDataSize(image, custom != 0);
  programmer.progressCallback = &ByteProgressVolume2Progress;
  return programmer.USBMUXUploader(custom != 0, image, rebootAfter != 0) ? 1 : 0;
}

int olProgrammerUSBMUXWriter_Scan() {
  return orvel::upgrade::ScanWriter(256, USBMUXProgrammer::kWriterQuery,
                                    "olProgrammerUSBMUXWriter_Scan");
}

}  // extern "C"

int64_t olProgrammerUSBMUX_Ver(std::wstring target) {
  // INT_MAX as installed and INT_MIN as target never compare as older, so a failed query cannot
  // mark the multiplexer for an update.
  const int64_t failed = int64_t(orvel::upgrade::MakeVersionPair(INT_MAX, INT_MIN));
  // The IMU stream is paused for the query. A port that does not open fails the query only; the
  // update progress belongs to the update thread.
  auto imu = [](int on) {
    if (olCommanderOpen() != 1) {
      OL_LOG_AS("[ERROR]", "olProgrammerUSBMUX_Ver", "Error");
      return false;
    }
    if (g_SerialCommand) g_SerialCommand->SetParamValue(9, on);
    // The command port has to be released here before GetVersion opens its own connection.
    olCommanderClose();
    return true;
  };
  if (!imu(0)) return failed;
  int64_t result = failed;
  try {
    std::optional<int> wanted = orvel::upgrade::UsbMuxVersionNumber(target, 0);
    USBMUXProgrammer programmer;
    std::optional<int> installed = orvel::upgrade::UsbMuxVersionNumber(programmer.GetVersion());
    if (wanted && installed) {
      OL_LOG_AS("[INFO]", "olProgrammerUSBMUX_Ver", "USBMUX Version installed: %d targetnum: %d",
                *installed, *wanted);
      result = int64_t(orvel::upgrade::MakeVersionPair(*installed, *wanted));
    } else {
      OL_LOG_AS("[ERROR]", "olProgrammerUSBMUX_Ver", "USBMUX Version failed");
    }
  } catch (const std::exception& e) {
    OL_LOG_AS("NG", "olProgrammerUSBMUX_Ver", "%s", e.what());
  }
  // This also runs after a caught exception or an unreadable version, so the IMU stream is
  // switched on again. If the port cannot be opened here, even a good result is given up for
  // `failed`.
  if (!imu(1)) return failed;
  return result;
}
