// Firmware update progress: the process-wide value and its byte and step calculators.
#pragma once

#include <cstdint>
#include <string>

#include "orvelhmd_export.h"

// -1 at load and after a failed update, 0 when an update was accepted, 1..100 while it runs,
// 101 after success. "Idle" means above 100 when read as an unsigned number (-1 and 101).
extern "C" LL_EXPORT int GetUpgradeProgress();

namespace orvel::upgrade {

// Progress value helpers for the update threads.
LL_EXPORT void SetUpgradeProgress(int value);
LL_EXPORT bool IsUpgradeIdle(int progress);
// Atomically moves the progress from an idle value to 0 (an update accepted); false when an
// update runs. Closes the gap between checking and claiming the progress.
LL_EXPORT bool ClaimUpgradeProgress();
// Back to `previous` when an accepted start could not start its thread.
LL_EXPORT void ReleaseUpgradeProgress(int previous);

}  // namespace orvel::upgrade

// Byte calculator (headset and reset updates).
LL_EXPORT void ByteProgressInitializeVolume();
LL_EXPORT void ByteProgressAddVolume(int bytes);
LL_EXPORT void ByteProgressSetTotal();
LL_EXPORT void ByteProgressVolume2Progress(int bytes, std::wstring who);

// Step calculator (controller update).
LL_EXPORT void ProgProgressInitializeVolume();
LL_EXPORT void ProgProgressAddVolume();
LL_EXPORT void ProgProgressStartSteps();
// Ends the step being written (volume lowered by one part) and moves to the next one.
LL_EXPORT void ProgProgressFinishStep(const std::wstring& label);
LL_EXPORT void ProgProgressVolume2Progress(int percent, std::wstring who);
