// Display targets: the DRM connectors of a sysfs tree (/sys or $ORVEL_SYSFS_ROOT) with their
// monitors' EDIDs and the modes of the EDIDs' detailed timings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/edid.h"

namespace orvel::platform {

// A mode at its exact refresh rate rateNumerator / rateDenominator Hz (pixel clock over the
// product of the totals).
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t rateNumerator = 0;
  uint64_t rateDenominator = 1;
  double RefreshHz() const { return double(rateNumerator) / double(rateDenominator); }
};

// One connector, e.g. "card0-DP-1". Plain value; reading the tree again gives fresh values.
struct DisplayTarget {
  std::string connector;             // class/drm entry name
  std::string sysPath;               // resolved sysfs folder of the connector
  int cardIndex = -1;                // N of "cardN": stands for the adapter the target belongs to
  bool connected = false;            // the connector's "status" reads "connected"
  std::vector<uint8_t> edid;         // raw descriptor, at most kMaxEdidBytes; empty when none
  std::optional<EdidInfo> edidInfo;  // parsed descriptor when it is a valid EDID
  std::vector<DisplayMode> modes;    // one per usable detailed timing, in EDID order

  // A monitor is present when the connector is connected and reports a descriptor.
  bool HasMonitor() const { return connected && !edid.empty(); }
};

// Modes of an EDID's detailed timings (progressive and interlaced alike), zero totals skipped.
std::vector<DisplayMode> ModesFromEdid(const EdidInfo& edid);

// Every connector under class/drm, ordered by card index and then by name. Connectors that
// cannot be read are listed without a monitor; the call never throws.
std::vector<DisplayTarget> ListDisplayTargets();

}  // namespace orvel::platform
