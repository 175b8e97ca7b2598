// Where the firmware update reaches the driver record of the process's data bus.
#pragma once

#include "orvelhmd_export.h"
#include "protocol/bus_records.h"

namespace orvel::upgrade {

// The bus accessors hand the record over when the bus opens and take it back (null) before it
// closes; null while no bus is open. Any thread.
LL_EXPORT void SetUpgradeDriverRecord(sShmOpenVRDriver* record);
LL_EXPORT sShmOpenVRDriver* UpgradeDriverRecord();

}  // namespace orvel::upgrade
