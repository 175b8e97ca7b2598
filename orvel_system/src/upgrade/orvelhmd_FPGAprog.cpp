// FPGA programmer through the MCU's FPGA writer firmware, and the FPGA version query.
#include "upgrade/orvelhmd_FPGAprog.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "serial/serial_command.h"
#include "upgrade/image_bytes.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/writer_wire.h"

using orvel::platform::GetClock;
using orvel::platform::Utf8ToWide;
using orvel::platform::WideToUtf8;
using orvel::upgrade::UpdatePhase;

namespace {

// Writes an FPGA image to external flash in acknowledged packets and finds out which FPGA version
// is installed. An upload goes from the thread entry to FPGAUploader, which checks the size, opens
// the port, and has WriteFWData erase the sectors before it writes the blocks. A version query
// asks the MCU first and, if the command is unknown, falls back to a time stamp searched for in
// the flash header. Both paths use the object's single port handle, so each one closes the port
// before another operation opens it.
constexpr const wchar_t* kProgressSource = L"FPGAProgrammer";
constexpr int kVersionAttempts = 5;
// A version equal to this number is asked for again instead of being reported; see
// olProgrammerFPGA_Ver.
constexpr int kAbsentTimestampDate = 20000000;

void Sleep(int64_t ms) { GetClock().SleepMs(ms); }

// The part whose bank an FPGA number writes (any number but 1 writes at B2's base).
const char* BankName(int fpga) { return fpga == 1 ? "FPGA_B1" : "FPGA_B2"; }

// The image file's length, or -1 when it cannot be read.
int64_t FileLength(const std::string& path) {
  // The error_code form keeps a missing file from throwing, so callers can test for -1.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : int64_t(size);
}

}  // namespace

FPGAProgrammer::FPGAProgrammer(int32_t payload)
    : McuWriterProgrammer(payload, "FPGA"), payloadSize(payload) {}

// Sends one erase packet per 4096-byte step from `base`, which should be a sector start. A size of
// 10000 takes three packets, at offsets 0, 4096 and 8192; a size of 0 sends none. The 64-bit
// counter keeps the end address from wrapping.
bool FPGAProgrammer::EraseFlash(uint64_t size, uint32_t base) {
  uint16_t seq = 1;
  const uint64_t end = uint64_t(base) + size;
  for (uint64_t a = base; a < end; a += kSectorBytes) {
    if (!SendWriterPacket(seq++, kErase, uint32_t(a))) return false;
  }
  return true;
}

// Erasing covers the whole range before the first block is written. A block that is not
// acknowledged stops the loop, leaves `sent` short of `size` and so turns the result into 0.
int FPGAProgrammer::WriteFWData(const uint8_t* image, uint64_t size, uint32_t base) {
  OL_LOG_AS("[INFO]", "WriteFWData", "ENTER WriteFWData()");
  if (!portHandle) return -1;
  uint64_t sent = 0;
  phases.Set(UpdatePhase::kErase);
  bool ok = EraseFlash(size, base);
  if (ok) {
    phases.Set(UpdatePhase::kWrite);
    const uint64_t chunk = uint64_t(payloadSize > 0 ? payloadSize : 256);
    // With 256-byte blocks, 600 bytes give k = 2 and blocks of 256, 256 and 88. For 512 bytes the
    // last round has n = 0: no packet is sent, and the callback gets 0.
    const uint64_t k = size / chunk;
    uint16_t seq = 1;
    for (uint64_t i = 0; i <= k; ++i) {
      const uint64_t n = i < k ? chunk : size % chunk;
      if (n > 0 && !SendWriterPacket(seq, kWrite, uint32_t(base + sent), image + i * chunk, n))
        break;
      if (progressCallback) progressCallback(int(n), kProgressSource);
      ++seq;
      sent += n;
    }
  }
  const int result = (ok && sent == size) ? int(sent) : 0;
  OL_LOG_AS("[INFO]", "WriteFWData", "EXIT WriteFWData() return %d", result);
  return result;
}

bool FPGAProgrammer::RebootBootloader() { return SendWriterPacket(1, kRestart, 0); }

// ClosePort runs whether or not the open or the restart succeeded.
bool FPGAProgrammer::StartBootForWriter() {
  bool ok = SerialPortOpen(kMcuVendorText, kMcuProductText) && RebootBootloader();
  ClosePort();
  return ok;
}

// Returns the byte count of WriteFWData or 0. The restart request follows the write attempt even
// when that failed, so the result speaks for the image and not for the restart.
int FPGAProgrammer::FPGAUploader(std::wstring path, bool restart, int fpga) {
  OL_LOG_AS("[INFO]", "FPGAUploader", "ENTER FPGAProgrammer()");
  const uint32_t base = orvel::upgrade::FpgaFlashBase(fpga);
  const std::string file = WideToUtf8(path);
  int result = 0;
  phases.Set(UpdatePhase::kPrepare);
  // The bank's bound is checked before anything reaches the writer: a larger image would
  // overwrite the next bank or run past the flash.
  const int64_t size = FileLength(file);
  // An unreadable file has size -1 and passes this test; ReadImageBytes then refuses the negative
  // length, so nothing is erased.
  if (size > int64_t(orvel::upgrade::FpgaBankBytes(fpga))) {
    OL_LOG_AS("[ERROR]", "FPGAUploader", "%s image of %lld bytes exceeds its bank of %u bytes",
              BankName(fpga), (long long)size, orvel::upgrade::FpgaBankBytes(fpga));
  } else if (SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    std::ifstream in(file, std::ios::binary);
    const auto image =
        orvel::upgrade::ReadImageBytes(in, size, int64_t(orvel::upgrade::FpgaBankBytes(fpga)));
    if (image) {
      // The flash is selected before the first erase packet, and the reply is not checked.
      SendCommandReadReply(L"extflash_select 1\r\n", -1, 6);
      result = WriteFWData(image->data(), uint64_t(image->size()), base);
    }
    Sleep(10'000);
    if (restart) {
      phases.Set(UpdatePhase::kRestart);
      RebootBootloader();
    }
  }
  ClosePort();
  phases.Set(result > 0 ? UpdatePhase::kDone : UpdatePhase::kFailed);
  OL_LOG_AS("[INFO]", "FPGAUploader", "EXIT FPGAProgrammer(), return %d", result);
  return result;
}

// The port is closed before the fallback, because get_timestamp opens it again for itself.
std::wstring FPGAProgrammer::GetVersion(int fpga) {
  std::wstring result = L"error";
  if (SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    result = SendCommandReadReply(L"fpgaver " + std::to_wstring(fpga) + L"\r", -2, 0);
    ClosePort();
  }
  // "unknown cmd" has 11 characters, so a shorter reply cannot contain it.
  if (result.size() >= 11 && result.find(L"unknown cmd") != std::wstring::npos) {
    OL_LOG_AS("[INFO]", "GetVersion",
              "fpgaver command not supported, using legacy method to get version");
    return GetLegacyVersion(fpga);
  }
  return result;
}

std::wstring FPGAProgrammer::GetLegacyVersion(int fpga) {
  const uint32_t start = orvel::upgrade::FpgaFlashBase(fpga);
  return Utf8ToWide(orvel::upgrade::LegacyFpgaDate(get_timestamp(start, start + 0x200)));
}

// Prepares the board with sensor off, pin set and flash selected, scans the range in blocks of 128
// bytes, then undoes the pin and sensor settings in reverse order. A refused flash selection skips
// the scan but still goes through that cleanup.
uint32_t FPGAProgrammer::get_timestamp(uint32_t start, uint32_t end) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return 0;
  auto command = [&](const std::string& text, int bytes) {
    return WideToUtf8(SendCommandReadReply(Utf8ToWide(text), -1, bytes));
  };
  uint32_t result = 0;
  SendDataWait(L"prox_disable\r\n", L"OK");
  Sleep(10);
  command("gpiowrite A 0 1\r\n", 6);
  Sleep(10);
  std::string selected = command("extflash_select 1\r\n", 6).substr(0, 6);
  if (selected.find("OK") != std::string::npos) {
    Sleep(10);
    // For the range of 0x200 bytes used by GetLegacyVersion, blocks start at offsets 0, 128 and
    // 256. At 256 the test a + 256 >= end ends the search.
    for (uint32_t a = start; a + 128 < end; a += 128) {
      char read[64];
      std::snprintf(read, sizeof read, "extflash_read %x %d\r\n", a, 128);
      bool found = false, needNext = false;
      std::optional<uint32_t> word =
          orvel::upgrade::TimestampFromDump(command(read, 260), &found, &needNext);
      // The word can continue past the end of a block. The following 128 bytes are then read as
      // well; from offset 256 that read starts at 384, still inside the 0x200 range.
      if (needNext) {
        std::snprintf(read, sizeof read, "extflash_read %x %d\r\n", a + 128, 128);
        word = orvel::upgrade::TimestampFromNextDump(command(read, 260));
      }
      if (found) {
        // Digits that are missing or not hexadecimal count as not found.
        if (!word) OL_LOG_AS("[ERROR]", "get_timestamp", "not found");
        result = word.value_or(0);
        break;
      }
      if (a + 256 >= end) {
        OL_LOG_AS("[ERROR]", "get_timestamp", "not found");
        break;
      }
    }
  }
  Sleep(10);
  command("gpiowrite A 0 0\r\n", 6);
  Sleep(10);
  SendDataWait(L"prox_enable\r\n", L"OK");
  Sleep(10);
  ClosePort();
  return result;
}

extern "C" {

// Modes other than 0 and 2 return before the path is looked at. A refused path gives each mode its
// own failure value, -1 for the size query and 0 for the write.
int olProgrammerFPGA_forThread(const char* path, int fpga, int restart, int mode) {
  if (mode != 0 && mode != 2) return 0;
  FPGAProgrammer programmer(256);
  const std::wstring image = Utf8ToWide(path ? path : "");
  if (!orvel::upgrade::IsFirmwareImagePath(image)) {
    std::string shown = WideToUtf8(image.substr(0, 200));
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA_forThread", "image path refused: %s", shown.c_str());
    return mode == 2 ? -1 : 0;
  }
  if (mode == 2) {
    int64_t size = FileLength(WideToUtf8(image));
    if (size > int64_t(orvel::upgrade::FpgaBankBytes(fpga))) {
      OL_LOG_AS("[ERROR]", "olProgrammerFPGA_forThread",
                "%s image of %lld bytes exceeds its bank of %u bytes", BankName(fpga),
                (long long)size, orvel::upgrade::FpgaBankBytes(fpga));
      return -1;
    }
    // The bank limit has been applied, and the -1 of an unreadable file passes through unchanged.
    return int(size);
  }
  programmer.progressCallback = &ByteProgressVolume2Progress;
  return programmer.FPGAUploader(image, restart != 0, fpga);
}

int olProgrammerFPGAWriter_Scan() {
  return orvel::upgrade::ScanWriter(32, 0x41, "GetVersionMUXFW");
}

}  // extern "C"

// The target is parsed first, so a bad one costs no port access.
uint64_t olProgrammerFPGA_Ver(std::wstring target, int fpga) {
  const uint64_t failed = orvel::upgrade::MakeVersionPair(INT_MAX, INT_MIN);
  FPGAProgrammer programmer(256);
  std::optional<int> wanted = orvel::upgrade::FpgaVersionNumber(target);
  if (!wanted) {
    OL_LOG_AS("[ERROR]", "olProgrammerFPGA_Ver", "FPGA Version failed");
    return failed;
  }
  // Up to five queries are made, 100 ms apart, as long as the reply is the absent-stamp date. A
  // reply that is not a number ends the loop at once, and both ways out lead to the failure pair.
  for (int attempt = 0; attempt < kVersionAttempts; ++attempt) {
    std::optional<int> installed = orvel::upgrade::FpgaVersionNumber(programmer.GetVersion(fpga));
    if (!installed) break;
    if (*installed == kAbsentTimestampDate) {
      Sleep(100);
      continue;
    }
    OL_LOG_AS("[INFO]", "olProgrammerFPGA_Ver", "FPGA Version installed: %d targetnum: %d",
              *installed, *wanted);
    return orvel::upgrade::MakeVersionPair(*installed, *wanted);
  }
  OL_LOG_AS("[ERROR]", "olProgrammerFPGA_Ver", "FPGA Version failed");
  return failed;
}
