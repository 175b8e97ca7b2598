// Firmware images and the manifest for the simulated headset, its receiver and its controllers:
// every part's image in the form its simulated device takes and reports back (the version inside
// the image), named as the update code and the tracking service expect, with the manifest
// "version.json" beside them (CRC-32 of every image).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvel::sim {

// The version of every programmable part. Current() is what the simulated devices hold when they
// start (the defaults of their models; SimHeadset sets its parts from it); Newer() is one step
// ahead in every part.
struct FirmwareSet {
  uint32_t mcu = 100;                     // the MCU's normal firmware ("ver")
  uint32_t stereo = 1203, colour = 2104;  // the camera bridges (the MCU's "*_getfwver")
  uint32_t display = 1100;                // the display controller (bytes 0..3 of its image)
  uint32_t codecFront = 0x00010002, codecBack = 0x00030004;
  uint32_t fpgaDate = 20230101;  // both FPGA banks: the image's build date, YYYYMMDD
  std::string usbMux = "1.2.0";  // the multiplexer's "anx_version"
  std::array<uint8_t, 3> receiver{2, 0, 7}, left{2, 1, 7}, right{2, 2, 7};
  bool withCrc = true;  // the manifest carries the images' CRC-32
  std::string mode;     // the manifest's "mode" member; empty: none
  // Manifest members changed (or added) and left out after the images are named, for manifests
  // with faults.
  std::map<std::string, std::string> changes;
  std::vector<std::string> omit;

  static FirmwareSet Current();
  static FirmwareSet Newer();
};

// Writes every image of `set` into the folder `dir` (created when missing) and "version.json"
// naming them. False with `error` set when a file cannot be written.
bool WriteFirmwareSet(const std::string& dir, const FirmwareSet& set, std::string* error);

// The image builders, for tests that need a single part's image.
// Intel HEX text: data records of up to 16 bytes from `offset`, then the end-of-file record; an
// extended linear address record first when `linearBase` is not 0.
std::string HexText(uint32_t offset, const std::vector<uint8_t>& bytes, uint16_t linearBase = 0);
// An FPGA bitstream whose header holds the user-access write "30 01 a0 01" and its time-stamp
// word.
std::vector<uint8_t> FpgaImage(size_t size, uint32_t seed, uint32_t timestamp);
// The time-stamp word of a date given as YYYYMMDD (at midnight).
uint32_t FpgaTimestamp(uint32_t yyyymmdd);
// The multiplexer's main image: `size` bytes that carry `version` where the simulated chip reads
// it back from.
std::vector<uint8_t> UsbMuxMainImage(const std::string& version, size_t size, uint32_t seed);
// Seeded filler bytes.
std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed);

}  // namespace orvel::sim
