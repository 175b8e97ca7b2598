// Chaperone: play area through the OpenVR client, SteamVR's chaperone file, chaperone thread.
#include "lumoralinkserver/chaperone.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "lumoralinkserver/chaperone_file.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/openvr_client.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/tracking_reset.h"
#include "platform/clock.h"
#include "platform/registry.h"

using orvel::bus::AtomicAnd;
using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;

namespace orvel::server {

// 1 while one of the functions below is changing the chaperone setup, and 0 again on each way out
// of them.
std::atomic<uint8_t> chaperoneBusy{0};

namespace {

constexpr int kMaxPolygons = 100;
constexpr float kWallHeight = 2.5f;
constexpr float kPi = 3.1415927f;
constexpr float kQuarterPi = 0.7853982f;

// The functions here do not lock it themselves; the caller holds it from init to shutdown. It is
// not recursive, so code inside a sequence must not call LockOpenVRSequence again.
std::mutex gSequenceMutex;
// Guarded by gSequenceMutex (held by every caller's sequence).
vr::IVRSystem* gSystem = nullptr;
vr::ClientContext gContext;

// Clears bit 0 and keeps the others, for example 0x03 becomes 0x02. The record may be null.
void ClearRoomSetupBit(sShmOpenVRDriver* record) {
  if (record && (AtomicLoad(record->roomSetupFinished) & 1))
    AtomicAnd(record->roomSetupFinished, uint8_t(0xFE));
}

// The line number printed is this helper's own, so the function name is what identifies the
// caller.
void LogNotInitialized(const char* function) {
  ServerLogPrint("[ERROR]", "-", "OpenVR Interface is not initialized yet.", function, __LINE__,
                 __FILE__);
}

// Changes to the setup stay in OpenVR's working copy until this commit makes them live. The
// room-setup bit is cleared even when there was no setup interface to commit through.
void CommitLive(sShmOpenVRDriver* record, vr::IVRChaperoneSetup* setup) {
  if (setup) setup->CommitWorkingCopy(vr::EChaperoneConfigFile_Live);
  ClearRoomSetupBit(record);
}

void ResetOrigin(sShmOpenVRDriver* record) {
  if (!gSystem) return LogNotInitialized("ResetOrigin");
  chaperoneBusy.store(1);
  vr::IVRChaperoneSetup* setup = gContext.VRChaperoneSetup();
  // The identity pose puts the standing origin exactly on the raw tracking origin, without offset
  // or rotation.
  const vr::HmdMatrix34_t identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  if (setup) setup->SetWorkingStandingZeroPoseToRawTrackingPose(&identity);
  CommitLive(record, setup);
  chaperoneBusy.store(0);
}

void SetPlayAreaSize(sShmOpenVRDriver* record, float size) {
  if (!gSystem) return LogNotInitialized("SetPlayAreaSize");
  chaperoneBusy.store(1);
  vr::IVRChaperoneSetup* setup = gContext.VRChaperoneSetup();
  if (setup) setup->SetWorkingPlayAreaSize(size, size);
  CommitLive(record, setup);
  chaperoneBusy.store(0);
}

}  // namespace

std::unique_lock<std::mutex> LockOpenVRSequence() {
  return std::unique_lock<std::mutex>(gSequenceMutex);
}

bool OpenVRConnected() { return gSystem != nullptr; }

void InitOpenVRInterface() {
  if (gSystem) {
    SERVER_LOG_ERROR("OpenVR Interface is already initialized.");
    return;
  }
  vr::EVRInitError error = vr::VRInitError_None;
  // A background application does not start SteamVR by itself; when SteamVR is not running, init
  // fails and gSystem stays null.
  const uint32_t token = vr::VR_InitInternal2(&error, vr::VRApplication_Background, nullptr);
  // The context starts over with the new token, because interfaces obtained in an earlier session
  // are not valid after its shutdown.
  gContext.Clear();
  gContext.SetInitToken(token);
  if (error == vr::VRInitError_None) {
    if (vr::VR_IsInterfaceVersionValid(vr::IVRSystem_Version)) {
      gSystem =
          static_cast<vr::IVRSystem*>(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &error));
      // Init itself succeeded here, so it must be undone at once: with gSystem null,
      // ShutdownOpenVRInterface would refuse to do it later.
      if (!gSystem) vr::VR_ShutdownInternal();
    } else {
      vr::VR_ShutdownInternal();
    }
  }
  if (!gSystem) SERVER_LOG_ERROR("Failed to initalize OpenVR Interface.");
}

void ShutdownOpenVRInterface() {
  if (!gSystem) {
    SERVER_LOG_ERROR("OpenVR Interface is not initialized yet.");
    return;
  }
  vr::VR_ShutdownInternal();
  // The null pointer is what makes the other functions refuse to work until the next init.
  gSystem = nullptr;
}

// Origin, play area and walls are committed one after the other. The stored size is in
// centimetres: 300 becomes a 3.0 m square.
void SetChapFromLumoraApp(sShmOpenVRDriver* record) {
  if (!gSystem) return LogNotInitialized("SetChapFromLumoraApp");
  SERVER_LOG_INFO("Apply Chaperone Settings");
  const HmdSettings settings = GetHmdSettings();
  ResetOrigin(record);
  const float size = static_cast<float>(settings.chapPlayAreaSize) / 100.0f;
  SetPlayAreaSize(record, size);
  // Size divided by the square root of two is half the square's diagonal, so with four polygons
  // the wall corners meet the play area's corners: 3.0 m gives a radius of about 2.12 m.
  SetCollisionBounds(record, size / 1.4142135f, settings.chapNumPolygon);
}

// Builds a ring of wall quads around the origin. Zero or fewer polygons commit an empty ring,
// while more than 100 leave the current walls as they are.
void SetCollisionBounds(sShmOpenVRDriver* record, float radius, int polygons) {
  if (!gSystem) return LogNotInitialized(__func__);
  chaperoneBusy.store(1);
  if (polygons > kMaxPolygons) {
    SERVER_LOG_ERROR("setChapFromLumora: num_polygon > max_num_polygon");
    chaperoneBusy.store(0);
    return;
  }
  // A negative count would turn into a huge size when converted to unsigned, so it is taken as
  // zero.
  std::vector<vr::HmdQuad_t> quads(polygons > 0 ? polygons : 0);
  const float n = static_cast<float>(polygons);
  for (int i = 0; i < polygons; ++i) {
    // The 45 degree start lines up a four-sided ring with the axes: at radius 2.12 the first wall
    // runs from (1.5, 1.5) to (-1.5, 1.5) in x and z.
    const float a = static_cast<float>(i) / n * 2.0f * kPi + kQuarterPi;
    const float b = static_cast<float>(i + 1) / n * 2.0f * kPi + kQuarterPi;
    const float ax = radius * std::cos(a), az = radius * std::sin(a);
    const float bx = radius * std::cos(b), bz = radius * std::sin(b);
    quads[i].vCorners[0] = {{ax, 0.0f, az}};
    quads[i].vCorners[1] = {{ax, kWallHeight, az}};
    quads[i].vCorners[2] = {{bx, 0.0f, bz}};
    quads[i].vCorners[3] = {{bx, kWallHeight, bz}};
  }
  vr::IVRChaperoneSetup* setup = gContext.VRChaperoneSetup();
  if (setup)
    setup->SetWorkingCollisionBoundsInfo(quads.data(), static_cast<uint32_t>(quads.size()));
  CommitLive(record, setup);
  chaperoneBusy.store(0);
}

// This value is a SteamVR setting and not part of the chaperone working copy, so no commit
// follows.
void SetFadeDistance() {
  if (!gSystem) return LogNotInitialized(__func__);
  vr::EVRSettingsError error = vr::VRSettingsError_None;
  if (vr::IVRSettings* settings = gContext.VRSettings())
    settings->SetFloat("collisionBounds", "CollisionBoundsFadeDistance", 0.2f, &error);
}

// Returns an empty string when no usable folder is known; callers must check for it before opening
// anything.
std::string GetChaperoneFilePath() {
  std::optional<std::string> steam =
      platform::Registry::GetString("SOFTWARE\\Valve\\Steam", "SteamPath");
  // Without an absolute Steam folder the file name would resolve against the working folder or
  // the root: no file is touched then.
  if (!steam || steam->empty() || (*steam)[0] != '/') {
    SERVER_LOG_ERROR("No Steam folder known (SteamPath missing or not absolute).");
    return "";
  }
  return *steam + "/" + "config/chaperone_info.vrchap";
}

void UpdateChaperoneFile() {
  const std::string path = GetChaperoneFilePath();
  std::printf("goto%s\n", path.c_str());
  std::fflush(stdout);
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text = ResetHeadsetStandingOrigin(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  in.close();
  // A new file beside the old one, renamed over it: a failed write leaves the old file whole.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the check, because an error such as a full disk may appear only when the
    // buffer is written out. Left to the destructor, it would go unnoticed and the rename would
    // follow.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      SERVER_LOG_ERROR("Cannot write %s.", temp.c_str());
      return;
    }
  }
  std::error_code ec;
  // The stream's scope has ended, so the file is closed and complete before it takes the old one's
  // place.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    SERVER_LOG_ERROR("Cannot replace %s.", path.c_str());
  }
}

// Polls every 5 ms until the run stops. A launch of the runtime triggers the setup only while the
// saved settings ask for it.
void ChaperoneInitThread(sShmOpenVRDriver* record) {
  SERVER_LOG_INFO("Start Chaperone Init Thread.");
  while (AtomicLoad(record->runState) != kRunStateStopped) {
    if (AtomicLoad(record->runtimeLaunched)) {
      if (GetHmdSettings().isChaperoneInitNeeded) {
        {
          // Held from init to shutdown, so no other sequence can use or close this connection
          // halfway. It is released before the settings are saved.
          auto sequence = LockOpenVRSequence();
          InitOpenVRInterface();
          SERVER_LOG_INFO("Chaperone Init.");
          SetChapFromLumoraApp(record);
          TrackingReset("SLAM reset - init");
          SetFadeDistance();
          ShutdownOpenVRInterface();
        }
        if (!ChangeAndSaveHmdSettings([](HmdSettings& s) { s.isChaperoneInitNeeded = false; }))
          SERVER_LOG_ERROR("Failed to SaveHmdProperty");
        // Covers the case where the setup returned early and no commit cleared the bit.
        ClearRoomSetupBit(record);
      }
      // In the SteamVR state the launch flag stays set, so later passes keep checking whether a
      // setup is needed. In other states it is used up here.
      if (AtomicLoad(record->runState) != kRunStateSteamVR)
        AtomicExchange(record->runtimeLaunched, uint8_t(0));
    }
    platform::GetClock().SleepMs(5);
  }
  SERVER_LOG_INFO("Finish  Chaperone Init Thread.");
}

}  // namespace orvel::server
