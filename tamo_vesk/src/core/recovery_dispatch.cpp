// The identification driver's recovery dispatch: the wrappers around the four recovery paths of
// lost hands and the three-point initialisation of a regained hand's optimiser.
#include "core/id_rec.h"

namespace tamo_hand {

void IDRec::RecoverTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>&,
                            TrackingFrame&, const std::vector<int>&,
                            const std::vector<std::vector<ImuFrame>>&) {
  regained.assign(2, false);
}

void IDRec::RecoverMonoTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>&,
                                TrackingFrame&, const std::vector<int>&,
                                const std::vector<std::vector<ImuFrame>>&) {
  regained.assign(2, false);
}

bool IDRec::RecoverOneHand(HandFrameResult&, const TrackingFrame&, const std::vector<int>&,
                           const std::vector<ImuFrame>&) {
  return false;
}

bool IDRec::RecoverMonoOneHand(HandFrameResult&, const TrackingFrame&, int,
                               const std::vector<ImuFrame>&) {
  return false;
}

void IDRec::BaInit3Point(HandFrameResult&, const HandRecoveryResult&,
                         const std::vector<ImuFrame>&) {}

void IDRec::ResetHandHistory(int) {}

void ShowBaInit3PointDebug(const TrackingFrame&, const std::string&, int, int) {}

}  // namespace tamo_hand
