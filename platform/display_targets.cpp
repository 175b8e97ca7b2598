// DRM connector enumeration over the sysfs tree.
#include "platform/display_targets.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sysfs.h"

namespace orvel::platform {
namespace fs = std::filesystem;

namespace {
// Reads at most maxBytes of a file; nullopt when it cannot be opened.
std::optional<std::vector<uint8_t>> ReadBounded(const fs::path& p, size_t maxBytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> out(maxBytes);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(maxBytes));
  // A file shorter than maxBytes ends the read early; gcount tells how many bytes arrived, and the
  // buffer is cut to that.
  out.resize(size_t(in.gcount()));
  return out;
}

// "card0-DP-1" -> 0; -1 for names that are not connectors (card0, renderD128, version).
int ConnectorCardIndex(const std::string& name) {
  if (name.rfind("card", 0) != 0) return -1;
  size_t i = 4;
  int index = 0;
  bool digits = false;
  // Stopping at position 12 allows at most eight digits, so the index cannot overflow. A ninth
  // digit then stands where the '-' is required below, and the name is refused.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 12) {
    index = index * 10 + (name[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits || i >= name.size() || name[i] != '-' || i + 1 >= name.size()) return -1;
  return index;
}
}  // namespace

std::vector<DisplayMode> ModesFromEdid(const EdidInfo& edid) {
  std::vector<DisplayMode> modes;
  for (const EdidTiming& t : edid.detailedTimings) {
    // A zero denominator would make RefreshHz divide by zero, and a zero numerator would mean 0
    // Hz.
    if (t.RateDenominator() == 0 || t.RateNumerator() == 0) continue;
    DisplayMode m;
    m.width = t.hActive;
    m.height = t.vActive;
    m.rateNumerator = t.RateNumerator();
    m.rateDenominator = t.RateDenominator();
    modes.push_back(m);
  }
  return modes;
}

std::vector<DisplayTarget> ListDisplayTargets() {
  std::vector<DisplayTarget> targets;
  const fs::path classDir = fs::path(SysfsRoot()) / "class" / "drm";
  std::error_code ec;
  // A missing class/drm folder sets ec, so the loop does not start and the list comes back empty.
  for (auto it = fs::directory_iterator(classDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int card = ConnectorCardIndex(name);
    if (card < 0) continue;
    DisplayTarget t;
    t.connector = name;
    t.cardIndex = card;
    std::error_code e2;
    const fs::path real = fs::canonical(it->path(), e2);
    t.sysPath = e2 ? it->path().string() : real.string();
    if (auto status = ReadBounded(fs::path(t.sysPath) / "status", 64)) {
      const std::string s(status->begin(), status->end());
      // The prefix test accepts "connected" with a trailing newline and refuses "disconnected".
      t.connected = s.rfind("connected", 0) == 0;
    }
    if (auto edid = ReadBounded(fs::path(t.sysPath) / "edid", kMaxEdidBytes)) {
      t.edid = std::move(*edid);
    }
    if (!t.edid.empty()) {
      // Bytes that do not parse stay in edid, so HasMonitor can be true while modes is empty.
      t.edidInfo = ParseEdid(t.edid);
      if (t.edidInfo) t.modes = ModesFromEdid(*t.edidInfo);
    }
    targets.push_back(std::move(t));
  }
  std::sort(targets.begin(), targets.end(), [](const DisplayTarget& a, const DisplayTarget& b) {
    // Directory order is unspecified, and the display configuration uses positions in this list as
    // ids. Cards compare as numbers, 2 before 10, but names compare as text, so "card0-DP-10"
    // comes before "card0-DP-2".
    if (a.cardIndex != b.cardIndex) return a.cardIndex < b.cardIndex;
    return a.connector < b.connector;
  });
  return targets;
}

}  // namespace orvel::platform
