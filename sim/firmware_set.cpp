// Firmware images and manifest of the simulated parts.
#include "sim/firmware_set.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "protocol/firmware_update_messages.h"
#include "sim/fpga_writer_model.h"
#include "sim/part_flash_model.h"
#include "sim/radio_receiver.h"
#include "sim/sim_dfu_loader.h"
#include "sim/usbmux_writer_model.h"

namespace orvel::sim {
namespace {

// Generates firmware images for the simulated parts and the version.json that describes them. A
// FirmwareSet supplies the versions; WriteFirmwareSet builds an image for each part, largely from
// seeded filler with the version stamped in, and stores it under a name joined from head, version
// and foot. Those three pieces go into a map, which the set's own overrides then alter before it
// is written as the manifest. The Intel HEX helpers serve the two USB mux images, which are stored
// as text.
std::string HexRecord(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
  char text[16];
  // The checksum covers length, both address bytes, type and data, modulo 256. The length field is
  // one byte, so a record can hold at most 255 data bytes; HexText passes 16 or fewer.
  uint8_t sum = uint8_t(data.size()) + uint8_t(address >> 8) + uint8_t(address) + type;
  std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()), address, type);
  std::string line = text;
  for (uint8_t b : data) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  // The two's complement makes all bytes of the record add up to 0 modulo 256. The end record has
  // sum 1, so it closes with FF: ":00000001FF".
  std::snprintf(text, sizeof text, "%02X\n", uint8_t(-sum));
  return line + text;
}

std::string Triple(const std::array<uint8_t, 3>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string Hex8(uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", unsigned(v));
  return text;
}

// Image sizes: small enough for quick tests, several blocks and pages of every protocol.
constexpr size_t kMcuBytes = 6000, kWriterBytes = 2000, kBridgeBytes = 5000, kPartBytes = 2000,
                 kFpgaBytes = 9000, kMuxBytes = 700, kMuxCustomBytes = 64, kRadioBytes = 3000;

}  // namespace

FirmwareSet FirmwareSet::Current() { return FirmwareSet{}; }

// Members not assigned here, such as withCrc, mode, changes and omit, keep their defaults.
FirmwareSet FirmwareSet::Newer() {
  FirmwareSet s;
  s.mcu = 101;
  s.stereo = 1300;
  s.colour = 2200;
  s.display = 1300;
  s.codecFront = 0x00010003;
  s.codecBack = 0x00030005;
  s.fpgaDate = 20240517;
  s.usbMux = "1.2.1";
  s.receiver = {6, 0, 1};
  s.left = {6, 1, 2};
  s.right = {6, 2, 3};
  return s;
}

// The standard fixes the output of mt19937, so a given size and seed yield the same bytes on every
// platform. With one seed, a shorter image is a prefix of a longer one.
std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::string HexText(uint32_t offset, const std::vector<uint8_t>& bytes, uint16_t linearBase) {
  std::string text;
  // The type 4 record sets the upper 16 address bits for the data records after it, so it has to
  // come first. A base of 0 needs none.
  if (linearBase) text += HexRecord(0, 4, {uint8_t(linearBase >> 8), uint8_t(linearBase)});
  for (size_t i = 0; i < bytes.size(); i += 16) {
    std::vector<uint8_t> chunk(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + 16));
    // Record addresses hold 16 bits, so offset plus size should stay within 64 KiB. 700 bytes from
    // offset 0 make 44 records, the last with 12 bytes.
    text += HexRecord(uint16_t(offset + i), 0, chunk);
  }
  return text + HexRecord(0, 1, {});
}

std::vector<uint8_t> FpgaImage(size_t size, uint32_t seed, uint32_t timestamp) {
  std::vector<uint8_t> image = SeededBytes(size, seed);
  const uint8_t header[8] = {0x30,
                             0x01,
                             0xA0,
                             0x01,
                             uint8_t(timestamp >> 24),
                             uint8_t(timestamp >> 16),
                             uint8_t(timestamp >> 8),
                             uint8_t(timestamp)};
  // The header overwrites the filler from 0x40, which puts the timestamp at 0x44 to 0x47, most
  // significant byte first. An image shorter than 0x48 bytes gets only the part that fits.
  for (size_t i = 0; i < 8 && 0x40 + i < size; ++i) image[0x40 + i] = header[i];
  return image;
}

// Packs day, month and two-digit year from bit 27, 23 and 17 up, leaving the low 17 bits zero.
// 20240517 splits into 24, 5 and 17 and gives 0x8AB00000.
uint32_t FpgaTimestamp(uint32_t yyyymmdd) {
  const uint32_t year = yyyymmdd / 10000 % 100, month = yyyymmdd / 100 % 100, day = yyyymmdd % 100;
  return (day << 27) | (month << 23) | (year << 17);
}

std::vector<uint8_t> UsbMuxMainImage(const std::string& version, size_t size, uint32_t seed) {
  std::vector<uint8_t> image = SeededBytes(size, seed);
  const std::string mark = std::string(UsbMuxWriterModel::kVersionMark) + version;
  // The mark and version fill a field of fixed length: a shorter text is padded with zeros, a
  // longer one is cut, and nothing is written past the image's end.
  for (size_t i = 0;
       i < UsbMuxWriterModel::kVersionBytes && UsbMuxWriterModel::kVersionAt + i < size; ++i)
    image[UsbMuxWriterModel::kVersionAt + i] = i < mark.size() ? uint8_t(mark[i]) : 0;
  return image;
}

bool WriteFirmwareSet(const std::string& dir, const FirmwareSet& set, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A failure here is not reported by itself; it shows up when the first image cannot be opened.
  fs::create_directories(dir, ec);
  std::map<std::string, std::string> manifest;
  bool ok = true;
  // One image: written, and its HEAD/VER/FOOT (and CRC32) members.
  auto put = [&](const std::string& part, const std::string& head, const std::string& ver,
                 const std::string& foot, const std::string& bytes, bool crc) {
    const std::string path = dir + "/" + head + ver + foot;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
      // Only the first failure is reported, and the remaining files are still attempted. The
      // caller may pass a null error.
      if (ok && error) *error = "cannot write " + path;
      ok = false;
    }
    manifest[part + "_HEAD"] = head;
    manifest[part + "_VER"] = ver;
    manifest[part + "_FOOT"] = foot;
    // The CRC covers the file's bytes as stored, so for the .hex images it is taken over the text,
    // not the decoded data.
    if (crc && set.withCrc)
      manifest[part + "_CRC32"] =
          Hex8(ImageCrc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  auto binary = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };

  // The version doubles as the seed, so images of different versions also differ in their filler.
  put("MCU", "mcu_", std::to_string(set.mcu), ".bin",
      binary(BuildMcuImage(set.mcu, SeededBytes(kMcuBytes, set.mcu))), true);
  // The two writer images have a fixed version and seed, so they are the same in every set, and
  // they never get a CRC32 member.
  put("MCU_FPGA", "mcu_fpga_", "1", ".bin",
      binary(BuildMcuImage(1, SeededBytes(kWriterBytes, 21), FpgaWriterModel::kKind)), false);
  put("MCU_USBMUX", "mcu_usbmux_", "1", ".bin",
      binary(BuildMcuImage(1, SeededBytes(kWriterBytes, 22), UsbMuxWriterModel::kKind)), false);
  put("STE", "ste_", std::to_string(set.stereo), ".bin",
      binary(SeededBytes(kBridgeBytes, set.stereo)), true);
  put("RGB", "rgb_", std::to_string(set.colour), ".bin",
      binary(SeededBytes(kBridgeBytes, set.colour)), true);
  put("DisplayController", "dc_", std::to_string(set.display), ".bin",
      binary(PartFlashModel::DisplayImage(set.display, kPartBytes, set.display)), true);
  // Both codec versions share one file name, as in "00010003_00030005", so each is also recorded
  // in a member of its own.
  const std::string codecVer = Hex8(set.codecFront) + "_" + Hex8(set.codecBack);
  put("CODEC", "codec_", codecVer, ".bin",
      binary(PartFlashModel::CodecImage(set.codecFront, set.codecBack, kPartBytes,
                                        set.codecFront ^ set.codecBack)),
      true);
  manifest["CODEC_VER_FORE"] = Hex8(set.codecFront);
  manifest["CODEC_VER_BACK"] = Hex8(set.codecBack);
  const uint32_t stamp = FpgaTimestamp(set.fpgaDate);
  // Both FPGA images carry the same date stamp but different filler, and the second is half as
  // long.
  put("FPGA_B1", "fpga_b1_", std::to_string(set.fpgaDate), ".bin",
      binary(FpgaImage(kFpgaBytes, 31, stamp)), true);
  put("FPGA_B2", "fpga_b2_", std::to_string(set.fpgaDate), ".bin",
      binary(FpgaImage(kFpgaBytes / 2, 32, stamp)), true);
  put("USBMUX", "usbmux_", set.usbMux, ".hex",
      HexText(0, UsbMuxMainImage(set.usbMux, kMuxBytes, 41)), true);
  put("USBMUX_CUSTOM", "usbmux_custom_", set.usbMux, ".hex",
      HexText(0xE000, SeededBytes(kMuxCustomBytes, 42)), true);
  // The receiver and the controllers: the tracking service takes only images whose name ends in
  // their CRC-16.
  const struct {
    const char* part;
    const char* head;
    // References into the set, which outlives this table.
    const std::array<uint8_t, 3>& version;
  } radio[] = {{"RF", "FP_rx_", set.receiver},
               {"LCT", "ControllerApp_l_", set.left},
               {"RCT", "ControllerApp_r_", set.right}};
  for (const auto& r : radio) {
    const std::vector<uint8_t> image =
        RadioReceiverModel::MakeFirmwareImage(r.version, kRadioBytes);
    char foot[16];
    // Padded to four digits, so a CRC of 0xA3F ends the name in "_0A3F.bin".
    std::snprintf(foot, sizeof foot, "_%04X.bin", unsigned(tamo::fwupdate::Crc16Kermit(image)));
    put(r.part, r.head, Triple(r.version), foot, binary(image), true);
  }
  // Order matters: changes can replace any member made above, including mode, and omit comes last,
  // so an omitted key is gone even if changes sets it. The image files stay as written.
  if (!set.mode.empty()) manifest["mode"] = set.mode;
  for (const auto& [key, value] : set.changes) manifest[key] = value;
  for (const auto& key : set.omit) manifest.erase(key);

  std::ofstream json(dir + "/version.json");
  json << "{";
  bool first = true;
  for (const auto& [key, value] : manifest) {
    // Keys and values go out without JSON escaping, so text in mode or changes must already be
    // valid inside a JSON string.
    json << (first ? "\n  \"" : ",\n  \"") << key << "\": \"" << value << "\"";
    first = false;
  }
  json << "\n}\n";
  if (!json) {
    if (ok && error) *error = "cannot write " + dir + "/version.json";
    ok = false;
  }
  return ok;
}

}  // namespace orvel::sim
