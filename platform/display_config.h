// The desktop's display configuration: active paths (a desktop source shown on a display target)
// with their source modes, the targets' EDID identities, and changes to sources and sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvel::platform {

constexpr uint32_t kInvalidModeIndex = 0xFFFFFFFFu;

struct DisplayConfigPath {
  int sourceAdapter = 0;                         // card index
  uint32_t sourceId = 0;                         // desktop source on that adapter
  uint32_t sourceModeIndex = kInvalidModeIndex;  // into the mode list
  int targetAdapter = 0;
  uint32_t targetId = 0;
  std::string connector;  // e.g. "card0-DP-1"
  bool active = true;
};

enum class DisplayModeType { kSource = 1, kTarget = 2 };

struct DisplayConfigMode {
  DisplayModeType type = DisplayModeType::kSource;
  uint32_t id = 0;  // the source id
  int adapter = 0;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;  // desktop position
};

struct DisplayTargetIdentity {
  bool edidIdsValid = false;       // a whole EDID with a good header and checksum
  uint16_t edidManufactureId = 0;  // bytes 8-9 read little-endian ("OVL" = 0xCC3E)
  uint16_t edidProductCodeId = 0;  // bytes 10-11 read little-endian
};

// One backend per desktop kind; every call returns 0 on success or an error number.
class DisplayConfigLayer {
 public:
  virtual ~DisplayConfigLayer() = default;
  virtual int QueryActivePaths(std::vector<DisplayConfigPath>& paths,
                               std::vector<DisplayConfigMode>& modes) = 0;
  virtual int GetTargetIdentity(const DisplayConfigPath& path, DisplayTargetIdentity& id) = 0;
  // Applies the whole configuration, or only checks it when `validateOnly`.
  virtual int SetDisplayConfig(const std::vector<DisplayConfigPath>& paths,
                               const std::vector<DisplayConfigMode>& modes, bool validateOnly) = 0;
  virtual int SetSourceSize(int adapter, uint32_t sourceId, uint32_t width, uint32_t height) = 0;
  // False when no desktop serves the displays (no X display): the configuration is read only.
  virtual bool DesktopChangeable() const = 0;
};

// The DRM connectors of the sysfs tree (read only): one path and one source per connected
// connector with a monitor, sized by the monitor's first detailed timing.
std::unique_ptr<DisplayConfigLayer> MakeDrmDisplayConfigLayer();

// The identity a descriptor gives: ids only for a whole EDID with a good header and checksum.
DisplayTargetIdentity IdentityFromEdid(const std::vector<uint8_t>& edid);

}  // namespace orvel::platform
