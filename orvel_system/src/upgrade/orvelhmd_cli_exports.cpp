// Entry points for an outside programming tool.
#include "upgrade/orvelhmd_cli_exports.h"

#include <string>

#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "upgrade/codec_programmer.h"
#include "upgrade/disp_programmer.h"
#include "upgrade/mcu_switch.h"
#include "upgrade/orvelhmd_OV580prog.h"
#include "upgrade/orvelhmd_fwdl.h"

// Exposes single-part programming as plain C calls that return when the work is finished. The
// short ones pass their arguments straight on, while the one that takes a path checks it first and
// then drives its own OV580Programmer.
extern "C" int olProgrammerMCU_forCLI(bool enterLoader, int mode) {
  return olProgrammerMCU(enterLoader, mode);
}
extern "C" int olProgrammerOV580_forCLI(int part) { return olProgrammerOV580(part); }
extern "C" int olProgrammerFPGA_forCLI(int bank) { return olProgrammerFPGA(bank); }
extern "C" int olProgrammerDISP_forCLI() { return olProgrammerDISP(); }
extern "C" int olProgrammerCODEC_forCLI() { return olProgrammerCODEC(); }
extern "C" int olProgrammerUSBMUX_forCLI() { return olProgrammerUSBMUX(); }

extern "C" int olProgrammerOV580_for_CLI(int target, int mode, const wchar_t* path) {
  // The same confinement as every other programmer entry: images come from the firmware folder.
  if (!path || !orvel::upgrade::IsFirmwareImagePath(path)) {
    const std::string shown = path ? orvel::platform::WideToUtf8(path) : std::string("(none)");
    OL_LOG_ERROR("%s is not a firmware image in %s", shown.c_str(),
                 orvel::upgrade::kFirmwareFolder);
    return 0;
  }
  OV580Programmer programmer;
  // Mode 2 replaces `target` with 2, and any mode except 0 sets the last argument, so mode 2 does
  // both. Close follows whatever Upload returned.
  const int result = programmer.Upload(mode == 2 ? 2 : target, path, mode != 0);
  programmer.Close();
  return result;
}
