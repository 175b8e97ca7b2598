// Mapping engine: the graph a window builds, landmark ages, the fast-rotation skip, acceleration
// validation, convergence on synthetic windows with ground truth, and rollback.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orvelhmd_6dof/vslam_mapping_engine.h"
#include "orvelhmd_log.h"
#include "sim/keyframe_window.h"

namespace {

using EdgeKind = VSLAM_BundleAdjustment::EdgeKind;
// Shared by the engine and the projections computed here. The synthetic windows are solved with it
// too, so their observations have to fit the same intrinsics.
const VSLAM_RectifiedIntrinsics kCamera{270.0, 270.0, 320.0, 240.0};

// A pose with identity rotation, so camera axes stay parallel to the world's.
Eigen::Matrix4d Translation(double x, double y = 0.0, double z = 0.0) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return T;
}

// A keyframe at x along the first axis observing three landmarks 2 m ahead (ids 1..3).
VSLAM_Keyframe Keyframe(double t, double x, bool stationary, double accVariance,
                        double quality = 1.0) {
  // The observations are exact projections of the points from x, so a window of these keyframes
  // starts with no reprojection error.
  VSLAM_Keyframe k;
  k.timestamp = t;
  k.pose = Translation(x);
  k.stationary = stationary;
  k.accVariance = accVariance;
  k.quality = quality;
  for (uint64_t id = 1; id <= 3; ++id) {
    // World positions -0.3, 0 and 0.3 m along x, the same in each keyframe whatever its own x.
    const Eigen::Vector3d X(0.3 * static_cast<double>(id) - 0.6, 0.1, 2.0);
    k.landmarkIds.push_back(id);
    k.points.push_back(X);
    // Subtracting x moves the point into the camera's frame. Landmark 2 seen from x = 0.02 lands
    // at u = 270 * -0.02 / 2 + 320 = 317.3 and v = 270 * 0.1 / 2 + 240 = 253.5.
    k.observations.emplace_back(kCamera.fx * (X.x() - x) / X.z() + kCamera.cx,
                                kCamera.fy * X.y() / X.z() + kCamera.cy);
  }
  return k;
}

// Tallies of one graph's edges. The vectors keep the first information entry of each acceleration
// and projection edge, in edge order.
struct GraphCounts {
  int relative = 0, zeroMotion = 0, accel = 0, projection = 0;
  std::vector<double> accelInformation, projectionWeights;
};

// Walks the edges by id. Relative priors and zero-motion priors share one edge kind and differ
// just in their information, so a change of those sigmas in the engine must be followed here.
GraphCounts Count(const VSLAM_BundleAdjustment& ba) {
  GraphCounts c;
  for (int id = 0; id < ba.EdgeCount(); ++id) {
    const auto& e = ba.Edge(id);
    switch (e.kind) {
      case EdgeKind::kRelativePose:
        // Information 1e4 (σ 0.01) on both halves for relative priors, 4e4 (σ 0.005) for
        // zero-motion priors; anything else is a fault.
        if (std::abs(e.information[0] - 1e4) < 1e-6 && std::abs(e.information[1] - 1e4) < 1e-6) {
          ++c.relative;
        } else if (std::abs(e.information[0] - 4e4) < 1e-6 &&
                   std::abs(e.information[1] - 4e4) < 1e-6) {
          ++c.zeroMotion;
        } else {
          // Records the fault and carries on, so the remaining edges are still counted.
          ADD_FAILURE() << "relative-pose information " << e.information[0];
        }
        break;
      case EdgeKind::kAcceleration:
        ++c.accel;
        c.accelInformation.push_back(e.information[0]);
        break;
      case EdgeKind::kProjection:
        ++c.projection;
        c.projectionWeights.push_back(e.information[0]);
        break;
    }
  }
  return c;
}

TEST(MappingEngineGraph, ConstraintsPerWindowTable) {
  struct Case {
    const char* name;
    std::vector<double> times;
    bool stationary;
    double accVariance;
    int relative, zeroMotion, accel;
    double accelInformation;
  };
  // n keyframes give n - 1 relative priors and up to n - 2 acceleration edges, one per run of
  // three. A moving window gets acceleration edges at variance 0.01 but not at 0.1; a stationary
  // one gets them at 0.1, with ten times the information (0.625 against 0.0625). Both intervals of
  // a run must lie within 0.001 to 2.0 s: in {0, 2.001, 3.001} the first is too long, so the
  // single run is dropped while both relative priors stay.
  const std::vector<Case> cases = {
      {"moving, 5 keyframes", {0, 0.2, 0.4, 0.6, 0.8}, false, 0.1, 4, 0, 0, 0},
      {"steady, 5 keyframes", {0, 0.2, 0.4, 0.6, 0.8}, false, 0.01, 4, 0, 3, 0.0625},
      {"stationary, 5 keyframes", {0, 0.2, 0.4, 0.6, 0.8}, true, 0.1, 4, 4, 3, 0.625},
      {"intervals 0.001 s", {0, 0.001, 0.002}, false, 0.01, 2, 0, 1, 0.0625},
      {"intervals 2.0 s", {0, 2.0, 4.0}, false, 0.01, 2, 0, 1, 0.0625},
      {"interval 2.001 s", {0, 2.001, 3.001}, false, 0.01, 2, 0, 0, 0},
      {"interval 0.0009 s", {0, 0.0009, 1.0}, false, 0.01, 2, 0, 0, 0},
      {"one keyframe", {0}, true, 0.01, 0, 0, 0, 0},
      {"two stationary keyframes", {0, 0.2}, true, 0.01, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, because BuildGraph also advances the landmark ages it holds.
    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    for (size_t i = 0; i < c.times.size(); ++i) {
      engine.window.push_back(
          Keyframe(c.times[i], 0.01 * static_cast<double>(i), c.stationary, c.accVariance));
    }
    VSLAM_BundleAdjustment ba(engine.camera, false);
    engine.BuildGraph(ba);
    const GraphCounts counts = Count(ba);
    EXPECT_EQ(counts.relative, c.relative);
    EXPECT_EQ(counts.zeroMotion, c.zeroMotion);
    EXPECT_EQ(counts.accel, c.accel);
    // Without acceleration edges this loop does nothing, so the 0 in those rows is a filler and
    // not an expected value.
    for (double info : counts.accelInformation) EXPECT_DOUBLE_EQ(info, c.accelInformation);
    // Each keyframe sees three landmarks, so five keyframes make 15 edges.
    EXPECT_EQ(counts.projection, static_cast<int>(3 * c.times.size()));
    // Only the oldest pose is held; landmarks start free.
    const std::vector<int>& poses = ba.PoseVertexIds();
    // Stops here on a wrong count; the loop below takes pose i as keyframe i of the window.
    ASSERT_EQ(poses.size(), c.times.size());
    for (size_t i = 0; i < poses.size(); ++i) EXPECT_EQ(ba.IsVertexFixed(poses[i]), i == 0);
  }
}

TEST(MappingEngineGraph, ObservationWeightsTable) {
  struct Case {
    double quality;
    bool stationary;
    double weight;
  };
  // Quality is raised to at least 0.1, and a stationary keyframe below 0.5 is then scaled by 0.3.
  // Quality 0.05 gives 0.1 when moving and 0.1 * 0.3 = 0.03 when stationary: the floor comes first
  // and is not applied again. At exactly 0.5 the scaling no longer applies.
  const std::vector<Case> cases = {{1.0, false, 1.0},      {0.05, false, 0.1},
                                   {0.4, true, 0.4 * 0.3}, {0.05, true, 0.1 * 0.3},
                                   {0.5, true, 0.5},       {0.6, true, 0.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE("quality " + std::to_string(c.quality) + (c.stationary ? " stationary" : ""));
    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    // A single keyframe, so the graph holds projection edges and no motion priors.
    engine.window.push_back(Keyframe(0.0, 0.0, c.stationary, 0.1, c.quality));
    VSLAM_BundleAdjustment ba(engine.camera, false);
    engine.BuildGraph(ba);
    const GraphCounts counts = Count(ba);
    ASSERT_EQ(counts.projectionWeights.size(), 3u);
    for (double w : counts.projectionWeights) EXPECT_DOUBLE_EQ(w, c.weight);
  }
}

TEST(MappingEngineGraph, LandmarkAgesAndTheFixedAge) {
  VSLAM_MappingEngine engine;
  engine.camera = kCamera;
  engine.window.push_back(Keyframe(0.0, 0.0, false, 0.1));
  engine.window.push_back(Keyframe(0.2, 0.02, false, 0.1));
  // Chosen around the limit: one step takes 19 to 20 and 18 to 19.
  engine.landmarkAges = {{1, 19}, {2, 18}, {77, 40}};  // 77 has left the window
  VSLAM_BundleAdjustment ba(engine.camera, false);
  const VSLAM_MappingEngine::LandmarkVertexMap landmarks = engine.BuildGraph(ba);
  // An age grows by one per BuildGraph call, not per observation: both keyframes see landmark 1,
  // yet 19 becomes 20. Landmark 3 had no entry and starts at 1; id 77 is dropped because no
  // keyframe in the window sees it.
  EXPECT_EQ(engine.landmarkAges, (std::unordered_map<uint64_t, int32_t>{{1, 20}, {2, 19}, {3, 1}}));
  ASSERT_EQ(landmarks.size(), 3u);
  EXPECT_TRUE(ba.IsVertexFixed(landmarks.at(1)));   // age reached exactly 20
  EXPECT_FALSE(ba.IsVertexFixed(landmarks.at(2)));  // 19
  EXPECT_FALSE(ba.IsVertexFixed(landmarks.at(3)));  // new
  // Each landmark has one vertex and starts from the oldest keyframe's position.
  for (const auto& [id, vertex] : landmarks) {
    // Ids run from 1 to 3 in list order, so id - 1 is the index of the point.
    EXPECT_EQ(ba.GetPoint(vertex), engine.window.front().points[id - 1]);
  }
}

TEST(MappingEngine, NoCameraEmptyWindowAndFastRotation) {
  VSLAM_MappingEngine engine;
  EXPECT_EQ(engine.OptimizeWithIMU(), -1);  // no camera
  engine.camera = kCamera;
  EXPECT_EQ(engine.OptimizeWithIMU(), -1);  // empty window
  // Neither refused call has touched the pose.
  EXPECT_EQ(engine.latestPose, Eigen::Matrix4d::Identity());

  // Just at and just above the limit: 50.0 still optimises, 50.001 skips.
  for (double gyro : {50.0, 50.001}) {
    SCOPED_TRACE(gyro);
    VSLAM_MappingEngine e;
    e.camera = kCamera;
    for (int i = 0; i < 3; ++i) e.window.push_back(Keyframe(0.2 * i, 0.02 * i, false, 0.1));
    // Set on the newest keyframe alone, which is enough to trigger the skip.
    e.window.back().gyroMean = gyro;
    // Marker values that no keyframe holds, so it is visible which lists a skipped run clears and
    // which it keeps.
    e.trackerPoints = {Eigen::Vector3d(9, 9, 9)};
    e.trackerPointIds = {9};
    e.exportPoints = {Eigen::Vector3d(8, 8, 8)};
    e.exportFlags = {1};
    const int r = e.OptimizeWithIMU();
    if (gyro > 50.0) {
      EXPECT_EQ(r, 0);
      // The skip still passes on the newest keyframe's unoptimised pose.
      EXPECT_EQ(e.latestPose, e.window.back().pose);
      EXPECT_TRUE(e.trackerPoints.empty());
      EXPECT_TRUE(e.trackerPointIds.empty());
      EXPECT_EQ(e.exportPoints.size(), 1u);  // export lists keep their contents
      // The skip comes before BuildGraph, so no landmark has aged.
      EXPECT_TRUE(e.landmarkAges.empty());
    } else {
      // The window is already consistent, so the solver may stop before its iterations.
      EXPECT_GE(r, 0);
      EXPECT_EQ(e.trackerPoints.size(), 3u);
    }
  }
}

TEST(MappingEngine, ValidationTable) {
  // Twelve keyframes 0.1 s apart on a line with one 1 cm bump at keyframe 5: second differences
  // give 1, 2 and 1 m/s² at keyframes 4, 5 and 6, all other interior keyframes 0.
  struct Case {
    const char* name;
    std::vector<int> stationary;  // interior keyframes flagged stationary (bound 0.5 m/s²)
    double interval;
    bool accepted;
  };
  // Of 12 keyframes 10 are interior. The bump gives 0.01 / 0.1² = 1 m/s² beside the peak and 0.02
  // / 0.1² = 2 at it, both above the stationary bound of 0.5. Three violations in ten reject and
  // two accept. An unflagged keyframe has a looser bound, since the row without flags passes with
  // the same 2 m/s². At 3 s the peak is 0.02 / 9 = 0.002 m/s².
  const std::vector<Case> cases = {
      {"3 of 10 violate", {4, 5, 6}, 0.1, false},
      {"2 of 10 violate", {4, 5}, 0.1, true},
      {"none flagged", {}, 0.1, true},
      // Intervals above 2 s are checked too: 1 cm over 3 s is far below every bound.
      {"3 s intervals", {4, 5, 6}, 3.0, true},
      // Below 0.001 s nothing is checked, which accepts.
      {"0.0005 s intervals", {4, 5, 6}, 0.0005, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    VSLAM_BundleAdjustment ba(kCamera, false);
    std::vector<int> ids;
    for (int i = 0; i < 12; ++i) {
      VSLAM_Keyframe k = Keyframe(c.interval * i, i == 5 ? 0.01 : 0.0, false, 0.1);
      // Flags the keyframe when its index is in the case's list.
      for (int s : c.stationary) k.stationary = k.stationary || s == i;
      // The vertices carry the same poses as the window, in the same order: the check takes its
      // positions from the vertices and its times and flags from the window.
      ids.push_back(ba.AddPoseVertex(k.pose, false));
      engine.window.push_back(k);
    }
    EXPECT_EQ(engine.ValidateAcceleration(ba, ids), c.accepted);
  }
  // Fewer than three ids, or a window of two, accept without looking.
  VSLAM_MappingEngine engine;
  VSLAM_BundleAdjustment ba(kCamera, false);
  // A 0.5 m jump between stationary keyframes, which would fail at once if it were examined.
  engine.window = {Keyframe(0, 0, true, 0.1), Keyframe(0.1, 0.5, true, 0.1)};
  const std::vector<int> ids = {ba.AddPoseVertex(Translation(0), false),
                                ba.AddPoseVertex(Translation(0.5), false),
                                ba.AddPoseVertex(Translation(0), false)};
  EXPECT_TRUE(engine.ValidateAcceleration(ba, ids));
  // The third keyframe completes a run: |0 - 2 * 0.5 + 0| / 0.1² = 100 m/s² at the single interior
  // keyframe. Two ids still accept; three now reject.
  engine.window.push_back(Keyframe(0.2, 0.0, true, 0.1));
  EXPECT_TRUE(engine.ValidateAcceleration(ba, {ids[0], ids[1]}));
  EXPECT_FALSE(engine.ValidateAcceleration(ba, ids));
}

// --- synthetic windows ----------------------------------------------------------------------

orvel::sim::SinusoidTrajectory Trajectory() {
  return orvel::sim::SinusoidTrajectory(orvel::sim::SinusoidTrajectory::Options{});
}

// Joins parallel id and point lists. A length mismatch is reported and the loop stops at the
// shorter list. A repeated id would overwrite its earlier entry and leave the map smaller, which a
// caller's size check then catches.
std::map<uint64_t, Eigen::Vector3d> AsMap(const std::vector<uint64_t>& ids,
                                          const std::vector<Eigen::Vector3d>& points) {
  EXPECT_EQ(ids.size(), points.size());
  std::map<uint64_t, Eigen::Vector3d> m;
  for (size_t i = 0; i < ids.size() && i < points.size(); ++i) m[ids[i]] = points[i];
  return m;
}

TEST(MappingEngineConvergence, RecoversLandmarksAndNewestPoseAndDropsOutliers) {
  const auto trajectory = Trajectory();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    orvel::sim::KeyframeWindowOptions options;
    options.seed = seed;
    const orvel::sim::KeyframeWindow truth = orvel::sim::MakeKeyframeWindow(trajectory, options);
    // Without injected outliers the check for missed ones below would pass without testing
    // anything.
    ASSERT_FALSE(truth.outliers.empty());

    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    engine.window = truth.window;
    // Settled landmarks (held fixed in this run) pin the scale that projections leave free.
    for (const auto& [id, age] : truth.landmarkAges) engine.landmarkAges[id] = age;

    // The outlier pass, through the same pieces OptimizeWithIMU runs, on a copy of the engine.
    {
      // BuildGraph ages the landmarks, so working on a copy lets the full run below start from the
      // untouched state.
      VSLAM_MappingEngine copy = engine;
      VSLAM_BundleAdjustment ba(copy.camera, false);
      copy.BuildGraph(ba);
      const VSLAM_MappingEngine::StagesResult stages = copy.RunStages(ba);
      EXPECT_TRUE(stages.usable);
      // Counts observations across keyframes. It finds the right edge because BuildGraph adds one
      // projection edge per observation, in window order and then list order.
      size_t edge = 0;
      int missed = 0;
      for (size_t k = 0; k < truth.window.size(); ++k) {
        for (size_t j = 0; j < truth.window[k].landmarkIds.size(); ++j, ++edge) {
          const bool injected = truth.outliers.count({k, j}) > 0;
          // An injected outlier counts as missed when its edge is still active after the stages.
          if (injected && ba.Edge(ba.ProjectionEdgeIds()[edge]).active) ++missed;
        }
      }
      EXPECT_EQ(missed, 0) << "of " << truth.outliers.size() << " injected outliers";
      // Good observations may be removed as well, so this is a lower bound.
      EXPECT_GE(stages.removedOutliers, static_cast<int>(truth.outliers.size()));
    }

    // Taken before the run, since a successful one overwrites the poses in the window.
    const Eigen::Matrix4d inputNewest = engine.window.back().pose;
    const int r = engine.OptimizeWithIMU();
    EXPECT_EQ(r, VSLAM_MappingEngine::kStageIterations);

    const auto optimised = AsMap(engine.trackerPointIds, engine.trackerPoints);
    // Checked before the lookups below, where at() throws for an id that is not there.
    ASSERT_EQ(optimised.size(), truth.trueLandmarks.size());
    double inputError = 0, outputError = 0;
    size_t free = 0;
    for (const auto& [id, p] : truth.trueLandmarks) {
      // Landmarks with a given age are the settled ones and do not show what the solver gained, so
      // the averages leave them out.
      if (truth.landmarkAges.count(id)) {
        continue;
      }
      ++free;
      outputError += (optimised.at(id) - p).norm();
      for (size_t k = 0; k < truth.window.size(); ++k) {
        bool found = false;
        for (size_t j = 0; j < truth.window[k].landmarkIds.size() && !found; ++j) {
          if (truth.window[k].landmarkIds[j] == id) {
            // The input error uses the first keyframe that sees the landmark, because the vertex
            // starts from that position. Later keyframes may hold other estimates.
            inputError += (truth.window[k].points[j] - p).norm();
            found = true;
          }
        }
        if (found) break;
      }
    }
    ASSERT_GE(free, 8u);
    inputError /= static_cast<double>(free);
    outputError /= static_cast<double>(free);
    // Each pair is the translation error in metres and the rotation error in radians; the printout
    // converts them to millimetres and degrees.
    const auto [inT, inR] = orvel::sim::PoseError(inputNewest, truth.truePoses.back());
    const auto [outT, outR] = orvel::sim::PoseError(engine.latestPose, truth.truePoses.back());
    std::printf(
        "[ convergence ] seed %u: free landmarks %zu, mean landmark error %.2f mm -> %.2f mm, "
        "newest pose %.2f mm / %.3f deg -> %.2f mm / %.3f deg, outliers %zu\n",
        seed, free, inputError * 1e3, outputError * 1e3, inT * 1e3, inR * 180 / M_PI, outT * 1e3,
        outR * 180 / M_PI, truth.outliers.size());
    EXPECT_LT(outputError, 0.01);
    // Compared with the input and not with a fixed bound, so the pose has to improve for each
    // seed.
    EXPECT_LT(outT, inT);
    EXPECT_LT(outR, inR);

    // Commit: keyframe poses and points replaced, flags 1 exactly for the newest keyframe's
    // landmarks (export and tracker lists compared as maps via their positions).
    EXPECT_EQ(engine.window.back().pose, engine.latestPose);
    ASSERT_EQ(engine.exportPoints.size(), engine.exportFlags.size());
    ASSERT_EQ(engine.exportPoints.size(), optimised.size());
    const auto& newestIds = engine.window.back().landmarkIds;
    for (size_t i = 0; i < engine.exportPoints.size(); ++i) {
      // The export list has no ids, so the id is found by exact position: both lists must hold
      // identical values. Zero stands for not found, which works while no landmark has id 0.
      uint64_t id = 0;
      for (const auto& [lid, p] : optimised) {
        if (p == engine.exportPoints[i]) id = lid;
      }
      ASSERT_NE(id, 0u) << "export point without a tracker point";
      const bool inNewest = std::find(newestIds.begin(), newestIds.end(), id) != newestIds.end();
      EXPECT_EQ(engine.exportFlags[i], inNewest ? 1 : 0);
    }
    for (const VSLAM_Keyframe& k : engine.window) {
      for (size_t j = 0; j < k.landmarkIds.size(); ++j) {
        // Exact equality: after a commit the keyframes that see a landmark hold the same position
        // for it, replacing their separate estimates.
        EXPECT_EQ(k.points[j], optimised.at(k.landmarkIds[j]));
      }
    }
  }
}

TEST(MappingEngineConvergence, VerboseRunPrintsTheOutlierLine) {
  const auto trajectory = Trajectory();
  orvel::sim::KeyframeWindowOptions options;
  const orvel::sim::KeyframeWindow truth = orvel::sim::MakeKeyframeWindow(trajectory, options);
  VSLAM_MappingEngine engine;
  engine.camera = kCamera;
  engine.verbose = true;
  engine.window = truth.window;
  // Each observation is one projection edge, so this sum is the total the printed line must show
  // after the slash.
  size_t observations = 0;
  for (const auto& k : truth.window) observations += k.landmarkIds.size();
  testing::internal::CaptureStdout();
  engine.OptimizeWithIMU();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string tail = "/" + std::to_string(observations) + " outlier edges (chi2>5.991)\n";
  // The number of removed edges follows this text and is left open; the total is then searched
  // from here on, so it must come after the prefix.
  const size_t at = out.find("[BA] stage-2: removed ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(tail, at), std::string::npos) << out.substr(at, 80);
}

// A window whose keyframes claim to be stationary while the images show a 5 cm zig-zag: the
// optimised accelerations fail validation and the run rolls back.
orvel::sim::KeyframeWindow ZigZagWindow() {
  // Builds the window in three steps: a generated window, a sideways shift of the odd keyframes,
  // and observations recomputed to agree with it.
  const auto trajectory = Trajectory();
  orvel::sim::KeyframeWindowOptions options;
  // At 0.1 s a 5 cm zig-zag means second differences of about 2 * 0.05 / 0.1² = 10 m/s², far above
  // the 0.5 allowed for stationary keyframes.
  options.interval = 0.1;
  // No outliers, so the images speak for the zig-zag without contradiction.
  options.outlierRatio = 0;
  options.poseErrorTranslation = 0.005;
  orvel::sim::KeyframeWindow w = orvel::sim::MakeKeyframeWindow(trajectory, options);
  for (size_t k = 0; k < w.window.size(); ++k) {
    w.window[k].stationary = true;
    const double shift = (k % 2) ? 0.05 : 0.0;
    // The estimate and the true pose move together, so the solver has no reason to smooth the
    // shift away and the validation meets it.
    w.window[k].pose(0, 3) += shift;
    w.truePoses[k](0, 3) += shift;
    // Observations as seen from the shifted camera.
    const Eigen::Matrix4d Tcw = w.truePoses[k].inverse();
    for (size_t j = 0; j < w.window[k].landmarkIds.size(); ++j) {
      const Eigen::Vector3d c =
          Tcw.topLeftCorner<3, 4>() * w.trueLandmarks.at(w.window[k].landmarkIds[j]).homogeneous();
      w.window[k].observations[j] = Eigen::Vector2d(kCamera.fx * c.x() / c.z() + kCamera.cx,
                                                    kCamera.fy * c.y() / c.z() + kCamera.cy);
    }
  }
  return w;
}

// Global because the log callback is a plain function pointer and cannot carry a capture.
std::vector<std::string> gLogLines;
// Copies the text by its given size, so no terminator is needed and nothing depends on the buffer
// afterwards.
void CaptureLog(const char* text, uint64_t size) { gLogLines.emplace_back(text, size); }

TEST(MappingEngineRollback, ImplausibleAccelerationRestoresPosesAndExportsOptimisedPoints) {
  const orvel::sim::KeyframeWindow w = ZigZagWindow();
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    engine.verbose = verbose;
    engine.window = w.window;
    // Left over from an imagined earlier run, to show that a rollback clears the tracker lists.
    engine.trackerPoints = {Eigen::Vector3d(1, 2, 3)};
    engine.trackerPointIds = {5};
    gLogLines.clear();
    RegisterDebugCallback(CaptureLog);
    testing::internal::CaptureStdout();
    const int r = engine.OptimizeWithIMU();
    testing::internal::GetCapturedStdout();
    // Unregistered before the first check, because a failing ASSERT leaves the test at once and
    // would keep the callback in place.
    RegisterDebugCallback(nullptr);

    EXPECT_EQ(r, -1);
    for (size_t k = 0; k < w.window.size(); ++k) {
      // Exact equality: the rollback leaves the input values themselves, not close ones.
      EXPECT_EQ(engine.window[k].pose, w.window[k].pose);
      EXPECT_EQ(engine.window[k].points, w.window[k].points);
    }
    EXPECT_EQ(engine.latestPose, w.window.back().pose);
    EXPECT_TRUE(engine.trackerPoints.empty());
    EXPECT_TRUE(engine.trackerPointIds.empty());
    // Unlike the tracker lists, the export is filled after a rollback, with one point per landmark
    // and flags of 0.
    ASSERT_EQ(engine.exportPoints.size(), w.trueLandmarks.size());
    ASSERT_EQ(engine.exportFlags.size(), w.trueLandmarks.size());
    for (int32_t f : engine.exportFlags) EXPECT_EQ(f, 0);
    // The export carries optimised positions: closer to the truth than the inputs were.
    double moved = 0;
    for (const Eigen::Vector3d& p : engine.exportPoints) {
      ASSERT_TRUE(p.allFinite());
      double nearestInput = std::numeric_limits<double>::infinity();
      for (const auto& k : w.window) {
        for (const auto& q : k.points) nearestInput = std::min(nearestInput, (p - q).norm());
      }
      // Keeps the largest distance from an export point to its nearest input position. Above 0.1
      // mm at least one point is not a copy of an input, so the export comes from the solver.
      moved = std::max(moved, nearestInput);
    }
    EXPECT_GT(moved, 1e-4);

    bool logged = false;
    for (const std::string& l : gLogLines) {
      // The text is matched as a whole, the function name and the number in the prefix included,
      // so a change to that log line must be made here too.
      logged = logged || l.find(
                             "[orvelhmd_mapping_engine OptimizeWithIMU L.557][ERROR]"
                             "[BA] Acceleration validation FAILED - rollback") != std::string::npos;
    }
    // The failure is logged in verbose mode only, while the rollback is the same in both.
    EXPECT_EQ(logged, verbose);
  }
}

TEST(MappingEngineRollback, NonFiniteOrMalformedWindowsLeakNothingNonFinite) {
  const auto trajectory = Trajectory();
  orvel::sim::KeyframeWindowOptions options;
  const orvel::sim::KeyframeWindow w = orvel::sim::MakeKeyframeWindow(trajectory, options);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // A plain function pointer; the lambdas in the table capture nothing and therefore convert to
    // it.
    void (*spoil)(std::deque<VSLAM_Keyframe>&, double);
    double value;
    size_t lostLandmarks;  // landmarks whose only input position is not finite
  };
  // Each row spoils one value of a good window. Only the bad point costs an export point: the
  // landmark's position is taken from keyframe 0 and is not finite there. A bad observation, pose,
  // quality or list length leaves the positions usable.
  const std::vector<Case> cases = {
      {"NaN observation", [](auto& win, double v) { win[4].observations[3].x() = v; }, nan, 0},
      {"infinite observation", [](auto& win, double v) { win[9].observations[0].y() = v; }, inf, 0},
      // Landmark positions come from the oldest observing keyframe: spoil it there.
      {"NaN point", [](auto& win, double v) { win[0].points[2].z() = v; }, nan, 1},
      {"NaN pose", [](auto& win, double v) { win[3].pose(1, 3) = v; }, nan, 0},
      {"NaN quality", [](auto& win, double v) { win[2].quality = v; }, nan, 0},
      {"lists of different lengths", [](auto& win, double) { win[5].observations.pop_back(); }, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VSLAM_MappingEngine engine;
    engine.camera = kCamera;
    engine.window = w.window;
    c.spoil(engine.window, c.value);
    // Copied after the spoiling, since the window is expected to come back with the bad value
    // still in it.
    const std::deque<VSLAM_Keyframe> input = engine.window;
    EXPECT_EQ(engine.OptimizeWithIMU(), -1);
    for (size_t k = 0; k < input.size(); ++k) {
      // NaN never equals itself, so a plain comparison would fail for the spoiled pose. Equal
      // entries and NaN entries must add up to 16: 15 + 1 for the pose with the NaN, 16 + 0 for
      // the others.
      EXPECT_TRUE(engine.window[k].pose.cwiseEqual(input[k].pose).count() +
                      input[k].pose.array().isNaN().count() ==
                  16);
    }
    EXPECT_TRUE(engine.trackerPoints.empty());
    // Landmarks without a finite position are left out of the export, and the flags shrink with
    // it.
    EXPECT_EQ(engine.exportPoints.size(), w.trueLandmarks.size() - c.lostLandmarks);
    EXPECT_EQ(engine.exportFlags.size(), engine.exportPoints.size());
    // Every export point is finite and one of the input positions.
    for (const Eigen::Vector3d& p : engine.exportPoints) {
      EXPECT_TRUE(p.allFinite());
      bool isInput = false;
      for (const auto& k : input) {
        // An exact match with an input point, in contrast to the failed validation above: here the
        // solver's positions are not exported.
        for (const auto& q : k.points) isInput = isInput || q == p;
      }
      EXPECT_TRUE(isInput);
    }
    for (int32_t f : engine.exportFlags) EXPECT_EQ(f, 0);
  }
}

}  // namespace
