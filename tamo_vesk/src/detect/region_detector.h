// The seam between the region stage and the controller-region detector, so that tests and
// benchmarks can stand in boxes of their own.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace tamo_hand {

// Called on the camera road only.
class RegionDetector {
 public:
  virtual ~RegionDetector() = default;
  // The detector's result for the stacked 8-bit grey pair: status (1 ran, 0 skipped or failed),
  // box count N, then score, x1, y1, x2, y2 of each box, highest score first.
  virtual std::vector<float> Predict(const cv::Mat& stacked) = 0;
};

// The process-wide learned detector (PredictHandleDet); its result is copied at once.
class ModelRegionDetector final : public RegionDetector {
 public:
  std::vector<float> Predict(const cv::Mat& stacked) override;
};

}  // namespace tamo_hand
