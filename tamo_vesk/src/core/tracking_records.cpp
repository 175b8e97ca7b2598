// Constructors of the tracking records.
#include "core/tracking_records.h"

#include <algorithm>

namespace tamo_hand {

// Gives the records their starting sizes and values, so that later stages can index them by camera
// or LED slot without resizing. The result and the two-argument hand state use the fixed slot
// counts, while the pair state and the frame follow the number of cameras or images passed in.
HandFrameResult::HandFrameResult(int32_t handNumber, double timeMs)
    : hand(handNumber),
      time(timeMs),
      ledMarks(kCameraSlots, std::vector<uint8_t>(kLedSlots, 0)),
      ledValuesA(kCameraSlots, std::vector<float>(kLedSlots, 0.0f)),
      ledValuesB(kCameraSlots, std::vector<float>(kLedSlots, 0.0f)) {}

// The observation list named lists stays empty here; the three-argument form sizes it too.
HandState::HandState(double timeMs, int32_t handNumber)
    : hand(handNumber),
      time(timeMs),
      cameraListsA(kCameraSlots),
      cameraListsB(size_t(kCameraSlots)) {}

HandState::HandState(double timeMs, int32_t handNumber, int32_t cameras)
    : cameraCount(cameras),
      hand(handNumber),
      time(timeMs),
      lists(size_t(std::max(cameras, 0))),
      cameraListsA(size_t(std::max(cameras, 0))),
      cameraListsB(size_t(std::max(cameras, 0))) {}

// The count is not clamped here, so it must not be negative.
HandPairState::HandPairState(int cameraCount)
    : observations(size_t(cameraCount)), regions(size_t(cameraCount)) {
  for (int h = 0; h < 2; ++h) {
    predictedPose[h].resize(size_t(cameraCount));
    projectedLeds[h].resize(size_t(cameraCount));
  }
}

TrackingFrame::TrackingFrame() = default;

TrackingFrame::TrackingFrame(double timeMs, const std::vector<cv::Mat>& frameImages, uint64_t hand)
    : pair(int(frameImages.size())),
      time(timeMs),
      handNumber(int32_t(hand)),
      images(frameImages),
      state(timeMs, int32_t(hand)) {
  const size_t n = frameImages.size();
  handKeypoints.resize(n);
  undistortedPoints.resize(n);
  handNormalizedPoints.resize(n);
  orderedKeypoints.resize(n);
  orderedUndistorted.resize(n);
  orderedNormalized.resize(n);
  cameraUsed.assign(n, false);
  // FLT_MAX means no error measured yet, so any real error wins a search for the smallest.
  cameraErrors1.assign(n, FLT_MAX);
  cameraErrors2.assign(n, FLT_MAX);
  cameraPoses1.assign(n, IdentityPoseVec7());
  cameraPoses2.assign(n, IdentityPoseVec7());
  cameraPoses3.assign(n, IdentityPoseVec7());
  ledIds.resize(n);
  cameraMaps1.resize(n);
  cameraMaps2.resize(n);
  cameraValues.assign(n, 0);
  cameraFromModel.resize(n);
  predictedLeds.resize(n);
  predictedLedsCopy.resize(n);
  cameraScales.assign(n, std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f});
  cameraLists8.resize(n);
  cameraLists9.resize(n);
  cameraGroups.resize(n);
  cameraMaps5.resize(n);
  cameraErrors3.assign(n, FLT_MAX);
}

}  // namespace tamo_hand
