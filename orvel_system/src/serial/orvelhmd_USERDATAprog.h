// User data in the headset's external flash (calibration and property settings areas), the
// property settings file beside it, and the user-data folder.
#pragma once

#include <cstdint>
#include <string>

#include "serial/orvelhmd_Serialprog.h"

inline constexpr uint32_t kCalibrationAreaAddress = 0xFF1000;
inline constexpr int32_t kCalibrationAreaLength = 8192;
inline constexpr uint32_t kPropertyAreaAddress = 0xFF3000;
inline constexpr int32_t kPropertyAreaLength = 4096;
inline constexpr int32_t kFlashBlockSize = 4096;

// Reads, writes and erases the MCU's external flash through its text commands. One object per
// operation, used by one thread.
class UserDataProgrammer : public SerialProgrammer {
 public:
  UserDataProgrammer() : SerialProgrammer(64) {}

  // Bytes read into `buffer` (0xFF where nothing was read); -1 without an open port, 0 when the
  // flash select is not answered. The read ends early at erased flash or an unusable reply.
  int32_t ReadExtFlash(uint32_t address, uint8_t* buffer, int32_t length);
  // Bytes written; -1 without an open port, 0 when the flash select is not answered.
  int32_t WriteExtFlash(uint32_t address, const uint8_t* data, int32_t length);
  // Bytes erased, a multiple of 4096 from the block that holds `address`; -1 without an open
  // port, 0 for a length of 0 or less.
  int32_t EraseExtFlash(uint32_t address, int32_t length);

  // Opens the MCU port, reads the property (true) or calibration (false) area and closes the port.
  // The text ends at the first byte 0x00 or >= 0x80. False when the port does not open, nothing
  // was read, or the read broke off before the area's end or erased flash.
  bool ReadUserData(bool propertyArea, std::string& text);
  // Opens the MCU port, erases the whole area, writes the text, reads it back and compares, and
  // closes the port. A text that does not fit the area, an empty text, a short erase or write and
  // a read-back that differs or is missing all fail.
  bool WriteUserData(bool propertyArea, const uint8_t* data, int32_t length);

  int32_t chunkSize = 64;  // flash bytes moved by one read or write command

 private:
  bool SelectFlash();
  bool lastReadComplete_ = false;  // the last ReadExtFlash ended at its length or erased flash
};

// The registered user-data folder with a trailing separator.
bool ReadUserDataPath(std::wstring& folder);
// True when `folder` is a directory afterwards (creating it and its parents).
bool CreateDirectoryIfMissing(const std::wstring& folder);
// Writes the text as the whole property settings file <user data>/Setting/config.json.
bool UserDataUploaderToFile(const std::string& text);
// Reads the whole property settings file.
bool UserDataDownloaderFromFile(std::string& text);
