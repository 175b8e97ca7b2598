// The play area given to SteamVR: the stored size and shape pushed as the chaperone through the
// OpenVR client, the standing origin reset in SteamVR's chaperone file after a room setup, and
// the chaperone thread that pushes the stored play area once after SteamVR starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/bus_records.h"

namespace orvel::server {

// Set while the play-area calls run; the VR system thread leaves chaperone changes alone then.
extern std::atomic<uint8_t> chaperoneBusy;

// The connection to SteamVR lives only inside one connect-apply-shutdown sequence; the VR system
// and chaperone threads each hold this lock for the whole of theirs.
std::unique_lock<std::mutex> LockOpenVRSequence();

// Connects as a background application (logged and left disconnected when that fails).
void InitOpenVRInterface();
void ShutdownOpenVRInterface();
bool OpenVRConnected();
// The stored play area as the chaperone: origin, size, collision bounds.
void SetChapFromLumoraApp(sShmOpenVRDriver* record);
// `polygons` wall quads 2.5 m high on a circle of `radius` metres, the first corner at 45 deg.
void SetCollisionBounds(sShmOpenVRDriver* record, float radius, int polygons);
// SteamVR's fade distance of the collision bounds (0.2 m).
void SetFadeDistance();

// SteamVR's chaperone file below the Steam folder of the registry; empty (logged) when the
// folder is not known as an absolute path.
std::string GetChaperoneFilePath();
// Resets the standing origin of the headset's universe ("2525") in that file. A missing file
// changes nothing; a file that does not parse throws (nlohmann::json::exception) and is left
// as it was. The new text replaces the file in one rename.
void UpdateChaperoneFile();

void ChaperoneInitThread(sShmOpenVRDriver* record);

}  // namespace orvel::server
