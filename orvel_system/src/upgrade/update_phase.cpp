// Update phase lines shared by the firmware programmers.
#include "upgrade/update_phase.h"

#include "orvelhmd_log.h"

namespace orvel::upgrade {

// Gives each update phase a fixed word and logs a part's phase changes with it.
// UpdatePhaseLog::Set remembers the last phase, so repeated calls write one line.
const char* UpdatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kNone:
      return "none";
    case UpdatePhase::kPrepare:
      return "prepare";
    case UpdatePhase::kErase:
      return "erase";
    case UpdatePhase::kWrite:
      return "write";
    case UpdatePhase::kVerify:
      return "verify";
    case UpdatePhase::kRestart:
      return "restart";
    case UpdatePhase::kDone:
      return "done";
    case UpdatePhase::kFailed:
      return "failed";
  }
  return "?";
}

void UpdatePhaseLog::Set(UpdatePhase phase) {
  // The phase starts as kNone, so setting kNone on a new object logs nothing.
  if (phase == phase_) return;
  phase_ = phase;
  WriteLogLine("[INFO]", "-", "Update phase: %s %s", "UpdatePhase", __LINE__, __FILE__,
               part_.c_str(), UpdatePhaseName(phase));
}

}  // namespace orvel::upgrade
