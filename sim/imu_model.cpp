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

// One standard normal number for (seed, stream, key).
double Gaussian(uint64_t seed, uint64_t stream, uint64_t key) {
  uint64_t state = SplitMix64(seed ^ SplitMix64(stream * 0x9E3779B97F4A7C15ull ^ SplitMix64(key)));
  const double u1 = (static_cast<double>(state >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  state = SplitMix64(state);
  const double u2 = static_cast<double>(state >> 11) * 0x1.0p-53;  // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// A uniform number in [-1, 1) for (seed, stream).
double Uniform(uint64_t seed, uint64_t stream) {
  const uint64_t state = SplitMix64(seed ^ SplitMix64(stream * 0xD1B54A32D192ED03ull));
  return static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
}

// A standard Wiener process in sample units (variance n after n samples) at sample index n, 0 at
// index 0, built by Brownian-bridge refinement of a 2^27-sample span: any index costs one draw
// per level and every index of one stream lies on the same path.
constexpr int kWalkLevels = 27;
constexpr int64_t kWalkOrigin = int64_t{1} << (kWalkLevels - 1);

double WalkAtIndex(uint64_t seed, uint64_t stream, int64_t index) {
  const int64_t span = int64_t{1} << kWalkLevels;
  const int64_t target = std::clamp<int64_t>(index + kWalkOrigin, 0, span);
  auto pathAt = [&](int64_t n) {
    int64_t a = 0, b = span;
    double wa = 0.0, wb = std::sqrt(static_cast<double>(span)) * Gaussian(seed, stream, 0);
    while (b - a > 1) {
      if (n == a) return wa;
      if (n == b) return wb;
      const int64_t mid = a + (b - a) / 2;
      const double wm = 0.5 * (wa + wb) + 0.5 * std::sqrt(static_cast<double>(b - a)) *
                                              Gaussian(seed, stream, static_cast<uint64_t>(mid));
      if (n < mid) {
        b = mid;
        wb = wm;
      } else {
        a = mid;
        wa = wm;
      }
    }
    return n == a ? wa : wb;
  };
  return pathAt(target) - pathAt(kWalkOrigin);
}

// Streams of the seeded draws.
enum Stream : uint64_t {
  kGyroWalk = 1,        // + axis
  kAccelWalk = 4,       // + axis
  kGyroBias = 7,        // + axis
  kAccelBias = 10,      // + axis
  kGyroTempSlope = 13,  // + axis
};

// The bias at sample index `index` (1 ms samples from trajectory time 0).
void BiasAtIndex(const ImuErrorModel& e, int64_t index, Eigen::Vector3d* gyro,
                 Eigen::Vector3d* accel) {
  *gyro = e.gyroBiasDegPerSec;
  *accel = e.accelBiasG;
  // Walk in sample units: per-sample step sigma = per-root-second figure * sqrt(1 ms).
  constexpr double kRootSample = 0.031622776601683794;  // sqrt(0.001)
  for (int k = 0; k < 3; ++k) {
    if (e.gyroWalkDegPerSecPerRootS > 0)
      (*gyro)[k] +=
          e.gyroWalkDegPerSecPerRootS * kRootSample * WalkAtIndex(e.seed, kGyroWalk + k, index);
    if (e.accelWalkGPerRootS > 0)
      (*accel)[k] +=
          e.accelWalkGPerRootS * kRootSample * WalkAtIndex(e.seed, kAccelWalk + k, index);
  }
  if (!e.gyroTempSlopeDegPerSecPerC.isZero()) {
    *gyro += e.gyroTempSlopeDegPerSecPerC *
             (ImuTemperatureAt(e, static_cast<double>(index) * 0.001) - e.referenceTempC);
  }
}

}  // namespace

ImuErrorModel ConsumerMemsImu(uint64_t seed) {
  constexpr double kRate = 1000.0;  // samples per second
  ImuErrorModel e;
  e.seed = seed;
  e.gyroNoiseDegPerSec = 0.005 * std::sqrt(kRate);
  e.accelNoiseG = 150e-6 * std::sqrt(kRate);
  e.gyroWalkDegPerSecPerRootS = 0.002;
  e.accelWalkGPerRootS = 5e-5;
  for (int k = 0; k < 3; ++k) {
    e.gyroBiasDegPerSec[k] = 1.5 * Uniform(seed, kGyroBias + k);
    e.accelBiasG[k] = 0.005 * Uniform(seed, kAccelBias + k);
    e.gyroTempSlopeDegPerSecPerC[k] = 0.03 * Uniform(seed, kGyroTempSlope + k);
  }
  e.referenceTempC = 25.0;
  e.startTempC = 32.0;
  e.settledTempC = 42.0;
  e.warmUpS = 600.0;
  e.tableSlopeError = 0.1;
  return e;
}

double ImuTemperatureAt(const ImuErrorModel& e, double t) {
  if (e.warmUpS <= 0 || t <= 0) return e.startTempC;
  return e.settledTempC - (e.settledTempC - e.startTempC) * std::exp(-t / e.warmUpS);
}

void ImuBiasAt(const ImuErrorModel& errors, double t, Eigen::Vector3d* gyroDegPerSec,
               Eigen::Vector3d* accelG) {
  BiasAtIndex(errors, std::llround(t * 1000.0), gyroDegPerSec, accelG);
}

std::array<std::array<float, 16>, 4> ImuCalibrationCurves(const ImuErrorModel& e) {
  std::array<std::array<float, 16>, 4> curves{};
  for (int c = 0; c < 4; ++c) {
    auto& curve = curves[static_cast<size_t>(c)];
    curve[0] = float(10 + c);
    curve[1] = 25.0f + 10.0f * float(c);
    for (int k = 0; k < 3; ++k) {
      const double slope = (1.0 - e.tableSlopeError) * e.gyroTempSlopeDegPerSecPerC[k];
      curve[static_cast<size_t>(2 + 2 * k)] = static_cast<float>(slope);
      curve[static_cast<size_t>(3 + 2 * k)] = static_cast<float>(-slope * e.referenceTempC);
    }
  }
  return curves;
}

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
  Eigen::Vector3d gyroBias, accelBias;
  BiasAtIndex(errors, noiseIndex, &gyroBias, &accelBias);
  accel += accelBias;
  gyro += gyroBias;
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
  s.imuTemperature = static_cast<float>(ImuTemperatureAt(errors, noiseIndex * 0.001));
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
