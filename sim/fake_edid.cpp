// EDIDs for simulated monitors.
#include "sim/fake_edid.h"

#include <algorithm>

namespace orvel::sim {
namespace {
void PutTiming(uint8_t* d, const FakeTiming& t) {
  d[0] = uint8_t(t.clock10kHz & 0xFF);
  d[1] = uint8_t(t.clock10kHz >> 8);
  d[2] = uint8_t(t.hActive & 0xFF);
  d[3] = uint8_t(t.hBlank & 0xFF);
  d[4] = uint8_t(((t.hActive >> 8) << 4) | ((t.hBlank >> 8) & 0x0F));
  d[5] = uint8_t(t.vActive & 0xFF);
  d[6] = uint8_t(t.vBlank & 0xFF);
  d[7] = uint8_t(((t.vActive >> 8) << 4) | ((t.vBlank >> 8) & 0x0F));
  d[8] = 48;  // front porch and sync widths: plausible values, not used by the readers
  d[9] = 32;
  d[10] = 0x35;
  d[11] = 0;
  d[17] = 0x1E;  // progressive, digital separate sync
}
void Seal(uint8_t* block) {
  uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = uint8_t(sum + block[i]);
  block[127] = uint8_t(0x100 - sum);
}
}  // namespace

std::vector<uint8_t> MakeEdid(const std::string& pnpId, uint16_t productCode,
                              const std::vector<FakeTiming>& timings, const std::string& name) {
  const size_t inBase = std::min<size_t>(timings.size(), 3);
  const bool extension = timings.size() > 3;
  std::vector<uint8_t> e(extension ? 256 : 128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  uint16_t word = 0;
  for (int i = 0; i < 3; ++i)
    word = uint16_t((word << 5) | ((pnpId.size() > size_t(i) ? pnpId[i] : 'A') - 'A' + 1));
  e[8] = uint8_t(word >> 8);
  e[9] = uint8_t(word & 0xFF);
  e[10] = uint8_t(productCode & 0xFF);
  e[11] = uint8_t(productCode >> 8);
  e[12] = 1;   // serial number 1
  e[16] = 1;   // week
  e[17] = 34;  // 2024
  e[18] = 1;   // EDID 1.4
  e[19] = 4;
  e[20] = 0xA5;  // digital, 8 bits per colour, DisplayPort
  for (size_t i = 0; i < inBase; ++i) PutTiming(&e[54 + 18 * i], timings[i]);
  uint8_t* nameDesc = &e[54 + 18 * 3];
  nameDesc[3] = 0xFC;
  for (int i = 0; i < 13; ++i) {
    nameDesc[5 + i] =
        size_t(i) < name.size() ? uint8_t(name[i]) : (size_t(i) == name.size() ? '\n' : ' ');
  }
  e[126] = extension ? 1 : 0;
  Seal(e.data());
  if (extension) {
    uint8_t* blk = e.data() + 128;
    blk[0] = 0x02;  // CTA-861
    blk[1] = 0x03;
    blk[2] = 4;  // detailed timings start right after the header
    size_t off = 4;
    for (size_t i = inBase; i < timings.size() && off + 18 <= 127; ++i, off += 18)
      PutTiming(blk + off, timings[i]);
    Seal(blk);
  }
  return e;
}

std::vector<uint8_t> HeadsetPanelEdid() {
  // Totals 3200 x 1625 = 5,200,000 pixels a frame: a clock of 52 x r x 10 kHz gives r/10 Hz.
  return MakeEdid("OVL", 0x124B,
                  {{52 * 900, 2880, 320, 1600, 25},
                   {52 * 899, 2880, 320, 1600, 25},
                   {52 * 901, 2880, 320, 1600, 25}},
                  "ORVEL HMD");
}

std::vector<uint8_t> DesktopMonitorEdid() {
  return MakeEdid("DSK", 0x0001, {{14850, 1920, 280, 1080, 45}}, "DESKTOP");
}

}  // namespace orvel::sim
