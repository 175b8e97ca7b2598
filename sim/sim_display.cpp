// The headset panel and a desktop monitor as DRM connectors of the fake sysfs, with their EDIDs.
#include "sim/fake_sysfs.h"
#include "sim/sim_device.h"

namespace orvel::sim {
namespace {

class DisplaySimDevice final : public SimDevice {
 public:
  bool Start(SimContext& context, std::string*) override {
    context.sysfs.AddDesktopMonitor();
    context.sysfs.AddHeadsetPanel();
    return true;
  }
  void Stop() override {}
  std::string Describe() const override { return "display card0-DP-1 (headset), card0-HDMI-A-1"; }
};

SimDeviceRegistrar gDisplayRegistrar("display",
                                     [] { return std::make_unique<DisplaySimDevice>(); });

}  // namespace
}  // namespace orvel::sim
