// Pieces shared by the programmers that send an image to the MCU as hexadecimal text lines: the
// image file, the line text, and the guard that switches the proximity sensor back on and closes
// the port on every way out of an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/orvelhmd_Serialprog.h"

namespace orvel::upgrade {

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadImageFile(const std::wstring& path);
// The file's size for the programmers' mode 2: -1 when it cannot be opened or does not fit an int.
int ImageFileSize(const std::wstring& path);

// "%02x" of each byte, then "FF" for each byte missing up to `fillTo` bytes.
std::string HexChunkLine(const uint8_t* data, size_t size, size_t fillTo = 0);

// Owns one operation's use of the MCU port: once Disabled() was called, "prox_enable\r" is sent
// (Restore) before the port is closed, whichever way the operation ends, also by an exception.
class McuPortSession {
 public:
  explicit McuPortSession(SerialProgrammer& programmer) : programmer_(programmer) {}
  ~McuPortSession();
  McuPortSession(const McuPortSession&) = delete;
  McuPortSession& operator=(const McuPortSession&) = delete;

  // The proximity sensor was asked to switch off: it must come back on.
  void Disabled() { restore_ = true; }
  // Sends "prox_enable\r" now if it is still owed; true when it was answered "OK" (false when
  // nothing was owed).
  bool Restore();

 private:
  SerialProgrammer& programmer_;
  bool restore_ = false;
};

}  // namespace orvel::upgrade
