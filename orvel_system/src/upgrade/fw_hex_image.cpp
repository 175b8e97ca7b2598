// Intel HEX reader for firmware images.
#include "upgrade/fw_hex_image.h"

#include <cstring>
#include <fstream>
#include <istream>

#include "orvelhmd_log.h"
#include "platform/utf.h"

namespace {

// Turns Intel HEX text into segment buffers. Load opens a file and hands it to Read, which cuts
// the stream into lines and passes each to Parse; the first refused line ends the read. Parse
// checks a record's form and checksum before it touches the segments, then stores data at the
// record's 16-bit offset in the current segment. That segment and the first data address persist
// between records and files until Clear.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The two-character hexadecimal number at `pos`; -1 when either character is not a hex digit.
int HexByte(const std::wstring& line, size_t pos) {
  int hi = HexDigit(line[pos]), lo = HexDigit(line[pos + 1]);
  return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

}  // namespace

FWHexSegment::FWHexSegment() : data(new uint8_t[kBufferSize]) {
  // Offsets that no record covers read as 0xFF.
  std::memset(data.get(), 0xFF, kBufferSize);
}

void FWHexImage::Clear() {
  segments.clear();
  recordAddress = -1;
  firstDataAddress = -1;
  recordType = 0;
  // Points into `segments`, so it must be dropped together with them.
  currentSegment = nullptr;
}

bool FWHexImage::ParseLine(std::wstring line) { return Parse(line).empty(); }

std::string FWHexImage::Parse(const std::wstring& line) {
  if (line.empty() || line[0] != L':') return "record does not start with ':'";
  if (line.size() < 11) return "record too short";
  const int count = HexByte(line, 1), addrHi = HexByte(line, 3), addrLo = HexByte(line, 5),
            type = HexByte(line, 7);
  if (count < 0 || addrHi < 0 || addrLo < 0 || type < 0) return "non-hexadecimal character";
  recordAddress = addrHi * 256 + addrLo;
  recordType = uint8_t(type);
  const int c = count & 0x7F;
  // The 11 fixed characters are the colon, eight header digits and two checksum digits; 16 data
  // bytes make a line of 43.
  if (line.size() != size_t(11 + 2 * c)) return "record length does not match its byte count";
  for (size_t i = 9; i < line.size(); ++i)
    if (HexDigit(line[i]) < 0) return "non-hexadecimal character";
  uint8_t data[16];
  unsigned sum = unsigned(c + addrHi + addrLo + type);
  for (int k = 0; k < 16; ++k) {
    data[k] = k < c ? uint8_t(HexByte(line, size_t(9 + 2 * k))) : 0xFF;
    if (k < c) sum += data[k];
  }
  // The sum of all bytes and the checksum must be 0 modulo 256. For ":00000001FF" the sum is 1 and
  // its negative is FF.
  if (uint8_t(-sum) != uint8_t(HexByte(line, line.size() - 2))) return "checksum mismatch";

  if (type == 0 || type == 1) {
    if (type == 0 && firstDataAddress != -1 && recordAddress < firstDataAddress)
      return "data record below the first data address";
    // Data before any address record opens a segment of its own, based at that record's offset.
    if (!currentSegment) {
      if (segments.size() >= kMaxSegments) return "too many segments";
      segments.emplace_back();
      // Adding a segment can move the vector's elements, so the pointer is taken anew after each
      // addition.
      currentSegment = &segments.back();
      currentSegment->baseAddress = recordAddress;
    }
    if (type == 0) {
      if (firstDataAddress == -1) firstDataAddress = recordAddress;
      // Always copies 16 bytes, with 0xFF after a shorter record's data. The highest offset,
      // 65535, plus 16 stays within the buffer.
      std::memcpy(currentSegment->data.get() + recordAddress, data, sizeof data);
      // With first data at 0x0100, a 16-byte record at 0x0110 gives a length of 32.
      currentSegment->length = uint64_t(recordAddress + c - firstDataAddress);
    }
  } else if (type == 4 && c >= 1) {
    if (segments.size() >= kMaxSegments) return "too many segments";
    segments.emplace_back();
    currentSegment = &segments.back();
    // The two data bytes are the upper half of a 32-bit address: 08 00 gives 0x08000000.
    currentSegment->baseAddress = (int64_t(data[0]) * 256 + data[1]) * 65536;
  }
  return {};
}

bool FWHexImage::Load(std::wstring path) {
  const std::string file = orvel::platform::WideToUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    OL_LOG_ERROR("%s: cannot open the file", file.c_str());
    return false;
  }
  return Read(in, file);
}

bool FWHexImage::Read(std::istream& in, const std::string& file) {
  size_t lineNo = 0;
  bool sawRecord = false, sawEnd = false;
  std::string bytes;
  std::wstring line;
  bool tooLong = false, more = true;
  char chunk[65536];
  size_t pos = 0, filled = 0;
  while (more) {
    // Next line, up to its line feed or the end of the file; only its first characters are kept.
    bytes.clear();
    tooLong = false;
    bool gotAny = false, ended = false;
    while (!ended) {
      // The chunk outlives a single line: unread bytes serve the next one, and a line may span two
      // reads.
      if (pos == filled) {
        in.read(chunk, sizeof chunk);
        filled = size_t(in.gcount());
        pos = 0;
        if (filled == 0) {
          more = false;
          break;
        }
      }
      gotAny = true;
      const char* start = chunk + pos;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', filled - pos));
      size_t take = nl ? size_t(nl - start) : filled - pos;
      // Room for the line and a carriage return before its line feed.
      constexpr size_t kKeep = kMaxLineChars + 1;
      if (bytes.size() + take > kKeep) {
        tooLong = true;
        // Keeps at most kKeep characters, so memory stays bounded however long the line is, while
        // the rest is skipped up to its line feed.
        bytes.append(start, kKeep - bytes.size());
      } else {
        bytes.append(start, take);
      }
      pos += take + (nl ? 1 : 0);
      ended = nl != nullptr;
    }
    // A line feed at the very end starts no further line. A blank line elsewhere does reach Parse
    // and is refused.
    if (!gotAny) break;
    ++lineNo;
    if (!tooLong && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (tooLong || bytes.size() > kMaxLineChars) {
      OL_LOG_ERROR("%s:%zu: line longer than %zu characters", file.c_str(), lineNo, kMaxLineChars);
      return false;
    }
    // Bytes stand for themselves; anything outside ASCII fails as a non-hex character.
    line.assign(bytes.begin(), bytes.end());
    std::string why = Parse(line);
    if (!why.empty()) {
      OL_LOG_ERROR("%s:%zu: %s", file.c_str(), lineNo, why.c_str());
      return false;
    }
    sawRecord = true;
    if (recordType == 1) sawEnd = true;
  }
  if (sawRecord && !sawEnd) {
    OL_LOG_ERROR("%s:%zu: no end-of-file record", file.c_str(), lineNo);
    return false;
  }
  return true;
}
