// The LED coding table's file layout: bounded parser and writer.
#include "identify/coding_table.h"

#include <cstdio>
#include <fstream>
#include <memory>

namespace tamo_hand {
namespace {

// A cursor over the file image; every read is checked.
class Reader {
 public:
  // Borrows the bytes without copying, so they must outlive the reader.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Cannot wrap below zero, because pos_ advances only after a check against this value.
  size_t Remaining() const { return size_ - pos_; }
  // Builds the value from the highest byte down: 02 01 followed by six zero bytes gives 258. On
  // failure neither v nor the cursor changes.
  bool U64(uint64_t& v) {
    if (Remaining() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + size_t(i)];
    pos_ += 8;
    return true;
  }
  // A null out skips the bytes. Comparing n with the remainder avoids the sum pos_ + n, which
  // could overflow.
  bool Bytes(size_t n, std::vector<uint8_t>* out) {
    if (Remaining() < n) return false;
    if (out) out->assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }
  size_t Position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr uint64_t kEntryHeaderBytes = 24;  // key, value, M
constexpr uint64_t kMinRecordBytes = 9;     // L and the tag byte

// Returns false so that callers can report and leave in one statement, with no partly filled table
// left behind.
bool Fail(CodingTable& table, std::string& error, const std::string& why, size_t at) {
  table.clear();
  error = why + " at byte " + std::to_string(at);
  return false;
}

// Lowest byte first, the inverse of Reader::U64.
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

bool ParseCodingTable(const uint8_t* data, size_t size, CodingTable& table, std::string& error) {
  table.clear();
  Reader in(data, size);
  uint64_t n = 0;
  if (!in.U64(n)) return Fail(table, error, "file shorter than its entry count", in.Position());
  if (n == 0) return Fail(table, error, "entry count is 0", 0);
  // Dividing avoids n * 24, which could wrap for a huge n. With 48 bytes left, 2 entries are
  // possible and a count of 3 fails at once.
  if (n > in.Remaining() / kEntryHeaderBytes) {
    return Fail(table, error, "entry count " + std::to_string(n) + " exceeds the file", 0);
  }
  for (uint64_t e = 0; e < n; ++e) {
    uint64_t key = 0, value = 0, m = 0;
    if (!in.U64(key) || !in.U64(value) || !in.U64(m)) {
      return Fail(table, error, "entry " + std::to_string(e) + " truncated", in.Position());
    }
    // The same bound for records: 20 bytes left hold at most 2.
    if (m > in.Remaining() / kMinRecordBytes) {
      return Fail(table, error, "record count " + std::to_string(m) + " exceeds the file",
                  in.Position());
    }
    CodingEntry entry;
    entry.value = value;
    for (uint64_t r = 0; r < m; ++r) {
      uint64_t l = 0;
      if (!in.U64(l)) return Fail(table, error, "record truncated", in.Position());
      // Equality fails too, because the tag byte must follow the LED bytes: with 5 bytes left, a
      // length of 4 fits and 5 does not.
      if (l >= in.Remaining()) {
        return Fail(table, error, "record length " + std::to_string(l) + " exceeds the file",
                    in.Position());
      }
      CodingRecord record;
      // Records of another length are still read through, which keeps the cursor aligned with the
      // next one. An entry may therefore end up with no records.
      const bool keep = l == kCodingRecordLength;
      std::vector<uint8_t> tag;
      if (!in.Bytes(size_t(l), keep ? &record.ledIndices : nullptr) || !in.Bytes(1, &tag)) {
        return Fail(table, error, "record truncated", in.Position());
      }
      record.tag = tag[0];
      if (keep) entry.records.push_back(std::move(record));
    }
    table.emplace(key, std::move(entry));  // the first entry of a key wins
  }
  if (in.Remaining() != 0) {
    return Fail(table, error, std::to_string(in.Remaining()) + " bytes after the last entry",
                in.Position());
  }
  error.clear();
  return true;
}

bool ReadCodingTableFile(const std::string& path, CodingTable& table, std::string& error) {
  table.clear();
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    error = "cannot open";
    return false;
  }
  // The file was opened at its end, so this position is its size.
  const std::streamoff end = file.tellg();
  if (end < 0) {
    error = "cannot read";
    return false;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (uint64_t(end) > kMaxCodingTableBytes) {
    error = "file of " + std::to_string(end) + " bytes is larger than the limit";
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(end));
  file.seekg(0);
  // An empty file skips the read and goes to the parser, which reports the absent entry count.
  if (!bytes.empty() && !file.read(reinterpret_cast<char*>(bytes.data()), end)) {
    error = "cannot read";
    return false;
  }
  return ParseCodingTable(bytes.data(), bytes.size(), table, error);
}

std::vector<uint8_t> SerializeCodingTable(const CodingTable& table) {
  // Adds up the exact size for the reserve: one entry with two records of 4 LEDs takes 8 + 24 + 2
  // * 13 = 58 bytes.
  size_t bytes = 8;
  for (const auto& [key, entry] : table) {
    bytes += kEntryHeaderBytes;
    for (const auto& r : entry.records) bytes += kMinRecordBytes + r.ledIndices.size();
  }
  std::vector<uint8_t> out;
  out.reserve(bytes);
  // An empty table is written as a count of 0, which ParseCodingTable refuses.
  PutU64(out, table.size());
  for (const auto& [key, entry] : table) {
    PutU64(out, key);
    PutU64(out, entry.value);
    PutU64(out, entry.records.size());
    for (const auto& r : entry.records) {
      // Writes the stored length unchecked; a record whose length is not 4 is written, but skipped
      // when read back.
      PutU64(out, r.ledIndices.size());
      out.insert(out.end(), r.ledIndices.begin(), r.ledIndices.end());
      out.push_back(r.tag);
    }
  }
  return out;
}

}  // namespace tamo_hand
