// Finding the headset panel among the desktop's display paths and keeping it extended at
// 1280 x 720; the MCU's display command sequences.
#include "lumoralinkserver/hmd_display_config.h"

#include <atomic>
#include <set>

#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "upgrade/orvelhmd_connect_prog.h"

using orvel::platform::DisplayConfigMode;
using orvel::platform::DisplayConfigPath;
using orvel::platform::DisplayModeType;
using orvel::platform::kInvalidModeIndex;

namespace orvel::server {
namespace {

// Finds the headset panel among the active display paths by its EDID ids, moves it off a shared
// source, requests its size, and sends display commands through the parameter call.
// InitHMDDisplayConfig runs HmdDisplayConfig in a fixed order: query the paths, find the panel,
// then test or change it, because the later steps index into the queried paths.
// SwitchHmdDisplayMode runs that setup after the command for mirror 1. The three pointers here are
// optional: null selects the DRM layer and the serial command, or skips the record updates.
std::atomic<platform::DisplayConfigLayer*> gLayer{nullptr};
std::atomic<SetParamFn> gSetParam{nullptr};
std::atomic<sShmOpenVRDriver*> gRecord{nullptr};

// The DRM layer is built on the first call, even with a replacement installed, and then kept until
// exit.
platform::DisplayConfigLayer& Layer() {
  static std::unique_ptr<platform::DisplayConfigLayer> drm = platform::MakeDrmDisplayConfigLayer();
  platform::DisplayConfigLayer* l = gLayer.load();
  return l ? *l : *drm;
}

bool SetParam(int param, int value) {
  SetParamFn fn = gSetParam.load();
  return fn ? fn(param, value) : olCmdSetParamInt(param, value);
}

void SleepMs(int64_t ms) { platform::GetClock().SleepMs(ms); }

// Rejects the invalid marker, an index past the table and an entry of another type, so callers may
// index modes directly after true.
bool IsSourceMode(const std::vector<DisplayConfigMode>& modes, uint32_t index) {
  return index != kInvalidModeIndex && index < modes.size() &&
         modes[index].type == DisplayModeType::kSource;
}

// Proximity sensor off, the command, proximity sensor on.
void ProximityGuarded(int param, int value, int64_t settleMs) {
  // Held through both sleeps, so no other holder of this mutex can slip a command between sensor
  // off and sensor on. The sensor is switched back on even when the middle command returns false.
  std::lock_guard<std::mutex> lock(DisplayCommandMutex());
  SetParam(2, 0);
  SleepMs(100);
  SetParam(param, value);
  SleepMs(settleMs);
  SetParam(2, 1);
}

}  // namespace

void SetDisplayConfigLayer(platform::DisplayConfigLayer* layer) { gLayer.store(layer); }
void SetDisplayParamCommand(SetParamFn fn) { gSetParam.store(fn); }
// Kept without ownership, so the record must stay valid for as long as SwitchHmdDisplayMode can
// run.
void SetDisplayRecord(sShmOpenVRDriver* record) { gRecord.store(record); }

std::mutex& DisplayCommandMutex() {
  static std::mutex m;
  return m;
}

void HmdDisplayConfig::Clear() {
  paths.clear();
  modes.clear();
  // UINT64_MAX means no panel found; an index must not outlive the paths it points into.
  m_hmdDisplayPathIndex = UINT64_MAX;
}

bool HmdDisplayConfig::GetActiveDisplayConfig() {
  // Filled locally and moved over only on success, so a failed or empty query leaves the previous
  // snapshot in place.
  std::vector<DisplayConfigPath> p;
  std::vector<DisplayConfigMode> m;
  int error = layer_.QueryActivePaths(p, m);
  if (error != 0) {
    SERVER_LOG_ERROR("QueryDisplayConfig is failed. error=%d", error);
    return false;
  }
  if (p.empty()) {
    SERVER_LOG_ERROR("No active display paths found.");
    return false;
  }
  paths = std::move(p);
  modes = std::move(m);
  return true;
}

bool HmdDisplayConfig::GetHmdDisplayPath() {
  size_t withIds = 0;
  uint64_t found = UINT64_MAX;
  for (size_t i = 0; i < paths.size(); ++i) {
    platform::DisplayTargetIdentity id;
    if (layer_.GetTargetIdentity(paths[i], id) != 0 || !id.edidIdsValid) continue;
    // Counted apart from the match so that the log can tell displays without readable ids from ids
    // that match no headset. The first match wins.
    ++withIds;
    if (found == UINT64_MAX && id.edidManufactureId == kHmdEdidManufactureId &&
        id.edidProductCodeId == kHmdEdidProductCodeId)
      found = i;
  }
  if (withIds == 0) {
    SERVER_LOG_ERROR("No targets provide EDID ids (edidIdsValid=0 for all).");
    SERVER_LOG_ERROR("manufacturerId+productCodeId cannot be used in this environment.");
    return false;
  }
  if (found == UINT64_MAX) {
    SERVER_LOG_ERROR("Target not found by EDID ids.");
    return false;
  }
  m_hmdDisplayPathIndex = found;
  return true;
}

// Counts the paths on the panel's adapter and source, its own included: 1 is extended, 2 or more
// is a clone. An invalid index also gives false, so callers check IndexValid first to avoid
// reading it as extended.
bool HmdDisplayConfig::IsHmdDisplayModeClone() {
  if (!IndexValid()) {
    SERVER_LOG_ERROR("m_hmdDisplayPathIndex is invalid.");
    return false;
  }
  const DisplayConfigPath& hmd = paths[m_hmdDisplayPathIndex];
  int sharing = 0;
  for (const DisplayConfigPath& p : paths)
    sharing += p.sourceAdapter == hmd.sourceAdapter && p.sourceId == hmd.sourceId;
  return sharing > 1;
}

bool HmdDisplayConfig::SetHmdDisplayModeExtend() {
  if (!IndexValid()) {
    SERVER_LOG_ERROR("m_hmdDisplayPathIndex is invalid.");
    return false;
  }
  DisplayConfigPath& hmd = paths[m_hmdDisplayPathIndex];
  std::set<uint32_t> used;
  for (const DisplayConfigPath& p : paths)
    if (p.sourceAdapter == hmd.sourceAdapter) used.insert(p.sourceId);
  uint32_t newId = UINT32_MAX;
  // With ids 0 and 1 in use, the loop takes 2. It tries two more candidates than there are used
  // ids, so one is free.
  for (uint32_t id = 0; id <= used.size() + 1; ++id) {
    if (!used.count(id)) {
      newId = id;
      break;
    }
  }
  if (newId == UINT32_MAX) {
    SERVER_LOG_ERROR("Failed to find unused sourceId.");
    return false;
  }
  // Right edge of the desktop, where the panel's new source goes: sources at x 0, width 1920, and
  // x 1920, width 2560, give 4480. Starting at 0 keeps the result from going negative.
  int32_t right = 0;
  for (const DisplayConfigPath& p : paths) {
    if (!IsSourceMode(modes, p.sourceModeIndex)) continue;
    const DisplayConfigMode& m = modes[p.sourceModeIndex];
    right = std::max(right, int32_t(m.x + int32_t(m.width)));
  }
  if (!IsSourceMode(modes, hmd.sourceModeIndex)) {
    SERVER_LOG_ERROR("Source mode for the selected path is not available.");
    return false;
  }
  // A copy is appended because the cloned display may use the same mode entry, and editing that
  // entry would move it too.
  DisplayConfigMode added = modes[hmd.sourceModeIndex];
  added.id = newId;
  added.adapter = hmd.sourceAdapter;
  added.x = right;
  added.y = 0;
  modes.push_back(added);
  // hmd refers into paths, so these edits remain in the object even when a call below fails. Query
  // again before relying on them.
  hmd.sourceId = newId;
  hmd.sourceModeIndex = uint32_t(modes.size() - 1);
  hmd.active = true;
  if (int e = layer_.SetDisplayConfig(paths, modes, true); e != 0) {
    SERVER_LOG_ERROR("SDC_VALIDATE failed.error = %d", e);
    return false;
  }
  if (int e = layer_.SetDisplayConfig(paths, modes, false); e != 0) {
    SERVER_LOG_ERROR("SDC_APPLY failed.error = %d", e);
    return false;
  }
  SERVER_LOG_INFO("Set HMD Display Mode Extend.");
  return true;
}

// Returns true only when the queried mode already has the right size. Every other outcome requests
// the size and returns false, even when that request succeeds.
bool HmdDisplayConfig::GetHmdDisplaySize() {
  if (!IndexValid()) {
    SERVER_LOG_ERROR("m_hmdDisplayPathIndex is invalid.");
    SetHmdDisplaySize();
    return false;
  }
  uint32_t idx = paths[m_hmdDisplayPathIndex].sourceModeIndex;
  if (idx == kInvalidModeIndex || idx >= modes.size()) {
    SERVER_LOG_ERROR("HMD source modeInfoIdx is invalid. idx=%u, modes size=%zu", idx,
                     modes.size());
    SetHmdDisplaySize();
    return false;
  }
  if (modes[idx].type != DisplayModeType::kSource) {
    SERVER_LOG_ERROR("HMD modeInfo is not SOURCE type.");
    SetHmdDisplaySize();
    return false;
  }
  SERVER_LOG_INFO("Current HMD Display Size: %d x %d", int(modes[idx].width),
                  int(modes[idx].height));
  if (modes[idx].width == kHmdDisplayWidth && modes[idx].height == kHmdDisplayHeight) return true;
  SetHmdDisplaySize();
  return false;
}

// Changes the source through the layer but not the modes held here, so GetHmdDisplaySize sees the
// new size only after another GetActiveDisplayConfig.
bool HmdDisplayConfig::SetHmdDisplaySize() {
  if (!IndexValid()) {
    SERVER_LOG_ERROR("m_hmdDisplayPathIndex is invalid.");
    return false;
  }
  const DisplayConfigPath& hmd = paths[m_hmdDisplayPathIndex];
  if (int e = layer_.SetSourceSize(hmd.sourceAdapter, hmd.sourceId, kHmdDisplayWidth,
                                   kHmdDisplayHeight);
      e != 0) {
    SERVER_LOG_ERROR("ChangeDisplaySettingsEx failed. error = %d", e);
    return false;
  }
  SERVER_LOG_INFO("Set HMD Display Size: %d x %d", int(kHmdDisplayWidth), int(kHmdDisplayHeight));
  return true;
}

void InitHMDDisplayConfig() {
  SERVER_LOG_INFO("InitHMDDisplayConfig");
  platform::DisplayConfigLayer& layer = Layer();
  HmdDisplayConfig config(layer);
  if (!config.GetActiveDisplayConfig() || !config.GetHmdDisplayPath()) return;
  // Tested after the panel search so that the log can name its connector; returning here also
  // skips the final wait.
  if (!layer.DesktopChangeable()) {
    const DisplayConfigPath& hmd = config.paths[config.m_hmdDisplayPathIndex];
    SERVER_LOG_INFO(
        "HMD display found on %s; no desktop serves it, so the desktop is left as it is.",
        hmd.connector.c_str());
    return;
  }
  bool extendState = false;
  if (!config.IndexValid()) {
    SERVER_LOG_ERROR("m_hmdDisplayPathIndex is invalid.");
  } else if (config.IsHmdDisplayModeClone()) {
    SERVER_LOG_INFO("HMD Display Mode is Clone.");
    config.SetHmdDisplayModeExtend();
    SERVER_LOG_INFO("Redo InitHMDDisplayConfig because Display Config is changed.");
    config.Clear();
    // When the retry finds paths but no panel, clearing them keeps the size calls below from
    // working on a partial result.
    if (!config.GetActiveDisplayConfig() || !config.GetHmdDisplayPath()) config.Clear();
    config.SetHmdDisplaySize();
  } else {
    SERVER_LOG_INFO("HMD Display Mode is Extend.");
    extendState = true;
  }
  bool sizeRight = config.GetHmdDisplaySize();
  // Only a panel that was already extended and already the right size skips the wait; an attempted
  // change waits 2 s even if it failed.
  if (extendState && sizeRight) return;
  SleepMs(2000);
}

// Accepts either of two EDID pairs, whereas GetHmdDisplayPath accepts only the kHmd pair, so true
// here does not promise that the setup will find a panel. A failed query counts as not active.
bool IsHmdDisplayActive() {
  constexpr uint16_t kOtherManufactureId = 0x6C50;
  constexpr uint16_t kOtherProductCodeId = 980;
  platform::DisplayConfigLayer& layer = Layer();
  std::vector<DisplayConfigPath> paths;
  std::vector<DisplayConfigMode> modes;
  if (layer.QueryActivePaths(paths, modes) != 0) return false;
  for (const DisplayConfigPath& path : paths) {
    platform::DisplayTargetIdentity id;
    if (layer.GetTargetIdentity(path, id) != 0 || !id.edidIdsValid) continue;
    if ((id.edidManufactureId == kOtherManufactureId &&
         id.edidProductCodeId == kOtherProductCodeId) ||
        (id.edidManufactureId == kHmdEdidManufactureId &&
         id.edidProductCodeId == kHmdEdidProductCodeId))
      return true;
  }
  return false;
}

void SwitchHmdDisplayMode(uint8_t mirror) {
  sShmOpenVRDriver* record = gRecord.load();
  // displayMode drops to 0 before the command for mirror 1, but rises to 1 only after the command
  // for other values has settled. Mirror 1 sleeps 100 + 1000 + 500 ms, plus 2000 ms when the setup
  // waits.
  if (mirror == 1 && record) bus::AtomicExchange(record->displayMode, uint8_t(0));
  ProximityGuarded(1, mirror, 1000);
  if (mirror == 1) {
    InitHMDDisplayConfig();
    SleepMs(500);
    if (record) olClearCtrlUpgradeNotification(record);
  } else if (record) {
    bus::AtomicExchange(record->displayMode, uint8_t(1));
  }
}

// Blocks the caller for two sleeps of 100 ms, plus any wait for the command mutex.
void SetHmdLuminance(uint32_t level) { ProximityGuarded(0, int(level), 100); }

// Only the low byte is sent: 0x101 goes out as 1 and 0x100 as 0.
void SetHmdDisplayPower(uint32_t on) { ProximityGuarded(5, int(on & 0xFFu), 100); }

}  // namespace orvel::server
