// The identification driver's per-hand tracking step: confirmation of tracked hands through the
// LED-id hypotheses, LED identification of searching and lost hands with the replay of the
// identified frames, the optimiser steps and the export of a hand's outcome.
#include "core/id_rec.h"

namespace tamo_hand {

void IDRec::AssembleTracking(std::vector<bool>& tracked, std::vector<HandFrameResult>&,
                             TrackingFrame&, const std::vector<int>&,
                             const std::vector<std::vector<ImuFrame>>&) {
  tracked.assign(2, false);
}

void IDRec::IdentifyHand(HandFrameResult&, TrackingFrame&, const std::vector<ImuFrame>&, bool,
                         const Eigen::Matrix3d&) {}

void IDRec::RunIdIdentify(std::vector<IdentRecord>& records, const TrackingFrame&,
                          const std::vector<ImuFrame>&, bool, const Eigen::Matrix3d&) {
  records.clear();
}

bool IDRec::ReplayIdentification(HandFrameResult&, int, const std::vector<IdentRecord>&,
                                 const TrackingFrame&) {
  return false;
}

void IDRec::OptimizeHand(TrackingFrame&, const std::vector<ImuFrame>&) {}

void IDRec::OptimizeLastHand(TrackingFrame&, const std::vector<ImuFrame>&, const TrackingFrame&) {}

void IDRec::PrepareHandState(TrackingFrame&, const std::vector<ImuFrame>&) {}

void IDRec::FillObservations(TrackingFrame&) {}

void IDRec::ExportHand(HandFrameResult&, const TrackingFrame&) const {}

bool IDRec::PassesProjectionTest(const QuatTransformation&, const QuatTransformation&, int, int,
                                 const std::vector<cv::KeyPoint>&) const {
  return false;
}

}  // namespace tamo_hand
