// The LED coding table: its in-memory form and its file layout (all integers unsigned,
// little-endian, no header):
//   u64 N (> 0), then N entries: u64 key, u64 value, u64 M, then M records:
//   u64 L, L LED-index bytes, one tag byte (hand index).
// Parsing is a pure function of the bytes, so it can be checked without the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tamo_hand {

struct CodingRecord {
  std::vector<uint8_t> ledIndices;  // per code position: reference first, then code order
  uint8_t tag = 0;                  // hand index: 0 left, 1 right
};

struct CodingEntry {
  uint64_t value = 0;
  std::vector<CodingRecord> records;  // file order
};

using CodingTable = std::map<uint64_t, CodingEntry>;

// Code positions of a record; records of any other length are skipped on load.
inline constexpr uint64_t kCodingRecordLength = 4;
// Largest coding-table file read (the shipped table is a few MB).
inline constexpr uint64_t kMaxCodingTableBytes = uint64_t(256) << 20;

// Parses a whole file image. Every count is checked against the bytes that remain, so a
// truncated, corrupt or oversized image fails (false, reason in error, table cleared) and never
// allocates more than the image holds; bytes after the last entry are corrupt as well. N = 0
// fails. The first entry of a key wins. Records whose L is not 4 are skipped.
bool ParseCodingTable(const uint8_t* data, size_t size, CodingTable& table, std::string& error);

// Reads and parses a file; false (with the reason) when it cannot be opened or read, is larger
// than kMaxCodingTableBytes, or does not parse.
bool ReadCodingTableFile(const std::string& path, CodingTable& table, std::string& error);

// The file image of a table (entries in ascending key order, records as stored).
std::vector<uint8_t> SerializeCodingTable(const CodingTable& table);

}  // namespace tamo_hand
