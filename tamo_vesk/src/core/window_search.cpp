// Tracking-window blob search: blobs of tracked hands found in windows around their predicted
// LEDs, without the region detector.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "core/id_rec.h"
#include "detect/region_stage.h"

namespace tamo_hand {
namespace {

constexpr int kNearMargin = 60;
constexpr double kNearDistance = 0.2;  // metres

// A status in neither set matches no branch of SearchTrackingWindows, so that frame gets no window
// search.
bool Tracked(int s) { return s == TrackTracking || s == TrackCoasting; }
bool Absent(int s) { return s == TrackNoImu || s == TrackImuOnly || s == TrackLost; }

// The hand's distance from camera c (metres); infinite when no prediction is held.
double CameraDistance(const TrackingFrame& frame, int h, int c) {
  const auto& poses = frame.pair.predictedPose[h];
  // Infinity fails the kNearDistance test, so a hand without a prediction keeps the caller's base
  // margin.
  if (size_t(c) >= poses.size() || poses[size_t(c)].size() < 3)
    return std::numeric_limits<double>::infinity();
  const auto& p = poses[size_t(c)];
  return std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
}

}  // namespace

bool IDRec::HandWindow(const TrackingFrame& frame, int h, int c, int margin, cv::Rect& window,
                       int& inside) const {
  inside = 0;
  window = cv::Rect();
  const auto& maps = frame.pair.projectedLeds[h];
  if (c < 0 || size_t(c) >= maps.size()) return false;
  std::vector<cv::Point2f> points;
  for (const auto& [id, led] : maps[size_t(c)]) {
    const cv::Point2f& p = led.pixel;
    // Non-finite pixels have to go before cvRound, which has no meaningful integer for them.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    if (fullRect_.contains(cv::Point(cvRound(p.x), cvRound(p.y)))) points.push_back(p);
  }
  inside = int(points.size());
  if (points.empty()) return false;
  const cv::Rect core = cv::boundingRect(points);
  if (core.width <= 0 || core.height <= 0) return false;
  window.x = std::max(core.x - margin, 0);
  window.y = std::max(core.y - margin, 0);
  // The size is cut at the far border. With margin 20, a core at x 100 of width 40 gives x 80 and
  // width 80, or width 70 if fullRect_ is 150 wide.
  window.width = std::min(core.width + 2 * margin, fullRect_.width - window.x);
  window.height = std::min(core.height + 2 * margin, fullRect_.height - window.y);
  return window.width > 0 && window.height > 0;
}

std::vector<cv::KeyPoint> IDRec::SearchWindow(const TrackingFrame& frame, int c,
                                              const cv::Rect& window) {
  std::vector<cv::KeyPoint> found;
  if (!windowDetector_ || c < 0 || size_t(c) >= frame.images.size()) return found;
  const cv::Mat& image = frame.images[size_t(c)];
  // The window was clamped to fullRect_, not to this image, and taking a cv::Mat region beyond the
  // image raises an exception.
  const cv::Rect cut = window & cv::Rect(0, 0, image.cols, image.rows);
  if (cut.width <= 0 || cut.height <= 0) return found;
  std::vector<cv::KeyPoint> points;
  windowDetector_->Detect(c, image(cut), points);
  for (auto kp : points) {
    // Blobs come back relative to the cut, so its origin is added before the inner-rectangle test,
    // which works in whole-image pixels.
    kp.pt.x += float(cut.x);
    kp.pt.y += float(cut.y);
    if (InsideInnerRect(innerRect_, kp.pt)) found.push_back(kp);
  }
  return found;
}

void IDRec::AddWindowObservations(TrackingFrame& frame, int c,
                                  const std::vector<cv::KeyPoint>& points) {
  if (points.empty() || c < 0 || size_t(c) >= frame.pair.observations.size()) return;
  AppendBlobs(frame, c, points, true);
}

// Returns the camera whose blobs were added, or -1 if none was accepted. At most one camera
// contributes per call.
int IDRec::SearchHandCameras(TrackingFrame& frame, int h, int baseMargin, size_t fallbackNeeds) {
  std::vector<int> candidates;
  int primary = 0;
  bool hasCore[2] = {false, false};
  for (int c = 0; c < 2; ++c) {
    const bool spread =
        wideSpread[h] && std::find(wideSpreadCameras[h].begin(), wideSpreadCameras[h].end(), c) !=
                             wideSpreadCameras[h].end();
    if (spread) continue;
    cv::Rect core;
    int inside = 0;
    hasCore[c] = HandWindow(frame, h, c, 0, core, inside);
    if (inside >= 3) {
      candidates.push_back(c);
      // The later camera wins: if both see three or more predicted LEDs, camera 1 is primary and
      // camera 0 the fallback.
      primary = c;
    }
  }
  cv::Rect window;
  int inside = 0;
  int margin = CameraDistance(frame, h, primary) < kNearDistance ? kNearMargin : baseMargin;
  std::vector<cv::KeyPoint> found;
  if (!hasCore[primary]) {
    margin = baseMargin;
  } else if (HandWindow(frame, h, primary, margin, window, inside)) {
    found = SearchWindow(frame, primary, window);
  }
  int accepted = primary;
  // The primary camera needs three blobs, whatever fallbackNeeds says; that stricter or equal
  // count applies only to the fallback.
  if (found.size() < 3) {
    accepted = -1;
    found.clear();
    candidates.push_back(1 - primary);
    for (int c : candidates) {
      if (c == primary) continue;
      // The margin carries over from the primary camera, so a near hand there keeps the wide
      // window here too.
      if (CameraDistance(frame, h, c) < kNearDistance) margin = kNearMargin;
      if (!hasCore[c] || !HandWindow(frame, h, c, margin, window, inside)) continue;
      found = SearchWindow(frame, c, window);
      if (found.size() >= fallbackNeeds) {
        accepted = c;
        break;
      }
      found.clear();
    }
  }
  if (accepted >= 0) AddWindowObservations(frame, accepted, found);
  return accepted;
}

void IDRec::SearchTrackingWindows(const Vesk_TrackStatus status[2], TrackingFrame& frame) {
  const int s0 = status[0], s1 = status[1];
  if (Tracked(s0) && Tracked(s1)) {
    int k = -1;
    if (frame.pair.recentPose[0]) k = SearchHandCameras(frame, 0, 20, 4);
    if (frame.pair.recentPose[1]) SearchHandCameras(frame, 1, 20, 4);
    // The sweep below skips camera k for both hands. It is the camera hand 0 settled on, or camera
    // 0 if there was none.
    if (k < 0) k = 0;
    for (int h = 0; h < 2; ++h) {
      for (int c = 0; c < kCameraSlots; ++c) {
        if (c == k) continue;
        cv::Rect window;
        int inside = 0;
        const int margin = CameraDistance(frame, h, c) < kNearDistance ? kNearMargin : 20;
        // The sweep needs three predicted LEDs inside the image but sets no minimum on the blobs
        // found.
        if (!HandWindow(frame, h, c, margin, window, inside) || inside < 3) continue;
        AddWindowObservations(frame, c, SearchWindow(frame, c, window));
      }
    }
  } else if (Tracked(s0) && Absent(s1) && frame.pair.recentPose[0]) {
    // A lone tracked hand needs only three fallback blobs instead of four.
    SearchHandCameras(frame, 0, 30, 3);
  } else if (Tracked(s1) && Absent(s0) && frame.pair.recentPose[1]) {
    SearchHandCameras(frame, 1, 20, 3);
  }
}

}  // namespace tamo_hand
