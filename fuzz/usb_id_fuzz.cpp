// libFuzzer target: the USB vendor and product texts the serial port finder takes (four
// hexadecimal digits, blanks ignored), as wide characters of two bytes each.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "serial/serial_command.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  std::wstring text;
  while (in.Left() > 0) text.push_back(wchar_t(in.U16()));
  uint16_t id = 0x5A5A;
  if (ParseUsbId(text, &id)) {
    // Accepted only as up to four hexadecimal digits among blanks; they give the id back.
    std::wstring digits;
    for (wchar_t c : text)
      if (c != L' ') digits.push_back(c);
    if (digits.empty() || digits.size() > 4) std::abort();
    if (std::stoul(std::string(digits.begin(), digits.end()), nullptr, 16) != id) std::abort();
  } else if (id != 0x5A5A) {
    std::abort();
  }
  return 0;
}
