// The engine's identification driver. Until detection, identification and pose recovery are
// built in, it finds nothing: every hand result keeps score 0, so hands stay searching.
#pragma once

#include <memory>
#include <vector>

#include "core/hand_identifier.h"
#include "detect/blob_detector.h"
#include "detect/region_detector.h"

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

  // Region detection and blob extraction (stage 1.1.2): regions and blobs of cameras 0 and 1.
  void DetectRegions(TrackingFrame& frame);
  // Appends the blobs of `window`, cut from camera's image at windowRect, to the camera's list.
  void ExtractBlobs(TrackingFrame& frame, const cv::Mat& window, const cv::Rect& windowRect,
                    int camera);

  // Replaces the learned detector (tests and benchmarks stand in their own boxes).
  void SetRegionDetector(std::shared_ptr<RegionDetector> detector, int status) {
    regionDetector_ = std::move(detector);
    detectorStatus_ = status;
  }
  int DetectorStatus() const { return detectorStatus_; }
  AdaptiveBlobDetector& BlobDetector() { return blobDetector_; }

  float regionMargin = 10.0f;
  float regionScoreThreshold = 0.5f;
  int32_t regionOverlapLimit = 3;

 private:
  int32_t imageMargin_ = 5;
  cv::Rect innerRect_{5, 5, 630, 470};
  cv::Rect fullRect_{0, 0, 640, 480};
  AdaptiveBlobDetector blobDetector_;
  int32_t detectorStatus_ = 0;
  std::shared_ptr<RegionDetector> regionDetector_ = std::make_shared<ModelRegionDetector>();

  HandCalibConfig calibration_;
  std::vector<cv::Point3d> points_[2];
  std::vector<cv::Point3d> normals_[2];
  std::vector<float> gravity_;
};

}  // namespace tamo_hand
