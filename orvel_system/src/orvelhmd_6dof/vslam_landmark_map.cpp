// Landmark map of the stereo tracker: landmarks from stereo clusters, followed by optical flow
// and checked against the IMU rotation, moving groups, epipolar geometry and the image border;
// retirement, revival and keyframe records.
#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <unordered_map>

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"
#include "orvelhmd_6dof/vslam_clustering.h"
#include "orvelhmd_6dof/vslam_tracker.h"

namespace {

constexpr float kMinLandmarkDepth = 0.4f;  // metres
constexpr int kFlowWindow = 31;
// OpenCV numbers pyramid levels from 0, so 4 allows up to five image sizes including full
// resolution.
constexpr int kFlowLevels = 4;
constexpr double kFlowMinEigenvalue = 1e-4;
constexpr float kMovingGroupRadius = 40.0f;  // pixels
constexpr int32_t kMovingGroupMinPoints = 3;
// Share of a group that must be flagged before the whole group goes: 3 of 3, 3 of 4 (limit 2.8) or
// 4 of 5 (limit 3.5).
constexpr double kMovingGroupFraction = 0.7;
constexpr double kEpipolarThreshold = 3.0;  // pixels
constexpr double kEpipolarConfidence = 0.9;
// Below this many points OpenCV estimates the fundamental matrix by least median of squares,
// not RANSAC; below 7 it returns nothing and leaves the mask unwritten.
constexpr size_t kMinEpipolarPoints = 15;
constexpr int32_t kMaxRetiredAge = 150;
constexpr size_t kMaxRetired = 256;
constexpr int32_t kMinRetireObservations = 3;
constexpr size_t kMaxKeyframeLandmarks = 30;
constexpr size_t kMaxKeyframes = 10;

}  // namespace

using orvel::vslam::InverseTransformPoint;
using orvel::vslam::TransformPoint;

// Weighted mean around the median m, with the median absolute deviation s as the scale. Values at
// 2.5 s or more from m are dropped and the rest weigh 1 / (e/s + 1). For 1.0, 1.1, 1.2, 1.3 and
// 3.0, m is 1.2 and s is 0.1; 3.0 is dropped, the others weigh 1/3, 1/2, 1 and 1/2, and the result
// is about 1.171. An empty list gives 0, which the caller treats as no depth.
double RobustClusterDepth(const std::vector<double>& depths) {
  if (depths.empty()) return 0.0;
  const double m = Median(depths);
  std::vector<double> deviations;
  deviations.reserve(depths.size());
  for (double z : depths) deviations.push_back(std::abs(z - m));
  const double s = Median(deviations);
  double sum = 0.0, weights = 0.0;
  for (double z : depths) {
    const double e = std::abs(z - m);
    // With s = 0, as for a single depth or when most values are equal, this strict test rejects
    // everything. That keeps e / s from dividing by zero and leads to the fallback to m below.
    if (!(e < 2.5 * s)) continue;
    const double w = 1.0 / (e / s + 1.0);
    sum += w * z;
    weights += w;
  }
  if (weights <= 0.0) return m;
  return sum / weights;
}

// Clusters are visited in ascending label order: labelled clusters first, then the isolated
// points in keypoint order.
std::vector<VSLAM_ClusterRepresentative> ClusterRepresentatives(const VSLAM_Tracker& tracker,
                                                                VSLAM_StereoFrame& frame) {
  std::vector<VSLAM_ClusterRepresentative> out;
  std::vector<Eigen::Vector3d> points;
  std::vector<int32_t> indices;
  // The shortest list sets the bound, so the three parallel arrays can be indexed together even if
  // their lengths differ.
  const size_t n = std::min({frame.hasDepth.size(), frame.points.size(), frame.keypoints.size()});
  for (size_t i = 0; i < n; ++i) {
    if (frame.hasDepth[i] != 0) {
      points.push_back(frame.points[i]);
      // `points` is compacted, so `indices` maps its positions back to the frame's keypoint
      // numbering, which the output uses.
      indices.push_back(static_cast<int32_t>(i));
    }
  }
  if (points.empty()) return out;
  const VSLAM_FeatureConfig& config = tracker.config;
  const float radius = static_cast<float>(config.clusterRadius);
  const std::vector<int32_t> labels = ClusterPoints3D(points, radius, config.clusterMinPoints);
  int32_t next = 0;
  // Isolated points get labels from here upwards, above the largest cluster label, so they cannot
  // merge with a real cluster in the map. If no point has a label, numbering starts at 0.
  for (int32_t label : labels) next = std::max(next, label + 1);

  const double r2 = static_cast<double>(radius) * static_cast<double>(radius);
  const double maxDepth = tracker.camera != nullptr ? tracker.camera->maxDepth : 3.0;
  std::map<int32_t, std::vector<size_t>> clusters;
  for (size_t k = 0; k < points.size(); ++k) {
    if (labels[k] >= 0) {
      clusters[labels[k]].push_back(k);
      continue;
    }
    if (!config.isolatedAsClusters) continue;
    bool alone = true;
    for (size_t j = 0; j < points.size() && alone; ++j) {
      // An unlabelled point with a neighbour exactly at the radius or closer is not isolated. It
      // is left out altogether, since it belongs to no cluster either.
      if (j != k && orvel::vslam::ClusterSquaredDistance(points[j], points[k]) <= r2) {
        alone = false;
      }
    }
    const double z = points[k].z();
    if (alone && z > 0.0 && z < maxDepth * config.isolatedDepthFraction) {
      clusters[next++].push_back(k);
    }
  }

  for (const auto& [label, members] : clusters) {
    size_t best = members.front();
    float bestScore = -std::numeric_limits<float>::infinity();
    std::vector<double> depths;
    for (size_t k : members) {
      const cv::KeyPoint& kp = frame.keypoints[static_cast<size_t>(indices[k])];
      const float score = kp.size + kp.response;
      // The strict comparison lets the earliest member win a tie; starting from minus infinity
      // lets any finite score replace the initial value.
      if (score > bestScore) {
        bestScore = score;
        best = k;
      }
      depths.push_back(points[k].z());
    }
    const double D = RobustClusterDepth(depths);
    const size_t index = static_cast<size_t>(indices[best]);
    const double z = frame.points[index].z();
    // Scaling all three coordinates moves the point along its viewing ray, so it still projects to
    // the same pixel while its depth becomes D. With D = 2.2, (0.2, 0.1, 2.0) becomes (0.22, 0.11,
    // 2.2). This changes the caller's frame, and RefreshLandmarks later reads the adjusted point.
    // If D is not inside (0, maxDepth), the point keeps its own depth.
    if (D > 0.0 && D < maxDepth && z != 0.0) frame.points[index] *= D / z;
    const cv::KeyPoint& kp = frame.keypoints[index];
    out.push_back({label, indices[best], kp.pt.x, kp.pt.y});
  }
  return out;
}

// Stores a copy for possible revival by RefreshLandmarks. Landmarks seen in fewer than three
// frames are dropped without a record.
void RetireLandmark(VSLAM_Tracker& tracker, const VSLAM_Landmark& landmark) {
  if (landmark.observationCount < kMinRetireObservations) return;
  auto& retired = tracker.retiredLandmarks;
  // Evicting before the insertion keeps the list at 256 records or fewer. The record with the
  // highest age goes; among equal ages, the one nearest the front.
  if (retired.size() >= kMaxRetired) {
    auto oldest = retired.begin();
    for (auto it = retired.begin(); it != retired.end(); ++it) {
      if (it->age > oldest->age) oldest = it;
    }
    retired.erase(oldest);
  }
  VSLAM_RetiredLandmark record;
  static_cast<VSLAM_Landmark&>(record) = landmark;
  record.age = 0;
  record.revived = false;
  retired.push_back(record);
}

namespace {

// Refresh: new landmarks from the current frame's cluster representatives, revived where a
// retired one lies, then the duplicate rule.
void RefreshLandmarks(VSLAM_Tracker& tracker, const VSLAM_StereoFrame& frame) {
  const VSLAM_FeatureConfig& config = tracker.config;
  for (const VSLAM_ClusterRepresentative& c : frame.clusters) {
    if (c.keypointIndex < 0) continue;
    const size_t i = static_cast<size_t>(c.keypointIndex);
    if (i >= frame.hasDepth.size() || i >= frame.points.size() || frame.hasDepth[i] == 0) continue;
    // The negated comparison also rejects a NaN depth, which a plain "less than" test would let
    // through.
    if (!(static_cast<float>(frame.points[i].z()) >= kMinLandmarkDepth)) continue;
    // The landmark position depends on frame.pose, so the pose must be set before the refresh
    // runs.
    const Eigen::Vector3d W = TransformPoint(frame.pose, frame.points[i]);

    VSLAM_RetiredLandmark* chosen = nullptr;
    double chosenDistance = 0.0;
    for (VSLAM_RetiredLandmark& r : tracker.retiredLandmarks) {
      // A record taken by an earlier representative stays in the list until the next
      // UpdateLandmarks call erases it. Skipping it here stops two new landmarks from sharing one
      // id.
      if (r.revived) continue;
      const double d = (r.position - W).norm();
      if (!(d <= config.revivalRadius)) continue;
      // The most observed record in reach wins, and distance only breaks ties: a record with 8
      // observations beats a closer one with 5.
      if (chosen == nullptr || r.observationCount > chosen->observationCount ||
          (r.observationCount == chosen->observationCount && d < chosenDistance)) {
        chosen = &r;
        chosenDistance = d;
      }
    }
    VSLAM_Landmark landmark;
    if (chosen != nullptr) {
      landmark.id = chosen->id;
      // The count continues from the retired record, so a revived landmark keeps its seniority in
      // the duplicate rule and in keyframe selection. Its position is still the new measurement,
      // not the stored one.
      landmark.observationCount = chosen->observationCount + 1;
      chosen->revived = true;
    } else {
      landmark.id = tracker.nextLandmarkId++;
      landmark.observationCount = 1;
    }
    landmark.x = c.x;
    landmark.y = c.y;
    landmark.position = W;
    tracker.landmarks.push_back(landmark);
  }

  auto& list = tracker.landmarks;
  std::vector<char> marked(list.size(), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    if (marked[i]) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      const double dx = static_cast<double>(list[i].x) - list[j].x;
      const double dy = static_cast<double>(list[i].y) - list[j].y;
      if (std::sqrt(dx * dx + dy * dy) < config.duplicateDistance) {
        // The landmark with fewer observations goes; on a tie the earlier one stays. New landmarks
        // are appended at the end, so a fresh one with count 1 cannot displace a landmark that is
        // already followed, whereas a revived one with a higher count can.
        if (list[i].observationCount < list[j].observationCount) {
          marked[i] = 1;
        } else {
          marked[j] = 1;
        }
      }
    }
  }
  size_t w = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // Compacts in place and keeps the order. The write index never passes the read index, so no
    // unread entry is overwritten. Removed duplicates are not retired.
    if (!marked[i]) list[w++] = list[i];
  }
  list.resize(w);
}

// Epipolar check over all followed landmarks. The mask is applied only when RANSAC really ran:
// at least 15 points (below that OpenCV switches to least median of squares, which rejects good
// near-static landmarks, and below 7 it returns no matrix and leaves the mask unwritten), a
// matrix returned and one mask entry per landmark. Otherwise the check is skipped.
void EpipolarCheck(const std::vector<cv::Point2f>& P, const std::vector<cv::Point2f>& Q,
                   std::vector<uint8_t>& status) {
  if (P.size() < kMinEpipolarPoints) return;
  std::vector<uint8_t> mask;
  cv::Mat F;
  try {
    F = cv::findFundamentalMat(P, Q, cv::FM_RANSAC, kEpipolarThreshold, kEpipolarConfidence, mask);
  } catch (const cv::Exception&) {
    return;
  }
  if (F.empty() || mask.size() != P.size()) return;
  for (size_t i = 0; i < status.size(); ++i) {
    // Entries are only cleared here, so an inlier in the mask cannot bring back a landmark that an
    // earlier check rejected.
    if (mask[i] == 0) status[i] = 0;
  }
}

}  // namespace

// Advances the live landmarks by one frame. Each check can only clear entries of `status`; step 8
// then keeps or retires each landmark by it. Returns true if new landmarks were taken in during
// this call and the list was not empty afterwards.
bool UpdateLandmarks(VSLAM_Tracker& tracker, const VSLAM_StereoFrame& last,
                     const VSLAM_StereoFrame& current) {
  const VSLAM_FeatureConfig& config = tracker.config;
  // 1. Ageing.
  for (VSLAM_RetiredLandmark& r : tracker.retiredLandmarks) ++r.age;
  // Runs after ageing and before the refresh. A record retired with age 0 reaches 150 on the 150th
  // later call and can still be revived there; on the 151st it is erased first.
  std::erase_if(tracker.retiredLandmarks,
                [](const VSLAM_RetiredLandmark& r) { return r.revived || r.age > kMaxRetiredAge; });

  // 2. Refresh.
  bool refreshed = false;
  if (tracker.refreshLandmarks) {
    RefreshLandmarks(tracker, current);
    tracker.refreshLandmarks = false;
    refreshed = true;
  }
  // 3.
  if (tracker.landmarks.empty()) {
    // Nothing is left to follow, so the next call is asked to build landmarks from its own frame.
    tracker.refreshLandmarks = true;
    return false;
  }
  auto& list = tracker.landmarks;
  const size_t n = list.size();

  // 4. Flow from the last frame to the current one.
  std::vector<cv::Point2f> P(n), Q;
  for (size_t i = 0; i < n; ++i) P[i] = cv::Point2f(list[i].x, list[i].y);
  // Zero means lost. If either image is empty, flow does not run and all landmarks go through the
  // retirement path.
  std::vector<uint8_t> status(n, 0);
  if (!last.left.empty() && !current.left.empty()) {
    std::vector<float> errors;
    cv::calcOpticalFlowPyrLK(last.left, current.left, P, Q, status, errors,
                             cv::Size(kFlowWindow, kFlowWindow), kFlowLevels, config.flowCriteria,
                             0, kFlowMinEigenvalue);
  }
  // Keeps Q the same length as P when flow did not run, because the later steps index both
  // together.
  if (Q.size() != n) Q = P;
  if (status.size() != n) status.assign(n, 0);

  // 5. Rotation check against the IMU.
  std::vector<uint8_t> keep(n, 1);
  if (tracker.camera != nullptr) {
    // Rotation from the last camera's axes to the current camera's, taken from the IMU alone.
    const Eigen::Quaterniond q = current.imuAttitude.conjugate() * last.imuAttitude;
    const Eigen::Matrix3d K = cvToEigen(tracker.camera->leftK);
    // For a pure rotation, K R K⁻¹ maps old pixels to new ones whatever their depth. What remains
    // between prediction and flow is translation, tracking error or a moving object.
    const Eigen::Matrix3d H = K * q.normalized().toRotationMatrix() * K.inverse();
    std::vector<cv::Point2f> predicted;
    cv::Mat Hcv(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Hcv.at<double>(r, c) = H(r, c);
    cv::perspectiveTransform(P, predicted, Hcv);
    for (size_t i = 0; i < n; ++i) {
      if (status[i] == 0) continue;
      const float z = static_cast<float>(InverseTransformPoint(current.pose, list[i].position).z());
      if (z > 0.25f) {
        const double e = cv::norm(Q[i] - predicted[i]);
        // Nearby points shift more when the head translates, so they get a wider tolerance: 40
        // pixels up to 0.5 m, 25 at 1.75 m, and 10 from 3 m on. Points at 0.25 m or less, or
        // behind the camera, skip the test.
        const double g = std::clamp((static_cast<double>(z) - 0.5) / 2.5, 0.0, 1.0);
        if (e > 40.0 - 30.0 * g) status[i] = 0;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // `keep` records the flow and rotation failures at this stage; the group step counts its
    // flagged members from it.
    if (status[i] == 0) keep[i] = 0;
  }

  // 6. Groups that move against the IMU rotation.
  if (n >= 3) {
    std::vector<Eigen::Vector2f> pixels(n);
    // Grouping uses the positions in the last frame, so points that flow has lost still count in
    // their group.
    for (size_t i = 0; i < n; ++i) pixels[i] = Eigen::Vector2f(P[i].x, P[i].y);
    const std::vector<int32_t> labels =
        ClusterPoints2D(pixels, kMovingGroupRadius, kMovingGroupMinPoints);
    std::map<int32_t, std::pair<int, int>> groups;  // label -> (members, flagged)
    for (size_t i = 0; i < n; ++i) {
      if (labels[i] < 0) continue;
      auto& g = groups[labels[i]];
      ++g.first;
      if (keep[i] == 0) ++g.second;
    }
    for (size_t i = 0; i < n; ++i) {
      if (labels[i] < 0) continue;
      const auto& g = groups[labels[i]];
      // Rejects the whole group, including members that passed on their own. With 4 of 5 flagged
      // the fifth goes too; with 3 of 5 the other two stay.
      if (g.first >= 3 && g.second >= kMovingGroupFraction * g.first) status[i] = 0;
    }
  }

  // 7. Epipolar geometry.
  EpipolarCheck(P, Q, status);

  // 8. Border and bookkeeping.
  const int width = tracker.camera != nullptr ? tracker.camera->width : current.left.cols;
  const int height = tracker.camera != nullptr ? tracker.camera->height : current.left.rows;
  const float cx = static_cast<float>(width / 2), cy = static_cast<float>(height / 2);
  // The accepted area is a circle around the image centre, sized by the height: a fraction of 0.5
  // at 480 rows gives 240 pixels.
  const float limit = static_cast<float>(config.trackingRadiusFraction * height);
  std::vector<VSLAM_Landmark> kept;
  kept.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    const float dx = Q[j].x - cx, dy = Q[j].y - cy;
    const float r = std::sqrt(dx * dx + dy * dy);
    if (r <= limit && status[j] != 0) {
      VSLAM_Landmark landmark = list[j];
      landmark.x = Q[j].x;
      landmark.y = Q[j].y;
      ++landmark.observationCount;
      // The counter runs across landmarks and calls, so one followed landmark in ten gets a depth
      // refinement, which spreads the cost. Starting from 0 with 25 kept landmarks, the ones
      // numbered 0, 10 and 20 are refined.
      const int32_t before = tracker.observationCounter++;
      // Without a depth estimator the refinement is skipped, as the pruning below is.
      if (before % 10 == 0 && tracker.depthEstimator) {
        tracker.depthEstimator->Update(landmark, current);
      }
      kept.push_back(landmark);
    } else {
      // Retires the entry as it was before this frame, with its last followed pixel and a count
      // that excludes the failed observation.
      RetireLandmark(tracker, list[j]);
    }
  }
  list = std::move(kept);

  // 9. Coverage by quadrant.
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float hw = static_cast<float>(width / 2), hh = static_cast<float>(height / 2);
  std::array<int, 4> quadrants{};
  for (const VSLAM_Landmark& l : list) {
    const float x = l.x, y = l.y;
    // The ranges share their borders and the first match wins, so a point exactly at the centre
    // counts for the first quadrant alone.
    if (x >= 0 && x <= hw && y >= 0 && y <= hh) {
      ++quadrants[0];
    } else if (x >= 0 && x <= hw && y >= hh && y <= h) {
      ++quadrants[1];
    } else if (x >= hw && x <= w && y >= 0 && y <= hh) {
      ++quadrants[2];
    } else if (x >= hw && x <= w && y >= hh && y <= h) {
      ++quadrants[3];
    }
  }
  // Two or more empty quadrants request a refresh for the next call. Landmarks confined to the
  // left half leave two empty, and an empty list leaves four.
  if (std::count(quadrants.begin(), quadrants.end(), 0) >= 2) tracker.refreshLandmarks = true;

  // 10.
  if (tracker.depthEstimator) {
    std::vector<int32_t> ids;
    ids.reserve(list.size());
    // Collected after step 8, so landmarks retired in this call are not among the ids.
    for (const VSLAM_Landmark& l : list) ids.push_back(l.id);
    tracker.depthEstimator->Prune(ids);
  }
  return refreshed;
}

// Spreads the choice over an 8 by 6 grid by taking the most observed landmark of each occupied
// cell. In a 640 by 480 image the cells are 80 pixels square, so a landmark at (330, 250) falls in
// column 4, row 3, cell 28.
std::vector<VSLAM_Landmark> SelectKeyframeLandmarks(const std::vector<VSLAM_Landmark>& landmarks,
                                                    int width, int height) {
  constexpr int kColumns = 8, kRows = 6;
  std::array<std::vector<const VSLAM_Landmark*>, kColumns * kRows> cells;
  const float cellWidth = static_cast<float>(width) * 0.125f;
  const float cellHeight = static_cast<float>(height) / 6.0f;
  for (const VSLAM_Landmark& l : landmarks) {
    const float fc = l.x / cellWidth, fr = l.y / cellHeight;
    // Also catches a zero image width or height, where the division gives infinity or NaN.
    if (!std::isfinite(fc) || !std::isfinite(fr)) continue;
    // The inner clamp comes before the cast because converting an out-of-range float to int is
    // undefined. Pixels on or beyond an edge fall in the nearest border cell: x = 640 of 640 gives
    // 8, then column 7.
    const int column = std::clamp(static_cast<int>(std::clamp(fc, -1.0f, 8.0f)), 0, kColumns - 1);
    const int row = std::clamp(static_cast<int>(std::clamp(fr, -1.0f, 6.0f)), 0, kRows - 1);
    cells[static_cast<size_t>(row * kColumns + column)].push_back(&l);
  }
  std::vector<VSLAM_Landmark> out;
  for (auto& cell : cells) {
    if (cell.empty()) continue;
    // Equal counts keep the list order.
    const VSLAM_Landmark* best = *std::max_element(
        cell.begin(), cell.end(), [](const VSLAM_Landmark* a, const VSLAM_Landmark* b) {
          return a->observationCount < b->observationCount;
        });
    out.push_back(*best);
    // Cells are visited row by row from the top, so when more than 30 are occupied the lower ones
    // are left out.
    if (out.size() >= kMaxKeyframeLandmarks) break;
  }
  return out;
}

// Builds a keyframe from the reference frame's pose, the selected landmarks and the tracker's
// current IMU prior, then queues it. Without a camera nothing is queued.
void InsertKeyframe(VSLAM_Tracker& tracker, double timestamp, const VSLAM_StereoFrame& reference,
                    const std::vector<VSLAM_Landmark>& landmarks) {
  if (tracker.camera == nullptr) return;
  const std::vector<VSLAM_Landmark> selected =
      SelectKeyframeLandmarks(landmarks, tracker.camera->width, tracker.camera->height);
  std::vector<Eigen::Vector2d> raw;
  raw.reserve(selected.size());
  for (const VSLAM_Landmark& l : selected) raw.emplace_back(l.x, l.y);
  const std::vector<Eigen::Vector2d> rectified =
      orvel::vslam::RectifyLeftPixels(*tracker.camera, raw);

  VSLAM_Keyframe record;
  record.timestamp = timestamp;
  record.pose = reference.pose;
  for (size_t i = 0; i < selected.size(); ++i) {
    // `rectified` follows the order of `selected`, which keeps the record's three lists aligned
    // index for index.
    record.observations.push_back(rectified[i]);
    record.points.push_back(selected[i].position);
    // Going through uint32_t avoids sign extension: an id of -1 becomes 4294967295.
    // UpdateTrackPoints3D converts ids the same way, and the two must stay in step or refined
    // positions will find no landmark.
    record.landmarkIds.push_back(static_cast<uint64_t>(static_cast<uint32_t>(selected[i].id)));
  }
  record.accVariance = tracker.imuPrior.motionVariance;
  record.quality = tracker.imuPrior.motionQuality;
  record.stationary = tracker.imuPrior.stationary;
  record.gyroMean = tracker.imuPrior.gyroMean;
  // A keyframe with too few landmarks is discarded before it touches the queue, so it cannot push
  // out an older one.
  if (record.points.size() < static_cast<size_t>(tracker.config.minKeyframeLandmarks)) return;
  tracker.keyframes.push_back(std::move(record));
  while (tracker.keyframes.size() > kMaxKeyframes) tracker.keyframes.pop_front();
}

// Writes positions back to the landmarks with matching ids. Ids that match nothing are ignored,
// and landmarks without an entry keep their position. Lists of unequal length are refused before
// anything changes.
void VSLAM_Tracker::UpdateTrackPoints3D(const std::vector<Eigen::Vector3d>& points,
                                        const std::vector<uint64_t>& ids) {
  if (points.size() != ids.size()) {
    out_ << "UpdateTrackPoints3D: サイズ不一致エラー" << std::endl;
    return;
  }
  std::unordered_map<uint64_t, Eigen::Vector3d> table;
  // If an id occurs twice, the later position wins.
  for (size_t i = 0; i < ids.size(); ++i) table[ids[i]] = points[i];
  auto apply = [&](VSLAM_Landmark& l) {
    const auto it = table.find(static_cast<uint64_t>(static_cast<uint32_t>(l.id)));
    if (it != table.end()) l.position = it->second;
  };
  for (VSLAM_Landmark& l : landmarks) apply(l);
  // Retired records are updated too, because revival compares their stored position with the new
  // measurement.
  for (VSLAM_RetiredLandmark& r : retiredLandmarks) apply(r);
}
