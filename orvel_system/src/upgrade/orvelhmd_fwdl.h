// Firmware manifest, image file names, CRC-32 checks, version tables and version-text helpers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "orvelhmd_export.h"

namespace orvel::upgrade {

// The manifest in memory: key (as in the file) -> string value, in key order.
using FirmwareManifest = std::map<std::string, std::wstring>;

constexpr const wchar_t* kManifestPath = L"./hmd_firmwares/version.json";
constexpr const char* kFirmwareFolder = "./hmd_firmwares/";

struct VersionTriple {
  int32_t major = 0, minor = 0, patch = 0;
};

// Reads the manifest afresh; empty when missing or unreadable (a malformed document is reported on
// standard output). Only members whose value is a string are kept.
LL_EXPORT FirmwareManifest ReadFirmwareManifest(std::wstring path);

// "./hmd_firmwares/" + the values of the three keys. Empty when a key is missing, or when the
// pieces do not form a plain file name inside the firmware folder (a separator, "." or "..", or
// longer than the folder's name limit), which is logged.
LL_EXPORT std::wstring MakeFirmwareFileName(const char* headKey, const char* verKey,
                                            const char* footKey);

// True when `path` is "./hmd_firmwares/" followed by a plain file name, as MakeFirmwareFileName
// builds it. The programmers' entry points take no other path.
LL_EXPORT bool IsFirmwareImagePath(const std::wstring& path);

// zlib's CRC-32 of the whole file; 0 when it cannot be opened.
LL_EXPORT uint32_t FileCRC32(const std::wstring& path);
// True when the manifest has no crcKey member or the image's CRC-32 equals it. An image that cannot
// be opened, or a CRC text without hexadecimal digits, fails the check.
LL_EXPORT bool VerifyFirmwareCRC32(const std::wstring& path, const FirmwareManifest& manifest,
                                   const char* crcKey);
// The manifest's CRC text as a number: blanks and 0x skipped, stops at the first non-hex
// character, saturates. False when there is no digit.
LL_EXPORT bool ParseCrcText(const std::wstring& text, uint32_t& value);

// Version pairs: installed in the low 32 bits, target in the high 32 bits.
LL_EXPORT uint64_t MakeVersionPair(int32_t installed, int32_t target);
LL_EXPORT bool IsInstalledOlder(uint64_t versionPair);

// Process-wide version tables (keys as in the manifest, e.g. "MCU_VER").
LL_EXPORT void SetHmdPartVersion(const std::string& key, uint64_t versionPair);
LL_EXPORT uint64_t GetHmdPartVersion(const std::string& key);
LL_EXPORT void SetHmdPartUpdateNeeded(const std::string& key, bool flag);
LL_EXPORT bool GetHmdPartUpdateNeeded(const std::string& key);
LL_EXPORT void SetZCPartVersion(const std::string& key, const VersionTriple& installed,
                                const VersionTriple& target);
LL_EXPORT void GetZCPartVersion(const std::string& key, VersionTriple& installed,
                                VersionTriple& target);
LL_EXPORT void SetZCPartUpdateNeeded(const std::string& key, bool flag);
LL_EXPORT bool GetZCPartUpdateNeeded(const std::string& key);

// The first three decimal numbers of the text (missing or out-of-range ones are 0).
LL_EXPORT VersionTriple ParseVersionTriple(const std::wstring& text);
// "label a.b.c -> d.e.f" with unsigned decimals.
LL_EXPORT std::wstring FormatVersionChange(const std::wstring& label, const VersionTriple& a,
                                           const VersionTriple& b);
// The text before its first blank, without "-".
LL_EXPORT std::wstring VersionFirstToken(const std::wstring& text);
LL_EXPORT std::wstring RemoveDots(const std::wstring& text);

}  // namespace orvel::upgrade
