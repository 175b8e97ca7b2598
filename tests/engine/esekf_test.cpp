// Per-hand pose filter: measurement speed cap, gyro and accelerometer quantisation, the static
// anchor, re-anchoring, lead caps, zero time steps, and each fallback mode of the IMU update.
#include <gtest/gtest.h>

#include <cmath>

#include "core/esekf_driver.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace tamo_hand;
using namespace tamo_hand::kalman;
using engine_test::Rest;
using engine_test::Sample;

// IMU times are in nanoseconds, while optical results are in milliseconds, hence the factor 1e-6
// wherever a sample time is passed to Optical. kT0 is 1e12 ns, which is 1000 s.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kT0 = 1000000 * kMs;

QuatTransformation Grip() {
  return QuatTransformation(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, -0.02));
}

std::unique_ptr<EsekfDriver> MakeDriver() {
  // The 75 is the IMU window length: the tests below rely on 74 samples being too few and on a
  // 76th pushing out the first.
  return std::make_unique<EsekfDriver>(std::vector<float>{9.8015f, 0, 0}, Grip(), 75, 2);
}

// A full window of resting samples ending at kT0 + 75 * 4 ms.
uint64_t FillAtRest(EsekfDriver& d, uint64_t start = kT0, double gyroX = 0.0) {
  // No sample is pushed at start itself. The returned time is that of the last sample, so a caller
  // must advance it before pushing again, since a sample with an equal time is not taken.
  uint64_t t = start;
  for (int i = 0; i < 75; ++i) d.PushImu(Rest(1, t += 4 * kMs, gyroX));
  return t;
}

void Measure(EsekfDriver& d, const Eigen::Vector3d& p, const Eigen::Vector3d& v) {
  // The layout is position, velocity, then the identity quaternion with w first. Optical below
  // writes its quaternion with w last, so the two must not be mixed up.
  const float m[10] = {float(p.x()),
                       float(p.y()),
                       float(p.z()),
                       float(v.x()),
                       float(v.y()),
                       float(v.z()),
                       1,
                       0,
                       0,
                       0};
  d.PushMeasurement(m);
}

HandFrameResult Optical(double timeMs, const Eigen::Vector3d& p,
                        const Eigen::Vector3d& v = Eigen::Vector3d::Zero()) {
  // Hand 1 matches the samples from FillAtRest. The time is in milliseconds.
  HandFrameResult r(1, timeMs);
  r.trackedPose = {float(p.x()), float(p.y()), float(p.z()), 0, 0, 0, 1};
  r.velocity = {float(v.x()), float(v.y()), float(v.z())};
  r.score = 0.9f;
  return r;
}

TEST(EsekfDriver, MeasuredVelocityIsCappedAtThreeMetresPerSecond) {
  // The cap scales the whole vector and keeps its direction. (4, 0, 0) has length 4 and is scaled
  // by 3/4; (1, 2, 2) has length exactly 3 and passes unchanged; (0, -6, 8) has length 10 and is
  // scaled by 0.3 to (0, -1.8, 2.4).
  struct Case {
    Eigen::Vector3d in, stored;
  } cases[] = {{{4, 0, 0}, {3, 0, 0}}, {{1, 2, 2}, {1, 2, 2}}, {{0, -6, 8}, {0, -1.8, 2.4}}};
  for (const Case& c : cases) {
    auto d = MakeDriver();
    Measure(*d, Eigen::Vector3d::Zero(), c.in);
    d->WithFilter([&](Esekf& f) {
      EXPECT_TRUE(f.stateVelocity.isApprox(c.stored, 1e-6)) << c.in.transpose();
    });
  }
}

TEST(EsekfDriver, NothingHappensBeforeAFullWindowAndAMeasurement) {
  auto d = MakeDriver();
  FilterPose out;
  // A marker value: if Predict or Update wrote a pose too early, the 7 would be gone.
  out.position[0] = 7;
  float v[3] = {0, 0, 0};
  const float prev[3] = {0, 0, 0};
  const std::vector<HandFrameResult> results{Optical(1000, {1, 2, 3})};
  uint64_t t = kT0;
  // One sample short of a full window, so the measurement alone must not start the filter.
  for (int i = 0; i < 74; ++i) d->PushImu(Rest(1, t += 4 * kMs));
  Measure(*d, {1, 2, 3}, Eigen::Vector3d::Zero());
  d->Predict(results, Pose6DOF{}, out, false, prev, v);
  d->Update(Pose6DOF{}, out, false, false);
  EXPECT_EQ(out.position[0], 7.0f);
  EXPECT_EQ(d->Observe().historyCount, 0u);
  d->PushImu(Rest(1, t += 4 * kMs));
  d->PushImu(Rest(1, t));  // an equal time is not taken
  EXPECT_EQ(d->Observe().imuCount, 75u);
  d->PushImu(Rest(1, t += 4 * kMs));  // the 76th pushes out the first
  EXPECT_EQ(d->Observe().imuCount, 75u);
  // The opposite case: the window is full but no measurement has arrived, and the marker must
  // survive here too.
  auto fresh = MakeDriver();
  FillAtRest(*fresh);
  fresh->Predict(results, Pose6DOF{}, out, false, prev, v);  // no measurement yet
  EXPECT_EQ(out.position[0], 7.0f);
}

TEST(Esekf, GyroIsQuantisedToSixtiethsAndAccelerationToPointFour) {
  // One integrated row with gyro g for 1 s turns the anchor by the truncated rate.
  struct GyroCase {
    // The rate is cut towards zero to a multiple of 1/60, not rounded. 0.0166 * 60 = 0.996 becomes
    // 0, -0.034 * 60 = -2.04 becomes -2, and 0.06 * 60 = 3.6 becomes 3, where rounding would give
    // 4.
    double rate, integrated;
  } gyro[] = {{0.0166, 0.0}, {-0.034, -2.0 / 60}, {0.06, 3.0 / 60}};
  for (const GyroCase& c : gyro) {
    Esekf f;
    f.tA = 10.0;
    // Each row holds time, gyro x, y, z and acceleration x, y, z. The rows are 1 s apart, so the
    // integrated angle in radians equals the rate used. The rate is about z, which is why the
    // angle is read from the z and w components.
    const ImuMatrix W{{10.0, 0, 0, 0, 9.8, 0, 0}, {11.0, 0, 0, c.rate, 9.8, 0, 0}};
    const float zero[3] = {0, 0, 0}, q[4] = {1, 0, 0, 0};
    float vOut[3];
    f.Propagate(W, zero, vOut, zero, zero, q, 10.0);
    // The orientation lead adds 11 ms of the untruncated rate.
    const double angle = 2.0 * std::atan2(f.stateOrientation.z(), f.stateOrientation.w());
    // For the rate 0.06 the expected angle is 0.05 + 0.06 * 0.011 = 0.05066 rad. Using the
    // quantised rate in the lead as well would give 0.05055, which the 1e-4 tolerance does not
    // tell apart.
    EXPECT_NEAR(angle, c.integrated + c.rate * 0.011, 1e-4) << c.rate;
  }
  struct AccelCase {
    // Steps of 0.4, again cut towards zero: 0.39 gives 0, -0.81 gives -0.8, and 1.2 already lies
    // on a step. The value is put on y, away from the 9.8 on x, and acts for 1 s, so the y
    // velocity equals the acceleration used.
    double in, used;
  } accel[] = {{0.39, 0.0}, {-0.81, -0.8}, {1.2, 1.2}};
  for (const AccelCase& c : accel) {
    Esekf f;
    const ImuMatrix W{{0.0, 0, 0, 0, 9.8, 0, 0}, {1.0, 0, 0, 0, 9.8, c.in, 0}};
    Eigen::Vector3d p, v;
    Eigen::Quaterniond q;
    f.DeadReckon(W, &p, &v, &q);
    EXPECT_NEAR(v.y(), c.used, 1e-5) << c.in;
  }
}

TEST(EsekfDriver, StaticHandStaysAtItsAnchorAndLeadsStayCapped) {
  auto d = MakeDriver();
  const uint64_t end = FillAtRest(*d);
  const Eigen::Vector3d anchor(0.3, -0.2, 0.5);
  Measure(*d, anchor, Eigen::Vector3d::Zero());
  FilterPose out;
  float v[3] = {0, 0, 0};
  const float prev[3] = {0.3f, -0.2f, 0.5f};
  // The result keeps this time while the samples move on. It is 100 ms old at the first Predict
  // and 100 + 49 * 4 = 296 ms old at the last, which is just the 74 * 4 ms spanned by 75 samples.
  // More passes would let it fall out of the window.
  std::vector<HandFrameResult> results{Optical(double(end) * 1e-6 - 100.0, anchor)};
  uint64_t t = end;
  for (int i = 0; i < 50; ++i) {
    d->Predict(results, Pose6DOF{}, out, false, prev, v);
    d->PushImu(Rest(1, t += 4 * kMs));
    EXPECT_EQ(out.anchored, 1);
    EXPECT_NEAR(out.position[0], 0.3, 1e-5);
    EXPECT_NEAR(out.position[1], -0.2, 1e-5);
    EXPECT_NEAR(out.position[2], 0.5, 1e-5);
  }
  EXPECT_LE(d->Observe().historyCount, size_t(EsekfDriver::kHistorySize));

  // A fast-moving optical anchor: the lead offsets add at most 0.005 + 0.103 m to the filtered
  // position, wherever the hand goes.
  auto moving = MakeDriver();
  uint64_t tm = FillAtRest(*moving);
  // The filter is started at 2 m/s although the optical track below moves at 0.5 m/s, that is
  // 0.002 m every 4 ms, so it begins with a velocity that disagrees with the results.
  Measure(*moving, {0, 0, 0}, {2, 0, 0});
  double maxLead = 0;
  for (int i = 0; i < 60; ++i) {
    const double tMs = double(tm) * 1e-6;
    const Eigen::Vector3d p(0.002 * i, 0, 0);
    std::vector<HandFrameResult> r{Optical(tMs, p, {0.5, 0, 0})};
    moving->Predict(r, Pose6DOF{}, out, false, prev, v);
    float xf[3] = {0, 0, 0};
    // xf is the filtered position before the lead offsets, so it has to be read after Predict and
    // before the next one. The difference from the output position is then the lead alone.
    moving->WithFilter([&](Esekf& f) { std::copy(f.xf, f.xf + 3, xf); });
    const Eigen::Vector3d lead(out.position[0] - xf[0], out.position[1] - xf[1],
                               out.position[2] - xf[2]);
    maxLead = std::max(maxLead, lead.norm());
    moving->PushImu(Rest(1, tm += 4 * kMs));
  }
  // 0.108 is the sum of the two caps, 0.005 and 0.103; the extra 1e-6 covers float rounding in the
  // subtraction.
  EXPECT_LE(maxLead, 0.108 + 1e-6);
}

TEST(Esekf, OlderResultReanchorsAndResetsTheSmoothedOrientation) {
  Esekf f;
  const ImuMatrix W{{9.9, 0, 0, 0, 9.8, 0, 0}, {10.0, 0, 0, 0, 9.8, 0, 0}};
  const float zero[3] = {0, 0, 0}, p1[3] = {1, 0, 0}, p2[3] = {2, 0, 0};
  const float q1[4] = {1, 0, 0, 0};
  // A quarter turn about x, w first. It is far enough from q1 that a smoothed orientation merely
  // blended towards it would miss the final check on qs[1], which asks for the new value itself.
  const float q2[4] = {0.7071068f, 0.7071068f, 0, 0};
  float vOut[3];
  // The last argument is the time of the optical result. This first result becomes the anchor, and
  // the two calls that follow offer older ones with a different pose to show which of them
  // replaces it.
  f.Propagate(W, zero, vOut, zero, p1, q1, 10.0);
  EXPECT_EQ(f.tA, 10.0);
  f.Propagate(W, zero, vOut, zero, p2, q2, 9.98);  // 20 ms older: no new anchor
  EXPECT_EQ(f.tA, 10.0);
  EXPECT_EQ(f.pA[0], 1.0f);
  f.Propagate(W, zero, vOut, zero, p2, q2, 9.8);  // 200 ms older: re-anchored
  EXPECT_EQ(f.tA, 9.8);
  EXPECT_EQ(f.pA[0], 2.0f);
  EXPECT_NEAR(f.qs[1], 0.7071068f, 1e-6);
}

TEST(AdaptiveFilters, AZeroTimeStepKeepsThePreviousValue) {
  const float x[3] = {1, 2, 3}, prev[3] = {0.5f, 0.5f, 0.5f}, dprev[3] = {0.1f, 0, 0};
  float dx[3], out[3];
  // Both times are 5.0, so a derivative formed by dividing by the step would not be finite. The
  // filter must return the previous position and derivative exactly.
  AdaptivePositionFilter(5.0, 5.0, 0.05f, 1.0f, 0.05f, x, prev, dprev, dx, out);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i], prev[i]);
    EXPECT_EQ(dx[i], dprev[i]);
  }
  float lead[3] = {1, 2, 3};
  // Here the first time is smaller than the second, the reverse of the long step below. Only a
  // finite output is asked for, not a particular value.
  AdaptiveLeadFilter(5.0, 5.1, 0.05f, 1.0f, 0.05f, lead, prev, dprev, dx, out);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(out[i]));
  // A step over 0.05 s keeps the derivative and blends by 0.8 for a short move.
  const float near[3] = {0.6f, 0.5f, 0.5f};
  AdaptivePositionFilter(5.1, 5.0, 0.05f, 1.0f, 0.05f, near, prev, dprev, dx, out);
  // With a move of 0.1 the blend is 0.8 * 0.6 + 0.2 * 0.5 = 0.58.
  EXPECT_FLOAT_EQ(out[0], 0.8f * 0.6f + 0.2f * 0.5f);
  EXPECT_EQ(dx[0], dprev[0]);
}

// ---- fallback modes ----

struct Fallback {
  // A predicted pose at `hand` (world), then updates with the head at `head`.
  Fallback(const Eigen::Vector3d& hand, const Eigen::Vector3d& velocity = Eigen::Vector3d::Zero()) {
    // The driver already exists here, because default member initialisers run before the
    // constructor body even though d is declared further down.
    end = FillAtRest(*d);
    Measure(*d, hand, velocity);
    float v[3] = {0, 0, 0};
    const float prev[3] = {float(hand.x()), float(hand.y()), float(hand.z())};
    // The result carries the time of the newest sample, so the anchor has age zero and each later
    // Step makes it 4 ms older.
    std::vector<HandFrameResult> r{Optical(double(end) * 1e-6, hand, velocity)};
    d->Predict(r, Pose6DOF{}, predicted, false, prev, v);
  }
  FilterPose Step(const Pose6DOF& head, bool saturated = false, bool resting = false,
                  double gyroX = 0.0) {
    // The new sample goes in before Update, so the update has 4 ms to advance over. The end time
    // is kept between calls, which keeps the sample times rising.
    d->PushImu(Rest(1, end += 4 * kMs, gyroX));
    FilterPose p;
    d->Update(head, p, saturated, resting);
    return p;
  }
  std::unique_ptr<EsekfDriver> d = MakeDriver();
  uint64_t end = 0;
  FilterPose predicted;
};

// Head point H = head position + (0.01, 0.06243, 0.0955) for an identity head orientation.
Pose6DOF HeadAt(const Eigen::Vector3d& p,
                const Eigen::Quaterniond& q = Eigen::Quaterniond::Identity()) {
  Pose6DOF h;
  for (int i = 0; i < 3; ++i) h.position[i] = float(p[i]);
  h.orientation[0] = float(q.x());
  h.orientation[1] = float(q.y());
  h.orientation[2] = float(q.z());
  h.orientation[3] = float(q.w());
  return h;
}
// Adding this to an offset puts the hand at exactly that offset from H when the head is at the
// origin with identity orientation. Thus (0.3, 0, 0) + kHeadPoint is 0.3 m from H, and the tests
// choose their mode by this distance.
const Eigen::Vector3d kHeadPoint(0.01, 0.06243, 0.0955);

Eigen::Vector3d Pos(const FilterPose& p) {
  return Eigen::Vector3d(p.position[0], p.position[1], p.position[2]);
}

TEST(EsekfFallback, FarFromTheHeadThePositionIsHeldAndTheOrientationFollowsTheGyro) {
  Fallback f(Eigen::Vector3d(1.0, 0, 0) + kHeadPoint);
  const Eigen::Vector3d held = Pos(f.predicted);
  FilterPose p;
  // 25 steps of 4 ms at 1 rad/s turn the hand by 0.1 rad, so the quaternion's x component should
  // be near sin(0.05) = 0.05. The check below asks for more than 0.04.
  for (int i = 0; i < 25; ++i) p = f.Step(HeadAt({0, 0, 0}), false, false, 1.0);
  EXPECT_EQ(f.d->FallbackMode(), 0);
  EXPECT_EQ(p.anchored, 0);
  EXPECT_NEAR((Pos(p) - held).norm(), 0.0, 1e-6);
  EXPECT_GT(std::fabs(p.orientation[0]), 0.04) << "turned about x by the gyro";
}

TEST(EsekfFallback, HalfAMetreWithoutMotionSwitchesToThePivotAtOnce) {
  Fallback f(Eigen::Vector3d(0.5, 0, 0) + kHeadPoint);
  f.Step(HeadAt({0, 0, 0}));
  EXPECT_EQ(f.d->FallbackMode(), 1);
  EXPECT_FALSE(f.d->NearHead());
  // The head translates by (0, 0, 0.1) without turning: the hand follows by the same amount.
  const Eigen::Vector3d before = Pos(f.Step(HeadAt({0, 0, 0})));
  // Head orientation and hand samples are the same as in the step before, so the difference of the
  // two poses shows the head's translation alone.
  const Eigen::Vector3d after = Pos(f.Step(HeadAt({0, 0, 0.1})));
  EXPECT_NEAR((after - before - Eigen::Vector3d(0, 0, 0.1)).norm(), 0.0, 1e-4);
}

TEST(EsekfFallback, NearTheHeadThePivotSwingsWithTheHeadYaw) {
  Fallback f(Eigen::Vector3d(0.3, 0, 0) + kHeadPoint);
  f.Step(HeadAt({0, 0, 0}));
  ASSERT_EQ(f.d->FallbackMode(), 1);  // motion weight 0 here: L = 0
  ASSERT_TRUE(f.d->NearHead());
  const Eigen::Vector3d before = Pos(f.Step(HeadAt({0, 0, 0})));
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));  // x is up
  const Eigen::Vector3d after = Pos(f.Step(HeadAt({0, 0, 0}, yaw)));
  // The pivot (hand minus its lever, the grip-transformed near offset) turns about the head;
  // the lever itself keeps its direction.
  const Eigen::Vector3d lever(0, -0.17, 0.02);
  // The head is at the origin, so turning about it is a plain rotation. For a hand still at (0.31,
  // 0.06243, 0.0955), removing the lever gives (0.31, 0.23243, 0.0755), the quarter turn gives
  // (0.31, -0.0755, 0.23243), and adding the lever gives (0.31, -0.2455, 0.25243), a move of about
  // 0.35 m.
  const Eigen::Vector3d expected = yaw * (before - lever) + lever;
  EXPECT_NEAR((after - expected).norm(), 0.0, 1e-4);
  EXPECT_GT((after - before).norm(), 0.2);
}

TEST(EsekfFallback, SaturatedHandExtrapolatesForThirtyThreeMilliseconds) {
  Fallback f(Eigen::Vector3d(1.0, 0, 0) + kHeadPoint, {0, 2, 0});
  const Eigen::Vector3d start = Pos(f.predicted);
  FilterPose p = f.Step(HeadAt({0, 0, 0}), true);
  EXPECT_EQ(f.d->FallbackMode(), 2);
  // The start velocity is 2 m/s, but extrapolation uses only its direction at 1 m/s: one 4 ms step
  // moves the hand 4 mm, not 8 mm.
  EXPECT_NEAR((Pos(p) - start).norm(), 0.004, 1e-5) << "dt along the unit velocity";
  EXPECT_NEAR(f.d->Observe().velocity.norm(), 1.0, 1e-6);
  // With the first step this makes eleven, 44 ms after the anchor and so past the 33 ms limit. One
  // further step then shows that the position no longer moves, although the hand is still reported
  // as saturated.
  for (int i = 0; i < 10; ++i) p = f.Step(HeadAt({0, 0, 0}), true);
  EXPECT_EQ(f.d->FallbackMode(), 0) << "held from 33 ms after the anchor";
  const Eigen::Vector3d held = Pos(p);
  p = f.Step(HeadAt({0, 0, 0}), true);
  EXPECT_NEAR((Pos(p) - held).norm(), 0.0, 1e-6);
}

TEST(EsekfFallback, MotionWindowsEmptyOutsideNearHeadDeadReckoning) {
  Fallback f(Eigen::Vector3d(1.0, 0, 0) + kHeadPoint);
  // The prediction in the constructor leaves one entry in the window. At 1 m from H the next
  // update does not use near-head dead reckoning, so it must empty it.
  EXPECT_EQ(f.d->Observe().accelWindow, 1u);
  f.Step(HeadAt({0, 0, 0}));
  EXPECT_EQ(f.d->Observe().accelWindow, 0u);
}

}  // namespace
