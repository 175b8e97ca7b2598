// Temperature compensation and the stillness bias of the headset IMU.
#include "lumoralinkserver/imu_conditioning.h"

#include <cmath>
#include <cstring>

namespace orvel::server {
namespace {

// Turns a raw IMU sample into compensated values for head tracking. A linear temperature model
// yields six offsets: the gyroscope's are subtracted here, the accelerometer's only handed out.
// Filter means then decide whether the head is still, and a long enough still run refreshes a
// gyroscope bias kept between calls, so one conditioner must see the samples in order.
constexpr float kStillAccelChange = 0.012f;
constexpr float kStillGyro = 0.6f;
constexpr int kStillSamples = 100;

}  // namespace

ImuCalibrationTable ImuCalibrationTableFromCurve(const float values[16]) {
  ImuCalibrationTable table;
  table.bound = values[1];
  for (int i = 0; i < 6; ++i) {
    // Slopes and intercepts alternate from values[2]; i = 5 reads values[12] and values[13].
    table.slopes[i] = values[2 + 2 * i];
    table.intercepts[i] = values[3 + 2 * i];
  }
  return table;
}

void ImuTemperatureCompensation(const ImuCalibrationTables& tables, float t, float out[6]) {
  // One zero bound among the first three tables disables compensation, giving zero offsets.
  if (tables[0].bound == 0.0f || tables[1].bound == 0.0f || tables[2].bound == 0.0f) {
    for (int k = 0; k < 6; ++k) out[k] = 0.0f;
    return;
  }
  size_t pick = 3;
  // The first bound above t wins, so bounds must ascend; t equal to a bound moves on to the next
  // table.
  if (t < tables[0].bound)
    pick = 0;
  else if (t < tables[1].bound)
    pick = 1;
  else if (t < tables[2].bound)
    pick = 2;
  for (int k = 0; k < 6; ++k) out[k] = tables[pick].slopes[k] * t + tables[pick].intercepts[k];
}

void ImuConditioner::Condition(const float gyroIn[3], const float accelIn[3], float imuTemperature,
                               const ImuCalibrationTables& tables, ConditionedImu* out) {
  // Temperature compensation: accelerometer bias to head tracking, gyroscope offset removed.
  float comp[6];
  ImuTemperatureCompensation(tables, imuTemperature, comp);
  float gyro[3];
  for (int k = 0; k < 3; ++k) {
    out->accelBias[k] = comp[3 + k];
    gyro[k] = gyroIn[k] - comp[k];
    out->accel[k] = accelIn[k];
  }

  // Filters, and the gyroscope bias once the head has been still for 100 samples.
  accelFilter_.Update(out->accel);
  gyroFilter_.Update(gyro);
  gyroRing_.Update(gyroFilter_.Mean());
  const float* accelMean = accelFilter_.Mean();
  const float* gyroMean = gyroFilter_.Mean();
  bool still = true;
  for (int k = 0; k < 3; ++k) {
    // Negated so that a NaN counts as movement.
    if (!(std::fabs(accelMean[k] - prevAccelMean_[k]) < kStillAccelChange)) still = false;
    if (!(std::fabs(gyroMean[k]) < kStillGyro)) still = false;
  }
  if (!still) {
    stillCount_ = 0;
  } else if (++stillCount_ >= kStillSamples) {
    std::memcpy(gyroBias_, gyroRing_.Mean(), sizeof gyroBias_);
    // The next refresh needs another 100 consecutive still samples.
    stillCount_ = 0;
  }
  std::memcpy(prevAccelMean_, accelMean, sizeof prevAccelMean_);

  // Bias removed.
  for (int k = 0; k < 3; ++k) out->gyro[k] = gyro[k] - gyroBias_[k];
}

}  // namespace orvel::server
