// SteamVR's chaperone file as text: the headset universe's standing origin reset, everything else
// kept as read (members in their order).
#pragma once

#include <string>

namespace orvel::server {

// The universe id the driver gives the headset.
inline constexpr const char* kHeadsetUniverseId = "2525";

// The new text of the file: the first universe whose "universeID" is "2525" gets its standing
// translation (0, 0, 0) and yaw 0; written with a 4-space indent. Throws
// nlohmann::json::exception when `text` does not parse (or a member to reset has another kind).
std::string ResetHeadsetStandingOrigin(const std::string& text);

}  // namespace orvel::server
