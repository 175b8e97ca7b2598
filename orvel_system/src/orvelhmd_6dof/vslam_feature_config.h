// Detector, matcher and thresholds of the visual front end.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

// One instance inside the tracker. Plain fields; only detectorThreshold changes at run time
// (followed by RecreateDetector). Not thread-safe: used on the thread that uploads images.
class VSLAM_FeatureConfig {
 public:
  VSLAM_FeatureConfig();
  ~VSLAM_FeatureConfig();

  // Replaces `detector` with AKAZE (MLDB, full size, 3 channels, detectorThreshold, 3 octaves,
  // 3 layers, DIFF_PM_G2).
  void RecreateDetector();

  cv::Ptr<cv::Feature2D> detector;
  cv::Ptr<cv::DescriptorMatcher> matcher;  // FLANN with an LSH index (12, 20, 2), 32 checks
  cv::TermCriteria flowCriteria;           // count and epsilon: 20, 0.05
  float detectorThreshold = 0.005f;
  uint64_t minStereoMatches = 12;
  uint64_t minTrackedPoints = 8;
  double maxStepTranslation = 0.2;   // metres
  double minStepTranslation = 0.02;  // metres
  double minStepRotation = 0.02;     // radians
  float minDisparity = 2.0f;         // pixels
  float maxRowDifference = 1.5f;     // pixels
  float ratioTest = 0.75f;
  bool rowOutlierFilter = true;
  float keepFraction = 0.65f;
  double clusterRadius = 0.1;  // metres
  int32_t clusterMinPoints = 3;
  bool isolatedAsClusters = true;
  double isolatedDepthFraction = 0.6;
  int32_t minKeyframeLandmarks = 10;
  double trackingRadiusFraction = 0.6;
  double duplicateDistance = 30.0;  // pixels
  int32_t refreshInterval = 10;
  double revivalRadius = 0.05;  // metres
  int32_t thresholdInterval = 10;
  float thresholdStep = 0.05f;
  int32_t minFeatureCount = 180;
  int32_t maxFeatureCount = 200;
};
