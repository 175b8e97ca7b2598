// Display controller programmer: hexadecimal text lines through the MCU's command port.
#include "upgrade/disp_programmer.h"

#include <climits>
#include <cstdio>
#include <stdexcept>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/mcu_part_flash.h"
#include "serial/serial_command.h"
#include "upgrade/mcu_text_session.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"

using orvel::platform::GetClock;
using orvel::upgrade::UpdatePhase;

namespace {
// Sends a display controller image to the MCU as padded hexadecimal lines and compares the
// installed version with a target. DISPUploader owns the port, while WriteFWData owns the sensor
// state: it opens its session only once the MCU has confirmed that the sensor is off. Success
// needs the complete image sent, END confirmed and the sensor restored. The version check reads
// the reply as a decimal number and packs it with the target into one 64-bit value.
constexpr int64_t kCommandGapMs = 10;
constexpr int kVersionReplyBytes = 12;
constexpr const wchar_t* kProgressSource = L"DISPProgrammer";
}  // namespace

int DISPProgrammer::DISPUploader(std::wstring path) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return 0;
  int result = 0;
  if (auto image = orvel::upgrade::ReadImageFile(path)) {
    if (image->size() > orvel::partflash::kDisplayFlashBytes) {
      OL_LOG_AS("[ERROR]", "DISPUploader",
                "DisplayController image of %zu bytes is larger than its flash area (%zu bytes); "
                "not written",
                image->size(), orvel::partflash::kDisplayFlashBytes);
    } else {
      result = WriteFWData(image->data(), int(image->size()));
    }
  }
  // Needed here because WriteFWData can return before it has a session, and because an unreadable
  // or oversized image never reaches it.
  ClosePort();
  return result;
}

int DISPProgrammer::WriteFWData(const uint8_t* data, int size) {
  if (!portHandle) return -1;
  if (size < 0 || (size > 0 && !data) || size_t(size) > orvel::partflash::kDisplayFlashBytes) {
    OL_LOG_AS("[ERROR]", "WriteFWData", "DisplayController image of %d bytes refused", size);
    return 0;
  }
  phases.Set(UpdatePhase::kPrepare);
  // A missing OK stops the update before the write command, so the flash is not touched while the
  // sensor may still be running.
  if (!SendDataWait(L"prox_disable\r", L"OK")) {
    phases.Set(UpdatePhase::kFailed);
    return 0;
  }
  orvel::upgrade::McuPortSession session(*this);
  session.Disabled();
  GetClock().SleepMs(kCommandGapMs);
  phases.Set(UpdatePhase::kErase);
  if (!SendDataWait(L"dc_fw_write\r", L"OK")) {
    phases.Set(UpdatePhase::kFailed);
    return 0;  // the session switches the sensor back on
  }
  phases.Set(UpdatePhase::kWrite);
  const int chunk = payloadSize;
  const int k = size / chunk;
  int sent = 0;
  for (int i = 0; i <= k; ++i) {
    const int n = i < k ? chunk : size % chunk;
    if (n > 0) {
      // Only the last, partial line is given a fill length, so that the MCU gets a whole line and
      // can answer "OK 32" like the others. For 70 bytes in chunks of 32, the third line carries 6
      // image bytes.
      std::string line =
          orvel::upgrade::HexChunkLine(data + i * chunk, size_t(n), i == k ? size_t(chunk) : 0);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      if (!SendDataWait(orvel::platform::Utf8ToWide(line + "\r"), L"OK 32")) break;
    }
    // Counts image bytes without the fill: the 70-byte image ends at 70, not 96, which is what the
    // comparison with `size` relies on.
    sent += n;
    if (progressCallback) progressCallback(n, kProgressSource);
  }
  // Also sent after a line failed and ended the loop, so an OK here does not by itself mean
  // success; `sent` is compared below.
  if (!SendDataWait(L"END\r", L"OK")) {
    phases.Set(UpdatePhase::kFailed);
    return 0;
  }
  GetClock().SleepMs(kCommandGapMs);
  // Called here rather than left to the session's end because its outcome decides the result.
  const bool restored = session.Restore();
  const bool ok = sent == size && restored;
  phases.Set(ok ? UpdatePhase::kDone : UpdatePhase::kFailed);
  return ok ? sent : 0;
}

std::wstring DISPProgrammer::GetVersion() {
  std::wstring result = L"error";
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return result;
  orvel::upgrade::McuPortSession session(*this);
  SendDataWait(L"prox_disable\r", L"OK");
  session.Disabled();
  GetClock().SleepMs(kCommandGapMs);
  result = SendCommandReadReply(L"DCVERGET\r", -1, kVersionReplyBytes);
  GetClock().SleepMs(kCommandGapMs);
  return result;
}

int olProgrammerDISP() {
  return orvel::upgrade::ProgramManifestImage("DisplayController_HEAD", "DisplayController_VER",
                                              "DisplayController_FOOT", olProgrammerDISP_forThread,
                                              "olProgrammerDISP", "DISP");
}

int olProgrammerDISP_forThread(const char* path, int mode) {
  DISPProgrammer programmer;
  return orvel::upgrade::RunTextProgrammer(programmer, path, mode);
}

uint64_t olProgrammerDISP_Ver(std::wstring target) {
  DISPProgrammer programmer;
  const std::wstring reply = programmer.GetVersion();
  int installed = 0, wanted = 0;
  // When the port did not open, the reply is "error", which is no number and so takes the same
  // path as an unreadable version. Digits followed by other text still parse: "105\r\n" gives 105.
  try {
    installed = std::stoi(reply);
    wanted = std::stoi(target);
  } catch (const std::invalid_argument&) {
    OL_LOG_AS("[ERROR]", "olProgrammerDISP_Ver", "DISP Version failed");
    return orvel::upgrade::MakeVersionPair(INT_MAX, INT_MIN);
  }
  OL_LOG_AS("[INFO]", "olProgrammerDISP_Ver", "DISP Version installed: %d targetnum: %d", installed,
            wanted);
  // Installed 3 and target 5 give 0x0000000500000003.
  return orvel::upgrade::MakeVersionPair(installed, wanted);
}
