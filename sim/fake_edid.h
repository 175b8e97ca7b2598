// EDIDs for simulated monitors: the headset panel and a desktop monitor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::sim {

// The headset panel's identity as Windows reports it (bytes 8-9 and 10-11 read little-endian):
// PNP id "OVL" (bytes 8-9 = 3E CC) and product 0x124B (bytes 10-11 = 4B 12). Tests and the
// host pass this pair to the display core.
constexpr uint16_t kPanelVendorId = 0xCC3E;
constexpr uint16_t kPanelProductId = 0x124B;
constexpr uint32_t kPanelWidth = 2880;
constexpr uint32_t kPanelHeight = 1600;

// One detailed timing: pixel clock in units of 10 kHz, actives and blanks.
struct FakeTiming {
  uint16_t clock10kHz;
  uint16_t hActive, hBlank;
  uint16_t vActive, vBlank;
};

// A 128-byte EDID 1.4 base block with the PNP id (three capital letters), product code, up to
// three detailed timings (more go into one CTA-861 extension block) and a monitor name; the
// checksums are set.
std::vector<uint8_t> MakeEdid(const std::string& pnpId, uint16_t productCode,
                              const std::vector<FakeTiming>& timings, const std::string& name);

// The panel: 2880 x 1600 at exactly 90 Hz (preferred), 89.9 Hz and 90.1 Hz.
std::vector<uint8_t> HeadsetPanelEdid();
// A desktop monitor: 1920 x 1080 at 60 Hz.
std::vector<uint8_t> DesktopMonitorEdid();

}  // namespace orvel::sim
