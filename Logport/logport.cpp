// libLogport64: console log printing for a host application.
#include <cwchar>
#include <iostream>

#include "platform/utf.h"

// Wide text is printed as UTF-8 on the narrow stream: mixing wide and narrow output on one
// stdout breaks the stream, and the wide stream drops non-ASCII text in the "C" locale.

extern "C" {

__attribute__((visibility("default"))) void PrintLogA(const char* text) {
  if (!text) return;
  std::cout << text << std::endl;
}

__attribute__((visibility("default"))) void PrintLogW(const wchar_t* text) {
  if (!text) return;
  std::cout << orvel::platform::WideToUtf8(text) << std::endl;
}

}  // extern "C"
