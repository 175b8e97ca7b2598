// The LED blob detector as the identification driver's window search and size feedback see it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

namespace tamo_hand {

// Called from the camera road only, one call at a time; Detect may rewrite the detector's
// thresholds.
class LedBlobDetector {
 public:
  virtual ~LedBlobDetector() = default;
  // Blobs of an 8-bit grey image in the image's own pixel frame; keypoints is replaced.
  virtual void Detect(int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints) = 0;
  // Per camera, the largest size among the blobs kept last frame (0: none).
  virtual void SetReferenceSizes(const std::vector<float>& sizes) = 0;
};

}  // namespace tamo_hand
