// Stereo frames: construction, grid detection, stereo matching and frame-to-frame matching.
#include "orvelhmd_6dof/vslam_stereo_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace {

// Turns a stereo image pair into 3D points in the rectified left camera and matches two such
// frames by descriptor. ExtractStereoFeatures runs the chain: grid detection on the equalised left
// image, optical flow into the right image, then gating and triangulation. Throughout, index i
// names one feature in the keypoint lists, the descriptor rows, hasDepth and points.
// MatchDescriptors depends on that, since it looks up depths by descriptor row, so a step that
// drops or reorders features must do so in all of them.
constexpr int kGridColumns = 8;
constexpr int kGridRows = 6;
constexpr size_t kFeaturesPerCell = 10;
constexpr double kBorderPixels = 5.0;
constexpr double kMaxForwardBackwardPixels = 0.5;
constexpr int kFlowWindow = 21;
constexpr int kFlowLevels = 3;
constexpr double kFlowMinEigenvalue = 1e-4;

// A matrix header over memory it does not own (a wrapped caller buffer) is duplicated; anything
// else is shared by reference count.
cv::Mat OwnedOrShared(const cv::Mat& m) {
  if (!m.empty() && m.u == nullptr) return m.clone();
  return m;
}

// Fisheye undistortion and rectification of pixel positions, in double precision. OpenCV marks
// positions it cannot undistort with (-1e6, -1e6); past 90 degrees it gives huge values. Callers
// reject both by finiteness and the image border.
std::vector<cv::Point2d> Rectify(const std::vector<cv::Point2d>& raw, const cv::Mat& K,
                                 const cv::Mat& D, const cv::Mat& R, const cv::Mat& P) {
  std::vector<cv::Point2d> out;
  if (raw.empty()) return out;
  cv::fisheye::undistortPoints(raw, out, K, D, R, P);
  return out;
}

// The range is half open and 5 pixels wider on each side: a width of 640 accepts x from -5 up to,
// but not including, 645. It serves rectified left positions and raw right positions alike.
bool InsideWithBorder(double x, double y, double width, double height) {
  return std::isfinite(x) && std::isfinite(y) && x >= -kBorderPixels && x < width + kBorderPixels &&
         y >= -kBorderPixels && y < height + kBorderPixels;
}

// Strongest first; equal responses in a fixed order (position, then scale and the rest) so that a
// run repeats whatever order the detector returned them in.
bool StrongerFirst(const cv::KeyPoint& a, const cv::KeyPoint& b) {
  if (a.response != b.response) return a.response > b.response;
  if (a.pt.y != b.pt.y) return a.pt.y < b.pt.y;
  if (a.pt.x != b.pt.x) return a.pt.x < b.pt.x;
  if (a.size != b.size) return a.size < b.size;
  if (a.octave != b.octave) return a.octave < b.octave;
  if (a.angle != b.angle) return a.angle < b.angle;
  return a.class_id < b.class_id;
}

}  // namespace

VSLAM_StereoFrame::VSLAM_StereoFrame() = default;

VSLAM_StereoFrame::VSLAM_StereoFrame(double timestamp, const VSLAM_StereoCamera* camera,
                                     uint8_t* leftPixels, uint8_t* rightPixels,
                                     const Eigen::Matrix3d& delayedImuAttitude)
    : camera(camera) {
  imuAttitude = Eigen::Quaterniond(delayedImuAttitude);
  valid = false;
  pose = Eigen::Matrix4d::Identity();
  if (camera != nullptr && leftPixels != nullptr && rightPixels != nullptr && camera->width > 0 &&
      camera->height > 0) {
    // These headers wrap the caller's buffers without copying, so the equalisation below
    // overwrites the caller's pixels and the buffers must outlive this frame. Copies of the frame
    // get their own pixels through OwnedOrShared.
    left = cv::Mat(camera->height, camera->width, CV_8UC1, leftPixels);
    right = cv::Mat(camera->height, camera->width, CV_8UC1, rightPixels);
    // Cloned before equalisation, because the flow compares brightness between the two images and
    // equalising each by its own histogram would change the same scene point differently.
    leftRaw = left.clone();
    rightRaw = right.clone();
    cv::equalizeHist(left, left);
    cv::equalizeHist(right, right);
  }
  this->timestamp = timestamp;
}

VSLAM_StereoFrame::VSLAM_StereoFrame(const VSLAM_StereoFrame& other) { CopyFrom(other); }

VSLAM_StereoFrame& VSLAM_StereoFrame::operator=(const VSLAM_StereoFrame& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

VSLAM_StereoFrame::~VSLAM_StereoFrame() = default;

// Vectors are duplicated, but reference-counted images and descriptors stay shared, so writing
// into their pixels through one frame shows in the other. The camera is a plain pointer that the
// frame does not own, and it must outlive every copy.
void VSLAM_StereoFrame::CopyFrom(const VSLAM_StereoFrame& other) {
  camera = other.camera;
  timestamp = other.timestamp;
  left = OwnedOrShared(other.left);
  right = OwnedOrShared(other.right);
  leftRaw = OwnedOrShared(other.leftRaw);
  rightRaw = OwnedOrShared(other.rightRaw);
  keypoints = other.keypoints;
  undistortedKeypoints = other.undistortedKeypoints;
  rightKeypoints = other.rightKeypoints;
  descriptors = OwnedOrShared(other.descriptors);
  hasDepth = other.hasDepth;
  points = other.points;
  valid = other.valid;
  pose = other.pose;
  imuAttitude = other.imuAttitude;
  clusters = other.clusters;
}

// Keeps at most the 10 strongest features in each cell of an 8 by 6 grid, so up to 480 spread over
// the image instead of crowded into its most textured part. The three outputs are filled in one
// order, or emptied together when nothing usable is found.
void DetectGridFeatures(const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                        cv::Mat& descriptors, std::vector<cv::KeyPoint>& undistortedKeypoints,
                        const cv::Ptr<cv::Feature2D>& detector, const VSLAM_StereoCamera& camera) {
  auto nothing = [&] {
    keypoints.clear();
    undistortedKeypoints.clear();
    descriptors = cv::Mat();
  };
  std::vector<cv::KeyPoint> detected;
  cv::Mat detectedDescriptors;
  if (image.empty() || !detector) return nothing();
  detector->detectAndCompute(image, cv::noArray(), detected, detectedDescriptors);
  if (detected.empty() || detectedDescriptors.empty() ||
      detectedDescriptors.rows != static_cast<int>(detected.size())) {
    return nothing();
  }

  std::vector<cv::Point2d> raw(detected.size());
  for (size_t i = 0; i < detected.size(); ++i) raw[i] = detected[i].pt;
  const std::vector<cv::Point2d> rectified =
      Rectify(raw, camera.leftK, camera.leftD, camera.R1, camera.P1);

  const double width = image.cols, height = image.rows;
  std::array<std::vector<int>, kGridColumns * kGridRows> cells;
  bool any = false;
  for (size_t i = 0; i < detected.size(); ++i) {
    // Filtering comes before the per-cell limit, so a feature that rectifies outside the image
    // does not take a place from a usable one.
    if (!InsideWithBorder(rectified[i].x, rectified[i].y, width, height)) continue;
    // Cells follow the raw position, not the rectified one. In a 640x480 image, raw (330, 100)
    // gives column 4.125 and row 1.25, cut to 4 and 1, hence cell 1 * 8 + 4 = 12.
    const float fx =
        detected[i].pt.x * static_cast<float>(kGridColumns) / static_cast<float>(image.cols);
    const float fy =
        detected[i].pt.y * static_cast<float>(kGridRows) / static_cast<float>(image.rows);
    // Truncation towards zero; a NaN raw position (never from a detector) lands in cell 0.
    const int column =
        std::clamp(std::isfinite(fx) ? static_cast<int>(fx) : 0, 0, kGridColumns - 1);
    const int row = std::clamp(std::isfinite(fy) ? static_cast<int>(fy) : 0, 0, kGridRows - 1);
    cells[static_cast<size_t>(row * kGridColumns + column)].push_back(static_cast<int>(i));
    any = true;
  }
  if (!any) return nothing();

  std::vector<int> selected;
  selected.reserve(kGridColumns * kGridRows * kFeaturesPerCell);
  for (auto& cell : cells) {
    // Sorts indices rather than keypoints, so that each still addresses its descriptor row and
    // rectified position.
    std::sort(cell.begin(), cell.end(),
              [&](int a, int b) { return StrongerFirst(detected[a], detected[b]); });
    const size_t take = std::min(kFeaturesPerCell, cell.size());
    selected.insert(selected.end(), cell.begin(), cell.begin() + static_cast<long>(take));
  }

  keypoints.clear();
  undistortedKeypoints.clear();
  keypoints.reserve(selected.size());
  undistortedKeypoints.reserve(selected.size());
  descriptors.create(static_cast<int>(selected.size()), detectedDescriptors.cols,
                     detectedDescriptors.type());
  for (size_t k = 0; k < selected.size(); ++k) {
    const int i = selected[k];
    keypoints.push_back(detected[i]);
    detectedDescriptors.row(i).copyTo(descriptors.row(static_cast<int>(k)));
    // Only the position is replaced; response, size, octave and angle stay those of the raw
    // detection.
    cv::KeyPoint r = detected[i];
    r.pt = cv::Point2f(static_cast<float>(rectified[i].x), static_cast<float>(rectified[i].y));
    undistortedKeypoints.push_back(r);
  }
}

// Follows each left keypoint into the right image and back again, and accepts it only if it
// returns to within 0.5 pixel of its start. Both outputs have one entry per keypoint even when
// nothing is tracked. The positions are raw pixels, so they give no disparity until
// SelectStereoMatches has rectified them.
void TrackLeftToRight(const VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config,
                      std::vector<cv::Point2f>& rightRaw, std::vector<uint8_t>& tracked) {
  const size_t n = frame.keypoints.size();
  rightRaw.assign(n, cv::Point2f());
  tracked.assign(n, 0);
  const cv::Mat& from = frame.leftRaw.empty() ? frame.left : frame.leftRaw;
  const cv::Mat& to = frame.rightRaw.empty() ? frame.right : frame.rightRaw;
  if (n == 0 || from.empty() || to.empty()) return;

  std::vector<cv::Point2f> leftPts(n);
  for (size_t i = 0; i < n; ++i) leftPts[i] = frame.keypoints[i].pt;
  const cv::Size window(kFlowWindow, kFlowWindow);
  std::vector<uint8_t> forwardStatus, backwardStatus;
  std::vector<float> error;
  // The initial-flow flag makes the call read its output array as the starting guess, so it must
  // be filled beforehand. Both passes start from the left positions.
  rightRaw = leftPts;
  cv::calcOpticalFlowPyrLK(from, to, leftPts, rightRaw, forwardStatus, error, window, kFlowLevels,
                           config.flowCriteria, cv::OPTFLOW_USE_INITIAL_FLOW, kFlowMinEigenvalue);
  std::vector<cv::Point2f> back = leftPts;
  cv::calcOpticalFlowPyrLK(to, from, rightRaw, back, backwardStatus, error, window, kFlowLevels,
                           config.flowCriteria, cv::OPTFLOW_USE_INITIAL_FLOW, kFlowMinEigenvalue);
  for (size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(back[i].x) - leftPts[i].x;
    const double dy = static_cast<double>(back[i].y) - leftPts[i].y;
    // A NaN distance fails the comparison and is not tracked.
    tracked[i] = forwardStatus[i] && backwardStatus[i] &&
                 std::sqrt(dx * dx + dy * dy) <= kMaxForwardBackwardPixels;
  }
}

// Narrows the tracked features by image border, row difference, disparity, depth range and row
// outliers, then triangulates the rest. Returning early for too few matches leaves hasDepth and
// points as they were, so they must be cleared beforehand, as ExtractStereoFeatures does.
bool SelectStereoMatches(VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config,
                         const std::vector<cv::Point2f>& rightRaw,
                         const std::vector<uint8_t>& tracked) {
  frame.valid = false;
  const VSLAM_StereoCamera* camera = frame.camera;
  const size_t n = frame.keypoints.size();
  if (camera == nullptr || rightRaw.size() != n || tracked.size() != n ||
      frame.undistortedKeypoints.size() != n) {
    return false;
  }
  // Features without a right position keep a default entry, which preserves the shared indexing.
  frame.rightKeypoints.assign(n, cv::KeyPoint());

  const cv::Mat& rightImage = frame.rightRaw.empty() ? frame.right : frame.rightRaw;
  const double columns = rightImage.empty() ? camera->width : rightImage.cols;
  const double rows = rightImage.empty() ? camera->height : rightImage.rows;
  std::vector<int> candidates;
  std::vector<cv::Point2d> candidateRaw;
  for (size_t i = 0; i < n; ++i) {
    if (tracked[i] && InsideWithBorder(rightRaw[i].x, rightRaw[i].y, columns, rows)) {
      candidates.push_back(static_cast<int>(i));
      candidateRaw.emplace_back(rightRaw[i].x, rightRaw[i].y);
    }
  }
  if (candidates.size() < config.minStereoMatches) return false;

  const std::vector<cv::Point2d> rectified =
      Rectify(candidateRaw, camera->rightK, camera->rightD, camera->R2, camera->P2);
  // Entries are written for every candidate, including those the gates below reject, so a filled
  // right keypoint does not imply a depth; hasDepth tells that.
  for (size_t k = 0; k < candidates.size(); ++k) {
    cv::KeyPoint entry = frame.keypoints[static_cast<size_t>(candidates[k])];
    entry.pt = cv::Point2f(static_cast<float>(rectified[k].x), static_cast<float>(rectified[k].y));
    frame.rightKeypoints[static_cast<size_t>(candidates[k])] = entry;
  }

  const double fx = camera->P1.at<double>(0, 0), fy = camera->P1.at<double>(1, 1);
  const double cx = camera->P1.at<double>(0, 2), cy = camera->P1.at<double>(1, 2);
  // The rectified cameras may have different principal points, which shifts every disparity by a
  // constant. With cx 320 on the left and 310 on the right, x positions 400 and 370 differ by 30,
  // but the disparity is 20; a bf of 18 then gives a depth of 0.9 m.
  const double cxOffset = cx - camera->P2.at<double>(0, 2);
  struct Match {
    int index;
    double rowDifference;
  };
  std::vector<Match> matches;
  for (const int i : candidates) {
    const cv::Point2f l = frame.undistortedKeypoints[static_cast<size_t>(i)].pt;
    const cv::Point2f r = frame.rightKeypoints[static_cast<size_t>(i)].pt;
    // Positions the fisheye model could not undistort are not finite or lie far off the row.
    if (!std::isfinite(r.x) || !std::isfinite(r.y)) continue;
    if (std::fabs(static_cast<double>(l.y) - r.y) > config.maxRowDifference) continue;
    const double d = (static_cast<double>(l.x) - r.x) - cxOffset;
    // The negated comparisons here and for the depth also reject NaN.
    if (!(d > config.minDisparity)) continue;
    const double z = camera->bf / d;
    if (!(z >= camera->minDepth && z <= camera->maxDepth)) continue;
    matches.push_back({i, static_cast<double>(l.y) - r.y});
  }
  if (matches.size() < config.minStereoMatches) return false;

  if (config.rowOutlierFilter && matches.size() > 10) {
    const size_t count = matches.size();
    std::vector<double> r(count);
    for (size_t k = 0; k < count; ++k) r[k] = matches[k].rowDifference;
    std::sort(r.begin(), r.end());
    // Deviations are measured from the median, so a row offset common to all matches does not
    // count against them.
    const double m = r[count / 2];
    std::vector<double> deviation(count);
    for (size_t k = 0; k < count; ++k) deviation[k] = std::fabs(matches[k].rowDifference - m);
    std::sort(deviation.begin(), deviation.end());
    // The floor of 0.15 keeps tightly agreeing rows from shrinking the limit to nearly zero. With
    // a median of 0.2 and a median deviation of 0.1, the limit is 0.45 and differences from -0.25
    // to 0.65 stay.
    const double limit = 3.0 * std::max(0.15, deviation[count / 2]);
    std::erase_if(matches,
                  [&](const Match& mt) { return std::fabs(mt.rowDifference - m) > limit; });
    if (matches.size() < config.minStereoMatches) return false;
  }

  // Sized by descriptor rows because MatchDescriptors checks its row numbers against hasDepth.
  const size_t rowsOfDescriptors = static_cast<size_t>(std::max(frame.descriptors.rows, 0));
  frame.hasDepth.assign(rowsOfDescriptors, 0);
  frame.points.assign(rowsOfDescriptors, Eigen::Vector3d::Zero());
  if (matches.size() > config.minStereoMatches) {
    for (const Match& mt : matches) {
      const size_t i = static_cast<size_t>(mt.index);
      if (i >= rowsOfDescriptors) continue;
      const cv::Point2f l = frame.undistortedKeypoints[i].pt;
      const cv::Point2f r = frame.rightKeypoints[i].pt;
      const double z = camera->bf / ((static_cast<double>(l.x) - r.x) - cxOffset);
      frame.hasDepth[i] = 1;
      // Pinhole back-projection through the left intrinsics: a pixel 80 right of cx at 0.9 m with
      // fx 300 lies 80 * 0.9 / 300 = 0.24 m to the side.
      frame.points[i] = Eigen::Vector3d((l.x - cx) * z / fx, (l.y - cy) * z / fy, z);
    }
  }
  const auto withDepth =
      static_cast<uint64_t>(std::count(frame.hasDepth.begin(), frame.hasDepth.end(), 1));
  frame.valid = withDepth > config.minTrackedPoints;
  return frame.valid;
}

// Each step reads what the one before stored in the frame, so the order is fixed. A failure in the
// stereo stage still leaves the left keypoints and descriptors filled, but valid stays false.
bool ExtractStereoFeatures(VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config) {
  frame.valid = false;
  // A frame is extracted once; a second run must not keep depths of the earlier features.
  frame.hasDepth.clear();
  frame.points.clear();
  if (frame.camera == nullptr) {
    frame.keypoints.clear();
    frame.undistortedKeypoints.clear();
    frame.rightKeypoints.clear();
    frame.descriptors = cv::Mat();
    return false;
  }
  DetectGridFeatures(frame.left, frame.keypoints, frame.descriptors, frame.undistortedKeypoints,
                     config.detector, *frame.camera);
  if (frame.descriptors.rows == 0 || frame.keypoints.empty()) {
    frame.rightKeypoints.clear();
    return false;
  }
  std::vector<cv::Point2f> rightRaw;
  std::vector<uint8_t> tracked;
  TrackLeftToRight(frame, config, rightRaw, tracked);
  return SelectStereoMatches(frame, config, rightRaw, tracked);
}

// Matches reference descriptors (query) against current ones (train), keeping pairs with depth on
// both sides that pass the ratio test and a distance cut. Returning before the cut leaves
// pair.matches as it was, and a false result at the end leaves it filled, so callers must go by
// the return value.
bool MatchDescriptors(VSLAM_FramePair& pair, const VSLAM_FeatureConfig& config) {
  if (pair.reference == nullptr || pair.current == nullptr || !config.matcher) return false;
  const VSLAM_StereoFrame& a = *pair.reference;
  const VSLAM_StereoFrame& b = *pair.current;
  // An empty side has nothing to match (the LSH index refuses empty data).
  if (a.descriptors.empty() || b.descriptors.empty()) return false;

  std::vector<std::vector<cv::DMatch>> knn;
  config.matcher->knnMatch(a.descriptors, b.descriptors, knn, 2);
  std::vector<cv::DMatch> kept;
  for (const auto& candidates : knn) {
    // The ratio test needs a second neighbour, so a current frame with a single descriptor yields
    // no matches.
    if (candidates.size() < 2) continue;
    const cv::DMatch& best = candidates[0];
    // The bounds check also covers a frame whose hasDepth is empty because its stereo stage
    // failed: all its matches are skipped.
    if (best.queryIdx < 0 || static_cast<size_t>(best.queryIdx) >= a.hasDepth.size()) continue;
    if (best.trainIdx < 0 || static_cast<size_t>(best.trainIdx) >= b.hasDepth.size()) continue;
    if (a.hasDepth[static_cast<size_t>(best.queryIdx)] == 0 ||
        b.hasDepth[static_cast<size_t>(best.trainIdx)] == 0) {
      continue;
    }
    // With a ratio of 0.7, distances 30 and 50 pass since 30 < 35, while 40 and 50 fail as
    // ambiguous. Two zero distances fail as well, because the comparison is strict.
    if (!(best.distance < config.ratioTest * candidates[1].distance)) continue;
    kept.push_back(best);
  }
  if (kept.empty()) return false;

  // Equal distances keep the query order, so that a run repeats.
  std::stable_sort(kept.begin(), kept.end(), [](const cv::DMatch& x, const cv::DMatch& y) {
    return x.distance < y.distance;
  });
  const size_t n = kept.size();
  // The fraction picks a distance threshold, not a count: 100 matches at 0.5 take the distance at
  // index 50, and every match up to it stays, ties included, so at least 51. The n - 1 bound keeps
  // a fraction of 1 inside the list.
  const size_t cut =
      std::min(static_cast<size_t>(static_cast<float>(n) * config.keepFraction), n - 1);
  const float t = kept[cut].distance;
  pair.matches.clear();
  for (const cv::DMatch& m : kept) {
    if (m.distance <= t) pair.matches.push_back(m);
  }
  return pair.matches.size() > config.minTrackedPoints;
}
