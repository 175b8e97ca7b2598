// Landmark depth estimator: DLT on exact and noisy tracks, the far-landmark rule, the spread and
// commit gates, pruning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "orvelhmd_6dof/vslam_depth_estimator.h"
#include "sim/stereo_rig.h"
#include "tests/tracking/tracker_test_support.h"

namespace orvel::test {
namespace {

using orvel::vslam::InverseTransformPoint;
using orvel::vslam::TransformPoint;

// These tests feed a depth estimator synthetic pixels of known world points and check what it
// stores in its tracks and writes back to a landmark's position. Most go through Observe, which
// fills a landmark and a frame for one camera pose, and then Update; others call Triangulate,
// CommitDepth or Prune directly to isolate one step. The estimator keeps tracks by landmark id, so
// a test that reuses an id needs a new fixture or an emptying Prune. The member order matters: the
// camera is built from the rig, and the estimator is handed a raw pointer to the camera.
struct Fixture {
  sim::StereoRig rig;
  std::unique_ptr<VSLAM_StereoCamera> camera = CameraFromRig(rig);
  VSLAM_DepthEstimator estimator{camera.get(), 5, 10, 0.03, 0.5, 1.0};
  double Baseline() const { return camera->bf / camera->P1.at<double>(0, 0); }
};

// Observes `world` from `pose`: the landmark's raw pixel and a frame with that pose.
void Observe(const sim::StereoRig& rig, const Eigen::Vector3d& world, const Eigen::Matrix4d& pose,
             double t, VSLAM_Landmark& landmark, VSLAM_StereoFrame& frame, double noisePx = 0.0,
             std::mt19937_64* rng = nullptr) {
  // The pose maps camera to world, so its inverse brings the point into the camera before
  // projection. The landmark's stored position is left alone, which lets a test keep it
  // deliberately wrong.
  Eigen::Vector2d px = RawPixel(rig, InverseTransformPoint(pose, world));
  if (rng != nullptr) {
    // Noise is added only when a generator is passed, and noisePx must then be above zero, because
    // a normal distribution requires a positive deviation.
    std::normal_distribution<double> n(0.0, noisePx);
    px += Eigen::Vector2d(n(*rng), n(*rng));
  }
  landmark.x = static_cast<float>(px.x());
  landmark.y = static_cast<float>(px.y());
  frame.pose = pose;
  frame.timestamp = t;
}

TEST(DepthEstimator, NoiseFreeDltReproducesThePoint) {
  Fixture fx;
  // Cameras turning and moving around a point 1.5 m ahead; the newest camera frame is checked.
  const Eigen::Vector3d world(0.2, -0.1, 1.5);
  VSLAM_DepthEstimator::Track track;
  for (int i = 0; i < 7; ++i) {
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(0.03 * i, Eigen::Vector3d::UnitY()).toRotationMatrix() *
        Eigen::AngleAxisd(-0.01 * i, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix4d pose = Pose(R, Eigen::Vector3d(0.07 * i, 0.01 * i, 0.02 * i));
    const Eigen::Vector2d px = RawPixel(fx.rig, InverseTransformPoint(pose, world));
    track.observations.push_back(
        {0.1 * i, static_cast<float>(px.x()), static_cast<float>(px.y()), pose});
  }
  const auto [point, baseline] = fx.estimator.Triangulate(track);
  // Triangulate answers in the frame of the newest camera, so the truth is moved there too.
  const Eigen::Vector3d truth = InverseTransformPoint(track.observations.back().pose, world);
  std::printf("[ info ] DLT error %.3g m, spread %.3f m\n", (point - truth).norm(), baseline);
  EXPECT_LT((point - truth).norm(), 1e-6);
  // The last camera is six steps from the first: (0.42, 0.06, 0.12) m, a spread of about 0.441 m.
  EXPECT_NEAR(baseline, (Eigen::Vector3d(0.07, 0.01, 0.02) * 6).norm(), 1e-12);
}

// Far landmarks with a stereo prior off by a known 8 %, observed with 0.3 px noise while the head
// walks 0.3 m sideways: the committed depths lie nearer the truth on average than the priors.
TEST(DepthEstimator, NoisyTracksCommitDepthsCloserThanTheirPriors) {
  Fixture fx;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> depth(2.45, 2.85), side(-0.6, 0.6);
  double priorError = 0.0, finalError = 0.0;
  int committed = 0;
  const int kLandmarks = 40;
  for (int id = 0; id < kLandmarks; ++id) {
    const double z = depth(rng);
    // Guards the setup: a nearer point would fall under the far-landmark rule and gather no
    // observations, leaving nothing to refine.
    ASSERT_GT(z, 35.0 * fx.Baseline());
    const Eigen::Vector3d world(side(rng) * z * 0.6, side(rng) * z * 0.4, z);
    VSLAM_Landmark landmark;
    landmark.id = id;
    // Alternating signs keep a constant bias towards near or far from passing as an improvement.
    // At 2.5 m the prior is off by 0.2 m along the axis.
    landmark.position = world * ((id % 2 == 0) ? 1.08 : 0.92);  // along the first camera's ray
    priorError += (landmark.position - world).norm();
    VSLAM_StereoFrame frame;
    const Eigen::Vector3d start = landmark.position;
    for (int i = 0; i < 10; ++i) {
      const Eigen::Matrix4d pose = Translation(Eigen::Vector3d(0.033 * i, 0.004 * i, 0.0));
      Observe(fx.rig, world, pose, i / 30.0, landmark, frame, 0.3, &rng);
      fx.estimator.Update(landmark, frame);
    }
    // Any change of the stored position counts as a commit, even one that made it worse; the mean
    // error below judges the quality.
    if ((landmark.position - start).norm() > 0) ++committed;
    finalError += (landmark.position - world).norm();
  }
  priorError /= kLandmarks;
  finalError /= kLandmarks;
  std::printf(
      "[ info ] mean position error: prior %.4f m, after refinement %.4f m (%d of %d "
      "committed)\n",
      priorError, finalError, committed, kLandmarks);
  EXPECT_GT(committed, kLandmarks / 2);
  EXPECT_LT(finalError, 0.75 * priorError);
}

TEST(DepthEstimator, OnlyLandmarksBeyondThirtyFiveBaselinesGainObservations) {
  Fixture fx;
  struct Case {
    double baselines;
    size_t observations;
  };
  for (const Case c : {Case{34.0, 0}, Case{36.0, 5}}) {
    SCOPED_TRACE(c.baselines);
    // Both cases use id 3, so the first case's track has to go before the second starts.
    fx.estimator.Prune({});
    const Eigen::Vector3d world(0.0, 0.0, c.baselines * fx.Baseline());
    VSLAM_Landmark landmark;
    landmark.id = 3;
    landmark.position = world;
    VSLAM_StereoFrame frame;
    // The camera never moves, so the spread stays zero and even five observations give no depth to
    // commit.
    for (int i = 0; i < 5; ++i) {
      Observe(fx.rig, world, Eigen::Matrix4d::Identity(), i, landmark, frame);
      fx.estimator.Update(landmark, frame);
    }
    // A near landmark still gets a track, only an empty one. The count is checked first because
    // the indexing below would itself create a missing entry.
    ASSERT_EQ(fx.estimator.tracks.count(3), 1u);
    EXPECT_EQ(fx.estimator.tracks[3].observations.size(), c.observations);
    EXPECT_EQ(landmark.position, world);
  }
}

// Five observations whose farthest camera lies `spread` metres from the oldest, of a landmark at
// 2.6 m whose stored position is 5 % too far.
TEST(DepthEstimator, CameraSpreadDecidesTriangulationAndCommit) {
  struct Case {
    double spread;
    bool triangulates, commits;
  };
  // The first two spreads lie on either side of the triangulation gate, the last two on either
  // side of the stricter commit gate.
  for (const Case c :
       {Case{0.029, false, false}, Case{0.05, true, false}, Case{0.12, true, true}}) {
    SCOPED_TRACE(c.spread);
    Fixture fx;
    const Eigen::Vector3d world(0.1, 0.05, 2.6);
    VSLAM_Landmark landmark;
    landmark.id = 1;
    landmark.position = world * 1.05;
    const Eigen::Vector3d start = landmark.position;
    VSLAM_StereoFrame frame;
    for (int i = 0; i < 5; ++i) {
      // Cameras stand at 0, 1/4, 1/2, 3/4 and all of the spread, so only the fifth observation
      // reaches the full value: for 0.12 m they are at 0, 0.03, 0.06, 0.09 and 0.12.
      Observe(fx.rig, world, Translation(Eigen::Vector3d(c.spread * i / 4.0, 0, 0)), i, landmark,
              frame);
      fx.estimator.Update(landmark, frame);
    }
    const auto [point, baseline] = fx.estimator.Triangulate(fx.estimator.tracks[1]);
    // A refused triangulation shows as a depth that is not positive.
    EXPECT_EQ(point.z() > 0, c.triangulates);
    EXPECT_EQ((landmark.position - start).norm() > 1e-9, c.commits);
    if (c.commits) {
      // Fused between the triangulated 2.6 m and the 2.73 m prior.
      const double z = InverseTransformPoint(frame.pose, landmark.position).z();
      EXPECT_GT(z, 2.6);
      EXPECT_LT(z, 2.73);
    }
  }
}

TEST(DepthEstimator, PointsBeyondTheStereoRangeNeverMoveTheLandmark) {
  Fixture fx;
  const Eigen::Vector3d world(0.0, 0.0, 4.1);
  VSLAM_Landmark landmark;
  landmark.id = 2;
  // The pixels describe a point at 4.1 m while the stored depth is 2.5 m. The cameras spread over
  // 0.27 m, well past the 0.12 m that commits above, so a short spread does not explain the lack
  // of movement.
  landmark.position = Eigen::Vector3d(0.0, 0.0, 2.5);
  VSLAM_StereoFrame frame;
  for (int i = 0; i < 10; ++i) {
    Observe(fx.rig, world, Translation(Eigen::Vector3d(0.03 * i, 0, 0)), i, landmark, frame);
    fx.estimator.Update(landmark, frame);
  }
  EXPECT_EQ(landmark.position, Eigen::Vector3d(0.0, 0.0, 2.5));
}

TEST(DepthEstimator, CommitLimitAtTwoMetres) {
  Fixture fx;
  struct Case {
    double storedDepth;
    bool accepted;
  };
  // Against a new depth of 2.0 m, a stored depth 0.25 m away is replaced and one 0.35 m away is
  // kept.
  for (const Case c : {Case{2.25, true}, Case{2.35, false}}) {
    SCOPED_TRACE(c.storedDepth);
    const Eigen::Vector3d ray(0.0, 0.0, 1.0);  // the centre pixel's ray
    const Eigen::Vector2d px = RawPixel(fx.rig, ray);
    VSLAM_Landmark landmark;
    landmark.x = static_cast<float>(px.x());
    landmark.y = static_cast<float>(px.y());
    // The pixel was rounded to float, so it is rectified again and turned back into a ray. The
    // stored point then lies on the landmark's own viewing ray and differs from the new depth only
    // along it.
    const Eigen::Vector2d back = orvel::vslam::RectifyLeftPixels(*fx.camera, {px}).front();
    const double fxr = fx.camera->P1.at<double>(0, 0), cxr = fx.camera->P1.at<double>(0, 2);
    const double fyr = fx.camera->P1.at<double>(1, 1), cyr = fx.camera->P1.at<double>(1, 2);
    // With z equal to 1, scaling the ray by a depth gives a point at exactly that depth.
    const Eigen::Vector3d unit((back.x() - cxr) / fxr, (back.y() - cyr) / fyr, 1.0);
    landmark.position = unit * c.storedDepth;
    fx.estimator.CommitDepth(landmark, 2.0, Eigen::Matrix4d::Identity());
    // An accepted depth is stored as given, not blended with the old one; the identity pose makes
    // world z the camera depth.
    EXPECT_NEAR(landmark.position.z(), c.accepted ? 2.0 : c.storedDepth, 1e-9);
  }
}

TEST(DepthEstimator, PruneKeepsOnlyListedTracks) {
  Fixture fx;
  for (int id : {1, 2, 3}) fx.estimator.tracks[id].id = id;
  // Id 9 has no track, and listing it must not create one: only track 2 remains.
  fx.estimator.Prune({2, 9});
  EXPECT_EQ(fx.estimator.tracks.size(), 1u);
  EXPECT_EQ(fx.estimator.tracks.count(2), 1u);
  fx.estimator.Prune({});
  EXPECT_TRUE(fx.estimator.tracks.empty());
}

}  // namespace
}  // namespace orvel::test
