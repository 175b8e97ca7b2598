// Entry points for an outside programming tool: one headset part written at a time, on the
// calling thread, without the update threads' progress bookkeeping.
#pragma once

#include "orvelhmd_export.h"

extern "C" {
// Each forwards to the programming operation of the same name without the suffix and returns its
// result (1 success, 0 failure).
LL_EXPORT int olProgrammerMCU_forCLI(bool enterLoader, int mode);
LL_EXPORT int olProgrammerOV580_forCLI(int part);
LL_EXPORT int olProgrammerFPGA_forCLI(int bank);
LL_EXPORT int olProgrammerDISP_forCLI();
LL_EXPORT int olProgrammerCODEC_forCLI();
LL_EXPORT int olProgrammerUSBMUX_forCLI();
// Writes the OV580 image `path` (only a firmware image in "./hmd_firmwares/") to bridge `target`
// (0 stereo, 1 RGB; mode 2 selects the chip maker's default id), in the flash's upper half unless
// mode is 0. 1 success, 0 failure.
LL_EXPORT int olProgrammerOV580_for_CLI(int target, int mode, const wchar_t* path);
}
