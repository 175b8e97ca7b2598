// Simulated headset IMU: raw samples, as the headset sends them, derived from a camera trajectory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/hid_device.h"
#include "sim/trajectory.h"

namespace orvel::sim {

// Sensor errors added on purpose. A default-made model is a perfect IMU: exact samples at a
// constant 35 degrees. Every draw comes from a generator keyed by (seed, sample index), so a
// sample depends only on its time, whatever order samples are asked in.
//
// A sample's error, per axis, in the IMU's axes:
//   gyro  += gyroBias + gyroWalk(t) + gyroTempSlope * (T(t) - referenceTemp) + noise
//   accel += accelBias + accelWalk(t) + noise
// with white Gaussian noise of the given standard deviation per 1 kHz sample, and random walks
// that start at 0 at trajectory time 0 and spread by `...WalkPerRootS` per square-root second.
// The temperature T(t) warms from `startTempC` towards `settledTempC` with the time constant
// `warmUpS` (constant at startTempC before time 0 and when warmUpS is 0).
struct ImuErrorModel {
  double gyroNoiseDegPerSec = 0;                                // standard deviation per sample
  double accelNoiseG = 0;                                       // standard deviation per sample
  Eigen::Vector3d gyroBiasDegPerSec = Eigen::Vector3d::Zero();  // constant
  Eigen::Vector3d accelBiasG = Eigen::Vector3d::Zero();         // constant
  uint64_t seed = 1;
  double gyroWalkDegPerSecPerRootS = 0;
  double accelWalkGPerRootS = 0;
  // Gyroscope bias per degree Celsius away from referenceTempC.
  Eigen::Vector3d gyroTempSlopeDegPerSecPerC = Eigen::Vector3d::Zero();
  double referenceTempC = 25.0;
  double startTempC = 35.0, settledTempC = 35.0, warmUpS = 0.0;
  // Share of the temperature slope the headset's calibration tables miss (see
  // ImuCalibrationCurves).
  double tableSlopeError = 0.0;
};

// A consumer MEMS IMU (6-axis, 1 kHz output, low-pass well below Nyquist), from typical data
// sheet figures of that class of part:
//   gyroscope white noise        0.005 deg/s/sqrt(Hz)  -> 0.158 deg/s per 1 kHz sample
//   gyroscope turn-on bias       uniform in +-1.5 deg/s per axis (seeded; differs per power-up,
//                                so no factory table holds it)
//   gyroscope bias random walk   0.002 deg/s per sqrt(s)  (0.02 deg/s after 100 s, 1 sigma)
//   gyroscope temperature slope  uniform in +-0.03 deg/s per C per axis (seeded), zero at 25 C
//   accelerometer white noise    150 ug/sqrt(Hz)       -> 0.00474 g per 1 kHz sample
//   accelerometer bias           uniform in +-5 mg per axis (seeded; what is left after the
//                                factory's offset trim)
//   accelerometer bias walk      5e-5 g per sqrt(s)
//   temperature                  warms from 32 C towards 42 C with a 600 s time constant
//   calibration tables           describe the temperature slope to within 10 %
ImuErrorModel ConsumerMemsImu(uint64_t seed);

// The model's bias at trajectory time t (constant, walk and temperature parts; no noise).
void ImuBiasAt(const ImuErrorModel& errors, double t, Eigen::Vector3d* gyroDegPerSec,
               Eigen::Vector3d* accelG);
// The IMU temperature at trajectory time t, degrees Celsius.
double ImuTemperatureAt(const ImuErrorModel& errors, double t);

// The four temperature curves the simulated headset's MCU answers (value 0 the curve number 10
// to 13, value 1 its upper temperature bound, values 2 + 2k and 3 + 2k slope and intercept of
// compensation value k; values 14 and 15 unused): the gyroscope's temperature part, short by
// `tableSlopeError` of its slope, as values 0 to 2 (which the server subtracts). The
// accelerometer has no temperature part: values 3 to 5 are 0. Bounds 25, 35, 45 and 55 degrees.
std::array<std::array<float, 16>, 4> ImuCalibrationCurves(const ImuErrorModel& errors);

// The IMU sits at the left camera with axes x right, y up, z back: the camera's axes turned by
// F = diag(1, -1, -1).
inline Eigen::Matrix3d ImuFromCamera() { return Eigen::Vector3d(1, -1, -1).asDiagonal(); }

// Exact (error-free) readings for one trajectory state: accelerometer in g (specific force, so
// +1 g along the second axis when level and at rest), gyroscope in degrees per second.
void IdealImuReading(const TrajectorySample& state, Eigen::Vector3d* accelG,
                     Eigen::Vector3d* gyroDegPerSec);

// A headset sample at trajectory time t (seconds), with the errors of `errors` for the sample
// whose index is round(t * 1000). Worn; sampleTime in 25 us units of `hostNs`.
HidSample ImuSampleAt(const Trajectory& trajectory, double t, int64_t hostNs,
                      const ImuErrorModel& errors = {});

// A motion source for SimHidDevice::Options::motion: host time `startNs` is trajectory time 0;
// before it the head rests at the trajectory's start, after its end it rests at its end (no
// velocity, acceleration or turn there). Noise is drawn per host millisecond, resting included.
std::function<HidSample(int64_t)> TrajectoryHidMotion(std::shared_ptr<const Trajectory> trajectory,
                                                      int64_t startNs, ImuErrorModel errors = {});

}  // namespace orvel::sim
