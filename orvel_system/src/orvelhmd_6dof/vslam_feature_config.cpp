// Detector, matcher and thresholds of the visual front end.
#include "orvelhmd_6dof/vslam_feature_config.h"

#include <opencv2/flann.hpp>

// Builds the matcher, the flow stop criteria and the AKAZE detector; RecreateDetector serves both
// first creation and later threshold changes.
VSLAM_FeatureConfig::VSLAM_FeatureConfig() {
  matcher =
      cv::makePtr<cv::FlannBasedMatcher>(cv::makePtr<cv::flann::LshIndexParams>(12, 20, 2),
                                         cv::makePtr<cv::flann::SearchParams>(32, 0.0f, true));
  flowCriteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.05);
  RecreateDetector();
}

VSLAM_FeatureConfig::~VSLAM_FeatureConfig() {
  detector.reset();
  matcher.reset();
}

void VSLAM_FeatureConfig::RecreateDetector() {
  // The threshold is passed at creation, so a new value has no effect until this runs again.
  detector = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, detectorThreshold, 3, 3,
                               cv::KAZE::DIFF_PM_G2);
}
