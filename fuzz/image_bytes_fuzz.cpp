// libFuzzer target: the FPGA and MCU loader programmers' bounded read of an image file, with the
// file's length as the caller took it (possibly stale: the file may have changed since) and the
// programmer's bound. Input: a mode byte, the length and bound, then the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "fuzz_env.h"
#include "upgrade/image_bytes.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  int64_t length = 0;
  int64_t bound = 0;
  if (mode & 1) {
    // Any 64-bit length and bound: the bound keeps what is allocated small.
    uint64_t raw = 0;
    const std::string_view piece = input.Take(8);
    if (!piece.empty()) std::memcpy(&raw, piece.data(), piece.size());
    length = int64_t(raw);
    bound = int64_t(input.U16()) << (input.Byte() % 9);  // at most 16 MiB
  } else {
    // Near the file's true length and the bound near that.
    const int8_t lengthDelta = int8_t(input.Byte());
    const int8_t boundDelta = int8_t(input.Byte());
    length = int64_t(input.Left()) + lengthDelta;
    bound = int64_t(input.Left()) + boundDelta;
  }
  const std::string file(input.Rest());
  std::istringstream in(file);
  const auto image = orvel::upgrade::ReadImageBytes(in, length, bound);
  const bool fits = length >= 0 && length <= bound && uint64_t(length) <= file.size();
  if (bool(image) != fits) std::abort();
  if (image && std::string(image->begin(), image->end()) != file.substr(0, size_t(length)))
    std::abort();
  return 0;
}
