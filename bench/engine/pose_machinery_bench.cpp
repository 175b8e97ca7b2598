// Cost per call of the tracked-controller pose machinery on one core: LED-id hypotheses for two
// hands, one optimiser step with a full window, one IMU propagation; each beside a baseline of the
// same run (one PnP refinement, one residual evaluation, the same samples pre-integrated).
#include <benchmark/benchmark.h>
#include <ceres/cost_function.h>

#include <opencv2/calib3d.hpp>

#include "core/vesk_api.h"
#include "hand/cost_functor_v3.h"
#include "hand/hand_pose_optimizer.h"
#include "hand/id2_refine.h"
#include "hand/imu_integration.h"
#include "hand_scene_fixture.h"

namespace {

using engine_test::HandScene;
using tamo_hand::QuatTransformation;

// Built once, on the first call, and shared by the benchmarks here. They each call it during
// setup, so building the scene never lands inside a timed loop.
const HandScene& Scene() {
  static const HandScene scene;
  return scene;
}

// The product applies the tilt first and then a half turn about X, which maps (x, y, z) to (x, -y,
// -z). Lengths are in metres: the origin lies 0.4 in front of the camera, so depths stay positive
// when points near it are projected.
QuatTransformation Facing(double x, double tilt) {
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tilt, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()));
  return QuatTransformation(q, Eigen::Vector3d(x, 0.02, 0.4));
}

// Both hands in front of camera 0, `blobs` LEDs each, prediction 1 cm / 3 degrees off.
tamo_hand::TrackingFrame TwoHandFrame(int blobs) {
  tamo_hand::TrackingFrame f = engine_test::EmptyFrame(1000.0);
  for (int hand = 1; hand <= 2; ++hand) {
    const QuatTransformation T_C_GP = Facing(hand == 1 ? -0.12 : 0.12, 0.3);
    engine_test::RenderOptions o;
    o.pixelNoise = 0.3;
    o.predictionOffset = 0.01;
    o.predictionAngleDeg = 3.0;
    const auto leds = engine_test::ProjectLeds(Scene(), hand, 0, T_C_GP);
    // Keyed on the negated viewAngle, so an ascending sort puts the largest viewAngle first. Equal
    // angles fall back to the LED id, which keeps the choice the same from run to run.
    std::vector<std::pair<float, int>> byAngle;
    for (const auto& [id, led] : leds) byAngle.emplace_back(-led.viewAngle, id);
    std::sort(byAngle.begin(), byAngle.end());
    // Drops everything after the first `blobs` entries: with 8 wanted and 11 projected, entries 8,
    // 9 and 10 go. If fewer are projected than wanted, nothing is dropped and the hand simply has
    // fewer LEDs, so `blobs` is an upper limit.
    for (size_t k = size_t(blobs); k < byAngle.size(); ++k)
      o.droppedIds.push_back(byAngle[k].second);
    // Both passes of the loop render into the same frame, so the second hand joins the first.
    engine_test::RenderHand(Scene(), f, hand, {}, Scene().HandFromCameraPose(hand, 0, {}, T_C_GP),
                            o);
  }
  return f;
}

// The frame is rendered once. Each iteration works on its own copy, made while the clock is
// stopped, so nothing a call leaves in the frame can reach the next one.
void BM_RefineIdsTwoHands(benchmark::State& state) {
  const tamo_hand::TrackingFrame frame = TwoHandFrame(int(state.range(0)));
  const tamo_hand::Id2RefineCls refiner(Scene().calib, 15);
  const std::vector<int> statuses{tamo_hand::TrackTracking, tamo_hand::TrackTracking},
      cameras{0, 0};
  int accepted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tamo_hand::TrackingFrame f = frame;
    state.ResumeTiming();
    tamo_hand::TwoHandIdHypothesis h;
    refiner.RefineIds(h, f, statuses, cameras);
    // A non-negative index in `best` counts as an accepted hand, so one call adds 0, 1 or 2.
    accepted += (h.best[0] >= 0) + (h.best[1] >= 0);
    benchmark::DoNotOptimize(h);
  }
  // Shows whether the timed calls really found hypotheses: 2 means both hands were accepted every
  // time, while a lower value means the time partly covers failed searches.
  state.counters["handsAccepted/call"] =
      benchmark::Counter(double(accepted) / double(state.iterations()));
}
// The argument is the number of LEDs per hand passed to TwoHandFrame.
BENCHMARK(BM_RefineIdsTwoHands)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

// Baseline: one OpenCV PnP refinement of six LEDs from the prediction, as each hypothesis runs it.
void BM_BaselineOnePnp(benchmark::State& state) {
  const QuatTransformation T = Facing(0.0, 0.3);
  // Intrinsics are ordered fx, fy, cx, cy, as their places in K show.
  const auto& in = Scene().calib.cameraIntrinsics[0];
  const cv::Mat K = (cv::Mat_<double>(3, 3) << in[0], 0, in[2], 0, in[1], in[3], 0, 0, 1);
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (int i = 0; i < 6; ++i) {
    const auto& p = Scene().ledPoints[0][size_t(i)];
    const Eigen::Vector3d X = T.Transform(Eigen::Vector3d(p.x, p.y, p.z));
    object.push_back(p);
    // A pure pinhole projection without distortion, matching the zero coefficients given to
    // solvePnP. The image points therefore fit the pose T exactly, apart from rounding to float.
    image.emplace_back(in[0] * X.x() / X.z() + in[2], in[1] * X.y() / X.z() + in[3]);
  }
  // The starting rotation is 0.05 rad (about 2.9 degrees) off. Multiplying on the right turns
  // about the object's own Y axis, not the camera's.
  const Eigen::AngleAxisd aa(T.Rotation() *
                             Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
  const Eigen::Vector3d rv = aa.axis() * aa.angle();
  for (auto _ : state) {
    // solvePnP overwrites both vectors with its solution, so they are reset on every pass.
    // Otherwise later passes would start from the solved pose and have almost nothing left to
    // refine. The depth starts at 0.41 against a true 0.4.
    cv::Mat rvec = (cv::Mat_<float>(3, 1) << float(rv.x()), float(rv.y()), float(rv.z()));
    cv::Mat tvec =
        (cv::Mat_<float>(3, 1) << float(T.Position().x()), float(T.Position().y()), 0.41f);
    // `true` makes the solver start from rvec and tvec instead of computing its own first
    // estimate.
    cv::solvePnP(object, image, K, cv::Mat::zeros(5, 1, CV_64F), rvec, tvec, true,
                 cv::SOLVEPNP_ITERATIVE);
    benchmark::DoNotOptimize(rvec.data);
  }
}
BENCHMARK(BM_BaselineOnePnp)->Unit(benchmark::kMicrosecond);

// One sample per millisecond from 0 to untilMs inclusive, so the index of a sample equals its time
// in ms and 200 ms gives 201 samples. The rate is in rad/s about Z; the acceleration is constant.
std::vector<tamo_hand::ImuFrame> TurningSamples(double untilMs, double rate) {
  std::vector<tamo_hand::ImuFrame> imu;
  for (double t = 0.0; t <= untilMs; t += 1.0) {
    tamo_hand::ImuFrame f;
    f.time = t;
    f.gyro = {0.0f, 0.0f, float(rate)};
    f.accel = {9.8015f, 0.0f, 0.0f};
    imu.push_back(f);
  }
  return imu;
}

// One Optimize with five window frames that all add a residual (the gyro turns 40 degrees between
// frames, so none is skipped or pruned).
void BM_OptimizeFullWindow(benchmark::State& state) {
  const HandScene& s = Scene();
  const QuatTransformation T_W_H = s.HandFromCameraPose(1, 0, {}, Facing(0.0, 0.3));
  const double period = 33.0;
  // 40 degrees in 33 ms is about 21.2 rad/s. The samples are made up front so that the loop only
  // has to slice them.
  const std::vector<tamo_hand::ImuFrame> all =
      TurningSamples(1e6, 40.0 * M_PI / 180.0 / (period * 0.001));
  const tamo_hand::TrackingFrame base =
      engine_test::HandFrame(s, 1, 0.0, {}, T_W_H, T_W_H, {}, -1.0);
  tamo_hand::HandPoseOptimizer opt(s.calib, s.ledPoints[0], s.ledNormals[0], s.gravity);
  // Gives the optimiser its starting frame at time 0; the frames in the loop follow it at 33 ms
  // steps.
  opt.Restart(base);
  int64_t k = 0;
  int blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++k;
    tamo_hand::TrackingFrame f = base;
    // Only the times and IMU samples differ between frames; the observations and pose stay those
    // of `base`. Both time fields are set together so that they agree.
    f.time = f.state.time = period * double(k);
    // Takes 34 samples, both ends included: k = 1 covers 0 to 33 ms and k = 2 covers 33 to 66 ms.
    // Neighbouring frames share the boundary sample, so no interval between them is lost.
    const auto first = all.begin() + (k - 1) * int64_t(period),
               last = all.begin() + k * int64_t(period) + 1;
    f.state.imuSincePrevious.assign(first, last);
    const std::vector<tamo_hand::ImuFrame> recent(first, last);
    state.ResumeTiming();
    opt.Optimize(f, recent);
    blocks += opt.LastResidualBlockCount();
  }
  // The average includes the first calls after Restart. A clear drop means frames are being
  // skipped or pruned, and the time no longer stands for a full window.
  state.counters["residualBlocks/call"] =
      benchmark::Counter(double(blocks) / double(state.iterations()));
}
// The fixed count also bounds the slicing: 2000 frames of 33 ms reach sample 66000, well inside
// the 1,000,001 prepared. Beyond 30303 iterations the slice would run past the end.
BENCHMARK(BM_OptimizeFullWindow)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Baseline: one residual evaluation with its Jacobians for a frame of the same hand.
void BM_BaselineResidualWithJacobians(benchmark::State& state) {
  const HandScene& s = Scene();
  const QuatTransformation T_C_GP = Facing(0.0, 0.3);
  const QuatTransformation T_W_H = s.HandFromCameraPose(1, 0, {}, T_C_GP);
  std::vector<int> ids;
  std::vector<cv::KeyPoint> kps;
  for (const auto& [id, led] : engine_test::ProjectLeds(s, 1, 0, T_C_GP)) {
    ids.push_back(id);
    // Pushed together with its id, so both lists match by index. The pixel offset keeps the
    // residual from being zero.
    kps.emplace_back(led.pixel + cv::Point2f(0.3f, -0.2f), 5.0f);
  }
  std::unique_ptr<ceres::CostFunction> cost(
      tamo_hand::NewCostFunctionV3(new tamo_hand::CostFunctorV3(
          {1, 0, 0, 0}, tamo_hand::TransformationToPoseVec7(s.T_B_GP[0]),
          tamo_hand::PoseVec7{0, 0, 0, 1, 0, 0, 0},
          tamo_hand::TransformationToPoseVec7(s.T_B_C[0].Inverse()), s.calib.cameraIntrinsics[0],
          s.calib.cameraDistortion[0], ids, s.ledPoints[0], kps)));
  double p[3] = {T_W_H.Position().x(), T_W_H.Position().y(), T_W_H.Position().z()};
  // Ceres rotation helpers expect w first while Eigen stores w last, so the components are copied
  // by name.
  double q[4] = {T_W_H.Rotation().w(), T_W_H.Rotation().x(), T_W_H.Rotation().y(),
                 T_W_H.Rotation().z()};
  const double* params[2] = {p, q};
  // Two residuals against blocks of 3 and 4 parameters give Jacobians of 2 x 3 = 6 and 2 x 4 = 8
  // values.
  double r[2], jp[6], jq[8];
  double* jac[2] = {jp, jq};
  for (auto _ : state) {
    cost->Evaluate(params, r, jac);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BaselineResidualWithJacobians)->Unit(benchmark::kMicrosecond);

// One propagation over a 33 ms frame interval of 1 kHz samples.
void BM_PropagateImu(benchmark::State& state) {
  const HandScene& s = Scene();
  const std::vector<tamo_hand::ImuFrame> imu = TurningSamples(200.0, 2.0);
  tamo_hand::HandPoseOptimizer opt(s.calib, s.ledPoints[0], s.ledNormals[0], s.gravity);
  // The interval from 100 to 133 ms lies inside the 0 to 200 ms of samples, so there is data on
  // both sides of it.
  tamo_hand::HandState base(100.0, 1), target(133.0, 1);
  std::vector<float> rotation;
  for (auto _ : state) {
    int saturation = 0;
    opt.PropagateImu(target, base, imu, rotation, saturation);
    benchmark::DoNotOptimize(target.pose.data());
  }
}
BENCHMARK(BM_PropagateImu)->Unit(benchmark::kMicrosecond);

// Baseline: the same 34 samples pushed through the optimiser's mid-point pre-integration.
void BM_BaselinePreIntegrate33Samples(benchmark::State& state) {
  // The same constant acceleration and turn rate as the samples in BM_PropagateImu, so the two
  // times can be compared.
  const Eigen::Vector3d acc(9.8015, 0, 0), gyr(0, 0, 2.0), zero = Eigen::Vector3d::Zero();
  for (auto _ : state) {
    // The constructor takes the first sample and the loop pushes 33 more of 1 ms each, covering 33
    // ms. A new object per pass keeps the sums from growing across iterations.
    tamo_hand::ImuIntegration integration(acc, gyr, zero, zero);
    for (int i = 0; i < 33; ++i) integration.PushBack(0.001, acc, gyr);
    benchmark::DoNotOptimize(integration.deltaPos);
  }
}
BENCHMARK(BM_BaselinePreIntegrate33Samples)->Unit(benchmark::kMicrosecond);

}  // namespace
