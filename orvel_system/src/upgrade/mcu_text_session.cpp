// Shared pieces of the MCU text-line programmers.
#include "upgrade/mcu_text_session.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/utf.h"

namespace orvel::upgrade {

// Gives the text-line programmers their file access, their line format and a guard that restores
// the sensor and closes the port when an operation's scope ends.
std::optional<std::vector<uint8_t>> ReadImageFile(const std::wstring& path) {
  std::ifstream in(platform::WideToUtf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

int ImageFileSize(const std::wstring& path) {
  std::error_code ec;
  const std::string narrow = platform::WideToUtf8(path);
  if (!std::filesystem::is_regular_file(narrow, ec)) return -1;
  const auto size = std::filesystem::file_size(narrow, ec);
  // The cap keeps the cast to int exact; an empty file gives 0, not -1.
  return ec || size > uintmax_t(INT_MAX) ? -1 : int(size);
}

// Bytes {0x0A, 0xF3} with `fillTo` 4 give "0af3FFFF"; a `fillTo` not above `size` adds nothing.
std::string HexChunkLine(const uint8_t* data, size_t size, size_t fillTo) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(2 * std::max(size, fillTo));
  for (size_t i = 0; i < size; ++i) {
    line.push_back(kDigits[data[i] >> 4]);
    line.push_back(kDigits[data[i] & 0x0F]);
  }
  for (size_t i = size; i < fillTo; ++i) line += "FF";
  return line;
}

// Restore needs the port open, so it runs before ClosePort.
McuPortSession::~McuPortSession() {
  Restore();
  programmer_.ClosePort();
}

// The flag is cleared before sending, so the command goes out at most once per Disabled().
bool McuPortSession::Restore() {
  if (!restore_) return false;
  restore_ = false;
  return programmer_.SendDataWait(L"prox_enable\r", L"OK");
}

}  // namespace orvel::upgrade
