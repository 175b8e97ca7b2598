// Display controller and codec flash behind the simulated MCU.
#include "sim/part_flash_model.h"

#include <cstdio>
#include <random>

namespace orvel::sim {
namespace {

// Answers text commands for two simulated flash parts, one line in and one reply out. A write
// command erases its part and opens a write; HandleLine then hands each line to ImageLine, which
// programs it at a running offset, until END records the length that LastImage reads back. Version
// queries decode the first bytes of the flash itself, so a newly written image changes the answer.
// While a write is open a query is taken as image data and gets NG.
uint32_t BigEndian32(const std::vector<uint8_t>& b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The same seed gives the same bytes. The header words then overwrite the start, high byte first:
// version 1100 becomes 00 00 04 4C. A size too small for the header cuts it short.
std::vector<uint8_t> Image(size_t size, uint32_t seed, std::initializer_list<uint32_t> header) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> image(size);
  for (auto& b : image) b = uint8_t(rng());
  size_t at = 0;
  for (uint32_t v : header)
    for (int shift = 24; shift >= 0 && at < size; shift -= 8) image[at++] = uint8_t(v >> shift);
  return image;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PartFlashModel::PartFlashModel() {
  display.Load(0, DisplayImage(1100, 4096, 1));
  codec.Load(0, CodecImage(0x00010002, 0x00030004, 4096, 2));
}

std::vector<uint8_t> PartFlashModel::DisplayImage(uint32_t version, size_t size, uint32_t seed) {
  return Image(size, seed, {version});
}

std::vector<uint8_t> PartFlashModel::CodecImage(uint32_t front, uint32_t back, size_t size,
                                                uint32_t seed) {
  return Image(size, seed, {front, back});
}

std::vector<uint8_t> PartFlashModel::LastImage(bool codecPart) const {
  return (codecPart ? codec : display).Read(0, written_[codecPart ? 1 : 0]);
}

std::optional<std::string> PartFlashModel::HandleLine(const std::string& line) {
  if (writing_ != Writing::kNone) {
    if (line == "END") {
      // Stored only at END, so LastImage keeps the previous length while a write is open.
      written_[writing_ == Writing::kCodec ? 1 : 0] = offset_;
      writing_ = Writing::kNone;
      return "\r\nOK\r\n";
    }
    return ImageLine(line);
  }
  if (line == "dc_fw_write" || line == "codec_fw_write") {
    writing_ = line[0] == 'd' ? Writing::kDisplay : Writing::kCodec;
    SpiNorModel& flash = writing_ == Writing::kDisplay ? display : codec;
    // The whole part is erased, so a shorter image leaves no tail of the previous one.
    for (uint32_t a = 0; a < flash.Size(); a += SpiNorModel::kSectorSize) flash.EraseSector(a);
    offset_ = 0;
    line_ = 0;
    return "\r\nOK\r\n";
  }
  if (line == "DCVERGET") {
    if (!faults.versionReply.empty()) return faults.versionReply + "\r\n";
    const uint32_t v = BigEndian32(display.Read(0, 4));
    // An erased flash reads as all ones, which is reported as version 0.
    return (v == 0xFFFFFFFFu ? std::string("0") : std::to_string(v)) + "\r\n";
  }
  if (line == "CODECVERGET") {
    if (!faults.versionReply.empty()) return faults.versionReply + "\r\n";
    auto head = codec.Read(0, 8);
    char text[24];
    std::snprintf(text, sizeof text, "%08X%08X", unsigned(BigEndian32(head)),
                  unsigned(BigEndian32({head.begin() + 4, head.end()})));
    return std::string(text) + "\r\n";
  }
  return std::nullopt;
}

std::string PartFlashModel::ImageLine(const std::string& line) {
  const bool isDisplay = writing_ == Writing::kDisplay;
  SpiNorModel& flash = isDisplay ? display : codec;
  // Rejected lines count too, so a line sent again has the next index and nakLine hits once per
  // write.
  const int index = line_++;
  const size_t digits = line.size();
  const bool sizeOk = isDisplay
                          ? digits == 2 * partflash::kChunkBytes
                          : digits > 0 && digits % 2 == 0 && digits <= 2 * partflash::kChunkBytes;
  // A rejected line leaves offset_ where it was, so the same data can be sent again.
  if (!sizeOk || index == faults.nakLine) return "\r\nNG\r\n";
  std::vector<uint8_t> bytes(digits / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(line[2 * i]), lo = HexDigit(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return "\r\nNG\r\n";
    bytes[i] = uint8_t(hi << 4 | lo);
  }
  // A line beyond the area is not acknowledged: the image does not fit.
  if (offset_ + bytes.size() > flash.Size()) return "\r\nNG\r\n";
  flash.Program(offset_, bytes.data(), bytes.size());
  offset_ += uint32_t(bytes.size());
  // The count is in bytes, half the number of digits received.
  return "\r\nOK " + std::to_string(bytes.size()) + "\r\n";
}

}  // namespace orvel::sim
