// Simulated headset IMU: raw samples, as the headset sends them, derived from a camera trajectory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sim/hid_device.h"
#include "sim/trajectory.h"

namespace orvel::sim {

// Sensor errors added on purpose. All zero gives exact samples. Noise is white and Gaussian,
// drawn from a generator keyed by (seed, sample index), so a sample depends only on its time.
struct ImuErrorModel {
  double gyroNoiseDegPerSec = 0;                                // standard deviation per sample
  double accelNoiseG = 0;                                       // standard deviation per sample
  Eigen::Vector3d gyroBiasDegPerSec = Eigen::Vector3d::Zero();  // in IMU axes
  Eigen::Vector3d accelBiasG = Eigen::Vector3d::Zero();         // in IMU axes
  uint64_t seed = 1;
};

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
