// Firmware images stored as Intel HEX text, read into 64 KiB-window segment buffers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "orvelhmd_export.h"

// One segment: a buffer indexed by the 16-bit record offset, so the bytes of a 64 KiB window lie
// at their own offsets.
struct LL_EXPORT FWHexSegment {
  static constexpr size_t kBufferSize = 0x3EE000;

  FWHexSegment();  // buffer allocated, every byte 0xFF
  std::unique_ptr<uint8_t[]> data;
  int64_t baseAddress = 0;  // the first record's offset, or the extended linear address base
  uint64_t length = 0;      // from the file's first data address to the end of the last record
};

// An image as read from one or more HEX files (Load appends; callers Clear first). Not shared
// between threads.
class LL_EXPORT FWHexImage {
 public:
  // Longest accepted line, line end excluded.
  static constexpr size_t kMaxLineChars = 523;
  // Most segments one image may hold (each takes a whole segment buffer).
  static constexpr size_t kMaxSegments = 16;

  FWHexImage() = default;
  ~FWHexImage() { Clear(); }
  FWHexImage(const FWHexImage&) = delete;
  FWHexImage& operator=(const FWHexImage&) = delete;

  void Clear();
  // Appends the file's records. False (with an "[ERROR]" line naming the file and the line) when
  // the file does not open, a line is too long or is not a valid record, or the file holds
  // records but no end-of-file record. An empty file loads with true and adds nothing. Records
  // before a bad line stay until Clear.
  bool Load(std::wstring path);
  // The same for text from any stream; `file` names it in the error lines.
  bool Read(std::istream& in, const std::string& file);
  // One record without its line end.
  bool ParseLine(std::wstring line);

  int32_t recordAddress = -1;
  int32_t firstDataAddress = -1;
  uint8_t recordType = 0;
  std::vector<FWHexSegment> segments;
  FWHexSegment* currentSegment = nullptr;

 private:
  // Empty on success, else why the record was refused.
  std::string Parse(const std::wstring& line);
};
