// libFuzzer target: the headset serial wire formats: frame building, UTF-8 check and the reply
// text parsers (decimal, IMU calibration float list, hexadecimal bytes).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "serial/serial_frame.h"

namespace hmd = orvel::hmd;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The frame holds each packet byte once, escaped where needed, between its start and end.
  const auto frame = hmd::BuildFrame(data, size);
  if (frame.size() > hmd::MaxFrameSize(size) || frame.size() < size + 2 ||
      frame.front() != hmd::kFrameStart || frame.back() != hmd::kFrameEnd) {
    std::abort();
  }
  static const hmd::Crc32Table table = hmd::MakeCrc32Table();
  const size_t half = size / 2;
  const uint32_t whole = hmd::Crc32(table, data, size);
  const uint32_t pieces = hmd::Crc32Finish(hmd::Crc32Update(
      table, hmd::Crc32Update(table, hmd::kCrc32Start, data, half), data + half, size - half));
  if (whole != pieces) std::abort();

  const bool utf8 = hmd::IsValidUtf8(text);
  const std::string_view reply = hmd::UpToNul(text);
  if (reply.size() > text.size()) std::abort();
  const std::string stripped = hmd::StripLineEnds(reply);
  if (stripped.find_first_of("\r\n") != std::string::npos) std::abort();
  if (utf8 && !hmd::IsValidUtf8(stripped)) std::abort();

  if (auto value = hmd::ParseDecimalInt(stripped)) {
    if (std::to_string(*value).size() > stripped.size() + 1) std::abort();
  }
  float values[24];
  const int count = hmd::ParseFloatList(stripped, values, 24);
  if (count < -1 || count > 24) std::abort();
  if (auto bytes = hmd::ParseHexBytes(stripped)) {
    if (bytes->size() * 2 != stripped.size() ||
        hmd::HexBytes(bytes->data(), bytes->size()).size() != stripped.size())
      std::abort();
  }
  return 0;
}
