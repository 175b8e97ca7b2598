// Back end of the stereo tracker: a sliding window of keyframes refined by a local bundle
// adjustment with IMU-derived motion constraints.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvelhmd_6dof/vslam_bundle_adjustment.h"
#include "orvelhmd_6dof/vslam_keyframe.h"

// The tracking system owns one engine and uses it from the image path's thread only (its reset
// clears window and landmarkAges under the system lock). After each new keyframe the system
// appends it to `window`, trims the window to 25 and calls OptimizeWithIMU once the window holds
// three or more; it then reads latestPose and the four output lists.
//
// A run either commits (keyframe poses and points replaced, latestPose the newest optimised
// pose, tracker and export lists filled) or rolls back (poses restored, trackerPoints empty,
// exportPoints with flags 0, −1). Rollback causes: implausible accelerations; and, so that
// nothing non-finite reaches the tracker, a window with non-finite poses, points, observations,
// times or quality scores, a keyframe whose three lists differ in length, a solver result that
// the solver reports unusable, or a non-finite optimised pose or point. In those last cases the
// export lists carry each landmark's input position (non-finite ones are left out) instead of
// the optimised one.
class VSLAM_MappingEngine {
 public:
  // Landmark id → point vertex id of one run. Its order (ascending ids) is the order of the four
  // output lists; callers rely only on the pairing of entries within a list pair.
  using LandmarkVertexMap = std::map<uint64_t, int>;

  // Outcome of the two optimisation stages of one run.
  struct StagesResult {
    int firstStageIterations = 0;  // R₁: iterations the first stage completed
    int removedOutliers = 0;       // projection edges the outlier pass took out
    bool usable = false;           // both stages produced a usable solution
  };

  // Maximum keyframes the system keeps in the window.
  static constexpr size_t kMaxWindow = 25;
  // A landmark in the window for this many consecutive runs or more is held fixed.
  static constexpr int32_t kFixedLandmarkAge = 20;
  // Iterations per optimisation stage.
  static constexpr int kStageIterations = 5;

  // −1: no camera, empty window, or rollback; 0: skipped for fast rotation (newest gyroMean
  // above 50 degrees per second); otherwise R₁, the first stage's completed iterations.
  int OptimizeWithIMU();

  // True when the optimised trajectory's accelerations are plausible for the window's IMU
  // statistics: fewer than 30 % of the checked interior keyframes violate their bound.
  bool ValidateAcceleration(const VSLAM_BundleAdjustment& optimizer,
                            const std::vector<int>& poseVertexIds) const;

  // The pieces of one run, in the order OptimizeWithIMU calls them.
  // Adds the window's pose vertices, relative-pose, zero-motion and acceleration edges, updates
  // landmarkAges, and adds the point vertices and projection edges. Returns the landmark map.
  LandmarkVertexMap BuildGraph(VSLAM_BundleAdjustment& optimizer);
  // First stage, outlier pass (with its verbose line), second stage.
  StagesResult RunStages(VSLAM_BundleAdjustment& optimizer) const;

  // Camera-to-tracking-frame pose of the newest keyframe after the last run.
  Eigen::Matrix4d latestPose = Eigen::Matrix4d::Identity();
  // Optimised landmark positions offered to the tracker, with their ids.
  std::vector<Eigen::Vector3d> trackerPoints;
  std::vector<uint64_t> trackerPointIds;
  // Landmark positions for the pose export, with 1 where the newest keyframe observes the
  // landmark, else 0.
  std::vector<Eigen::Vector3d> exportPoints;
  std::vector<int32_t> exportFlags;
  // Intrinsics of the stereo camera model's left rectified image (P1); empty while the system
  // has no camera model. Held by value, so a closed camera model leaves nothing dangling.
  std::optional<VSLAM_RectifiedIntrinsics> camera;
  // Keyframes, oldest first.
  std::deque<VSLAM_Keyframe> window;
  // Landmark id → number of consecutive runs, this one included, in which it was in the window.
  std::unordered_map<uint64_t, int32_t> landmarkAges;
  // The solver prints its progress and the run writes its diagnostic lines.
  bool verbose = false;

 private:
  bool WindowIsUsable() const;
  void UpdateLandmarkAges();
  // Restores the keyframe poses and latestPose, empties the four lists, and writes the rollback
  // line in verbose mode.
  void RollBack(const std::vector<Eigen::Matrix4d>& rollbackPoses);
};
