// The phases of one part's firmware update, logged as one "[INFO]" line whenever they change;
// every programmer reports through it in the same words.
#pragma once

#include <string>

#include "orvelhmd_export.h"

namespace orvel::upgrade {

enum class UpdatePhase { kNone, kPrepare, kErase, kWrite, kVerify, kRestart, kDone, kFailed };

LL_EXPORT const char* UpdatePhaseName(UpdatePhase phase);

// One part's phase during one programmer call; used by that call's thread only.
class LL_EXPORT UpdatePhaseLog {
 public:
  explicit UpdatePhaseLog(std::string part) : part_(std::move(part)) {}
  // Logs "Update phase: <part> <phase>" when the phase differs from the current one.
  void Set(UpdatePhase phase);
  UpdatePhase Current() const { return phase_; }

 private:
  std::string part_;
  UpdatePhase phase_ = UpdatePhase::kNone;
};

}  // namespace orvel::upgrade
