// Helpers of the stereo front-end tests: a camera model from the simulated rig and a detector
// that returns keypoints given by the test.
#pragma once

#include <memory>
#include <opencv2/features2d.hpp>
#include <vector>

#include "orvelhmd_6dof/vslam_stereo_camera.h"
#include "sim/stereo_rig.h"

namespace orvel::test {

// As head tracking builds it from the rig's calibration document.
inline std::unique_ptr<VSLAM_StereoCamera> CameraFromRig(const sim::StereoRig& rig) {
  return std::make_unique<VSLAM_StereoCamera>(rig.Width(), rig.Height(), 0.3f, 3.0f,
                                              rig.BaselineM(), rig.K(0), rig.K(1), rig.D(0),
                                              rig.D(1), rig.R1(), rig.R2(), rig.P1(), rig.P2());
}

// Returns its keypoints and descriptors whatever the image.
class InjectedDetector final : public cv::Feature2D {
 public:
  InjectedDetector(std::vector<cv::KeyPoint> keypoints, cv::Mat descriptors)
      : keypoints_(std::move(keypoints)), descriptors_(std::move(descriptors)) {}
  void detectAndCompute(cv::InputArray, cv::InputArray, std::vector<cv::KeyPoint>& keypoints,
                        cv::OutputArray descriptors, bool) override {
    keypoints = keypoints_;
    descriptors_.copyTo(descriptors);
  }

 private:
  std::vector<cv::KeyPoint> keypoints_;
  cv::Mat descriptors_;
};

// n distinct 61-byte descriptors (AKAZE MLDB size), seeded.
inline cv::Mat RandomDescriptors(int n, uint64_t seed) {
  cv::Mat d(n, 61, CV_8U);
  cv::RNG rng(seed);
  rng.fill(d, cv::RNG::UNIFORM, 0, 256);
  return d;
}

}  // namespace orvel::test
