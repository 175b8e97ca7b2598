// The sequences that move the headset's MCU between its normal firmware, its DFU loader and its
// two writer firmwares, and the whole FPGA and USB multiplexer updates built on them.
#pragma once

#include "orvelhmd_export.h"

// Brings the MCU into its DFU loader from whichever program it runs; 1 when an entry succeeded.
LL_EXPORT int EnterMcuLoader();
// The MCU update: the loader first when asked, then the normal image (mode 0 with byte progress,
// 1 without); 1 or 0.
LL_EXPORT int olProgrammerMCU(bool enterLoader, int mode);
// The whole update of FPGA bank `fpga` (1 or 2): writer firmware, image, normal firmware; 1 or 0.
// The bank number and the image are checked before the MCU leaves its firmware.
LL_EXPORT int olProgrammerFPGA(int fpga);
// The whole multiplexer update: writer firmware, chip erase, custom data, main firmware, normal
// firmware; 1 or 0. Both images are loaded and checked before the MCU leaves its firmware.
LL_EXPORT int olProgrammerUSBMUX();

extern "C" {
// A running FPGA, respectively multiplexer, writer restarts into the loader; 1 when it did.
LL_EXPORT int olProgrammerDFU_StartBootFPGA_ForWriter();
LL_EXPORT int olProgrammerDFU_StartBootUSBMUX_ForWriter();
}
