// Mapping engine: one local bundle adjustment run per keyframe, with validation and rollback.
#include "orvelhmd_6dof/vslam_mapping_engine.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unordered_set>

#include "orvelhmd_log.h"

namespace {

// Gates and weights of the graph.
constexpr double kFastRotationDegPerSec = 50.0;
constexpr double kRelativeSigma = 0.01;  // translation m, rotation rad
// Half of kRelativeSigma, so the zero-motion edge pulls harder than the measured-motion edge on
// the same pair.
constexpr double kZeroMotionSigma = 0.005;
constexpr double kAccelFilterVariance = 0.02;
// Accelerations divide by the squared interval, so tiny intervals magnify noise: 1 mm over 1 ms
// already reads as 1000 m/s². ValidateAcceleration applies this lower limit too, but not the upper
// one.
constexpr double kMinInterval = 0.001;  // s
constexpr double kMaxInterval = 2.0;    // s
constexpr double kAccelSigma = 4.0;
constexpr double kStationaryAccelWeight = 10.0;
constexpr double kMinObservationWeight = 0.1;
constexpr double kLowQualityStationary = 0.5;
constexpr double kLowQualityStationaryFactor = 0.3;
// Validation bounds, m/s².
constexpr double kStationaryMaxAccel = 0.5;
// Wider than kAccelFilterVariance: a moving keyframe with variance 0.03 gets no acceleration edge,
// yet is still held to the steady bound during validation.
constexpr double kSteadyVariance = 0.05;
constexpr double kSteadyMaxAccel = 2.0;
constexpr double kLowQuality = 0.3;
constexpr double kLowQualityMaxAccel = 1.0;
constexpr double kMaxViolationRatio = 0.3;

// Transposing the rotation inverts it only while that block is orthonormal; a scaled or sheared
// matrix would give a wrong result.
Eigen::Matrix4d RigidInverse(const Eigen::Matrix4d& T) {
  Eigen::Matrix4d inv = Eigen::Matrix4d::Identity();
  inv.topLeftCorner<3, 3>() = T.topLeftCorner<3, 3>().transpose();
  inv.topRightCorner<3, 1>() = -T.topLeftCorner<3, 3>().transpose() * T.topRightCorner<3, 1>();
  return inv;
}

}  // namespace

bool VSLAM_MappingEngine::WindowIsUsable() const {
  for (const VSLAM_Keyframe& k : window) {
    if (!std::isfinite(k.timestamp) || !std::isfinite(k.quality) || !k.pose.allFinite()) {
      return false;
    }
    // BuildGraph pairs the three lists by index, so a length mismatch makes the whole window
    // unusable.
    if (k.points.size() != k.observations.size() || k.points.size() != k.landmarkIds.size()) {
      return false;
    }
    for (const Eigen::Vector3d& p : k.points) {
      if (!p.allFinite()) return false;
    }
    for (const Eigen::Vector2d& o : k.observations) {
      if (!o.allFinite()) return false;
    }
  }
  return true;
}

VSLAM_MappingEngine::LandmarkVertexMap VSLAM_MappingEngine::BuildGraph(
    VSLAM_BundleAdjustment& optimizer) {
  const size_t n = window.size();
  std::vector<int> poseIds(n);
  // The oldest pose is held fixed as the anchor. Relative edges alone would let the whole
  // trajectory shift or turn together at no cost.
  for (size_t i = 0; i < n; ++i) poseIds[i] = optimizer.AddPoseVertex(window[i].pose, i == 0);

  // Relative-pose constraints: hold consecutive keyframes to the tracker's measured motion.
  for (size_t i = 1; i < n; ++i) {
    // The measurement maps coordinates of camera i-1 into camera i. With equal orientations and x
    // going from 1.0 to 1.2, its translation is -0.2.
    optimizer.AddRelativePoseEdge(poseIds[i - 1], poseIds[i],
                                  RigidInverse(window[i].pose) * window[i - 1].pose, kRelativeSigma,
                                  kRelativeSigma);
  }
  // Zero-motion constraints between keyframes both taken while stationary.
  for (size_t i = 1; i < n; ++i) {
    if (window[i - 1].stationary && window[i].stationary) {
      optimizer.AddRelativePoseEdge(poseIds[i - 1], poseIds[i], Eigen::Matrix4d::Identity(),
                                    kZeroMotionSigma, kZeroMotionSigma);
    }
  }
  // Acceleration consistency around steady interior keyframes.
  if (n > 2) {
    for (size_t i = 1; i + 1 < n; ++i) {
      const VSLAM_Keyframe& k = window[i];
      // Stationary keyframes qualify whatever their variance. The negated comparison also excludes
      // a NaN variance.
      if (!k.stationary && !(k.accVariance < kAccelFilterVariance)) continue;
      const double dt1 = k.timestamp - window[i - 1].timestamp;
      const double dt2 = window[i + 1].timestamp - k.timestamp;
      if (dt1 < kMinInterval || dt2 < kMinInterval || dt1 > kMaxInterval || dt2 > kMaxInterval) {
        continue;
      }
      optimizer.AddAccelEdge(poseIds[i - 1], poseIds[i], poseIds[i + 1], (dt1 + dt2) / 2.0,
                             Eigen::Vector3d::Zero(), kAccelSigma,
                             k.stationary ? kStationaryAccelWeight : 1.0);
    }
  }

  // Ages must be current before point vertices are added, because they decide which landmarks are
  // fixed: one that enters this run at age 19 becomes 20 here and is held. The call also gives
  // every id in the window an entry for the lookup below.
  UpdateLandmarkAges();

  // Points and projections; a landmark starts from its oldest observing keyframe's position.
  LandmarkVertexMap landmarks;
  for (size_t i = 0; i < n; ++i) {
    const VSLAM_Keyframe& k = window[i];
    // The floor applies before the stationary reduction, so the final weight can fall below it:
    // quality 0.05 becomes 0.1, then 0.03 when stationary. Quality 0.4 becomes 0.12.
    double weight = std::max(k.quality, kMinObservationWeight);
    if (k.stationary && k.quality < kLowQualityStationary) weight *= kLowQualityStationaryFactor;
    const size_t m = std::min({k.points.size(), k.observations.size(), k.landmarkIds.size()});
    for (size_t j = 0; j < m; ++j) {
      const uint64_t id = k.landmarkIds[j];
      auto it = landmarks.find(id);
      if (it == landmarks.end()) {
        const bool fixed = landmarkAges[id] >= kFixedLandmarkAge;
        it = landmarks.emplace(id, optimizer.AddPointVertex(k.points[j], fixed)).first;
      }
      optimizer.AddProjectionEdge(it->second, poseIds[i], k.observations[j], weight);
    }
  }
  return landmarks;
}

// The first stage settles the estimates by which outliers are judged, and the second refines
// without them. If the first is unusable, its iteration count is still returned but usable stays
// false, which makes OptimizeWithIMU roll back.
VSLAM_MappingEngine::StagesResult VSLAM_MappingEngine::RunStages(
    VSLAM_BundleAdjustment& optimizer) const {
  StagesResult result;
  const VSLAM_BundleAdjustment::StageResult first = optimizer.Optimize(kStageIterations);
  result.firstStageIterations = first.iterations;
  if (!first.usable) return result;

  result.removedOutliers = optimizer.RemoveOutlierProjections(VSLAM_BundleAdjustment::kOutlierChi2);
  if (verbose && result.removedOutliers > 0) {
    std::cout << "[BA] stage-2: removed " << result.removedOutliers << "/"
              << optimizer.ProjectionEdgeIds().size() << " outlier edges (chi2>5.991)" << std::endl;
  }
  // The second stage continues from the first stage's estimates.
  result.usable = optimizer.Optimize(kStageIterations).usable;
  return result;
}

bool VSLAM_MappingEngine::ValidateAcceleration(const VSLAM_BundleAdjustment& optimizer,
                                               const std::vector<int>& poseVertexIds) const {
  if (poseVertexIds.size() < 3 || window.size() <= 2) return true;
  int checked = 0;
  int violations = 0;
  for (size_t i = 1; i + 1 < poseVertexIds.size() && i + 1 < window.size(); ++i) {
    const VSLAM_Keyframe& k = window[i];
    const double dt1 = k.timestamp - window[i - 1].timestamp;
    const double dt2 = window[i + 1].timestamp - k.timestamp;
    if (!(dt1 >= kMinInterval && dt2 >= kMinInterval)) continue;
    const Eigen::Vector3d c0 = optimizer.GetPose(poseVertexIds[i - 1]).topRightCorner<3, 1>();
    const Eigen::Vector3d c1 = optimizer.GetPose(poseVertexIds[i]).topRightCorner<3, 1>();
    const Eigen::Vector3d c2 = optimizer.GetPose(poseVertexIds[i + 1]).topRightCorner<3, 1>();
    const double dt = (dt1 + dt2) / 2.0;
    // Second difference of three camera positions over the squared mean interval. Positions 0,
    // 0.01 and 0.03 m at 0.1 s steps give 0.01 / 0.01 = 1 m/s², too much for a stationary keyframe
    // but within the steady bound.
    const double a = (c2 - 2.0 * c1 + c0).norm() / (dt * dt);
    ++checked;
    // A keyframe counts once even if it breaks several bounds. One that fits none of the three
    // classes cannot violate, but still enlarges the checked total.
    if ((k.stationary && a > kStationaryMaxAccel) ||
        (k.accVariance < kSteadyVariance && a > kSteadyMaxAccel) ||
        (k.quality < kLowQuality && a > kLowQualityMaxAccel)) {
      ++violations;
    }
  }
  if (checked == 0) return true;
  // The comparison is strict: 2 violations in 10 pass and 3 in 10 fail. In short windows one
  // violation can decide, as 1 of 3 fails while 1 of 4 passes.
  return static_cast<double>(violations) / static_cast<double>(checked) < kMaxViolationRatio;
}

// Collecting ids in a set first counts a landmark once per run, however many keyframes see it. One
// that has left the window loses its entry, so it starts again at 1 if it returns.
void VSLAM_MappingEngine::UpdateLandmarkAges() {
  // Consecutive runs in which the landmark is somewhere in the window.
  std::unordered_set<uint64_t> inWindow;
  for (const VSLAM_Keyframe& k : window)
    inWindow.insert(k.landmarkIds.begin(), k.landmarkIds.end());
  for (uint64_t id : inWindow) ++landmarkAges[id];
  for (auto it = landmarkAges.begin(); it != landmarkAges.end();) {
    it = inWindow.count(it->first) ? std::next(it) : landmarkAges.erase(it);
  }
}

// Needs at least one saved pose, which the empty-window check in OptimizeWithIMU ensures. Keyframe
// points need no restoring because they are replaced only on commit; landmark ages keep this run's
// increment. Callers fill the export lists afterwards, since this empties them.
void VSLAM_MappingEngine::RollBack(const std::vector<Eigen::Matrix4d>& rollbackPoses) {
  if (verbose) {
    WriteLogLine("[ERROR]", "-", "[BA] Acceleration validation FAILED - rollback",
                 "OptimizeWithIMU", 557, "orvelhmd_mapping_engine");
  }
  for (size_t i = 0; i < window.size() && i < rollbackPoses.size(); ++i) {
    window[i].pose = rollbackPoses[i];
  }
  latestPose = rollbackPoses.back();
  trackerPoints.clear();
  trackerPointIds.clear();
  exportPoints.clear();
  exportFlags.clear();
}

int VSLAM_MappingEngine::OptimizeWithIMU() {
  const size_t n = window.size();
  if (!camera || n == 0) return -1;
  // During fast rotation the newest input pose is passed on unrefined. The tracker lists are
  // emptied, while the export lists and landmark ages stay as the previous run left them.
  if (window.back().gyroMean > kFastRotationDegPerSec) {
    latestPose = window.back().pose;
    trackerPoints.clear();
    trackerPointIds.clear();
    return 0;
  }

  std::vector<Eigen::Matrix4d> rollbackPoses;
  rollbackPoses.reserve(n);
  for (const VSLAM_Keyframe& k : window) rollbackPoses.push_back(k.pose);

  // A window with non-finite values never reaches the solver (which aborts on a non-finite
  // pose): its landmarks age as in any run, and it rolls back with the input positions.
  if (!WindowIsUsable()) {
    // BuildGraph, which normally updates the ages, is not reached on this path.
    UpdateLandmarkAges();
    std::map<uint64_t, Eigen::Vector3d> inputs;
    for (const VSLAM_Keyframe& k : window) {
      const size_t m = std::min({k.points.size(), k.observations.size(), k.landmarkIds.size()});
      // emplace ignores an id already present, so the oldest keyframe's position is kept, the same
      // choice BuildGraph makes for its vertices. The shortest list limits the loop because
      // lengths may differ here.
      for (size_t j = 0; j < m; ++j) inputs.emplace(k.landmarkIds[j], k.points[j]);
    }
    RollBack(rollbackPoses);
    for (const auto& [id, p] : inputs) {
      if (!p.allFinite()) continue;
      exportPoints.push_back(p);
      exportFlags.push_back(0);
    }
    return -1;
  }

  VSLAM_BundleAdjustment optimizer(camera, verbose);
  const LandmarkVertexMap landmarks = BuildGraph(optimizer);
  const std::vector<int> poseIds = optimizer.PoseVertexIds();
  std::unordered_map<int, Eigen::Vector3d> inputPositions;
  // Saved before solving, because GetPoint returns the solver's estimate afterwards and a failed
  // run must export the starting positions.
  for (const auto& [id, vertex] : landmarks) inputPositions[vertex] = optimizer.GetPoint(vertex);

  // A failed solve or a non-finite result must not reach the tracker either: it rolls back
  // with the input positions.
  const StagesResult stages = RunStages(optimizer);
  bool resultFinite = stages.usable;
  for (int id : poseIds) resultFinite = resultFinite && optimizer.GetPose(id).allFinite();
  for (const auto& [id, vertex] : landmarks) {
    resultFinite = resultFinite && optimizer.GetPoint(vertex).allFinite();
  }

  // Nothing in the window changes until both conditions hold. The finiteness test comes first so
  // that validation never works on NaN positions.
  if (resultFinite && ValidateAcceleration(optimizer, poseIds)) {
    latestPose = optimizer.GetPose(poseIds.back());
    trackerPoints.clear();
    trackerPointIds.clear();
    exportPoints.clear();
    exportFlags.clear();
    for (size_t i = 0; i < n; ++i) window[i].pose = optimizer.GetPose(poseIds[i]);
    const std::unordered_set<uint64_t> newest(window.back().landmarkIds.begin(),
                                              window.back().landmarkIds.end());
    std::unordered_map<uint64_t, Eigen::Vector3d> optimised;
    for (const auto& [id, vertex] : landmarks) {
      const Eigen::Vector3d p = optimizer.GetPoint(vertex);
      exportPoints.push_back(p);
      exportFlags.push_back(newest.count(id) ? 1 : 0);
      trackerPointIds.push_back(id);
      trackerPoints.push_back(p);
      optimised.emplace(id, p);
    }
    // Writing the result into each observing keyframe gives a shared landmark one common position
    // and lets the next run start from it. Observations stay as measured.
    for (VSLAM_Keyframe& k : window) {
      const size_t m = std::min(k.points.size(), k.landmarkIds.size());
      for (size_t j = 0; j < m; ++j) {
        auto it = optimised.find(k.landmarkIds[j]);
        if (it != optimised.end()) k.points[j] = it->second;
      }
    }
    return stages.firstStageIterations;
  }

  RollBack(rollbackPoses);
  for (const auto& [id, vertex] : landmarks) {
    // A finite result here means only the acceleration check failed, so the optimised positions
    // are still exported. After a failed or non-finite solve the saved inputs take their place.
    const Eigen::Vector3d p = resultFinite ? optimizer.GetPoint(vertex) : inputPositions[vertex];
    if (!p.allFinite()) continue;
    exportPoints.push_back(p);
    exportFlags.push_back(0);
  }
  return -1;
}
