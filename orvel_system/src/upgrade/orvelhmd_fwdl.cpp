// Firmware manifest, image file names, CRC-32 checks, version tables and version-text helpers.
#include "upgrade/orvelhmd_fwdl.h"

#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "serial/serial_frame.h"

namespace orvel::upgrade {
namespace {

// Longest accepted image path, as the name buffer of the update code has always allowed.
constexpr size_t kMaxFileNameChars = 1023;

// Row of the headset table; the receiver and controller parts use triples instead. The version
// checks fill the tables through the setters, and the notification code reads them back through
// the getters under the same keys. Both halves start at 0, so a part that was not checked yet does
// not compare as older.
struct VersionPairEntry {
  int32_t installed = 0, target = 0;
};
struct TripleEntry {
  VersionTriple installed, target;
};

// Guards the four tables below for the length of one accessor call, so a version and its flag are
// not updated as a unit. The getters use operator[], which inserts a zero or false entry for an
// unknown key, and so need the lock as much as the setters do.
std::mutex g_TablesMutex;
std::map<std::string, VersionPairEntry> g_HmdPartVersions = {
    {"MCU_VER", {}},        {"STE_VER", {}},
    {"RGB_VER", {}},        {"DisplayController_VER", {}},
    {"CODEC_VER_FORE", {}}, {"CODEC_VER_BACK", {}},
    {"FPGA_B1_VER", {}},    {"FPGA_B2_VER", {}},
    {"USBMUX_VER", {}}};
std::map<std::string, bool> g_HmdPartUpdateNeeded = {
    {"MCU_VER", false},     {"STE_VER", false},
    {"RGB_VER", false},     {"DisplayController_VER", false},
    {"CODEC_VER", false},   {"FPGA_B1_VER", false},
    {"FPGA_B2_VER", false}, {"USBMUX_VER", false}};
std::map<std::string, TripleEntry> g_ZCPartVersions = {
    {"RF_VER", {}}, {"LCT_VER", {}}, {"RCT_VER", {}}};
std::map<std::string, bool> g_ZCPartUpdateNeeded = {
    {"RF_VER", false}, {"LCT_VER", false}, {"RCT_VER", false}};

const orvel::hmd::Crc32Table& CrcTable() {
  static const orvel::hmd::Crc32Table table = orvel::hmd::MakeCrc32Table();
  return table;
}

// Refuses names that could step out of the folder they are appended to, such as "../a.hex", and an
// embedded NUL, at which a C string would end early.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c == L'\0') return false;
  return true;
}

}  // namespace

// A file that does not open or holds malformed JSON gives an empty map instead of an exception, so
// callers have to test for missing keys. Values that are not strings are left out.
FirmwareManifest ReadFirmwareManifest(std::wstring path) {
  FirmwareManifest manifest;
  std::ifstream in(platform::WideToUtf8(path));
  if (!in) return manifest;
  try {
    nlohmann::json doc = nlohmann::json::parse(in);
    in.close();
    if (!doc.is_object()) {
      if (doc.is_array() && doc.empty()) return manifest;
      throw std::runtime_error("the manifest is not a JSON object");
    }
    for (auto& [key, value] : doc.items()) {
      if (value.is_string()) manifest[key] = platform::Utf8ToWide(value.get<std::string>());
    }
  } catch (const nlohmann::json::parse_error& e) {
    std::printf("JSON parse error at byte %zu: %s\n", e.byte, e.what());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::printf("Error: %s\n", e.what());
    std::fflush(stdout);
  }
  return manifest;
}

// Joins three manifest values, so "mcu_", "12" and ".hex" become mcu_12.hex in the firmware
// folder. The manifest is read again on each call, and an absent key or a refused name gives an
// empty path.
std::wstring MakeFirmwareFileName(const char* headKey, const char* verKey, const char* footKey) {
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  auto head = manifest.find(headKey), ver = manifest.find(verKey), foot = manifest.find(footKey);
  if (head == manifest.end() || ver == manifest.end() || foot == manifest.end()) return {};
  std::wstring name = head->second + ver->second + foot->second;
  std::wstring path = platform::Utf8ToWide(kFirmwareFolder) + name;
  if (!IsPlainFileName(name) || path.size() > kMaxFileNameChars) {
    std::string shown = platform::WideToUtf8(name.substr(0, 200));
    OL_LOG_ERROR("firmware file name refused [%s]: %s", headKey, shown.c_str());
    return {};
  }
  return path;
}

bool IsFirmwareImagePath(const std::wstring& path) {
  const std::wstring folder = platform::Utf8ToWide(kFirmwareFolder);
  // The prefix comparison must come before substr: it fails for a path shorter than the folder,
  // for which substr would throw. Subfolders are refused too, since the rest must be a plain name.
  return path.size() <= kMaxFileNameChars && path.compare(0, folder.size(), folder) == 0 &&
         IsPlainFileName(path.substr(folder.size()));
}

uint32_t FileCRC32(const std::wstring& path) {
  std::ifstream in(platform::WideToUtf8(path), std::ios::binary);
  if (!in) return 0;
  uint32_t state = orvel::hmd::kCrc32Start;
  char buf[4096];
  for (;;) {
    // The last read usually comes up short and sets the fail state, so gcount decides how many
    // bytes count; the next pass then gets 0 and ends the loop.
    in.read(buf, sizeof(buf));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    state = orvel::hmd::Crc32Update(CrcTable(), state, reinterpret_cast<const uint8_t*>(buf),
                                    size_t(n));
  }
  return orvel::hmd::Crc32Finish(state);
}

// Reads hexadecimal with or without 0x, so "10" is 16, and stops at the first other character.
// Returns false when no digit was found, as for "0x" alone; `value` is then 0.
bool ParseCrcText(const std::wstring& text, uint32_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X'))
    i += 2;
  uint64_t v = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    int d;
    if (c >= L'0' && c <= L'9')
      d = c - L'0';
    else if (c >= L'a' && c <= L'f')
      d = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      d = c - L'A' + 10;
    else
      break;
    any = true;
    v = v * 16 + uint64_t(d);
    // Pinning the sum just above 32 bits keeps long input from wrapping the 64-bit value:
    // "123456789" ends as 0xFFFFFFFF.
    if (v > 0xFFFFFFFFull) v = 0x1'0000'0000ull;  // saturates below
  }
  value = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
  return any;
}

bool VerifyFirmwareCRC32(const std::wstring& path, const FirmwareManifest& manifest,
                         const char* crcKey) {
  auto it = manifest.find(crcKey);
  // Without this key there is nothing to compare with, and the image is accepted unchecked.
  if (it == manifest.end()) return true;
  std::string shownPath = platform::WideToUtf8(path);
  uint32_t expected = 0;
  if (!ParseCrcText(it->second, expected)) {
    OL_LOG_ERROR("CRC32 value is not a number [%s]", crcKey);
    return false;
  }
  {
    // FileCRC32 returns 0 for a file that does not open, so without this probe an expected value
    // of 0 would accept a missing file.
    std::ifstream probe(shownPath, std::ios::binary);
    if (path.empty() || !probe) {
      OL_LOG_ERROR("CRC32 mismatch [%s]: expected=%08X actual=%08X", crcKey, expected, 0u);
      OL_LOG_ERROR("firmware file cannot be read: %s", shownPath.c_str());
      return false;
    }
  }
  uint32_t actual = FileCRC32(path);
  if (actual == expected) return true;
  OL_LOG_ERROR("CRC32 mismatch [%s]: expected=%08X actual=%08X", crcKey, expected, actual);
  return false;
}

// Going through uint32_t stops a negative installed version from sign-extending over the target
// half: (-1, 5) gives 0x00000005FFFFFFFF.
uint64_t MakeVersionPair(int32_t installed, int32_t target) {
  return uint64_t(uint32_t(installed)) | (uint64_t(uint32_t(target)) << 32);
}

// The comparison is signed and strict: 12 against 15 is older, 15 against 15 is not.
bool IsInstalledOlder(uint64_t versionPair) {
  int32_t installed = int32_t(uint32_t(versionPair & 0xFFFFFFFFu));
  int32_t target = int32_t(uint32_t(versionPair >> 32));
  return installed < target;
}

void SetHmdPartVersion(const std::string& key, uint64_t versionPair) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  auto& e = g_HmdPartVersions[key];
  e.installed = int32_t(uint32_t(versionPair & 0xFFFFFFFFu));
  e.target = int32_t(uint32_t(versionPair >> 32));
}

uint64_t GetHmdPartVersion(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  const auto& e = g_HmdPartVersions[key];
  return MakeVersionPair(e.installed, e.target);
}

void SetHmdPartUpdateNeeded(const std::string& key, bool flag) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  g_HmdPartUpdateNeeded[key] = flag;
}

bool GetHmdPartUpdateNeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  return g_HmdPartUpdateNeeded[key];
}

void SetZCPartVersion(const std::string& key, const VersionTriple& installed,
                      const VersionTriple& target) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  g_ZCPartVersions[key] = {installed, target};
}

void GetZCPartVersion(const std::string& key, VersionTriple& installed, VersionTriple& target) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  const auto& e = g_ZCPartVersions[key];
  installed = e.installed;
  target = e.target;
}

void SetZCPartUpdateNeeded(const std::string& key, bool flag) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  g_ZCPartUpdateNeeded[key] = flag;
}

bool GetZCPartUpdateNeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_TablesMutex);
  return g_ZCPartUpdateNeeded[key];
}

// Takes the first three runs of digits and ignores everything between them, so "v1.2.3-rc4" gives
// 1, 2 and 3. Components without a run keep the defaults of VersionTriple.
VersionTriple ParseVersionTriple(const std::wstring& text) {
  VersionTriple v;
  int32_t* parts[3] = {&v.major, &v.minor, &v.patch};
  static const std::wregex number(L"\\d+");
  int n = 0;
  for (auto it = std::wsregex_iterator(text.begin(), text.end(), number);
       it != std::wsregex_iterator() && n < 3; ++it, ++n) {
    try {
      *parts[n] = std::stoi(it->str());
    } catch (const std::exception&) {
      *parts[n] = 0;  // a number too large for a version component
    }
  }
  return v;
}

// Components are printed as unsigned, so -1 would show as 4294967295.
std::wstring FormatVersionChange(const std::wstring& label, const VersionTriple& a,
                                 const VersionTriple& b) {
  auto triple = [](const VersionTriple& t) {
    return std::to_wstring(uint32_t(t.major)) + L"." + std::to_wstring(uint32_t(t.minor)) + L"." +
           std::to_wstring(uint32_t(t.patch));
  };
  return label + L" " + triple(a) + L" -> " + triple(b);
}

// Without a space, find returns npos and substr takes the whole text. "1-2-3 beta" gives "123".
std::wstring VersionFirstToken(const std::wstring& text) {
  std::wstring token = text.substr(0, text.find(L' '));
  std::erase(token, L'-');
  return token;
}

std::wstring RemoveDots(const std::wstring& text) {
  std::wstring out = text;
  std::erase(out, L'.');
  return out;
}

}  // namespace orvel::upgrade
