// Sliding-window pose optimiser of one hand: window bookkeeping, IMU propagation, velocity
// seeding and the small solver problem of each frame.
#include "hand/hand_pose_optimizer.h"

#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "hand/cost_functor_v3.h"
#include "hand/imu_integration.h"

namespace tamo_hand {
namespace {

constexpr float kSaturationRate = 30.0f;     // rad/s, any gyroscope axis
constexpr float kSkipAngleDeg = 10.0f;       // window frames closer to the newest add nothing
constexpr float kDiversityAngleDeg = 30.0f;  // pruning of frames too close in orientation
constexpr double kWindowSpanSeconds = 6.0;
constexpr int kHandOverLimit = 200;
constexpr int kHandOverRestart = 15;
constexpr float kHandOverDistance = 0.11f;
constexpr int kSolverIterations = 10;

using Quat = std::array<float, 4>;
using Vec3 = std::array<float, 3>;

Quat Multiply(const Quat& a, const Quat& b) {
  Quat out;
  QuatMultiply(a.data(), b.data(), out.data());
  return out;
}

Quat Normalized(const Quat& q) {
  Quat out;
  QuatNormalize(q.data(), out.data());
  return out;
}

Quat Conjugate(const Quat& q) {
  Quat out;
  QuatConjugate(q.data(), out.data());
  return out;
}

Vec3 Rotate(const Quat& q, const std::array<float, 3>& v) {
  Vec3 out;
  QuatRotateVec3(q.data(), v.data(), out.data());
  return out;
}

// The pose's position and orientation; a pose that is not seven values reads as the identity.
Vec3 PositionOf(const PoseVec7& pose) {
  // The fallback keeps indexing in bounds for a state whose pose was never filled in. A missing
  // position reads as the origin and, in OrientationOf, a missing orientation as no rotation.
  if (pose.size() != 7) return {0, 0, 0};
  return {pose[0], pose[1], pose[2]};
}

Quat OrientationOf(const PoseVec7& pose) {
  if (pose.size() != 7) return {1, 0, 0, 0};
  return {pose[3], pose[4], pose[5], pose[6]};
}

Vec3 Vec3Of(const std::vector<float>& v) {
  Vec3 out{0, 0, 0};
  // Copies at most three values and leaves the rest at zero, so an empty velocity or bias vector
  // counts as zero instead of being read out of bounds.
  for (size_t i = 0; i < 3 && i < v.size(); ++i) out[i] = v[i];
  return out;
}

// The rotation of one integration step: (cos(|w| dt / 2), sin(|w| dt / 2) axis), in floats.
Quat StepRotation(const std::array<float, 3>& gyro, float dt) {
  const float norm = std::sqrt(gyro[0] * gyro[0] + gyro[1] * gyro[1] + gyro[2] * gyro[2]);
  float axis[3] = {0, 0, 0};
  // Below 1e-5 rad/s the axis stays zero, which avoids dividing by a vanishing norm; the result is
  // then practically the identity. For a rate of (0, 0, 10) rad/s and dt 0.01 s, half is 0.05 and
  // the step is about (0.99875, 0, 0, 0.04998).
  if (norm > 1e-5f) {
    for (int i = 0; i < 3; ++i) axis[i] = gyro[i] / norm;
  }
  const float half = norm * dt * 0.5f;
  const float s = std::sin(half);
  return {std::cos(half), s * axis[0], s * axis[1], s * axis[2]};
}

// Length of one integration step in seconds (float), from the two selected samples clipped to
// [a, b]. Zero or negative (samples out of order, or an end before the start) means: skip.
float StepSeconds(double a, double b, const ImuFrame& s0, const ImuFrame& s1) {
  // Clipping makes the steps add up to the requested interval although the outer samples lie
  // beyond it. With a = 10, b = 18 and samples at 8, 12, 16 and 20 ms, the steps are 2, 4 and 2
  // ms, together 8 ms.
  const double start = std::max(a, s0.time);
  const double end = std::min(s1.time, b);
  return static_cast<float>((end - start) * 0.001);
}

// The negated comparison also catches a dt that is not a number, which would otherwise spread into
// the pose.
bool SkippedStep(float dt) { return !(std::fabs(dt) >= 1e-9f) || dt <= 0.0f; }

Eigen::Vector3d ToVector3d(const std::array<float, 3>& v) {
  return Eigen::Vector3d(v[0], v[1], v[2]);
}
Eigen::Vector3d ToVector3d(const std::vector<float>& v) {
  const Vec3 a = Vec3Of(v);
  return Eigen::Vector3d(a[0], a[1], a[2]);
}

}  // namespace

// Works in three passes: the sample before the start, the samples inside, then the one closing the
// interval. For [10, 18] and samples at 8, 12, 16 and 20 ms they add 8, then 12 and 16, then 20.
// With fewer than two samples only the middle pass runs, so a single sample outside the interval
// gives an empty list.
std::vector<ImuFrame> SelectImuSamples(double a, double b, const std::vector<ImuFrame>& samples) {
  std::vector<ImuFrame> out;
  const size_t n = samples.size();
  if (n >= 2) {
    for (size_t i = 1; i < n; ++i) {
      if (samples[i - 1].time <= a && a < samples[i].time) {
        out.push_back(samples[i - 1]);
        break;
      }
    }
  }
  for (const ImuFrame& s : samples) {
    if (a <= s.time && s.time <= b) out.push_back(s);
  }
  if (n >= 2) {
    bool found = false;
    for (size_t i = 1; i < n; ++i) {
      if (samples[i - 1].time < b && b <= samples[i].time) {
        out.push_back(samples[i]);
        found = true;
        break;
      }
    }
    // No sample reaches b, so the last one closes the list. If it is already there, or lies before
    // a, StepSeconds yields zero or a negative value and the step is skipped.
    if (!found) out.push_back(samples.back());
  }
  return out;
}

float QuatAngleDeg(const float a[4], const float b[4]) {
  float bb[4] = {b[0], b[1], b[2], b[3]};
  float d = 0.0f;
  QuatAlignHemisphere(a, bb, &d);
  // Rounding can push the dot product of two unit quaternions just above 1, where acos returns
  // NaN. The dot product is the cosine of half the rotation angle, hence the doubling at the end:
  // d = 0.9659 gives 15 degrees and a result of 30.
  if (d > 1.0f && d < 1.1f) d = 1.0f;
  const float angle = static_cast<float>(static_cast<double>(std::acos(d)) / 3.1415926 * 180.0);
  return 2.0f * angle;
}

HandPoseOptimizer::HandPoseOptimizer() = default;

HandPoseOptimizer::HandPoseOptimizer(const HandCalibConfig& bundle,
                                     const std::vector<cv::Point3d>& ledPoints,
                                     const std::vector<cv::Point3d>& ledNormals,
                                     const std::vector<float>& gravity)
    : calibration_(bundle), ledModel_(ledPoints), ledNormals_(ledNormals), gravity_(gravity) {
  for (const auto& m : calibration_.T_B_C) cameraExtrinsics_.push_back(Matrix4fToTransformation(m));
  // Hand numbers 1 and 2 map to entries 0 and 1. The length of ledExtrinsics_ later decides which
  // hand numbers Optimize and UpdateCameraInHand accept, so a default-constructed optimiser
  // refuses every frame.
  for (size_t h = 0; h < 2 && h < calibration_.T_B_GP.size(); ++h) {
    ledExtrinsics_.push_back(Matrix4fToTransformation(calibration_.T_B_GP[h]));
  }
}

double HandPoseOptimizer::LatestFrameTime() const {
  if (stored_.empty()) return -std::numeric_limits<double>::infinity();
  return stored_.back().time;
}

bool HandPoseOptimizer::CopyLatestFrame(HandState& out) const {
  if (stored_.empty()) return false;
  out = stored_.back();
  return true;
}

// Chains LED model to world, world to headset and headset to camera 0. An unusable hand number,
// pose or calibration leaves cameraInHand as it was, while a missing head pose is taken as the
// identity.
void HandPoseOptimizer::UpdateCameraInHand(HandState& state, int k) const {
  if (k < 1 || k > static_cast<int>(ledExtrinsics_.size()) || cameraExtrinsics_.empty()) return;
  if (state.pose.size() != 7) return;
  const QuatTransformation T_W_GP = PoseVec7ToTransformation(state.pose) * ledExtrinsics_[k - 1];
  const QuatTransformation T_W_B =
      state.headPose.size() == 7 ? PoseVec7ToTransformation(state.headPose) : QuatTransformation();
  state.cameraInHand = TransformationToPoseVec7(T_W_GP.Inverse() * T_W_B * cameraExtrinsics_[0]);
}

// Empties the window and both histories, then enters this frame as the first stored state and
// first result, so the next Optimize has something to propagate from and to difference against.
// The running orientation is not reset: only rotations between entries of the cleared history are
// used. The hand-over counter also carries on.
void HandPoseOptimizer::Restart(const TrackingFrame& frame) {
  restart_ = true;
  stored_.clear();
  stored_.push_back(frame.state);
  positions_.clear();
  keyPoints_.clear();
  ledIds_.clear();
  cameras_.clear();
  headsetPoses_.clear();
  times_.clear();
  orientationHistory_.clear();
  resultTimes_.clear();
  resultPositions_.clear();
  resultCameras_.clear();
  resultTimes_.push_back(frame.time * 0.001);
  resultPositions_.push_back(PositionOf(frame.state.pose));
  resultCameras_.push_back(frame.cameraIndex);
}

// The caller must set out.time first, as it is the end of the integration. Each usable step turns
// the attitude, rotates the measured acceleration into the world with the new attitude, subtracts
// gravity and advances velocity and position. Without usable steps the base position and velocity
// are passed on.
bool HandPoseOptimizer::PropagateImu(HandState& out, const HandState& base,
                                     const std::vector<ImuFrame>& imuWindow,
                                     std::vector<float>& rotation, int& saturation) {
  const double a = base.time, b = out.time;
  const std::vector<ImuFrame> s = SelectImuSamples(a, b, imuWindow);
  Vec3 p = PositionOf(base.pose);
  const Quat q0 = OrientationOf(base.pose);
  Quat q = q0;
  Vec3 v = Vec3Of(base.velocity);
  Quat integrated{1, 0, 0, 0};
  for (size_t i = 1; i < s.size(); ++i) {
    const float dt = StepSeconds(a, b, s[i - 1], s[i]);
    if (SkippedStep(dt)) continue;
    const auto& g = s[i].gyro;
    const bool saturated = std::any_of(
        g.begin(), g.end(), [](float w) { return w > kSaturationRate || w < -kSaturationRate; });
    saturation = saturated ? 1 : 0;
    const Quat dq = StepRotation(g, dt);
    integrated = Normalized(Multiply(integrated, dq));
    q = Normalized(Multiply(q, dq));
    const Vec3 f = Rotate(q, s[i].accel);
    for (int k = 0; k < 3; ++k) {
      const float acc = f[k] - Gravity(k);
      const float vNew = v[k] + acc * dt;
      // Trapezoidal rule: the position moves with the mean of the old and new velocity. From rest,
      // an acceleration of 2 m/s² over 0.01 s gives vNew = 0.02 and moves the position by 0.0001
      // m.
      p[k] = static_cast<float>(p[k] + static_cast<double>(v[k] + vNew) * 0.5 * dt);
      v[k] = vNew;
    }
  }
  Quat qOut = Normalized(Multiply(q0, integrated));
  // A quaternion and its negative are the same rotation; this picks the one with non-negative w.
  if (!(qOut[0] > 0.0f)) {
    for (float& c : qOut) c = -c;
  }
  out.pose = {p[0], p[1], p[2], qOut[0], qOut[1], qOut[2], qOut[3]};
  out.velocity = {v[0], v[1], v[2]};
  out.accelBias = base.accelBias;
  out.gyroBias = base.gyroBias;
  UpdateCameraInHand(out, out.hand >= 1 && out.hand <= 2 ? out.hand : base.hand);
  // Holds the flag for one extra call: a saturated call sets the memory, and the next unsaturated
  // call still reports 1 and clears it. The call after that reports 0, unless the gyroscope
  // saturates again.
  if (saturation == 1) {
    saturationMemory_ = true;
  } else {
    saturation = saturationMemory_ ? 1 : 0;
    saturationMemory_ = false;
  }
  rotation.assign(integrated.begin(), integrated.end());
  return true;
}

void HandPoseOptimizer::SeedVelocity(HandState& R, const HandState& T) {
  const std::vector<ImuFrame>& s = R.imuToNext;
  // Both early returns leave restart_ set, so seeding stays pending until a frame arrives that has
  // samples and a later time.
  if (s.empty()) return;
  const float dtFrames = static_cast<float>((T.time - R.time) * 0.001);
  // Equal or reversed frame times give no velocity: keep the stored one and try again next frame.
  if (!(dtFrames > 0.0f)) return;
  // The first sample only supplies the starting measurement for the pre-integration; time begins
  // to count with the second.
  ImuIntegration integration(ToVector3d(s.front().accel), ToVector3d(s.front().gyro),
                             ToVector3d(R.accelBias), ToVector3d(R.gyroBias));
  for (size_t i = 1; i < s.size(); ++i) {
    const double dt = (s[i].time - s[i - 1].time) * 0.001;
    if (!(dt >= 1e-9)) continue;  // repeated or out-of-order samples add nothing
    integration.PushBack(dt, ToVector3d(s[i].accel), ToVector3d(s[i].gyro));
  }
  const Quat qT = Normalized(OrientationOf(T.pose));
  const Eigen::Matrix3d rot =
      Eigen::Quaterniond(qT[0], qT[1], qT[2], qT[3]).normalized().toRotationMatrix();
  const Eigen::Vector3d alpha = rot * integration.deltaPos;
  const Vec3 pT = PositionOf(T.pose), pR = PositionOf(R.pose);
  const double dt = dtFrames;
  R.velocity.resize(3);
  for (int k = 0; k < 3; ++k) {
    // Solves pT = pR + v dt - g dt² / 2 + alpha for v. For a hand that accelerates nowhere, alpha
    // equals g dt² / 2 and both cancel: a move of 0.01 m in 0.02 s then gives 0.5 m/s.
    const double value =
        (0.5 * Gravity(k) * dt * dt + (static_cast<double>(pT[k]) - pR[k]) - alpha[k]) / dt;
    R.velocity[k] = static_cast<float>(value);
  }
  restart_ = false;
}

HandPoseOptimizer::Vec3 HandPoseOptimizer::ImuVelocityGain(const HandState& R,
                                                           const HandState& T) const {
  const double a = R.time, b = T.time;
  const std::vector<ImuFrame> s = SelectImuSamples(a, b, R.imuToNext);
  Quat q = OrientationOf(R.pose);
  Vec3 gain{0, 0, 0};
  // Every step turns the attitude, but only the later half of the samples adds to the gain. The
  // position difference that Optimize adds this to is a mean velocity over the interval, and the
  // gain carries it towards the end of it. With 6 samples, steps 1 and 2 only rotate and steps 3
  // to 5 add.
  const size_t half = s.size() / 2;
  for (size_t i = 1; i < s.size(); ++i) {
    const float dt = StepSeconds(a, b, s[i - 1], s[i]);
    if (SkippedStep(dt)) continue;
    q = Normalized(Multiply(q, StepRotation(s[i].gyro, dt)));
    if (i >= half) {
      const Vec3 f = Rotate(q, s[i].accel);
      for (int k = 0; k < 3; ++k) gain[k] += (f[k] - Gravity(k)) * dt;
    }
  }
  return gain;
}

// The window is a set of parallel deques, so an index must leave all of them together or key
// points, ids and poses would belong to different frames. The result history and stored_ are
// separate and stay untouched.
void HandPoseOptimizer::RemoveWindowFrame(size_t index) {
  if (index >= times_.size()) return;
  positions_.erase(positions_.begin() + index);
  keyPoints_.erase(keyPoints_.begin() + index);
  ledIds_.erase(ledIds_.begin() + index);
  cameras_.erase(cameras_.begin() + index);
  headsetPoses_.erase(headsetPoses_.begin() + index);
  times_.erase(times_.begin() + index);
  if (index < orientationHistory_.size())
    orientationHistory_.erase(orientationHistory_.begin() + index);
}

// The frame joins the window, the last stored state is carried to its time with the IMU, and the
// solver refines one rotation shared by the window plus a position per frame. The propagated state
// is then stored, overwritten with the result and handed back in F.state. Pruning comes last, so
// it only affects later calls.
bool HandPoseOptimizer::Optimize(TrackingFrame& F, const std::vector<ImuFrame>& imuWindow) {
  const int k = F.handNumber;
  // Nothing to refine against (no Restart yet), or a frame that cannot be used: nothing changes.
  if (stored_.empty() || k < 1 || k > static_cast<int>(ledExtrinsics_.size()) ||
      F.state.pose.size() != 7) {
    return false;
  }
  const int c = F.cameraIndex;
  const bool cameraKnown = c >= 0;
  const Vec3 inputPosition = PositionOf(F.state.pose);
  const Quat inputOrientation = OrientationOf(F.state.pose);

  // 1. The frame joins the window.
  positions_.push_back(inputPosition);
  // A frame without a known camera, or without lists for it, still joins with empty lists. This
  // keeps the deques aligned, and its empty id list later excludes it from the residuals.
  keyPoints_.push_back(cameraKnown && c < static_cast<int>(F.handKeypoints.size())
                           ? F.handKeypoints[c]
                           : std::vector<cv::KeyPoint>{});
  ledIds_.push_back(cameraKnown && c < static_cast<int>(F.ledIds.size()) ? F.ledIds[c]
                                                                         : std::vector<int>{});
  cameras_.push_back(c);
  headsetPoses_.push_back(F.headPose.size() == 7 ? PoseVec7ToTransformation(F.headPose)
                                                 : QuatTransformation());
  times_.push_back(F.time / 1000.0);
  if (times_.size() > static_cast<size_t>(kWindowSize)) {
    positions_.pop_front();
    keyPoints_.pop_front();
    ledIds_.pop_front();
    cameras_.pop_front();
    headsetPoses_.pop_front();
    times_.pop_front();
  }

  // 2.-4. Reference frame, velocity seeding and propagation to this frame.
  HandState T = F.state;
  // Must come before the copy into R, because SeedVelocity and ImuVelocityGain read the samples
  // from R.imuToNext.
  stored_.back().imuToNext = T.imuSincePrevious;
  // R is a copy, so a seeded velocity serves this call's propagation without changing the stored
  // frame.
  HandState R = stored_.back();
  if (restart_) SeedVelocity(R, T);
  std::vector<float> dqv;
  int saturation = 0;
  PropagateImu(T, R, imuWindow, dqv, saturation);
  const Quat dq{dqv[0], dqv[1], dqv[2], dqv[3]};
  running_ = Normalized(Multiply(running_, dq));
  orientationHistory_.push_back(running_);
  if (orientationHistory_.size() > static_cast<size_t>(kWindowSize))
    orientationHistory_.pop_front();

  // 5. Rotations of the window frames relative to the newest.
  const size_t n = orientationHistory_.size();
  std::vector<Quat> rel(n);
  const Quat newestConj = Conjugate(orientationHistory_[n - 1]);
  // Gives each older attitude as seen from the newest, so that newest times rel[i] restores it.
  // Turns of 0, 20 and 50 degrees about one axis become -50, -30 and 0. This lets a single unknown
  // rotation serve all frames.
  for (size_t i = 0; i < n; ++i) rel[i] = Normalized(Multiply(newestConj, orientationHistory_[i]));

  // 6.-7. The problem: one shared rotation, one position per window frame.
  const size_t m = times_.size();
  double rotation[4] = {inputOrientation[0], inputOrientation[1], inputOrientation[2],
                        inputOrientation[3]};
  // The solver keeps pointers into this vector, so it gets its full size here and must not grow
  // before the solve is over.
  std::vector<std::array<double, 3>> blocks(m);
  for (size_t i = 0; i < m; ++i) blocks[i] = {positions_[i][0], positions_[i][1], positions_[i][2]};
  ceres::Problem problem;
  // The manifold keeps the four values a unit quaternion during the solve. Ceres expects the order
  // w, x, y, z, which is the order used here, and the problem takes ownership of the object.
  problem.AddParameterBlock(rotation, 4, new ceres::QuaternionManifold());
  const PoseVec7 ledExtrinsic = TransformationToPoseVec7(ledExtrinsics_[k - 1]);
  int residualBlocks = 0;
  // Runs from newest to oldest. The newest frame is exempt from the angle test, since its angle to
  // itself is zero and it would always be skipped; an older frame turned by 6 degrees is skipped,
  // one turned by 12 takes part.
  for (size_t idx = m; idx-- > 0;) {
    const Quat& r = idx < rel.size() ? rel[idx] : Quat{1, 0, 0, 0};
    if (idx + 1 < m) {
      const Quat current{float(rotation[0]), float(rotation[1]), float(rotation[2]),
                         float(rotation[3])};
      if (QuatAngleDeg(current.data(), Multiply(current, r).data()) < kSkipAngleDeg) continue;
    }
    if (ledIds_[idx].empty()) continue;
    const int cam = cameras_[idx];
    if (cam < 0 || cam >= static_cast<int>(cameraExtrinsics_.size()) ||
        cam >= static_cast<int>(calibration_.cameraIntrinsics.size()) ||
        cam >= static_cast<int>(calibration_.cameraDistortion.size()) ||
        calibration_.cameraIntrinsics[cam].size() < 4 ||
        calibration_.cameraDistortion[cam].size() < 4) {
      continue;  // no calibration for that camera
    }
    auto* functor =
        new CostFunctorV3(std::vector<float>(r.begin(), r.end()), ledExtrinsic,
                          TransformationToPoseVec7(headsetPoses_[idx]),
                          TransformationToPoseVec7(cameraExtrinsics_[cam].Inverse()),
                          calibration_.cameraIntrinsics[cam], calibration_.cameraDistortion[cam],
                          ledIds_[idx], ledModel_, keyPoints_[idx]);
    problem.AddResidualBlock(NewCostFunctionV3(functor), nullptr, blocks[idx].data(), rotation);
    ++residualBlocks;
  }
  lastResidualBlocks_ = residualBlocks;

  // 8. Solve, blend with the input and smooth camera hand-overs.
  std::array<double, 3>& newest = blocks[m - 1];
  // Without residuals the input position and orientation go through unchanged, and the result
  // history gets no new entry.
  if (residualBlocks > 0) {
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = kSolverIterations;
    options.logging_type = ceres::SILENT;
    options.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    for (int a = 0; a < 3; ++a) {
      // The position stays almost entirely the input's: an input of 1.000 and a solved 1.200 give
      // 1.001. The orientation is taken from the solver without blending.
      const float input = 0.995f * inputPosition[a];
      newest[a] = static_cast<double>(input) + 0.005 * newest[a];
    }
    resultTimes_.push_back(times_[m - 1]);
    resultPositions_.push_back({float(newest[0]), float(newest[1]), float(newest[2])});
    resultCameras_.push_back(cameras_[m - 1]);
    if (resultTimes_.size() > static_cast<size_t>(kResultHistorySize)) {
      resultTimes_.pop_front();
      resultPositions_.pop_front();
      resultCameras_.pop_front();
    }
    // Counts solved frames. Wrapping to 15 instead of 0 keeps hand-over smoothing enabled once it
    // has been reached; only the reset below makes it wait for another 15 solved frames.
    if (++handOverCounter_ > kHandOverLimit) handOverCounter_ = kHandOverRestart;
    // The oldest and newest of three results come from different cameras, so the hand-over is at
    // most two results old. For cameras 0, 0, 1 the result is smoothed and the counter kept; for
    // 0, 1, 1 it is smoothed again and the counter reset. Steps of 0.11 or more are left alone.
    if (resultTimes_.size() == 3 && handOverCounter_ >= kHandOverRestart &&
        resultCameras_[2] != resultCameras_[0]) {
      const Vec3& pNew = resultPositions_[2];
      const Vec3& pMid = resultPositions_[1];
      const float dx = pNew[0] - pMid[0], dy = pNew[1] - pMid[1], dz = pNew[2] - pMid[2];
      if (std::sqrt(dx * dx + dy * dy + dz * dz) < kHandOverDistance) {
        if (resultCameras_[2] == resultCameras_[1]) handOverCounter_ = 0;
        // T still holds the pure IMU prediction here; step 10 overwrites it. With a prediction of
        // 1.00 and a result of 1.10 the smoothed value is 1.03, which also goes into the history
        // so that the velocity is computed from it.
        const Vec3 propagated = PositionOf(T.pose);
        for (int a = 0; a < 3; ++a) {
          newest[a] = 0.7 * propagated[a] + 0.3 * resultPositions_[2][a];
          resultPositions_[2][a] = static_cast<float>(newest[a]);
        }
      }
    }
  }

  // 9. The propagated frame is stored.
  stored_.push_back(T);
  if (stored_.size() > static_cast<size_t>(kStoredFrames)) stored_.pop_front();

  // 10.-12. Result pose, velocity and biases.
  Quat q{float(rotation[0]), float(rotation[1]), float(rotation[2]), float(rotation[3])};
  if (!(q[0] > 0.0f)) {
    for (float& x : q) x = -x;
  }
  const PoseVec7 pose{float(newest[0]), float(newest[1]), float(newest[2]), q[0], q[1], q[2], q[3]};
  std::vector<float> velocity(3, 0.0f);
  const size_t h = resultTimes_.size();
  if (h >= 2) {
    const double span = resultTimes_[h - 1] - resultTimes_[h - 2];
    if (span > 0.0) {
      const Vec3 gain = ImuVelocityGain(R, T);
      for (int a = 0; a < 3; ++a) {
        // Mean velocity between the last two results plus the IMU gain: 0.01 m in 0.02 s and a
        // gain of 0.1 give 0.6 m/s.
        velocity[a] =
            static_cast<float>((resultPositions_[h - 1][a] - resultPositions_[h - 2][a]) / span) +
            gain[a];
      }
    } else {
      // Two results at the same time give no velocity: keep the one the hand had.
      const Vec3 previous = Vec3Of(R.velocity);
      velocity.assign(previous.begin(), previous.end());
    }
  }
  // The stored copy and the returned state both get the result, so the next call propagates from
  // the refined pose rather than the predicted one.
  for (HandState* s : {&stored_.back(), &T}) {
    s->pose = pose;
    s->velocity = velocity;
    s->accelBias = {0, 0, 0};
    s->gyroBias = {0, 0, 0};
  }

  // 13. Window pruning.
  if (times_.size() >= static_cast<size_t>(kWindowSize)) {
    for (size_t i = 0; i < ledIds_.size(); ++i) {
      if (ledIds_[i].size() == 3) {
        RemoveWindowFrame(i);
        break;
      }
    }
  }
  if (times_.size() >= static_cast<size_t>(kWindowSize) &&
      times_.back() - times_.front() > kWindowSpanSeconds) {
    RemoveWindowFrame(0);
  }
  const size_t hn = orientationHistory_.size();
  if (hn >= static_cast<size_t>(kWindowSize)) {
    bool removed = false;
    // Compares the frames between the oldest and the newest with the newest. If one is within 30
    // degrees, the newest leaves the window, which keeps the more varied older views; its result
    // is already stored and returned.
    for (size_t i = 1; i + 1 < hn; ++i) {
      if (QuatAngleDeg(orientationHistory_[i].data(), orientationHistory_[hn - 1].data()) <
          kDiversityAngleDeg) {
        RemoveWindowFrame(times_.size() - 1);
        removed = true;
        break;
      }
    }
    if (!removed && !ledIds_.empty() && ledIds_.back().size() <= 3)
      RemoveWindowFrame(times_.size() - 1);
  }

  // 14.-15.
  UpdateCameraInHand(T, k);
  F.state = T;
  return static_cast<int>(stored_.size()) >= std::min(minStoredFrames_, kStoredFrames);
}

}  // namespace tamo_hand
