// Codec programmer: hexadecimal text lines through the MCU's command port, two-half version.
#include "upgrade/codec_programmer.h"

#include <algorithm>
#include <climits>
#include <cwctype>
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
// Sends a codec image to the MCU as text commands over its serial port and reads back the codec's
// two-half version. The upload path opens the port, turns the proximity sensor off and selects the
// external flash before WriteFWData sends the start command, the hexadecimal lines and END, each
// waiting for its reply. A session object undoes the sensor and port state when its scope ends.
// The free functions build a programmer for each call and turn its results into plain numbers.
constexpr int64_t kCommandGapMs = 10;
constexpr int kSelectReplyBytes = 6;
constexpr int kVersionReplyBytes = 20;
constexpr size_t kHalfChars = 8;
constexpr const wchar_t* kProgressSource = L"CodecProgrammer";

std::wstring Upper(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return wchar_t(std::towupper(wint_t(c))); });
  return text;
}
}  // namespace

int CodecProgrammer::CodecUploader(std::wstring path) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return 0;
  // Declared right after the port opens, so the early returns for an unreadable or oversized image
  // close it too.
  orvel::upgrade::McuPortSession session(*this);  // closes the port on every path
  auto image = orvel::upgrade::ReadImageFile(path);
  if (!image) return 0;
  if (image->size() > orvel::partflash::kCodecFlashBytes) {
    OL_LOG_AS("[ERROR]", "CodecUploader",
              "CODEC image of %zu bytes is larger than its flash area (%zu bytes); not written",
              image->size(), orvel::partflash::kCodecFlashBytes);
    return 0;
  }
  phases.Set(UpdatePhase::kPrepare);
  SendDataWait(L"prox_disable\r", L"OK");
  // Told whether or not the MCU answered OK, since the sensor may be off even when the reply was
  // lost.
  session.Disabled();
  GetClock().SleepMs(kCommandGapMs);
  SendCommandReadReply(L"extflash_select 0\r", -2, 0);
  GetClock().SleepMs(kCommandGapMs);
  const int result = WriteFWData(image->data(), int(image->size()));
  image.reset();
  GetClock().SleepMs(kCommandGapMs);
  session.Restore();
  return result;
}

int CodecProgrammer::WriteFWData(const uint8_t* data, int size) {
  if (!portHandle) return -1;
  // The sign is tested before the cast to size_t, where a negative size would turn into a huge
  // one. The limit is checked again because this method can be called without CodecUploader.
  if (size < 0 || (size > 0 && !data) || size_t(size) > orvel::partflash::kCodecFlashBytes) {
    OL_LOG_AS("[ERROR]", "WriteFWData", "CODEC image of %d bytes refused", size);
    return 0;
  }
  phases.Set(UpdatePhase::kErase);
  if (!SendDataWait(L"codec_fw_write\r", L"OK")) {
    phases.Set(UpdatePhase::kFailed);
    return 0;
  }
  phases.Set(UpdatePhase::kWrite);
  const int chunk = payloadSize;
  const int k = size / chunk;
  int sent = 0;
  // The extra pass at i == k sends the remainder. With 32-byte chunks, 70 bytes go out as 32, 32
  // and 6, the last answered by "OK 6"; 64 bytes leave n = 0, so nothing is sent but the callback
  // still gets a 0.
  for (int i = 0; i <= k; ++i) {
    const int n = i < k ? chunk : size % chunk;
    if (n > 0) {
      const std::string line = orvel::upgrade::HexChunkLine(data + i * chunk, size_t(n));
      if (!SendDataWait(orvel::platform::Utf8ToWide(line + "\r"), L"OK " + std::to_wstring(n)))
        break;
    }
    sent += n;
    if (progressCallback) progressCallback(n, kProgressSource);
  }
  // A line without its expected reply leaves `sent` short, and a partial image counts as 0 bytes.
  // END is still sent then, to finish the write command that was started.
  const int result = sent == size ? sent : 0;
  const bool ended = SendDataWait(L"END\r", L"OK");
  phases.Set(ended && result > 0 ? UpdatePhase::kDone : UpdatePhase::kFailed);
  return ended ? result : 0;
}

std::wstring CodecProgrammer::GetVersion(bool backHalf) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return L"error";
  std::wstring reply;
  {
    orvel::upgrade::McuPortSession session(*this);
    SendDataWait(L"prox_disable\r", L"OK");
    session.Disabled();
    GetClock().SleepMs(kCommandGapMs);
    SendCommandReadReply(L"extflash_select 0\r", -1, kSelectReplyBytes);
    reply = SendCommandReadReply(L"CODECVERGET\r", -1, kVersionReplyBytes);
    GetClock().SleepMs(kCommandGapMs);
  }  // the sensor is back on and the port closed before a short reply throws
  if (!backHalf) return reply.substr(0, kHalfChars);
  // Without this test the unsigned subtraction below would wrap for a short reply. A reply of 20
  // characters gives the back half from position 12.
  if (reply.size() < kHalfChars) throw std::out_of_range("invalid string position");
  return reply.substr(reply.size() - kHalfChars);
}

int olProgrammerCODEC() {
  return orvel::upgrade::ProgramManifestImage("CODEC_HEAD", "CODEC_VER", "CODEC_FOOT",
                                              olProgrammerCODEC_forThread, "olProgrammerCODEC",
                                              "CODEC");
}

int olProgrammerCODEC_forThread(const char* path, int mode) {
  CodecProgrammer programmer;
  return orvel::upgrade::RunTextProgrammer(programmer, path, mode);
}

std::array<int32_t, 4> olProgrammerCODEC_Ver(std::wstring foreTarget, std::wstring backTarget) {
  // The installed halves are the largest int and the targets the smallest, so after a failure the
  // installed version never compares as older than the target.
  const std::array<int32_t, 4> failure = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  CodecProgrammer programmer;
  const std::wstring fore = programmer.GetVersion(false);
  const std::wstring back = programmer.GetVersion(true);
  if (fore == L"error" || back == L"error") {
    OL_LOG_AS("[ERROR]", "olProgrammerCODEC_Ver", "CODEC Version failed");
    return failure;
  }
  const std::wstring texts[4] = {Upper(fore), Upper(back), Upper(foreTarget), Upper(backTarget)};
  OL_LOG_AS("[INFO]", "olProgrammerCODEC_Ver", "CODEC Version installed: %ls+%ls, target: %ls+%ls",
            texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str());
  std::array<int32_t, 4> result{};
  // Parsing accepts either letter case and stops at the first character that is no hex digit:
  // "0000001F" gives 31. Text without a leading number lands in the handler below.
  try {
    for (int i = 0; i < 4; ++i) result[i] = std::stoi(texts[i], nullptr, 16);
  } catch (const std::invalid_argument&) {
    OL_LOG_AS("[ERROR]", "olProgrammerCODEC_Ver", "CODEC Version failed");
    return failure;
  }
  return result;
}
