// The headset panel on the desktop (found by its EDID identity, kept as an extended desktop of
// 1280 x 720) and the MCU's display commands: routing, luminance and panel power.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/display_config.h"
#include "protocol/bus_records.h"

namespace orvel::server {

constexpr uint16_t kHmdEdidManufactureId = 0xCC3E;  // "OVL"
constexpr uint16_t kHmdEdidProductCodeId = 0x124B;
constexpr uint32_t kHmdDisplayWidth = 1280;
constexpr uint32_t kHmdDisplayHeight = 720;

class HmdDisplayConfig {
 public:
  explicit HmdDisplayConfig(platform::DisplayConfigLayer& layer) : layer_(layer) {}

  bool GetActiveDisplayConfig();
  bool GetHmdDisplayPath();
  bool IsHmdDisplayModeClone();
  bool SetHmdDisplayModeExtend();
  // Logs the headset source's size; true when it is 1280 x 720 (else it sets it).
  bool GetHmdDisplaySize();
  bool SetHmdDisplaySize();
  void Clear();

  bool IndexValid() const { return m_hmdDisplayPathIndex < paths.size(); }

  std::vector<platform::DisplayConfigPath> paths;
  std::vector<platform::DisplayConfigMode> modes;
  uint64_t m_hmdDisplayPathIndex = UINT64_MAX;

 private:
  platform::DisplayConfigLayer& layer_;
};

// The desktop layer (DRM connectors by default; tests install a double, nullptr restores it).
void SetDisplayConfigLayer(platform::DisplayConfigLayer* layer);
// The MCU parameter command used here (olCmdSetParamInt by default).
using SetParamFn = bool (*)(int param, int value);
void SetDisplayParamCommand(SetParamFn fn);
// The driver record whose display-mode byte and notification are written (null: skipped).
void SetDisplayRecord(sShmOpenVRDriver* record);

// Lock order: displayCommandMutex, then the command channel's SerialCommandLock().
std::mutex& DisplayCommandMutex();

void InitHMDDisplayConfig();
// True while a target among the active display paths carries the headset panel's EDID identity
// (this one or the panel's other identity, 0x6C50 / 980).
bool IsHmdDisplayActive();
void SwitchHmdDisplayMode(uint8_t mirror);
void SetHmdLuminance(uint32_t level);
void SetHmdDisplayPower(uint32_t on);

}  // namespace orvel::server
