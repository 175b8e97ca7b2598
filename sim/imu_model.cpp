// Simulated headset IMU derived from a camera trajectory.
#include "sim/imu_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/time_units.h"
#include "sim/normal_noise.h"

namespace orvel::sim {
namespace {

constexpr double kStandardGravity = 9.80665;

// Six standard normal numbers for one sample index (Box-Muller on a counter-based stream).
void Gaussians(uint64_t seed, int64_t index, double out[6]) {
  uint64_t state = SplitMix64(seed ^ SplitMix64(static_cast<uint64_t>(index)));
  for (int k = 0; k < 6; k += 2) {
    state = SplitMix64(state);
    const double u1 = (static_cast<double>(state >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    state = SplitMix64(state);
    const double u2 = static_cast<double>(state >> 11) * 0x1.0p-53;  // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    out[k] = r * std::cos(2.0 * std::numbers::pi * u2);
    out[k + 1] = r * std::sin(2.0 * std::numbers::pi * u2);
  }
}

}  // namespace

void IdealImuReading(const TrajectorySample& state, Eigen::Vector3d* accelG,
                     Eigen::Vector3d* gyroDegPerSec) {
  const Eigen::Matrix3d R_imu_world = ImuFromCamera() * state.R_world_cam.transpose();
  const Eigen::Vector3d specificForce = state.a_world - GravityWorld();
  *accelG = R_imu_world * specificForce / kStandardGravity;
  *gyroDegPerSec = ImuFromCamera() * state.omega_cam * (180.0 / std::numbers::pi);
}

namespace {

// One headset sample from a trajectory state, with the errors of `errors` drawn for sample
// `noiseIndex`.
HidSample SampleFromState(const TrajectorySample& state, int64_t noiseIndex, int64_t hostNs,
                          const ImuErrorModel& errors) {
  Eigen::Vector3d accel, gyro;
  IdealImuReading(state, &accel, &gyro);
  accel += errors.accelBiasG;
  gyro += errors.gyroBiasDegPerSec;
  if (errors.accelNoiseG > 0 || errors.gyroNoiseDegPerSec > 0) {
    double n[6];
    Gaussians(errors.seed, noiseIndex, n);
    for (int k = 0; k < 3; ++k) {
      gyro[k] += errors.gyroNoiseDegPerSec * n[k];
      accel[k] += errors.accelNoiseG * n[3 + k];
    }
  }
  HidSample s;
  s.worn = true;
  for (int k = 0; k < 3; ++k) {
    s.gyro[k] = static_cast<float>(gyro[k]);
    s.accel[k] = static_cast<float>(accel[k]);
  }
  s.sampleTime = platform::SampleTimeFromNs(hostNs);
  return s;
}

}  // namespace

HidSample ImuSampleAt(const Trajectory& trajectory, double t, int64_t hostNs,
                      const ImuErrorModel& errors) {
  return SampleFromState(trajectory.At(t), std::llround(t * 1000.0), hostNs, errors);
}

std::function<HidSample(int64_t)> TrajectoryHidMotion(std::shared_ptr<const Trajectory> trajectory,
                                                      int64_t startNs, ImuErrorModel errors) {
  return [trajectory = std::move(trajectory), startNs, errors](int64_t tNs) {
    const double t = (tNs - startNs) * 1e-9;
    const double duration = trajectory->Duration();
    TrajectorySample state = trajectory->At(std::clamp(t, 0.0, duration));
    if (t < 0.0 || t > duration) {
      // Resting at the start or the end: no velocity, acceleration or turn, whatever the
      // trajectory's end state says.
      state.v_world.setZero();
      state.a_world.setZero();
      state.omega_cam.setZero();
    }
    // Noise keyed by the unclamped sample index, so that it stays white while resting.
    return SampleFromState(state, std::llround(t * 1000.0), tNs, errors);
  };
}

}  // namespace orvel::sim
