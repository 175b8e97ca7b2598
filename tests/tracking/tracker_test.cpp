// Stereo tracker: acceptance of measured motions, extrapolation over failed estimates, detector
// threshold adaptation, the motion estimate on exact correspondences, and the frame-level state
// machine on rendered and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "orvelhmd_6dof/vslam_tracker.h"
#include "sim/sequence_generator.h"
#include "tests/tracking/tracker_test_support.h"

namespace orvel::test {
namespace {

// Tracker wired to the camera of a synthetic rig, with no image involved: the tests set its public
// state by hand, call a single step such as AcceptMotion, ResolveMotion or AdaptThreshold, and
// read the state back. The tracker and its depth estimator hold raw pointers to the camera, so
// `camera` is declared before `tracker` and is destroyed after it. RenderedFixture below extends
// this for tests that push whole stereo pairs through Track.
struct TrackerFixture {
  sim::StereoRig rig;
  std::unique_ptr<VSLAM_StereoCamera> camera = CameraFromRig(rig);
  std::ostringstream out;
  VSLAM_Tracker tracker{out};
  TrackerFixture() {
    tracker.camera = camera.get();
    tracker.depthEstimator = std::make_unique<VSLAM_DepthEstimator>(camera.get());
    tracker.Reset();
  }
};

// IMU states of the acceptance rules.
enum class Imu { kStationary, kMoving, kCalm, kTurningSlowly };
// kCalm and kStationary share the same variance and gyro mean and differ only in the flag;
// kTurningSlowly differs from kCalm only in its gyro mean of 4 instead of 1. A changed verdict
// between two such states therefore comes from that one input.
void SetImu(VSLAM_Tracker& t, Imu imu) {
  t.imuPrior.stationary = imu == Imu::kStationary;
  t.imuPrior.motionVariance = imu == Imu::kMoving ? 0.2 : 0.01;
  t.imuPrior.gyroMean = imu == Imu::kTurningSlowly ? 4.0 : (imu == Imu::kMoving ? 30.0 : 1.0);
}

// The rows straddle each limit: at rest 0.009 m is kept and 0.011 m refused, moving 0.19 m passes
// and 0.2 m itself is refused, calm 0.09 m passes and 0.19 m is refused. The axis jump is only
// about 0.0502 m long, well under the calm limit, so its refusal comes from its shape: 0.05 m
// along z against 0.005 m sideways.
TEST(TrackerAcceptance, InjectedMotions) {
  using A = VSLAM_MotionAcceptance;
  struct Case {
    const char* name;
    Imu imu;
    Eigen::Vector3d t;
    double imuTurnRad;
    A expected;
  };
  const std::vector<Case> cases = {
      {"stationary, 0.011 m", Imu::kStationary, {0.011, 0, 0}, 0, A::kRejected},
      {"stationary, 0.009 m", Imu::kStationary, {0.009, 0, 0}, 0, A::kPendingOffset},
      {"moving, 0.2 m", Imu::kMoving, {0.2, 0, 0}, 0, A::kRejected},
      {"moving, 0.19 m", Imu::kMoving, {0.19, 0, 0}, 0, A::kMovedReference},
      {"calm, 0.19 m", Imu::kCalm, {0.19, 0, 0}, 0, A::kRejected},
      {"calm, 0.09 m", Imu::kCalm, {0.09, 0, 0}, 0, A::kMovedReference},
      {"0.01 m with a 0.03 rad turn", Imu::kMoving, {0.01, 0, 0}, 0.03, A::kMovedReference},
      {"0.01 m with a 0.01 rad turn", Imu::kMoving, {0.01, 0, 0}, 0.01, A::kPendingOffset},
      {"0.0009 m", Imu::kMoving, {0.0009, 0, 0}, 0, A::kIgnored},
      {"jump along the axis, calm", Imu::kTurningSlowly, {0.005, 0, 0.05}, 0, A::kRejected},
      {"jump along the axis, moving", Imu::kMoving, {0.005, 0, 0.05}, 0, A::kMovedReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerFixture fx;
    VSLAM_Tracker& t = fx.tracker;
    SetImu(t, c.imu);
    // The start is away from the origin so that adding the motion can be told from overwriting the
    // pose. Its rotation is identity, which is why the expected position is the plain sum (1, 2,
    // 3) + t.
    t.pose = Translation({1, 2, 3});
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(c.imuTurnRad, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The injected motion is a pure translation, so the rotation expected in the moved pose can
    // only come from this IMU attitude.
    t.imuPrior.attitude = turn;
    VSLAM_StereoFrame frame;
    frame.imuAttitude = Eigen::Quaterniond(turn);
    // The time serves as a marker: the reference frame carries 5.0 only if AcceptMotion has made
    // this frame the reference.
    frame.timestamp = 5.0;
    const VSLAM_MotionAcceptance got = t.AcceptMotion(Translation(c.t), frame);
    EXPECT_EQ(got, c.expected);
    switch (c.expected) {
      // Rejected and ignored motions leave the same state behind; only the return value separates
      // them.
      case A::kRejected:
      case A::kIgnored:
        EXPECT_EQ(t.pose, Translation({1, 2, 3}));
        EXPECT_EQ(t.pendingOffset, Eigen::Matrix4d::Identity());
        EXPECT_NE(t.referenceFrame.timestamp, 5.0);
        break;
      case A::kPendingOffset:
        EXPECT_EQ(t.pose, Translation({1, 2, 3}));
        // The small motion is parked here instead of being lost, while the pose stays put. The
        // offset starts as identity, so the comparison can be exact.
        EXPECT_EQ(t.pendingOffset, Translation(c.t));
        break;
      case A::kMovedReference:
        EXPECT_LT((t.pose.topRightCorner<3, 1>() - (Eigen::Vector3d(1, 2, 3) + c.t)).norm(), 1e-12);
        EXPECT_LT((t.pose.topLeftCorner<3, 3>() - turn).norm(), 1e-12);
        EXPECT_EQ(t.referenceFrame.timestamp, 5.0);
        EXPECT_EQ(t.referenceAttitude, turn);
        EXPECT_EQ(t.refreshCountdown, t.config.refreshInterval);  // 0 - 1 < 0: refresh
        EXPECT_TRUE(t.refreshLandmarks);
        break;
    }
  }
}

// An identity matrix stands for a failed estimate. ResolveMotion answers it with the last good
// motion shrunk by 0.9 per failure: the second failure gives k = 0.81, hence a translation of
// (0.0243, 0, 0.0081) and an angle of 0.081 rad.
TEST(TrackerExtrapolation, ElevenFailuresAfterASuccess) {
  TrackerFixture fx;
  VSLAM_Tracker& t = fx.tracker;
  Eigen::Matrix4d motion =
      Pose(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix(), {0.03, 0.0, 0.01});
  EXPECT_EQ(t.ResolveMotion(motion), motion);
  EXPECT_TRUE(t.haveLastMotion);
  double k = 1.0;
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    k *= 0.9;
    const Eigen::Matrix4d T = t.ResolveMotion(Eigen::Matrix4d::Identity());
    EXPECT_EQ(t.extrapolationCount, n);
    EXPECT_LT((T.topRightCorner<3, 1>() - k * Eigen::Vector3d(0.03, 0.0, 0.01)).norm(), 1e-12);
    EXPECT_NEAR(Eigen::AngleAxisd(Eigen::Matrix3d(T.topLeftCorner<3, 3>())).angle(), 0.1 * k, 1e-9);
  }
  // The eleventh failure in a row ends the extrapolation and forgets the motion, so the twelfth
  // has nothing to extrapolate from and returns identity too.
  EXPECT_EQ(t.ResolveMotion(Eigen::Matrix4d::Identity()), Eigen::Matrix4d::Identity());
  EXPECT_FALSE(t.haveLastMotion);
  EXPECT_EQ(t.ResolveMotion(Eigen::Matrix4d::Identity()), Eigen::Matrix4d::Identity());
  // A new success starts over.
  t.ResolveMotion(motion);
  EXPECT_EQ(t.extrapolationCount, 0);
}

TEST(TrackerThreshold, AdaptsOnEveryTenthFrame) {
  struct Case {
    int stereoPoints;
    float start, expected;
  };
  // From 180 to 200 points, both ends included, the threshold stays; 170 lowers it by 5 % and 210
  // raises it by 5 %. The last two rows reach the bounds: 0.95 * 0.0005 = 0.000475 is held at
  // 0.0005, and 1.05 * 0.049 = 0.05145 is cut to 0.05.
  const std::vector<Case> cases = {{170, 0.005f, 0.95f * 0.005f}, {210, 0.005f, 1.05f * 0.005f},
                                   {180, 0.005f, 0.005f},         {200, 0.005f, 0.005f},
                                   {100, 0.0005f, 0.0005f},       {300, 0.049f, 0.05f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stereoPoints);
    TrackerFixture fx;
    VSLAM_Tracker& t = fx.tracker;
    t.config.detectorThreshold = c.start;
    VSLAM_StereoFrame frame;
    // The number of keypoints is 480 in each case; only the number of set depth flags varies, and
    // that is what drives the adaptation.
    frame.hasDepth.assign(480, 0);
    std::fill_n(frame.hasDepth.begin(), c.stereoPoints, 1);
    // Nine calls only advance the counter. The tenth adapts the threshold and sets the counter
    // back to 0.
    for (int i = 0; i < 9; ++i) t.AdaptThreshold(frame);
    EXPECT_EQ(t.config.detectorThreshold, c.start);
    t.AdaptThreshold(frame);
    EXPECT_FLOAT_EQ(t.config.detectorThreshold, c.expected);
    EXPECT_EQ(t.thresholdCounter, 0);
  }
}

// Exact correspondences: `near` points at 1.2-1.8 m and `far` points at 2.4-2.9 m in frame A,
// seen again from a camera moved by `motion` with the same orientation.
struct MotionScene {
  VSLAM_StereoFrame a, b;
  VSLAM_FramePair pair;
};
// The seed is fixed, so each run sees the same points. X and y are drawn in proportion to z, which
// keeps the projections within the same field of view at any depth. Only frame A gets 3D points;
// frame B has pixels and depth flags.
MotionScene MakeScene(const VSLAM_StereoCamera& camera, int near, int far,
                      const Eigen::Vector3d& motion) {
  MotionScene s;
  s.a.timestamp = 1.0;
  s.b.timestamp = 1.0 + 1.0 / 30;
  cv::RNG rng(11);
  for (int i = 0; i < near + far; ++i) {
    const double z = i < near ? rng.uniform(1.2, 1.8) : rng.uniform(2.4, 2.9);
    const Eigen::Vector3d X(rng.uniform(-0.8, 0.8) * z, rng.uniform(-0.6, 0.6) * z, z);
    s.a.points.push_back(X);
    s.a.hasDepth.push_back(1);
    s.a.undistortedKeypoints.emplace_back(RectifiedPixel(camera, X), 10.0f);
    s.b.hasDepth.push_back(1);
    // A camera moved by +motion sees a fixed point at X - motion. For z = 1.5 m and 0.02 m
    // sideways the pixel shifts by fx * 0.02 / 1.5.
    s.b.undistortedKeypoints.emplace_back(RectifiedPixel(camera, X - motion), 10.0f);
    s.pair.matches.emplace_back(i, i, 0.0f);
  }
  return s;
}

TEST(TrackerMotion, EstimateOnExactCorrespondences) {
  TrackerFixture fx;
  VSLAM_ImuFilter imu;  // no samples: zero displacement, so the gate is 8 pixels
  struct Case {
    const char* name;
    int near, far;
    Eigen::Vector3d motion;
    bool withImu, succeeds;
  };
  // Eight matches in total are enough when neither group suffices alone (3 + 5), and seven are not
  // (3 + 4). The two 0.1 m rows use the same motion and differ only in the filter: a gate around
  // zero displacement refuses matches that shift by fx * 0.1 / z, while without a filter the
  // motion is found.
  const std::vector<Case> cases = {
      {"30 near points", 30, 0, {0.02, -0.01, 0.015}, false, true},
      {"3 near and 5 far points are pooled", 3, 5, {0.02, 0.0, 0.0}, false, true},
      {"3 near and 4 far points are too few", 3, 4, {0.02, 0.0, 0.0}, false, false},
      {"19 near and 5 far points", 19, 5, {0.0, 0.01, 0.02}, false, true},
      {"moving 0.1 m with the IMU gate at rest", 30, 0, {0.1, 0.0, 0.0}, true, false},
      {"moving 0.1 m without an IMU filter", 30, 0, {0.1, 0.0, 0.0}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker is shared by all rows, so the pointer is set in each one, also back to null.
    fx.tracker.imuFilter = c.withImu ? &imu : nullptr;
    MotionScene s = MakeScene(*fx.camera, c.near, c.far, c.motion);
    // The pair is linked only here, once the scene has its final address; pointers set inside
    // MakeScene could refer to a local that is gone after the return by value.
    s.pair.reference = &s.a;
    s.pair.current = &s.b;
    const Eigen::Matrix4d E = EstimateMotion(fx.tracker, s.pair, 0.4);
    if (c.succeeds) {
      EXPECT_LT((E.topRightCorner<3, 1>() - c.motion).norm(), 1e-4) << E;
    } else {
      // Failure is reported as an exact identity, the same value ResolveMotion treats as a failed
      // estimate.
      EXPECT_EQ(E, Eigen::Matrix4d::Identity());
    }
  }
}

// Under a pure rotation the pixel does not depend on depth, so PredictRotated needs only q and the
// keypoint to find where the point appears in A.
TEST(TrackerMotion, PredictRotatedRemovesTheRotation) {
  TrackerFixture fx;
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized()));
  const Eigen::Vector3d X(0.3, -0.2, 1.5);
  // B turned by q against A: a point at X in A is at R(q)^T X in B.
  const cv::KeyPoint inB(RectifiedPixel(*fx.camera, q.toRotationMatrix().transpose() * X), 1.0f);
  const std::vector<cv::Point2f> p = PredictRotated(fx.tracker, q, {inB});
  const cv::Point2f inA = RectifiedPixel(*fx.camera, X);
  EXPECT_LT(cv::norm(p[0] - inA), 1e-3);
}

// Room-slow and its pairs, each rendered once in the process (rendering costs more than tracking,
// and the cases of a table share them).
const sim::SequenceGenerator& RoomSlow() {
  static const std::unique_ptr<sim::SequenceGenerator> gen = [] {
    std::string error;
    auto g = sim::SequenceGenerator::Create("room-slow", {}, &error);
    EXPECT_TRUE(g) << error;
    return g;
  }();
  return *gen;
}
// Renders a pair on first use and keeps it. References into a std::map survive later insertions,
// so a caller may hold one while other pairs are added.
const sim::StereoPairRecord& RoomSlowPair(int k) {
  static std::map<int, sim::StereoPairRecord> pairs;
  auto it = pairs.find(k);
  if (it == pairs.end()) it = pairs.emplace(k, RoomSlow().Pair(k)).first;
  return it->second;
}
double PairTime(int k) { return sim::SequenceGenerator::PairTimeNs(k) * 1e-9; }

// A rendered pair of room-slow, and a uniform one that has no features.
struct RenderedFixture : TrackerFixture {
  const sim::SequenceGenerator& gen = RoomSlow();
  // The base constructor has already wired the tracker to the default rig. Replacing `camera`
  // destroys the object the tracker and estimator still point to, so both must be redirected
  // before the tracker is used again.
  RenderedFixture() {
    camera = CameraFromRig(gen.Rig());
    tracker.camera = camera.get();
    tracker.depthEstimator = std::make_unique<VSLAM_DepthEstimator>(camera.get());
    tracker.Reset();
  }
  // Feeds the true camera attitude as the IMU prior, so these tests carry no inertial error. The
  // images are cloned because Track takes writable pixel pointers and the cached pair is shared
  // between tests.
  int32_t TrackPair(int k) {
    const sim::StereoPairRecord& p = RoomSlowPair(k);
    tracker.imuPrior.attitude = p.truth.R_world_cam;
    cv::Mat l = p.left.clone(), r = p.right.clone();
    return tracker.Track(p.timeNs * 1e-9, l.data, r.data);
  }
  int32_t TrackUniform(double t) {
    cv::Mat l(camera->height, camera->width, CV_8U, cv::Scalar(128)), r = l.clone();
    return tracker.Track(t, l.data, r.data);
  }
};

TEST(TrackerFrames, InitialiseLoseAndInitialiseAgain) {
  RenderedFixture fx;
  VSLAM_Tracker& t = fx.tracker;
  EXPECT_EQ(fx.TrackPair(0), 0);
  EXPECT_TRUE(t.referenceFrame.valid);
  EXPECT_TRUE(t.landmarks.empty());  // the first frame only initialises
  EXPECT_LT((t.pose.topLeftCorner<3, 3>() - RoomSlowPair(0).truth.R_world_cam).norm(), 1e-12);

  // The second frame builds the landmark list and with it the first keyframe record.
  EXPECT_EQ(fx.TrackPair(3), 1);
  EXPECT_FALSE(t.landmarks.empty());
  // An arbitrary position written over the tracked one. Finding it again after the loss shows that
  // initialising anew takes up the old position instead of returning to the origin.
  const Eigen::Vector3d kept(0.3, 0.0, -0.2);
  t.pose.topRightCorner<3, 1>() = kept;

  EXPECT_EQ(fx.TrackUniform(0.2), -1);
  EXPECT_FALSE(t.referenceFrame.valid);
  EXPECT_EQ(t.frameDisplacement, Eigen::Matrix4d::Identity());
  EXPECT_FALSE(t.landmarks.empty());  // landmarks and keyframes stay

  // Initialises again; the waiting keyframe record is still counted.
  EXPECT_EQ(fx.TrackPair(6), 1);
  EXPECT_TRUE(t.referenceFrame.valid);
  EXPECT_EQ(Eigen::Vector3d(t.pose.topRightCorner<3, 1>()), kept);
  EXPECT_EQ(t.referenceFrame.timestamp, PairTime(6));
}

// All rows return -1 and keep the position and the last good frame. They differ in the reference
// frame: it survives a missing image or camera, but is dropped when the time, attitude or variance
// is not finite.
TEST(TrackerFrames, BadInputIsLostWithoutThrowing) {
  struct Case {
    const char* name;
    bool nullImage, noCamera;
    double time;
    double attitudeEntry, variance;
    bool invalidates;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"null image", true, false, 0.1, 1.0, 0.0, false},
      {"no camera", false, true, 0.1, 1.0, 0.0, false},
      {"time NaN", false, false, nan, 1.0, 0.0, true},
      {"time infinite", false, false, inf, 1.0, 0.0, true},
      {"attitude NaN", false, false, 0.1, nan, 0.0, true},
      {"variance infinite", false, false, 0.1, 1.0, inf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderedFixture fx;
    VSLAM_Tracker& t = fx.tracker;
    // An assertion rather than an expectation, because the checks below mean nothing without a
    // valid reference frame to keep or drop.
    ASSERT_EQ(fx.TrackPair(0), 0);
    t.pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.2, 0.3);
    const Eigen::Matrix4d poseBefore = t.pose;
    const sim::StereoPairRecord& p = RoomSlowPair(2);
    cv::Mat l = p.left.clone(), r = p.right.clone();
    t.imuPrior.attitude = p.truth.R_world_cam;
    // The table entry is a factor: 1.0 leaves the true attitude as it is, and NaN turns this one
    // element into NaN.
    t.imuPrior.attitude(0, 0) *= c.attitudeEntry;
    t.imuPrior.motionVariance = c.variance;
    if (c.noCamera) t.camera = nullptr;
    // Starts at 0 so that the -1 checked below must have been returned by Track.
    int32_t result = 0;
    EXPECT_NO_THROW(result = t.Track(c.time, c.nullImage ? nullptr : l.data, r.data));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(t.referenceFrame.valid, !c.invalidates);
    EXPECT_TRUE(t.pose.allFinite());
    EXPECT_EQ(Eigen::Vector3d(t.pose.topRightCorner<3, 1>()),
              Eigen::Vector3d(poseBefore.topRightCorner<3, 1>()));
    EXPECT_EQ(t.lastFrame.timestamp, PairTime(0));
  }
}

TEST(TrackerFrames, ResetStartsOverAndKeepsTheDetectorState) {
  RenderedFixture fx;
  VSLAM_Tracker& t = fx.tracker;
  // Pairs 0, 3, 6 and 9 fill the tracker with real state; the assignments after them give the
  // remaining fields values that differ from a fresh start, so that each check can tell cleared
  // from untouched.
  for (int k = 0; k < 4; ++k) fx.TrackPair(3 * k);
  t.config.detectorThreshold = 0.004f;
  t.thresholdCounter = 3;
  t.haveLastMotion = true;
  t.extrapolationCount = 2;
  t.depthEstimator->tracks[5].id = 5;
  // Reset must empty the estimator's tracks but keep the object itself, which comparing the
  // address shows.
  VSLAM_DepthEstimator* estimator = t.depthEstimator.get();
  t.Reset();
  EXPECT_FALSE(t.referenceFrame.valid);
  EXPECT_FALSE(t.lastFrame.valid);
  EXPECT_TRUE(t.landmarks.empty());
  EXPECT_TRUE(t.retiredLandmarks.empty());
  EXPECT_TRUE(t.keyframes.empty());
  EXPECT_TRUE(t.refreshLandmarks);
  EXPECT_EQ(t.nextLandmarkId, 0);
  EXPECT_EQ(t.pose, Eigen::Matrix4d::Identity());
  EXPECT_EQ(t.imuPrior.attitude, Eigen::Matrix3d::Identity());
  EXPECT_FALSE(t.haveLastMotion);
  EXPECT_EQ(t.extrapolationCount, 0);
  EXPECT_EQ(t.depthEstimator.get(), estimator);
  EXPECT_TRUE(estimator->tracks.empty());
  // The adapted threshold and its frame counter outlive Reset, so the adaptation goes on from
  // where it was: with the counter at 3, the change is due after seven more frames.
  EXPECT_EQ(t.config.detectorThreshold, 0.004f);
  EXPECT_EQ(t.thresholdCounter, 3);
}

}  // namespace
}  // namespace orvel::test
