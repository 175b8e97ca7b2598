// Wire formats of the MCU's two writer firmwares: the packets the FPGA and USB-multiplexer
// programmers send, the image bounds they accept, and the text replies they read. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelhmd_export.h"
#include "serial/serial_frame.h"

class FWHexImage;

namespace orvel::upgrade {

// Little-endian: u16 sequence, u8 type, u32 address, `n` data bytes, then the CRC-32 of all of
// them. Command packets have no data; the multiplexer's finish packet carries its flag as data.
LL_EXPORT std::vector<uint8_t> BuildWriterPacket(const hmd::Crc32Table& table, uint16_t sequence,
                                                 uint8_t type, uint32_t address,
                                                 const uint8_t* data = nullptr, size_t n = 0);

// FPGA banks in the external flash: B1 from 0x500000 up to B2, B2 from 0xA00000 up to the end of
// the 16 MiB (24-bit addressed) flash.
inline constexpr uint32_t kFpgaB1Base = 0x500000;
inline constexpr uint32_t kFpgaB2Base = 0xA00000;
inline constexpr uint32_t kFpgaFlashEnd = 0x1000000;
LL_EXPORT uint32_t FpgaFlashBase(int fpga);
// Bytes the bank of `fpga` holds; an image is written only when it fits.
LL_EXPORT uint32_t FpgaBankBytes(int fpga);

// The multiplexer's images share one 64 KiB window: the main firmware from offset 0 up to the
// custom data, which start at 0xE000 and end with the window (the chip keeps them at 0x1E000).
inline constexpr uint32_t kUsbMuxCustomOffset = 0xE000;
inline constexpr uint32_t kUsbMuxCustomAddress = 0x1E000;
inline constexpr uint32_t kUsbMuxWindow = 0x10000;
// Bytes the multiplexer programmer writes from a loaded image: the first segment's length, 0 for
// an image without data. nullopt, with `why` set, when the data lie where the write loops do not
// read them: main data not starting at offset 0 or running into the custom area, custom data not
// starting at 0xE000 or running past the window, or data in a later segment.
LL_EXPORT std::optional<uint32_t> UsbMuxImageBytes(const FWHexImage& image, bool custom,
                                                   std::string* why);

// The installed FPGA version in the reply's first word, without '-', as a decimal number (the
// leading digits, as std::stoi reads them). nullopt when the word does not start with a number;
// std::out_of_range when the number does not fit an int.
LL_EXPORT std::optional<int> FpgaVersionNumber(const std::wstring& text);
// The multiplexer's version reply without its first `skip` characters (all of it when shorter)
// and without '.', read the same way.
LL_EXPORT std::optional<int> UsbMuxVersionNumber(const std::wstring& reply, size_t skip = 5);

// The flash time stamp of the legacy FPGA version as text: "20YY-MM-DD hh:mm:ss\n".
LL_EXPORT std::string LegacyFpgaDate(uint32_t word);
// The user-access word in a hex dump of flash bytes: the 8 hex digits after "3001a001" in
// `reply`; when the pattern ends the reply, the 8 digits from the third character of `next`
// (fetched only then). `found` tells whether the pattern is there; nullopt when it is absent or
// its digits are missing or not hex.
LL_EXPORT std::optional<uint32_t> TimestampFromDump(std::string_view reply, bool* found,
                                                    bool* needNext);
LL_EXPORT std::optional<uint32_t> TimestampFromNextDump(std::string_view next);

}  // namespace orvel::upgrade
