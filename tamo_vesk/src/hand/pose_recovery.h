// The hypothesis-based pose-recovery paths of lost controllers as the identification driver
// holds them: one hand from LED-id hypotheses, and both hands across cameras. Until the recovery
// algorithms are built in they regain nothing.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/tracking_records.h"
#include "hand/id2_refine.h"

namespace tamo_hand {

// Each object is called from the camera road only; no locks.
class PoseRecovery {
 public:
  PoseRecovery(std::shared_ptr<Id2RefineCls> refiner, const HandCalibConfig& bundle,
               const std::vector<cv::Point3d> ledPoints[2],
               const std::vector<cv::Point3d> ledNormals[2]);
  virtual ~PoseRecovery() = default;
  // True when the hand frame's hand was regained (never, for now).
  virtual bool RecoverOneHand(const TrackingFrame& handFrame, HandRecoveryResult& out,
                              const std::vector<int>& statuses);

 protected:
  std::shared_ptr<Id2RefineCls> refiner_;
  HandCalibConfig calibration_;
  std::vector<cv::Point3d> points_[2];
  std::vector<cv::Point3d> normals_[2];
};

class TwoHandPoseRecovery : public PoseRecovery {
 public:
  using PoseRecovery::PoseRecovery;
  // out receives two results, both invalid for now.
  virtual void RecoverTwoHands(std::vector<HandRecoveryResult>& out, const TrackingFrame& frame,
                               const std::vector<int>& statuses);
};

}  // namespace tamo_hand
