// The headset IMU's conditioning before head tracking: temperature compensation from the MCU's
// calibration tables and the gyroscope bias learnt while the head is still. The IMU compute
// thread and the replay tools run the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel::server {

// IMU temperature compensation, tables 10 to 13 of the MCU.
struct ImuCalibrationTable {
  float bound = 0.0f;
  std::array<float, 6> slopes{};
  std::array<float, 6> intercepts{};
};
using ImuCalibrationTables = std::array<ImuCalibrationTable, 4>;

// A table from the 16 numbers of the MCU's curve reply: value 1 the bound, values 2 + 2k and
// 3 + 2k slope and intercept k.
ImuCalibrationTable ImuCalibrationTableFromCurve(const float values[16]);

// Compensation values 0..5 for IMU temperature t: all zero while any of the bounds of the first
// three tables is zero.
void ImuTemperatureCompensation(const ImuCalibrationTables& tables, float t, float out[6]);

// Mean of the last N three-float vectors, kept with running sums.
template <size_t N>
class Vec3MovingAverage {
 public:
  void Update(const float v[3]) {
    if (count_ < N) {
      for (int k = 0; k < 3; ++k) {
        ring_[index_][k] = v[k];
        sums_[k] += v[k];
      }
      ++count_;
    } else {
      for (int k = 0; k < 3; ++k) {
        sums_[k] += double(v[k]) - ring_[index_][k];
        ring_[index_][k] = v[k];
      }
    }
    index_ = (index_ + 1) % N;
    for (int k = 0; k < 3; ++k) mean_[k] = static_cast<float>(sums_[k] / double(count_));
  }
  const float* Mean() const { return mean_.data(); }
  uint64_t Count() const { return count_; }

 private:
  std::array<std::array<float, 3>, N> ring_{};
  size_t index_ = 0;
  uint64_t count_ = 0;
  std::array<double, 3> sums_{};
  std::array<float, 3> mean_{};
};

// One sample as head tracking takes it.
struct ConditionedImu {
  float gyro[3];       // degrees per second: compensated, the stillness bias removed
  float accel[3];      // g, as the headset read it
  float accelBias[3];  // compensation values 3 to 5, head tracking's accelerometer bias
};

// The conditioning's state from sample to sample; a fresh one per run.
class ImuConditioner {
 public:
  // One headset sample (gyroscope in degrees per second, accelerometer in g, IMU temperature in
  // degrees Celsius).
  void Condition(const float gyro[3], const float accel[3], float imuTemperature,
                 const ImuCalibrationTables& tables, ConditionedImu* out);
  // The gyroscope bias the stillness step holds (degrees per second).
  const float* GyroBias() const { return gyroBias_; }

 private:
  Vec3MovingAverage<10> accelFilter_;
  Vec3MovingAverage<10> gyroFilter_;
  Vec3MovingAverage<100> gyroRing_;
  float gyroBias_[3] = {0, 0, 0};
  int stillCount_ = 0;
  float prevAccelMean_[3] = {0, 0, 0};
};

}  // namespace orvel::server
