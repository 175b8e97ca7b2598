// The engine's identification driver. Until detection, identification and pose recovery are
// built in, it finds nothing: every hand result keeps score 0, so hands stay searching.
#pragma once

#include <memory>
#include <vector>

#include "core/hand_identifier.h"

namespace tamo_hand {

class IDRec : public HandIdentifier {
 public:
  IDRec(const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
        const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity);

  void process(std::vector<HandFrameResult>& results, double timeMs,
               const std::vector<cv::Mat>& images,
               const std::vector<std::vector<ImuFrame>>& imuFrames,
               std::vector<int>& statuses) override;

  // The engine's default factory.
  static std::shared_ptr<HandIdentifier> Create(const HandCalibConfig& bundle,
                                                const std::vector<cv::Point3d> points[2],
                                                const std::vector<cv::Point3d> normals[2],
                                                const std::vector<float>& gravity);

 private:
  HandCalibConfig calibration_;
  std::vector<cv::Point3d> points_[2];
  std::vector<cv::Point3d> normals_[2];
  std::vector<float> gravity_;
};

}  // namespace tamo_hand
