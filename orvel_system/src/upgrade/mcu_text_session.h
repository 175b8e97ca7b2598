// Pieces shared by the programmers that send an image to the MCU as hexadecimal text lines: their
// base class and entry points, the image file, the line text, and the guard that switches the
// proximity sensor back on and closes the port on every way out of an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelhmd_export.h"
#include "serial/orvelhmd_Serialprog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/update_phase.h"

// A programmer whose part is written by the MCU from text lines of 32 bytes. Used by one thread;
// each operation opens the MCU port and closes it again.
class LL_EXPORT McuTextProgrammer : public SerialProgrammer {
 public:
  // Reads the image at `path` and writes it: bytes written, 0 on failure.
  virtual int Upload(std::wstring path) = 0;

  int payloadSize = 32;
  FWProgressCallback progressCallback = nullptr;
  orvel::upgrade::UpdatePhaseLog phases;

 protected:
  // `part` names the part in the phase lines.
  explicit McuTextProgrammer(std::string part) : SerialProgrammer(32), phases(std::move(part)) {}
};

namespace orvel::upgrade {

// A text programmer's thread entry: mode 0 writes the image at `path` with byte progress (bytes
// written, 0 on failure), mode 2 is the image's size or -1; other modes 0.
int RunTextProgrammer(McuTextProgrammer& programmer, const char* path, int mode);

// Writes the manifest's image named by its three keys through `forThread` (mode 0): 1 when it
// was written, else 0 with "<label> Programmer FAILED" logged under `function`.
int ProgramManifestImage(const char* headKey, const char* verKey, const char* footKey,
                         int (*forThread)(const char* path, int mode), const char* function,
                         const char* label);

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
