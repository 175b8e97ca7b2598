// Region detection and blob extraction: the detector's boxes become per-camera windows, the blob
// detector runs in each, and every blob that survives the fisheye round trip is recorded (the
// tracking-window search records its blobs through the same round trip).
#include "detect/region_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/calib3d.hpp>

#include "core/engine_log.h"
#include "core/id_rec.h"
#include "core/tictoc.h"
#include "detect/handle_detector.h"

namespace tamo_hand {
namespace {

// Two camera images are stacked into one, the region detector runs once on the stack, and its
// boxes are split back into windows of the camera they fall in. Each window goes through
// ExtractBlobs to AppendBlobs, which adds blobs to the frame's observations with label 6. Only
// after the last window does DetectRegions relabel them by the region that holds them, so
// extraction must come first. The stage names are timer keys for the nested scopes.
constexpr char kStageRegions[] = "1.1.2.1 roi_detect_cls_v2";
constexpr char kStageVconcat[] = "1.1.2.1.1 vconcat";
constexpr char kStagePredict[] = "1.1.2.1.2 PredictHandleDet";
constexpr char kStageBoxes[] = "1.1.2.2 roi_detect_cls_v2";
constexpr char kStageWindows[] = "1.1.2.3 roi_detect_cls_v2";
constexpr char kStageClasses[] = "1.1.2.4 roi_detect_cls_v2";
constexpr char kStageExtract[] = "1.1.2.3. blob_detect_init";
constexpr char kStageExtractDetect[] = "1.1.2.3.1 detect";
constexpr int64_t kSlowDetectorMs = 26;

// Callers keep the result in a named local, because a discarded temporary would be destroyed
// before the stage's work began.
std::shared_ptr<void> StartStage(const char* name) {
  TICTOC::tictoc::GetInstance().tic(name);
  return TICTOC::TocOnExit(name);
}

struct StackedBox {
  float score;
  int x, y, w, h;
};

}  // namespace

std::vector<float> ModelRegionDetector::Predict(const cv::Mat& stacked) {
  // PredictHandleDet is given no row stride, so an image with gaps between its rows is first
  // copied into a continuous one.
  const cv::Mat pixels = stacked.isContinuous() ? stacked : stacked.clone();
  const float* r = PredictHandleDet(pixels.ptr<unsigned char>(), pixels.cols, pixels.rows);
  const size_t n = r[0] == 1.0f ? static_cast<size_t>(r[1]) : 0;
  // Two header floats and five per box, so three boxes copy 17 floats; a status other than 1
  // copies the header alone.
  return std::vector<float>(r, r + 2 + 5 * n);
}

void IDRec::DetectRegions(TrackingFrame& frame) {
  if (frame.images.size() != kCameraSlots) return;
  // The lists only grow here; blobs recorded earlier stay and take part in the label pass below.
  if (frame.pair.observations.size() < kCameraSlots) frame.pair.observations.resize(kCameraSlots);
  if (frame.pair.regions.size() < kCameraSlots) frame.pair.regions.resize(kCameraSlots);

  std::vector<float> r;
  std::vector<StackedBox> boxes;
  {
    auto stage = StartStage(kStageRegions);
    cv::Mat stacked;
    {
      auto vconcat = StartStage(kStageVconcat);
      cv::vconcat(frame.images[0], frame.images[1], stacked);
    }
    {
      auto predict = StartStage(kStagePredict);
      const auto start = std::chrono::steady_clock::now();
      r = regionDetector_->Predict(stacked);
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      if (ms >= kSlowDetectorMs) EngineLog("PredictHandleDet duration: %lld ms\n", ms);
    }
  }
  // A short result counts as a failed run.
  detectorStatus_ = r.size() >= 2 ? static_cast<int>(r[0]) : 0;
  if (detectorStatus_ != 1) return;

  {
    auto stage = StartStage(kStageBoxes);
    const size_t available = (r.size() - 2) / 5;
    // The announced count is capped by the complete boxes present: 12 floats that announce 3 boxes
    // yield 2. A negative or NaN count becomes 0.
    const size_t count = std::min(available, static_cast<size_t>(std::max(0.0f, r[1])));
    for (size_t k = 0; k < count; ++k) {
      const float* b = &r[2 + 5 * k];
      // Written as a negated comparison so that a NaN score is dropped too.
      if (!(b[0] >= regionScoreThreshold)) continue;
      const int x1 = static_cast<int>(std::ceil(b[1])), y1 = static_cast<int>(std::ceil(b[2]));
      const int x2 = static_cast<int>(std::ceil(b[3])), y2 = static_cast<int>(std::ceil(b[4]));
      boxes.push_back({b[0], x1, y1, x2 - x1, y2 - y1});
    }
  }

  std::vector<std::vector<HandleRegion>> lists(kCameraSlots);
  {
    auto stage = StartStage(kStageWindows);
    const int W0 = frame.images[0].cols, H0 = frame.images[0].rows;
    const int stackedHeight = H0 + frame.images[1].rows;
    const int m = static_cast<int>(regionMargin);
    for (const StackedBox& b : boxes) {
      int x = b.x, y = b.y, w = b.w, h = b.h;
      // A box past the left or right edge is dropped, whereas one that sticks out above or below
      // the stack is clipped further down.
      if (w < 1 || h < 1 || x < 0 || x + w > W0 || y >= stackedHeight) continue;
      if (!(y + h <= H0 || y >= H0)) continue;  // straddles the seam
      // With H0 = 480, a box at y = 500 belongs to camera 1 at y = 20, while one from 470 to 490
      // has already been dropped.
      const int camera = y >= H0 ? 1 : 0;
      if (camera == 1) y -= H0;
      const cv::Mat& image = frame.images[camera];
      x -= m, y -= m, w += 2 * m, h += 2 * m;
      // The size must shrink before the origin is reset. With a margin of 10, x = 4 and w = 30
      // become -6 and 50, then 0 and 44.
      if (x < 0) w += x, x = 0;
      if (y < 0) h += y, y = 0;
      if (x + w > image.cols) w = image.cols - x;
      if (y + h > image.rows) h = image.rows - y;
      // Clipping can leave nothing, for instance when the box lay wholly above the image.
      if (w < 1 || h < 1) continue;
      const cv::Rect rect(x, y, w, h);
      const cv::Mat window = image(rect).clone();
      ExtractBlobs(frame, window, rect, camera);
      lists[camera].push_back({b.score, x, y, w, h});
    }
  }

  auto stage = StartStage(kStageClasses);
  for (int c = 0; c < kCameraSlots; ++c) {
    std::vector<HandleRegion>& regions = frame.pair.regions[c];
    regions = lists[c];
    // With no region or more than two, the blobs keep label 6.
    if (regions.empty() || regions.size() > 2) continue;
    if (regions.size() == 2) {
      const cv::Rect a(regions[0].x, regions[0].y, regions[0].width, regions[0].height);
      const cv::Rect b(regions[1].x, regions[1].y, regions[1].width, regions[1].height);
      const cv::Rect both = a & b;
      // Too much overlap along either axis is enough to leave this camera's blobs unlabelled.
      // Disjoint rectangles intersect to an empty one, with both sides 0.
      if (both.width >= regionOverlapLimit || both.height >= regionOverlapLimit) {
        frame.regionsOverlap = true;
        continue;
      }
    }
    int unclassified = 0;
    for (BlobObservation& o : frame.pair.observations[c]) {
      if (o.label != 6) continue;
      for (size_t k = 0; k < regions.size(); ++k) {
        const HandleRegion& g = regions[k];
        const float px = o.keyPoint.pt.x, py = o.keyPoint.pt.y;
        if (px >= g.x && px < static_cast<float>(g.x + g.width) && py >= g.y &&
            py < static_cast<float>(g.y + g.height)) {
          // The first region gives 4 and the second 5. The loop runs on after a match, so a blob
          // inside both ends up with 5.
          o.label = 4 + static_cast<int>(k);
        }
      }
      if (o.label == 6) ++unclassified;
    }
    // Leftovers become 3 only with two regions and at most two blobs outside them; with three or
    // more, they all keep 6.
    if (unclassified >= 3 || regions.size() != 2) continue;
    for (BlobObservation& o : frame.pair.observations[c]) {
      if (o.label == 6) o.label = 3;
    }
  }
}

void IDRec::ExtractBlobs(TrackingFrame& frame, const cv::Mat& window, const cv::Rect& windowRect,
                         int camera) {
  auto stage = StartStage(kStageExtract);
  std::vector<cv::KeyPoint> keypoints;
  {
    auto detect = StartStage(kStageExtractDetect);
    blobDetector_.Detect(camera, window, keypoints);
  }
  std::vector<cv::KeyPoint> inside;
  for (cv::KeyPoint kp : keypoints) {
    // Detect reports window coordinates while innerRect_ is in camera pixels, so the shift comes
    // before the test: (5, 7) in a window at (100, 40) becomes (105, 47).
    kp.pt.x += static_cast<float>(windowRect.x);
    kp.pt.y += static_cast<float>(windowRect.y);
    if (InsideInnerRect(innerRect_, kp.pt)) inside.push_back(kp);
  }
  AppendBlobs(frame, camera, inside, false);
}

void IDRec::AppendBlobs(TrackingFrame& frame, int camera, const std::vector<cv::KeyPoint>& inside,
                        bool skipListed) {
  if (inside.empty()) return;
  // A camera the calibration does not describe yields no blobs.
  if (camera < 0 || static_cast<size_t>(camera) >= calibration_.cameraIntrinsics.size() ||
      static_cast<size_t>(camera) >= calibration_.cameraDistortion.size() ||
      calibration_.cameraIntrinsics[camera].size() < 4 ||
      calibration_.cameraDistortion[camera].size() < 4) {
    return;
  }
  if (frame.pair.observations.size() <= static_cast<size_t>(camera)) {
    frame.pair.observations.resize(camera + 1);
  }
  const std::vector<float>& in = calibration_.cameraIntrinsics[camera];
  const std::vector<float>& dist = calibration_.cameraDistortion[camera];
  const cv::Matx33d K(in[0], 0, in[2], 0, in[1], in[3], 0, 0, 1);
  const cv::Vec4d D(dist[0], dist[1], dist[2], dist[3]);
  std::vector<cv::Point2f> points, normalised, redistorted;
  for (const cv::KeyPoint& kp : inside) points.push_back(kp.pt);
  // With no rotation or new camera matrix given, the results are normalised coordinates rather
  // than pixels. The solution is iterative, and distorting it again shows whether it leads back to
  // the starting pixel.
  cv::fisheye::undistortPoints(
      points, normalised, K, D, cv::noArray(), cv::noArray(),
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
  cv::fisheye::distortPoints(normalised, redistorted, K, D, 0);

  std::vector<BlobObservation>& list = frame.pair.observations[camera];
  const int prior = static_cast<int>(list.size());
  for (size_t i = 0; i < inside.size(); ++i) {
    // Five pixels or more of round-trip error drops the blob, as does a NaN distance, because the
    // comparison is negated.
    if (!(cv::norm(inside[i].pt - redistorted[i]) < 5.0)) continue;
    // The match is on exactly equal coordinates and also covers blobs added earlier in this call.
    if (skipListed && std::any_of(list.begin(), list.end(), [&](const BlobObservation& b) {
          return b.keyPoint.pt.x == inside[i].pt.x && b.keyPoint.pt.y == inside[i].pt.y;
        })) {
      continue;
    }
    BlobObservation o;
    // Counts dropped points as well: with four listed and the second of three dropped, the new
    // indices are 4 and 6. It is therefore not a position in the list.
    o.index = prior + static_cast<int>(i);
    o.keyPoint = inside[i];
    // Pinhole projection with the same intrinsics: focal length 400, centre 320 and x = 0.5 give
    // 520.
    o.undistortedPixel =
        cv::Point2f(in[0] * normalised[i].x + in[2], in[1] * normalised[i].y + in[3]);
    o.normalizedPoint = normalised[i];
    // The value the label pass in DetectRegions looks for as not yet assigned.
    o.label = 6;
    o.ledId = -1;
    list.push_back(o);
  }
}

}  // namespace tamo_hand
