// The engine's seam to per-frame identification and hand tracking: what the camera road calls
// on it and what the IMU road reads of it (the hands-close flag and the hands relation).
#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/imu_frame.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"

namespace tamo_hand {

// process and UpdateHandsRelation run on the camera road's thread only. HandsRelation may be
// called from any thread: the flag and the relation are kept under their own small lock, so the
// IMU road never sees a torn transformation.
class HandIdentifier {
 public:
  virtual ~HandIdentifier() = default;

  // Fills the frame's two results (entry k for hand k + 1); may change the working statuses.
  virtual void process(std::vector<HandFrameResult>& results, double timeMs,
                       const std::vector<cv::Mat>& images,
                       const std::vector<std::vector<ImuFrame>>& imuFrames,
                       std::vector<int>& statuses) = 0;

  // With both hands confirmed (status 3 or 4) and both scores above 0.1: hands-close flag =
  // distance below 0.06 m, relation = pose of hand 2 in the frame of hand 1. Cleared flag when
  // both hands are lost or both at most searching; otherwise both are kept.
  void UpdateHandsRelation(const std::vector<HandFrameResult>& results,
                           const std::vector<int>& statuses);

  // The hands-close flag (true: the relation is valid), and the relation when it is set.
  bool HandsRelation(QuatTransformation* relation) const;

 protected:
  static constexpr float kHandsCloseDistance = 0.06f;

 private:
  mutable std::mutex relation_mutex_;
  bool hands_close_ = false;     // guarded by relation_mutex_
  QuatTransformation relation_;  // guarded by relation_mutex_
};

// Builds the identifier of an engine from the calibration bundle, the LED points and normals of
// both hands (left first) and the gravity vector.
using HandIdentifierFactory = std::shared_ptr<HandIdentifier> (*)(
    const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
    const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity);

}  // namespace tamo_hand
