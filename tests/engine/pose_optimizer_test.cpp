// The per-hand pose optimiser, its reprojection residual and its IMU integration, on rendered
// controller scenes with known poses.
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "hand/cost_functor_v3.h"
#include "hand/hand_pose_optimizer.h"
#include "hand/imu_integration.h"
#include "hand_scene_fixture.h"

namespace {

using engine_test::HandScene;
using tamo_hand::CostFunctorV3;
using tamo_hand::HandPoseOptimizer;
using tamo_hand::ImuFrame;
using tamo_hand::ImuIntegration;
using tamo_hand::QuatTransformation;

const HandScene& Scene() {
  static const HandScene scene;
  return scene;
}

// The LED face turned towards camera 0 and tilted, 0.4 m in front of it.
QuatTransformation KnownCameraPose(double tiltRad = 0.25) {
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tiltRad, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()));
  return QuatTransformation(q, Eigen::Vector3d(0.03, 0.02, 0.4));
}

std::vector<float> Wxyz(const Eigen::Quaterniond& q) {
  return {float(q.w()), float(q.x()), float(q.y()), float(q.z())};
}

// ---------------------------------------------------------------- ImuIntegration

TEST(ImuIntegration, NoPushAndConstantAcceleration) {
  const Eigen::Vector3d a(0.5, -1.0, 2.0);
  ImuIntegration none(a, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  EXPECT_EQ(none.deltaPos, Eigen::Vector3d::Zero());
  EXPECT_EQ(none.deltaVel, Eigen::Vector3d::Zero());
  EXPECT_EQ(none.deltaRot.coeffs(), Eigen::Quaterniond::Identity().coeffs());

  ImuIntegration one(a, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  const double dt = 0.004;
  one.PushBack(dt, a, Eigen::Vector3d::Zero());
  EXPECT_LT((one.deltaPos - 0.5 * a * dt * dt).norm(), 1e-15);
  EXPECT_LT((one.deltaVel - a * dt).norm(), 1e-15);
  EXPECT_EQ(one.deltaRot.coeffs(), Eigen::Quaterniond::Identity().coeffs());

  // Many pushes: still the constant-acceleration motion.
  ImuIntegration many(a, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  for (int i = 0; i < 250; ++i) many.PushBack(dt, a, Eigen::Vector3d::Zero());
  EXPECT_LT((many.deltaPos - 0.5 * a).norm(), 1e-12);  // 1 s
  EXPECT_LT((many.deltaVel - a).norm(), 1e-12);
}

TEST(ImuIntegration, ConstantRateIsTheProductOfFirstOrderFactors) {
  // Each normalised factor (1, w dt / 2) turns by 2 atan(|w| dt / 2), not by |w| dt.
  const Eigen::Vector3d w(0.0, 1.8, 2.4);  // |w| = 3 rad/s
  const double dt = 0.004;
  const int n = 250;
  ImuIntegration integration(Eigen::Vector3d::Zero(), w, Eigen::Vector3d::Zero(),
                             Eigen::Vector3d::Zero());
  for (int i = 0; i < n; ++i) integration.PushBack(dt, Eigen::Vector3d::Zero(), w);
  const Eigen::AngleAxisd got(integration.deltaRot);
  const double expected = n * 2.0 * std::atan(w.norm() * dt / 2.0);
  EXPECT_NEAR(got.angle(), expected, 1e-12);
  EXPECT_LT((got.axis() - w.normalized()).norm(), 1e-12);
  EXPECT_GT(std::fabs(got.angle() - w.norm() * n * dt), 1e-5);  // the exponential would give 3 rad
  EXPECT_NEAR(integration.deltaRot.norm(), 1.0, 1e-15);
}

TEST(ImuIntegration, BiasesCarriedUnchangedAndRemoved) {
  const Eigen::Vector3d ba(0.1, -0.2, 9.8), bg(0.01, 0.02, -0.03);
  ImuIntegration integration(ba, bg, ba, bg);
  for (int i = 0; i < 100; ++i) {
    integration.PushBack(0.004, ba, bg);  // readings equal to the biases: no motion
  }
  EXPECT_EQ(integration.accBias, ba);
  EXPECT_EQ(integration.gyroBias, bg);
  EXPECT_LT(integration.deltaPos.norm(), 1e-15);
  EXPECT_LT(integration.deltaVel.norm(), 1e-15);
  EXPECT_NEAR(integration.deltaRot.w(), 1.0, 1e-15);
  // With other readings the biases still come out as given.
  integration.PushBack(0.004, Eigen::Vector3d(3, 2, 1), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(integration.accBias, ba);
  EXPECT_EQ(integration.gyroBias, bg);
}

// ---------------------------------------------------------------- CostFunctorV3

// A functor for hand 1 seen by camera 0 with the headset at T_W_B; key points from the true pose
// plus `offset` pixels.
struct FunctorCase {
  QuatTransformation T_W_B;
  QuatTransformation T_W_H;
  std::vector<int> ids;
  std::vector<cv::KeyPoint> keyPoints;
  std::vector<float> rel{1, 0, 0, 0};

  FunctorCase(const QuatTransformation& T_C_GP, cv::Point2f offset,
              const QuatTransformation& headset = {}) {
    const HandScene& s = Scene();
    T_W_B = headset;
    T_W_H = s.HandFromCameraPose(1, 0, T_W_B, T_C_GP);
    const auto leds = engine_test::ProjectLeds(s, 1, 0, T_C_GP);
    for (const auto& [id, led] : leds) {
      ids.push_back(id);
      keyPoints.emplace_back(led.pixel + offset, 5.0f);
    }
  }
  CostFunctorV3 Functor() const {
    const HandScene& s = Scene();
    return CostFunctorV3(rel, tamo_hand::TransformationToPoseVec7(s.T_B_GP[0]),
                         tamo_hand::TransformationToPoseVec7(T_W_B),
                         tamo_hand::TransformationToPoseVec7(s.T_B_C[0].Inverse()),
                         s.calib.cameraIntrinsics[0], s.calib.cameraDistortion[0], ids,
                         s.ledPoints[0], keyPoints);
  }
  void Parameters(double p[3], double q[4]) const {
    for (int i = 0; i < 3; ++i) p[i] = T_W_H.Position()[i];
    const auto& r = T_W_H.Rotation();
    q[0] = r.w();
    q[1] = r.x();
    q[2] = r.y();
    q[3] = r.z();
  }
};

TEST(CostFunctorV3, ZeroAtTheTruePoseAndSumsOfSquaredErrors) {
  const QuatTransformation head(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 0).normalized())),
      Eigen::Vector3d(1.6, 0.1, -0.2));
  double p[3], q[4], r[2];
  const FunctorCase exact(KnownCameraPose(), {0, 0}, head);
  ASSERT_GE(exact.ids.size(), 8u);
  exact.Parameters(p, q);
  exact.Functor()(p, q, r);
  EXPECT_LT(r[0], 1e-6);  // float key points and poses: well below 1e-3 px per LED
  EXPECT_LT(r[1], 1e-6);
  // Every key point off by (1, 2) px: sums n and 4n; doubling the errors multiplies them by 4.
  const FunctorCase off(KnownCameraPose(), {1.0f, 2.0f}, head);
  off.Functor()(p, q, r);
  const double n = double(off.ids.size());
  EXPECT_NEAR(r[0], n, 1e-4 * n);
  EXPECT_NEAR(r[1], 4.0 * n, 1e-4 * n);
  const FunctorCase twice(KnownCameraPose(), {2.0f, 4.0f}, head);
  double r2[2];
  twice.Functor()(p, q, r2);
  EXPECT_NEAR(r2[0], 4.0 * r[0], 1e-3 * r[0]);
  EXPECT_NEAR(r2[1], 4.0 * r[1], 1e-3 * r[1]);
}

TEST(CostFunctorV3, RelativeRotationTurnsTheFrame) {
  // With relative rotation r the frame's orientation is q (x) r: the residual vanishes at q r^-1.
  FunctorCase c(KnownCameraPose(), {0, 0});
  const Eigen::Quaterniond r(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized()));
  c.rel = Wxyz(r);
  const Eigen::Quaterniond qNewest = c.T_W_H.Rotation() * r.conjugate();
  double p[3], q[4], res[2];
  c.Parameters(p, q);
  q[0] = qNewest.w(), q[1] = qNewest.x(), q[2] = qNewest.y(), q[3] = qNewest.z();
  c.Functor()(p, q, res);
  EXPECT_LT(res[0] + res[1], 1e-6);
}

TEST(CostFunctorV3, DualNumberDerivativesMatchCentralDifferences) {
  FunctorCase c(KnownCameraPose(0.4), {0.7f, -1.3f});
  c.rel = Wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 0, 1).normalized())));
  double p[3], q[4];
  c.Parameters(p, q);
  // Away from the optimum so that every derivative is non-trivial.
  p[0] += 0.004, p[2] -= 0.003;
  std::unique_ptr<ceres::CostFunction> cost(
      tamo_hand::NewCostFunctionV3(new CostFunctorV3(c.Functor())));
  const double* params[2] = {p, q};
  double residuals[2], jp[6], jq[8];
  double* jac[2] = {jp, jq};
  ASSERT_TRUE(cost->Evaluate(params, residuals, jac));
  const CostFunctorV3 f = c.Functor();
  auto numeric = [&](double* block, int i, int r) {
    const double h = 1e-7, keep = block[i];
    double plus[2], minus[2];
    block[i] = keep + h;
    f(p, q, plus);
    block[i] = keep - h;
    f(p, q, minus);
    block[i] = keep;
    return (plus[r] - minus[r]) / (2 * h);
  };
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 3; ++i) {
      const double n = numeric(p, i, r);
      EXPECT_NEAR(jp[r * 3 + i], n, 1e-5 * std::max(1.0, std::fabs(n)))
          << "position " << i << " residual " << r;
    }
    for (int i = 0; i < 4; ++i) {
      const double n = numeric(q, i, r);
      EXPECT_NEAR(jq[r * 4 + i], n, 1e-5 * std::max(1.0, std::fabs(n)))
          << "rotation " << i << " residual " << r;
    }
  }
}

TEST(CostFunctorV3, BadEntriesAreLeftOutNeverNaN) {
  const HandScene& s = Scene();
  // The LED model point 1 on the optical axis projects to the principal point.
  const auto& P1 = s.ledPoints[0][0];
  const QuatTransformation onAxis(KnownCameraPose().Rotation(), Eigen::Vector3d::Zero());
  const Eigen::Vector3d shift =
      Eigen::Vector3d(0, 0, 0.4) - onAxis.Transform(Eigen::Vector3d(P1.x, P1.y, P1.z));
  const QuatTransformation T_C_GP(onAxis.Rotation(), shift);
  const auto& K = s.calib.cameraIntrinsics[0];
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<cv::KeyPoint> keyPoints;
    double expectedU, expectedV;
  } cases[] = {
      {"empty", {}, {}, 0.0, 0.0},
      {"on axis", {1}, {cv::KeyPoint(K[2] + 1.0f, K[3] + 2.0f, 5)}, 1.0, 4.0},
      {"ids outside the model",
       {0, -3, 16, 1000, 1},
       std::vector<cv::KeyPoint>(5, cv::KeyPoint(K[2] + 1.0f, K[3], 5)),
       1.0,
       0.0},
      {"fewer key points than ids", {1, 2, 3}, {cv::KeyPoint(K[2], K[3] + 1.0f, 5)}, 0.0, 1.0},
  };
  FunctorCase base(T_C_GP, {0, 0});
  double p[3], q[4];
  base.Parameters(p, q);
  for (const Case& c : cases) {
    base.ids = c.ids;
    base.keyPoints = c.keyPoints;
    double r[2];
    EXPECT_TRUE(base.Functor()(p, q, r));
    EXPECT_NEAR(r[0], c.expectedU, 1e-6) << c.name;
    EXPECT_NEAR(r[1], c.expectedV, 1e-6) << c.name;
  }
  // A point at the camera centre has no direction: left out, value and derivatives finite.
  const Eigen::Vector3d atCentre = -onAxis.Transform(Eigen::Vector3d(P1.x, P1.y, P1.z));
  FunctorCase centre(QuatTransformation(onAxis.Rotation(), atCentre), {0, 0});
  centre.ids = {1, 2};
  centre.keyPoints = {cv::KeyPoint(100, 100, 5), cv::KeyPoint(100, 100, 5)};
  centre.Parameters(p, q);
  std::unique_ptr<ceres::CostFunction> cost(
      tamo_hand::NewCostFunctionV3(new CostFunctorV3(centre.Functor())));
  const double* params[2] = {p, q};
  double r[2], jp[6], jq[8];
  double* jac[2] = {jp, jq};
  ASSERT_TRUE(cost->Evaluate(params, r, jac));
  for (double v : r) EXPECT_TRUE(std::isfinite(v));
  for (double v : jp) EXPECT_TRUE(std::isfinite(v));
  for (double v : jq) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(r[0] + r[1], 0.0);  // LED 2 still counts
}

// ---------------------------------------------------------------- HandPoseOptimizer

HandPoseOptimizer MakeOptimizer(int hand = 1) {
  const HandScene& s = Scene();
  return HandPoseOptimizer(s.calib, s.ledPoints[hand - 1], s.ledNormals[hand - 1], s.gravity);
}

ImuFrame Sample(double timeMs, Eigen::Vector3f gyro, Eigen::Vector3f accel = {9.8015f, 0, 0}) {
  ImuFrame f;
  f.hand = 1;
  f.time = timeMs;
  for (int i = 0; i < 3; ++i) {
    f.gyro[i] = gyro[i];
    f.accel[i] = accel[i];
  }
  return f;
}

tamo_hand::HandState State(double timeMs, const QuatTransformation& pose,
                           Eigen::Vector3f velocity = {0, 0, 0}) {
  tamo_hand::HandState s(timeMs, 1);
  s.pose = tamo_hand::TransformationToPoseVec7(pose);
  s.velocity = {velocity[0], velocity[1], velocity[2]};
  return s;
}

TEST(HandPoseOptimizer, EmptyStoreIsInfinitelyOldAndOptimizeChangesNothing) {
  HandPoseOptimizer opt = MakeOptimizer();
  EXPECT_EQ(opt.FrameCount(), 0);
  EXPECT_EQ(opt.LatestFrameTime(), -std::numeric_limits<double>::infinity());
  EXPECT_GE((1000.0 - opt.LatestFrameTime()) * 0.001, 0.16);  // the driver's lost test holds
  tamo_hand::HandState out(5.0, 1);
  EXPECT_FALSE(opt.CopyLatestFrame(out));
  EXPECT_EQ(out.time, 5.0);
  const HandScene& s = Scene();
  const QuatTransformation T_W_H = s.HandFromCameraPose(1, 0, {}, KnownCameraPose());
  tamo_hand::TrackingFrame f = engine_test::HandFrame(s, 1, 100.0, {}, T_W_H, T_W_H, {}, -1.0);
  const tamo_hand::PoseVec7 before = f.state.pose;
  EXPECT_FALSE(opt.Optimize(f, {}));
  EXPECT_EQ(f.state.pose, before);
  EXPECT_EQ(opt.WindowSize(), 0);
  EXPECT_EQ(opt.FrameCount(), 0);
  // A hand number other than 1 or 2 after a Restart: false, nothing changes either.
  opt.Restart(f);
  f.handNumber = 3;
  EXPECT_FALSE(opt.Optimize(f, {}));
  EXPECT_EQ(opt.FrameCount(), 1);
  EXPECT_EQ(opt.WindowSize(), 0);
}

TEST(HandPoseOptimizer, SampleSelectionDuplicatesEndSamples) {
  std::vector<ImuFrame> list;
  for (double t : {0.0, 4.0, 8.0, 12.0}) list.push_back(Sample(t, {0, 0, 0}));
  auto times = [](const std::vector<ImuFrame>& v) {
    std::vector<double> t;
    for (const auto& f : v) t.push_back(f.time);
    return t;
  };
  EXPECT_EQ(times(tamo_hand::SelectImuSamples(2.0, 10.0, list)),
            (std::vector<double>{0, 4, 8, 12}));
  EXPECT_EQ(times(tamo_hand::SelectImuSamples(4.0, 8.0, list)), (std::vector<double>{4, 4, 8, 8}));
  EXPECT_EQ(times(tamo_hand::SelectImuSamples(9.0, 30.0, list)), (std::vector<double>{8, 12, 12}));
  EXPECT_EQ(times(tamo_hand::SelectImuSamples(0.0, 1.0, {list[0]})), (std::vector<double>{0}));
}

TEST(HandPoseOptimizer, PropagationSaturationAndItsOneCallHold) {
  HandPoseOptimizer opt = MakeOptimizer();
  struct Step {
    float gyroX;
    int expected;
  } steps[] = {{30.0f, 0},     {-30.0f, 0},    {30.0001f, 1}, {1.0f, 1}, {1.0f, 0},
               {-30.0001f, 1}, {-30.0001f, 1}, {0.0f, 1},     {0.0f, 0}};
  double t = 0.0;
  for (const Step& s : steps) {
    const std::vector<ImuFrame> list{Sample(t, {s.gyroX, 0, 0}), Sample(t + 4.0, {s.gyroX, 0, 0})};
    tamo_hand::HandState base = State(t, QuatTransformation());
    tamo_hand::HandState target = State(t + 4.0, QuatTransformation());
    std::vector<float> rotation;
    int saturation = 0;
    EXPECT_TRUE(opt.PropagateImu(target, base, list, rotation, saturation));
    EXPECT_EQ(saturation, s.expected) << "gyro " << s.gyroX << " at " << t;
    ASSERT_EQ(rotation.size(), 4u);
    EXPECT_NEAR(rotation[0], std::cos(s.gyroX * 0.004f * 0.5f), 1e-5);
    t += 4.0;
  }
}

TEST(HandPoseOptimizer, PropagationCarriesPoseAndSkipsBadIntervals) {
  HandPoseOptimizer opt = MakeOptimizer();
  // At rest with a constant velocity, level: the specific force is gravity in body axes.
  const QuatTransformation pose(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 0, 1))),
      Eigen::Vector3d(1, 2, 3));
  const Eigen::Vector3d fBody = pose.Rotation().conjugate() * Eigen::Vector3d(9.8015, 0, 0);
  std::vector<ImuFrame> list;
  for (double t = 0.0; t <= 40.0; t += 4.0) {
    list.push_back(Sample(t, {0, 0, 0}, fBody.cast<float>()));
  }
  const Eigen::Vector3f v(0.5f, -0.2f, 0.1f);
  tamo_hand::HandState base = State(2.0, pose, v);
  base.accelBias = {0.1f, 0.2f, 0.3f};
  tamo_hand::HandState target = State(34.0, QuatTransformation());
  std::vector<float> rotation;
  int saturation = 0;
  opt.PropagateImu(target, base, list, rotation, saturation);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(target.pose[i], pose.Position()[i] + v[i] * 0.032, 2e-5);
    EXPECT_NEAR(target.velocity[i], v[i], 2e-5);
  }
  EXPECT_NEAR(std::fabs(target.pose[3]), pose.Rotation().w(), 1e-6);
  EXPECT_EQ(target.accelBias, base.accelBias);
  // The target's cameraInHand is camera 0 in the LED-model frame.
  const HandScene& s = Scene();
  const QuatTransformation expected =
      (tamo_hand::PoseVec7ToTransformation(target.pose) * s.T_B_GP[0]).Inverse() *
      tamo_hand::PoseVec7ToTransformation(target.headPose) * s.T_B_C[0];
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(target.cameraInHand[i], expected.Position()[i], 1e-5);

  // A target before its reference, or unordered samples: nothing integrated, nothing NaN.
  std::vector<ImuFrame> shuffled{list[5], list[1], list[3], list[2]};
  for (const auto& [samples, targetTime] : std::vector<std::pair<std::vector<ImuFrame>, double>>{
           {list, 1.0}, {shuffled, 30.0}, {{}, 30.0}}) {
    tamo_hand::HandState t2 = State(targetTime, QuatTransformation());
    opt.PropagateImu(t2, base, samples, rotation, saturation);
    for (float x : t2.pose) EXPECT_TRUE(std::isfinite(x));
    if (samples.empty() || targetTime < base.time) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(t2.pose[i], base.pose[i]);
      EXPECT_EQ(t2.velocity, base.velocity);
    }
  }
}

TEST(HandPoseOptimizer, VelocitySeedingRecoversConstantVelocity) {
  HandPoseOptimizer opt = MakeOptimizer();
  const Eigen::Quaterniond q(Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, 1, 0).normalized()));
  const Eigen::Vector3d p0(1.2, -0.1, 0.4), v(0.3, -0.6, 0.45);
  const Eigen::Vector3d fBody = q.conjugate() * Eigen::Vector3d(9.8015, 0, 0);
  tamo_hand::HandState R = State(1000.0, QuatTransformation(q, p0));
  for (double t = 1000.0; t <= 1033.0 + 1e-9; t += 1.0)
    R.imuToNext.push_back(Sample(t, {0, 0, 0}, fBody.cast<float>()));
  tamo_hand::HandState T = State(1033.0, QuatTransformation(q, p0 + v * 0.033));
  opt.SeedVelocity(R, T);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(R.velocity[i], v[i], 1e-4);
  EXPECT_FALSE(opt.RestartPending());

  // Equal times give no velocity: the previous one stays, finite, and seeding is tried again.
  HandPoseOptimizer again = MakeOptimizer();
  tamo_hand::HandState R2 = R;
  R2.velocity = {0.1f, 0.2f, 0.3f};
  tamo_hand::HandState T2 = State(R2.time, QuatTransformation(q, p0 + v));
  again.SeedVelocity(R2, T2);
  EXPECT_EQ(R2.velocity, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(again.RestartPending());
  // No samples: nothing happens.
  tamo_hand::HandState R3 = State(0.0, QuatTransformation());
  again.SeedVelocity(R3, T);
  EXPECT_EQ(R3.velocity, (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(again.RestartPending());
}

// A static hand 0.4 m in front of camera 0 with the headset at the origin; IMU samples every 4 ms
// turning about the model's z axis at `rate` rad/s.
struct StaticScene {
  QuatTransformation T_W_H = Scene().HandFromCameraPose(1, 0, {}, KnownCameraPose());
  std::vector<ImuFrame> imu;

  explicit StaticScene(double rate = 0.0, double untilMs = 20000.0) {
    const Eigen::Vector3d axis = Scene().T_B_GP[0].Rotation() * Eigen::Vector3d::UnitZ();
    for (double t = 0.0; t <= untilMs; t += 4.0) {
      imu.push_back(
          Sample(t, (rate * axis).cast<float>(),
                 (T_W_H.Rotation().conjugate() * Eigen::Vector3d(9.8015, 0, 0)).cast<float>()));
    }
  }
  tamo_hand::TrackingFrame Frame(double timeMs, double prevMs, const QuatTransformation& input,
                                 const engine_test::RenderOptions& o = {}) const {
    return engine_test::HandFrame(Scene(), 1, timeMs, {}, T_W_H, input, imu, prevMs, o);
  }
  tamo_hand::TrackingFrame Frame(double timeMs, double prevMs) const {
    return Frame(timeMs, prevMs, T_W_H);
  }
};

TEST(HandPoseOptimizer, FirstOptimizeBlendsTheSolvedPositionIntoTheInput) {
  StaticScene scene;
  HandPoseOptimizer opt = MakeOptimizer();
  opt.Restart(scene.Frame(0.0, -1.0));
  // Input 1 cm off; the blobs are those of the true pose. The result keeps 99.5 % of the input
  // position and takes 0.5 % of the solved one (which lands within a few centimetres of the truth).
  const Eigen::Vector3d offset(0.006, -0.008, 0.0);
  const QuatTransformation input(scene.T_W_H.Rotation(), scene.T_W_H.Position() + offset);
  tamo_hand::TrackingFrame f = scene.Frame(33.0, 0.0, input);
  ASSERT_TRUE(opt.Optimize(f, scene.imu));
  EXPECT_EQ(opt.FrameCount(), 2);
  EXPECT_EQ(opt.LastResidualBlockCount(), 1);
  const Eigen::Vector3d expected = scene.T_W_H.Position() + 0.995 * offset;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.state.pose[i], expected[i], 2.5e-4) << i;
  EXPECT_GT(f.state.pose[3], 0.0f);
  EXPECT_EQ(f.state.accelBias, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(opt.LatestFrameTime(), 33.0);
  tamo_hand::HandState latest;
  ASSERT_TRUE(opt.CopyLatestFrame(latest));
  EXPECT_EQ(latest.pose, f.state.pose);
}

TEST(HandPoseOptimizer, WithoutResidualsTheInputPoseComesBack) {
  StaticScene scene;
  HandPoseOptimizer opt = MakeOptimizer();
  opt.Restart(scene.Frame(0.0, -1.0));
  const QuatTransformation input(scene.T_W_H.Rotation(),
                                 scene.T_W_H.Position() + Eigen::Vector3d(0.01, 0, 0));
  tamo_hand::TrackingFrame f = scene.Frame(33.0, 0.0, input);
  f.ledIds[0].clear();
  const tamo_hand::PoseVec7 in = f.state.pose;
  EXPECT_TRUE(opt.Optimize(f, scene.imu));
  EXPECT_EQ(opt.LastResidualBlockCount(), 0);
  for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(f.state.pose[i], in[i]);
  EXPECT_EQ(f.state.velocity, (std::vector<float>{0, 0, 0}));  // one result-history entry
}

TEST(HandPoseOptimizer, EqualFrameTimesKeepTheVelocityFinite) {
  StaticScene scene;
  HandPoseOptimizer opt = MakeOptimizer();
  opt.Restart(scene.Frame(100.0, -1.0));
  for (int k = 0; k < 3; ++k) {
    tamo_hand::TrackingFrame f = scene.Frame(100.0, 100.0);  // the restart's own time again
    f.state.imuSincePrevious = {scene.imu[20], scene.imu[25]};
    opt.Optimize(f, scene.imu);
    for (float v : f.state.velocity) EXPECT_TRUE(std::isfinite(v));
    for (float v : f.state.pose) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(HandPoseOptimizer, HandOverCounterWrapsFrom200To15) {
  StaticScene scene;
  HandPoseOptimizer opt = MakeOptimizer();
  opt.Restart(scene.Frame(0.0, -1.0));
  tamo_hand::TrackingFrame base = scene.Frame(33.0, 0.0);
  for (int k = 1; k <= 201; ++k) {
    tamo_hand::TrackingFrame f = base;
    f.time = f.state.time = 33.0 * k;
    f.state.imuSincePrevious.clear();
    ASSERT_TRUE(opt.Optimize(f, {}));
    if (k == 200) {
      EXPECT_EQ(opt.HandOverCounter(), 200);
    }
  }
  EXPECT_EQ(opt.HandOverCounter(), 15);
}

TEST(HandPoseOptimizer, WindowFramesWithin10DegreesAddNoResidual) {
  // Two optimiser frames 33 ms apart while the gyro turns at a constant rate: the older frame
  // lies 5 or 15 degrees from the newest.
  for (const auto& [degrees, blocks] : std::vector<std::pair<double, int>>{{5.0, 1}, {15.0, 2}}) {
    StaticScene scene(degrees * M_PI / 180.0 / 0.033);
    HandPoseOptimizer opt = MakeOptimizer();
    opt.Restart(scene.Frame(0.0, -1.0));
    tamo_hand::TrackingFrame f1 = scene.Frame(33.0, 0.0);
    opt.Optimize(f1, scene.imu);
    tamo_hand::TrackingFrame f2 = scene.Frame(66.0, 33.0);
    opt.Optimize(f2, scene.imu);
    EXPECT_EQ(opt.LastResidualBlockCount(), blocks) << degrees << " degrees";
  }
}

TEST(HandPoseOptimizer, WindowPruning) {
  struct Case {
    const char* name;
    double degreesPerFrame;
    std::vector<double> times;  // seconds, after a restart at 0
    int threeIdFrame;           // index of the frame shown with three LEDs, -1 none
    std::vector<double> windowAfter;
  } cases[] = {
      // Five frames 40 degrees apart within 6 s: all stay.
      {"diverse", 40.0, {1.0, 2.0, 3.0, 4.0, 5.0}, -1, {1.0, 2.0, 3.0, 4.0, 5.0}},
      // Spanning more than 6 s: the oldest goes at the end.
      {"6 s span", 40.0, {1.0, 2.6, 4.2, 5.8, 7.4}, -1, {2.6, 4.2, 5.8, 7.4}},
      // A sixth frame pushes the oldest out at the start.
      {"sixth", 40.0, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, -1, {2.0, 3.0, 4.0, 5.0, 6.0}},
      // The first frame with exactly three LED ids goes once the window is full.
      {"three ids", 40.0, {1.0, 2.0, 3.0, 4.0, 5.0}, 1, {1.0, 3.0, 4.0, 5.0}},
      // Orientations within 30 degrees of the newest: the newest goes.
      {"similar", 10.0, {1.0, 2.0, 3.0, 4.0, 5.0}, -1, {1.0, 2.0, 3.0, 4.0}},
  };
  for (const Case& c : cases) {
    // A constant turn that makes degreesPerFrame between frames 1 s apart (irregular spacing
    // scales it, which keeps the 40-degree cases diverse).
    StaticScene scene(c.degreesPerFrame * M_PI / 180.0, 8000.0);
    HandPoseOptimizer opt = MakeOptimizer();
    opt.Restart(scene.Frame(0.0, -1.0));
    double prev = 0.0;
    for (size_t i = 0; i < c.times.size(); ++i) {
      const double t = c.times[i] * 1000.0;
      tamo_hand::TrackingFrame f = scene.Frame(t, prev);
      if (int(i) == c.threeIdFrame) {
        f.ledIds[0].resize(3);
        f.handKeypoints[0].resize(3);
      }
      opt.Optimize(f, scene.imu);
      prev = t;
    }
    std::vector<double> got(opt.WindowTimes().begin(), opt.WindowTimes().end());
    ASSERT_EQ(got.size(), c.windowAfter.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.windowAfter[i], 1e-9) << c.name;
  }
}

TEST(HandPoseOptimizer, CameraHandOverSmoothing) {
  StaticScene scene;
  HandPoseOptimizer opt = MakeOptimizer();
  opt.Restart(scene.Frame(0.0, -1.0));
  double t = 0.0;
  auto step = [&](int camera, const Eigen::Vector3d& offset) {
    const double prev = t;
    t += 33.0;
    const QuatTransformation input(scene.T_W_H.Rotation(), scene.T_W_H.Position() + offset);
    tamo_hand::TrackingFrame f =
        engine_test::HandFrame(Scene(), 1, t, {}, scene.T_W_H, input, scene.imu, prev, {}, camera);
    EXPECT_TRUE(opt.Optimize(f, scene.imu));
    return Eigen::Vector3d(f.state.pose[0], f.state.pose[1], f.state.pose[2]);
  };
  const Eigen::Vector3d none = Eigen::Vector3d::Zero(), jump(0.0, 0.02, 0.0);
  for (int k = 0; k < 16; ++k) step(0, none);
  EXPECT_EQ(opt.HandOverCounter(), 16);
  // Cameras 0, 0, 1 in the result history: the newest result is pulled 70 % back towards the
  // propagated position (the hand at rest: the previous result).
  const Eigen::Vector3d smoothed = step(1, jump);
  const Eigen::Vector3d blended = scene.T_W_H.Position() + 0.995 * jump;
  EXPECT_NEAR((smoothed - scene.T_W_H.Position()).norm(),
              0.3 * (blended - scene.T_W_H.Position()).norm(), 1e-3);
  EXPECT_EQ(opt.HandOverCounter(), 17);
  // Cameras 0, 1, 1: smoothed again and the counter restarts, so the next results are not.
  step(1, jump);
  EXPECT_EQ(opt.HandOverCounter(), 0);
  const Eigen::Vector3d free = step(1, jump);
  EXPECT_NEAR((free - blended).norm(), 0.0, 2e-4);
  EXPECT_EQ(opt.HandOverCounter(), 1);
}

// A moving controller (the simulated motion) seen by camera 0 of a headset that faces it: the
// input pose is the truth turned by 1 degree about a random axis and moved by 0.5 mm noise per
// axis (what a PnP on the blobs gives), the blobs carry 0.3 px noise. The residual sums the
// squared errors per image axis, so ten iterations improve the orientation only a little: the
// result stays within the pinned error rather than converging onto the truth.
TEST(HandPoseOptimizer, FollowsAMovingControllerOverSeveralSeconds) {
  const HandScene& s = Scene();
  const orvel::sim::ControllerMotion motion;
  const QuatTransformation T_W_B = engine_test::HeadsetFacingHand(s, motion, 1, 0.45);
  const std::vector<ImuFrame> imu = engine_test::ImuSamples(motion, 1, 0.0, 3200.0, 1000.0);
  HandPoseOptimizer opt = MakeOptimizer();
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto input = [&](double tMs) {
    const QuatTransformation truth = engine_test::PoseOf(motion.Hand(1, tMs * 0.001));
    const Eigen::Vector3d axis =
        Eigen::Vector3d(normal(gen), normal(gen), normal(gen)).normalized();
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(1.0 * M_PI / 180.0, axis));
    const Eigen::Vector3d shift(0.0005 * normal(gen), 0.0005 * normal(gen), 0.0005 * normal(gen));
    return QuatTransformation(truth.Rotation() * turn, truth.Position() + shift);
  };
  engine_test::RenderOptions o;
  o.pixelNoise = 0.3;
  const double period = 1000.0 / 30.0;
  double inSum = 0, outSum = 0, outMax = 0, posMax = 0, velSum = 0;
  int n = 0, minLeds = 99;
  double prev = 0.0;
  {
    const QuatTransformation truth = engine_test::PoseOf(motion.Hand(1, 0.0));
    opt.Restart(engine_test::HandFrame(s, 1, 0.0, T_W_B, truth, truth, imu, -1.0, o));
  }
  for (int k = 1; k <= 90; ++k) {  // 3 s
    const double t = k * period;
    o.seed = uint64_t(k);
    const orvel::sim::BodyState body = motion.Hand(1, t * 0.001);
    const QuatTransformation truth = engine_test::PoseOf(body);
    const QuatTransformation in = input(t);
    tamo_hand::TrackingFrame f = engine_test::HandFrame(s, 1, t, T_W_B, truth, in, imu, prev, o);
    minLeds = std::min<int>(minLeds, int(f.ledIds[0].size()));
    std::vector<ImuFrame> recent;
    for (const auto& x : imu)
      if (x.time > t - 200.0 && x.time <= t + 5.0) recent.push_back(x);
    ASSERT_TRUE(opt.Optimize(f, recent));
    const QuatTransformation out = tamo_hand::PoseVec7ToTransformation(f.state.pose);
    const double inErr = engine_test::RotationErrorDeg(in.Rotation(), truth.Rotation());
    const double outErr = engine_test::RotationErrorDeg(out.Rotation(), truth.Rotation());
    inSum += inErr;
    outSum += outErr;
    outMax = std::max(outMax, outErr);
    posMax = std::max(posMax, (out.Position() - truth.Position()).norm());
    if (k > 3) {
      velSum += (Eigen::Vector3d(f.state.velocity[0], f.state.velocity[1], f.state.velocity[2]) -
                 body.v_world)
                    .norm();
    }
    ++n;
    prev = t;
  }
  std::printf(
      "moving controller, %d frames, at least %d LEDs: orientation error input mean %.3f deg, "
      "result mean "
      "%.3f deg, max %.3f deg; position max %.2f mm; velocity mean error %.3f m/s\n",
      n, minLeds, inSum / n, outSum / n, outMax, posMax * 1000.0, velSum / (n - 3));
  EXPECT_GE(minLeds, 4);
  EXPECT_LT(outSum / n, inSum / n);   // measured 0.88 against 1.00 degrees
  EXPECT_LT(outMax, 2.5);             // measured 2.06 degrees
  EXPECT_LT(posMax, 0.003);           // measured 1.7 mm
  EXPECT_LT(velSum / (n - 3), 0.08);  // measured 0.035 m/s
}

}  // namespace
