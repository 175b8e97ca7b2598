// The driver record the firmware update writes its requests into.
#include "upgrade/upgrade_bus.h"

#include <atomic>

namespace orvel::upgrade {
namespace {
std::atomic<sShmOpenVRDriver*> g_DriverRecord{nullptr};
}

void SetUpgradeDriverRecord(sShmOpenVRDriver* record) { g_DriverRecord.store(record); }
sShmOpenVRDriver* UpgradeDriverRecord() { return g_DriverRecord.load(); }

}  // namespace orvel::upgrade
