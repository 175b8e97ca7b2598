// Receiver and hand-controller firmware update through the controller bridge: version check,
// image checks, the writing sequence with its button prompts, and the update thread's body.
#pragma once

#include <string>

#include "orvelhmd_export.h"
#include "upgrade/orvelhmd_fwdl.h"

class ZCController;

extern "C" {
// One part's update through `controller` (device 0 receiver, 1 left, 2 right): 1 when the service
// reported success. Only images inside "./hmd_firmwares/" are taken.
LL_EXPORT int olProgrammerZCCtrl_forThread(const wchar_t* fileName, int deviceIndex,
                                           ZCController* controller);
}

namespace orvel::upgrade {

// Poll period of the button prompt and its limit.
constexpr int64_t kButtonPollMs = 5;
constexpr int64_t kButtonWaitMs = 600 * 1000;
// How long the update waits for both controllers to come back after their update.
constexpr int64_t kReconnectWaitMs = 60 * 1000;

// Reads the installed receiver and controller versions through `controller`, compares them with
// the manifest and fills the controller version tables. False when the manifest is missing, a key
// is missing or a version does not fit.
LL_EXPORT bool UpgradeCheckZCCtrl(ZCController* controller);
// Checks the images of the marked parts and sets up the step progress; false on a mismatch.
LL_EXPORT bool CalcUpgradeZCCtrlVolume();
// Writes the marked parts in order (receiver, left, right) with the step bookkeeping.
LL_EXPORT bool ProgProgressSubVolume(ZCController* controller);
// Waits for "X" (left controller) or "A" (right controller) held for more than 5 readings of the
// process-wide bridge.
LL_EXPORT bool WaitPressControllerButton(const std::string& button);
// The controller update thread's body.
LL_EXPORT void UpgradeCtrlThreadFunc(FirmwareManifest manifest);

}  // namespace orvel::upgrade
