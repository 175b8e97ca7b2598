// IMU pre-integration between two camera frames (mid-point rule, body frame of the first sample).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace tamo_hand {

class PreIntegrationMeasurement {
 public:
  // t0 in seconds; biases are constant for the life of the object; gravity is kept for the
  // consumer and not removed from the deltas.
  PreIntegrationMeasurement(double t0, const Eigen::Vector3d& acc0, const Eigen::Vector3d& gyr0,
                            const Eigen::Vector3d& accelBias, const Eigen::Vector3d& gyroBias,
                            const Eigen::Vector3d& gravity);

  // Appends a sample (pushed in time order) and integrates the step from the previous one.
  void PushBack(double t, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyr);

  double lastTime;
  double sumDt = 0.0;
  Eigen::Vector3d deltaP = Eigen::Vector3d::Zero();
  Eigen::Quaterniond deltaQ = Eigen::Quaterniond::Identity();
  Eigen::Vector3d deltaV = Eigen::Vector3d::Zero();
  std::vector<double> times;
  std::vector<Eigen::Vector3d> accels;
  std::vector<Eigen::Vector3d> gyros;
  Eigen::Vector3d accelSum = Eigen::Vector3d::Zero();  // samples added by PushBack only
  Eigen::Vector3d gravity;
  Eigen::Vector3d prevAccel, prevGyro;
  Eigen::Vector3d curAccel = Eigen::Vector3d::Zero(), curGyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelBias, gyroBias;
};

}  // namespace tamo_hand
