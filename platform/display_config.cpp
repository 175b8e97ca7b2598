// The display configuration over the DRM connectors of the sysfs tree.
#include "platform/display_config.h"

#include <cerrno>

#include "platform/display_targets.h"
#include "platform/edid.h"

namespace orvel::platform {
namespace {

// Presents the DRM connectors that have a monitor as a read-only desktop laid out in one row.
// QueryActivePaths takes a fresh list of targets, keeps it and uses the positions in it as ids.
// GetTargetIdentity looks those ids up in the kept list, so a path belongs to the latest query.
// The calls that would change the configuration return EROFS.
class DrmDisplayConfigLayer final : public DisplayConfigLayer {
 public:
  int QueryActivePaths(std::vector<DisplayConfigPath>& paths,
                       std::vector<DisplayConfigMode>& modes) override {
    paths.clear();
    modes.clear();
    targets_ = ListDisplayTargets();
    int32_t right = 0;
    // Targets without a monitor still use up an index: with three targets and no monitor on the
    // second, the ids are 0 and 2.
    for (uint32_t i = 0; i < targets_.size(); ++i) {
      const DisplayTarget& t = targets_[i];
      if (!t.HasMonitor()) continue;
      DisplayConfigPath p;
      p.sourceAdapter = p.targetAdapter = t.cardIndex;
      p.sourceId = p.targetId = i;
      p.connector = t.connector;
      // A monitor without a usable timing still yields a path, with sourceModeIndex left at
      // kInvalidModeIndex.
      if (!t.modes.empty()) {
        DisplayConfigMode m;
        m.id = i;
        m.adapter = t.cardIndex;
        m.width = t.modes.front().width;
        m.height = t.modes.front().height;
        // Each source starts where the previous one ends: widths of 1920 and 2880 give x = 0 and
        // 1920.
        m.x = right;
        right += int32_t(m.width);
        p.sourceModeIndex = uint32_t(modes.size());
        modes.push_back(m);
      }
      paths.push_back(p);
    }
    return 0;
  }
  int GetTargetIdentity(const DisplayConfigPath& path, DisplayTargetIdentity& id) override {
    if (path.targetId >= targets_.size()) return EINVAL;
    id = IdentityFromEdid(targets_[path.targetId].edid);
    return 0;
  }
  int SetDisplayConfig(const std::vector<DisplayConfigPath>&, const std::vector<DisplayConfigMode>&,
                       bool) override {
    return EROFS;
  }
  int SetSourceSize(int, uint32_t, uint32_t, uint32_t) override { return EROFS; }
  bool DesktopChangeable() const override { return false; }

 private:
  std::vector<DisplayTarget> targets_;
};

}  // namespace

DisplayTargetIdentity IdentityFromEdid(const std::vector<uint8_t>& edid) {
  DisplayTargetIdentity id;
  std::optional<EdidInfo> info = ParseEdid(edid);
  // A descriptor that does not parse or has a bad checksum leaves edidIdsValid false and both ids
  // zero.
  if (!info || !info->checksumValid) return id;
  id.edidIdsValid = true;
  id.edidManufactureId = info->manufacturerIdLE;
  id.edidProductCodeId = info->productCode;
  return id;
}

std::unique_ptr<DisplayConfigLayer> MakeDrmDisplayConfigLayer() {
  return std::make_unique<DrmDisplayConfigLayer>();
}

}  // namespace orvel::platform
