// Headset external-flash user data, the property settings file and the user-data folder.
#include "serial/orvelhmd_USERDATAprog.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "serial/serial_frame.h"

namespace {

// Moves settings text between callers and two stores: fixed areas of the headset's external flash,
// reached through MCU text commands, and a config.json under the registered user-data folder.
// ReadUserData and WriteUserData open the port, run the chunked flash methods on it and close it
// again. A flash write goes erase, write, read back, in that order, and lastReadComplete_ tells
// ReadUserData whether a short read ended at erased flash or broke off. On the file side the
// folder comes from a registry value, the Setting folder is made when missing, and the file is
// then read or written whole.
constexpr const char* kUserDataKey = "Software\\OrvelCorporation\\LumoraLink";
constexpr const char* kUserDataValue = "UserDataPath";

std::wstring Command(const std::string& text) { return orvel::platform::Utf8ToWide(text); }

// The MCU addresses 24 bits of flash.
uint32_t BlockOf(uint32_t address) { return address & 0xFFF000u; }

}  // namespace

bool UserDataProgrammer::SelectFlash() { return SendDataWait(L"extflash_select 0\r", L"OK"); }

int32_t UserDataProgrammer::ReadExtFlash(uint32_t address, uint8_t* buffer, int32_t length) {
  // Cleared before the early returns, so a refused or broken read cannot leave the flag of an
  // earlier one standing.
  lastReadComplete_ = false;
  if (!portHandle) return -1;
  if (!buffer || length <= 0 || chunkSize <= 0) return 0;
  if (!SelectFlash()) return 0;
  // Unread bytes look like erased flash. ReadUserData relies on this: it turns 0xFF into 0x00,
  // which ends the text where the data stopped.
  std::memset(buffer, 0xFF, static_cast<size_t>(length));
  int32_t done = 0;
  // The last round carries the remainder: with 64-byte chunks, length 100 gives reads of 64 and 36
  // bytes. Length 8192 gives 128 full chunks and a remainder of 0, which is skipped.
  for (int32_t k = 0; k <= length / chunkSize; ++k) {
    int32_t n = k < length / chunkSize ? chunkSize : length % chunkSize;
    if (n == 0) continue;
    std::string command = "extflash_read " +
                          orvel::hmd::HexAddress(address + static_cast<uint32_t>(done)) + " " +
                          std::to_string(n) + "\r";
    // Each flash byte comes back as two hex digits, so a 64-byte chunk must give exactly 128
    // characters. A reply of another length arrives here as an empty string.
    std::string reply =
        orvel::platform::WideToUtf8(SendCommandReadReply(Command(command), 2 * n, 512));
    if (reply.empty()) return done;  // unanswered: the read broke off
    // Four 0xFF bytes at the start of a chunk count as the end of the stored data. The check sees
    // chunk starts, not the inside of a chunk, so erased bytes further in are copied like data.
    if (reply.size() >= 8 && reply.compare(0, 8, "ffffffff") == 0) {
      lastReadComplete_ = true;  // erased flash: nothing stored beyond this point
      return done;
    }
    auto bytes = orvel::hmd::ParseHexBytes(reply);
    if (!bytes || bytes->size() != static_cast<size_t>(n)) {
      WriteLogLine("[ERROR]", "-", "Malformed flash read reply at %08x.", "ReadExtFlash", __LINE__,
                   __FILE__, address + static_cast<uint32_t>(done));
      return done;
    }
    std::memcpy(buffer + done, bytes->data(), bytes->size());
    // Advances after the whole chunk is copied, so `done` is both the count of valid bytes and the
    // offset of the next flash address.
    done += n;
  }
  lastReadComplete_ = true;
  return done;
}

// Splits the data into chunks as ReadExtFlash does and sends each as hex digits inside the command
// text. The count stops at the last acknowledged chunk, so a caller detects a partial write by
// comparing it with `length`.
int32_t UserDataProgrammer::WriteExtFlash(uint32_t address, const uint8_t* data, int32_t length) {
  if (!portHandle) return -1;
  if (!data || length <= 0 || chunkSize <= 0) return 0;
  if (!SelectFlash()) return 0;
  int32_t done = 0;
  for (int32_t k = 0; k <= length / chunkSize; ++k) {
    int32_t n = k < length / chunkSize ? chunkSize : length % chunkSize;
    if (n == 0) continue;
    std::string command = "extflash_write " +
                          orvel::hmd::HexAddress(address + static_cast<uint32_t>(done)) + " " +
                          orvel::hmd::HexBytes(data + done, static_cast<size_t>(n)) + "\r";
    if (!SendDataWait(Command(command), L"OK")) break;
    done += n;
  }
  return done;
}

int32_t UserDataProgrammer::EraseExtFlash(uint32_t address, int32_t length) {
  if (!portHandle) return -1;
  if (length <= 0) return 0;
  // Rounds down to the 4096-byte block: 0xFF1234 becomes 0xFF1000.
  uint32_t block = BlockOf(address);
  int32_t erased = 0;
  // Whole blocks are erased, so the result can exceed `length`: a length of 1 erases 4096 bytes.
  // For 8192 bytes at 0xFF1000 the loop erases 0xFF1000 and 0xFF2000. A block that is not
  // acknowledged ends it with a short count.
  do {
    std::string command = "extflash_erase " + orvel::hmd::HexAddress(block) + "\r";
    if (!SendDataWait(Command(command), L"OK")) break;
    erased += kFlashBlockSize;
    block += kFlashBlockSize;
  } while (erased < length);
  return erased;
}

bool UserDataProgrammer::ReadUserData(bool propertyArea, std::string& text) {
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return false;
  const uint32_t address = propertyArea ? kPropertyAreaAddress : kCalibrationAreaAddress;
  const int32_t length = propertyArea ? kPropertyAreaLength : kCalibrationAreaLength;
  std::vector<uint8_t> buffer(static_cast<size_t>(length), 0);
  int32_t read = ReadExtFlash(address, buffer.data(), length);
  // Both conditions are needed: a blank area completes with 0 bytes, and a broken read can return
  // some bytes without being complete. `text` is left as it was in either case.
  bool ok = read > 0 && lastReadComplete_;
  if (read > 0 && !lastReadComplete_)
    WriteLogLine("[ERROR]", "-", "Flash read broke off after %d bytes.", "ReadUserData", __LINE__,
                 __FILE__, read);
  if (ok) {
    // Zeroing the bytes outside ASCII lets the strnlen below stop at them as well as at a real
    // terminator. Its size bound covers an area filled to the last byte, which holds no
    // terminator.
    for (auto& b : buffer)
      if (b >= 0x80) b = 0;
    text.assign(reinterpret_cast<const char*>(buffer.data()),
                strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  }
  ClosePort();
  return ok;
}

bool UserDataProgrammer::WriteUserData(bool propertyArea, const uint8_t* data, int32_t length) {
  const uint32_t address = propertyArea ? kPropertyAreaAddress : kCalibrationAreaAddress;
  const int32_t areaLength = propertyArea ? kPropertyAreaLength : kCalibrationAreaLength;
  if (!data || length <= 0) return false;
  // Checked before the port is opened, so an oversized text fails while the old flash content is
  // still intact.
  if (length > areaLength) {
    WriteLogLine("[ERROR]", "-", "Text of %d bytes does not fit the %d-byte flash area.",
                 "WriteUserData", __LINE__, __FILE__, length, areaLength);
    return false;
  }
  if (!SerialPortOpen(kMcuVendorText, kMcuProductText)) return false;
  // The whole area is erased, not just `length` bytes, so that no tail of a longer old text stays
  // behind the new one. The && keeps the write from starting after a short erase.
  bool ok = EraseExtFlash(address, areaLength) == areaLength &&
            WriteExtFlash(address, data, length) == length;
  if (ok) {
    std::vector<uint8_t> back(static_cast<size_t>(length));
    int32_t read = ReadExtFlash(address, back.data(), length);
    // A missing read-back proves nothing about the write, so it fails like a mismatch.
    ok = read == length && std::equal(back.begin(), back.end(), data);
    if (!ok)
      WriteLogLine("[ERROR]", "-",
                   "Flash read-back differs from the written text (%d of %d bytes read).",
                   "WriteUserData", __LINE__, __FILE__, read, length);
  }
  ClosePort();
  return ok;
}

namespace {

// The value only when it is a plain string: an expandable string is not taken.
std::optional<std::string> ReadPlainRegistryString(const char* key, const char* name) {
  auto file = orvel::platform::Registry::KeyFile(key);
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  if (!in) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which the is_object test below
  // turns into "no value".
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool ReadUserDataPath(std::wstring& folder) {
  auto value = ReadPlainRegistryString(kUserDataKey, kUserDataValue);
  if (!value) return false;
  // Cuts the value at an embedded NUL; without one, find gives npos and substr keeps the whole
  // string.
  std::string path = value->substr(0, value->find('\0'));
  if (path.empty()) return false;
  // Callers append a name directly because the separator is already there. `folder` is assigned on
  // success alone.
  folder = orvel::platform::Utf8ToWide(path) + L"/";
  return true;
}

bool CreateDirectoryIfMissing(const std::wstring& folder) {
  namespace fs = std::filesystem;
  fs::path path(orvel::platform::WideToUtf8(folder));
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A missing path is not an error here: it goes on to the creation step. Other status errors,
  // such as a denied access, end the call.
  if (ec && status.type() != fs::file_type::not_found) {
    WriteLogLine("[ERROR]", "-", "%s", "olCreateDirectory", __LINE__, __FILE__,
                 ec.message().c_str());
    return false;
  }
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    WriteLogLine("[ERROR]", "-", "The specified path exists but is not a directory.",
                 "olCreateDirectory", __LINE__, __FILE__);
    return false;
  }
  bool created = fs::create_directories(path, ec);
  if (ec) {
    WriteLogLine("[ERROR]", "-", "%s", "olCreateDirectory", __LINE__, __FILE__,
                 ec.message().c_str());
    return false;
  }
  // create_directories also returns false without an error when the directory already exists, for
  // instance because another process made it after the status check. A second look at the path
  // decides.
  if (!created && !fs::is_directory(path, ec)) {
    WriteLogLine("[ERROR]", "-", "Failed to create the dirctory.", "olCreateDirectory", __LINE__,
                 __FILE__);
    return false;
  }
  return true;
}

namespace {

// <user data>/Setting/config.json, with the Setting folder created; empty on failure.
std::string SettingsFile(const char* function) {
  std::wstring folder;
  if (!ReadUserDataPath(folder)) {
    WriteLogLine("[ERROR]", "-", "Cannot Get UserDataPath.", function, __LINE__, __FILE__);
    return {};
  }
  folder += L"Setting";
  // This runs for reads too, so a download attempt creates the Setting folder even when no
  // settings were ever saved.
  if (!CreateDirectoryIfMissing(folder)) return {};
  return orvel::platform::WideToUtf8(folder + L"/config.json");
}

}  // namespace

bool UserDataUploaderToFile(const std::string& text) {
  std::string file = SettingsFile("UserDataUploaderToFile");
  if (file.empty()) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes, so the stream state must be tested afterwards to catch a
  // write that fails at that point.
  out.close();
  return !out.fail();
}

bool UserDataDownloaderFromFile(std::string& text) {
  std::string file = SettingsFile("UserDataDownloaderFromFile");
  if (file.empty()) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 when the seek or the stream failed; the cast to size_t below needs a size of 0
  // or more.
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  std::string content(static_cast<size_t>(size), '\0');
  in.read(content.data(), size);
  if (in.gcount() != size) return false;
  // `text` is replaced only after every byte was read. An empty file succeeds with an empty text.
  text = std::move(content);
  return true;
}
