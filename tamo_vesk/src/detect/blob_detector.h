// LED blob detection: a threshold-ladder blob detector and the per-camera adaptive holder that
// crops to the lit area and adapts the shape thresholds to the blob size seen last.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

#include "core/led_blob_detector.h"

namespace blob {

// One blob candidate found in one binary image.
struct BlobCenter {
  cv::Point2d location;
  double radius = 0.0;
  double confidence = 1.0;
  double threshold = 0.0;  // grey level of the binary image it was found in
};

// Follows OpenCV's SimpleBlobDetector, with a widening threshold ladder, an eroded second pass
// above 50, a group-discard rule and a peak threshold per key point. Not re-entrant: detect
// rewrites the stored parameter record.
class TAMO_BlobDetector {
 public:
  explicit TAMO_BlobDetector(const cv::SimpleBlobDetector::Params& params);

  // Clears keypoints, then appends one key point per blob and, in the same order, its peak
  // threshold. Raises cv::Exception for minRepeatability 0 and for input that is not 8-bit grey
  // after colour conversion.
  virtual void detect(const cv::SimpleBlobDetector::Params& params, cv::InputArray image,
                      std::vector<cv::KeyPoint>& keypoints, std::vector<double>& peakThresholds,
                      cv::InputArray mask = cv::noArray());
  // Blob centres of one binary image. A view into a larger image (a submatrix) is searched
  // in place, and its centres are in the larger image's coordinates.
  virtual void findBlobs(double threshold, cv::InputArray binaryImage,
                         std::vector<BlobCenter>& centers);

 private:
  cv::SimpleBlobDetector::Params params_;
};

}  // namespace blob

namespace tamo_hand {

// One per identification driver; one thread at a time (Detect rewrites its thresholds).
class AdaptiveBlobDetector : public LedBlobDetector {
 public:
  static constexpr int kCameras = 4;

  AdaptiveBlobDetector();

  // Blobs of an 8-bit grey image in its own pixel frame. An image without a pixel above the
  // bright level leaves keypoints and the reference size untouched.
  void Detect(int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints) override;
  void SetReferenceSizes(const std::vector<float>& sizes) override;

  float ReferenceSize(int camera) const { return referenceSizes_[camera]; }
  const cv::SimpleBlobDetector::Params& Params() const { return params_; }

 private:
  float referenceSizes_[kCameras] = {0, 0, 0, 0};
  cv::SimpleBlobDetector::Params params_;
  std::shared_ptr<blob::TAMO_BlobDetector> detector_;
};

}  // namespace tamo_hand
