// The headset version check, the loader and writer checks, and the notification byte and
// version block of the driver record.
#pragma once

#include "orvelhmd_export.h"
#include "protocol/bus_records.h"
#include "upgrade/orvelhmd_fwdl.h"

class ZCController;

extern "C" {
// Reads the manifest; 0 when it is missing or empty, else the headset version check's result.
LL_EXPORT int olUpgradeCheck();
// 1 when the MCU sits in its DFU loader.
LL_EXPORT int olDFUCheck();
// 1 when the MCU runs one of its writer firmwares.
LL_EXPORT int olWriterCheck();
}

// True when the MCU command port can be opened now (it is closed again at once).
LL_EXPORT bool olCommander_Scan();
// Publishes the installed versions and rebuilds the update bits 0 to 3 (the reset bit is dropped).
LL_EXPORT bool olUpgradeNotificationRefresh(sShmOpenVRDriver* record);
// Compares the receiver's and both controllers' versions that `bridge` reports with the manifest
// and records them; false without a bridge or when the check fails.
LL_EXPORT bool olUpgradeZCCtrlCheck(ZCController* bridge);
// Forgets the controller versions and their update bits; bit 0 as the headset tables say.
LL_EXPORT bool olClearCtrlUpgradeNotification(sShmOpenVRDriver* record);

namespace orvel::upgrade {
// Asks every headset part for its versions against the manifest and records them and the parts
// to update. False when the command port is absent or a target is missing or unusable.
LL_EXPORT bool UpgradeCheckHmd(const FirmwareManifest& manifest);
}  // namespace orvel::upgrade
