// One hand's inertial filter object: optical-anchored integration of the IMU window with a
// quaternion complementary filter, adaptive low-pass position filters and lead compensation, and
// one-step dead reckoning. Used only under its driver's lock (EsekfDriver).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <vector>

namespace tamo_hand::kalman {

// One row per IMU sample, oldest first: time (s), gyro x, y, z (rad/s), accel x, y, z (m/s^2).
using ImuRow = std::array<double, 7>;
using ImuMatrix = std::vector<ImuRow>;

inline constexpr float kGravityX = 9.8f;  // world x axis points up

// Adaptive low-pass (1-euro style) filter of a 3-vector. Te = tNow - tPrev (s). A step that does
// not advance in time (Te <= 0) keeps the previous value and derivative: it has no rate.
void AdaptivePositionFilter(double tNow, double tPrev, float fMin, float fD, float beta,
                            const float x[3], const float xPrev[3], const float dxPrev[3],
                            float dxOut[3], float xOut[3]);
// The same with a lead step that moves x (in/out) ahead along the derivative.
void AdaptiveLeadFilter(double tNow, double tPrev, float fMin, float fD, float beta, float x[3],
                        const float xPrev[3], const float dxPrev[3], float dxOut[3], float xOut[3]);

class Esekf {
 public:
  // State from an optical measurement; quaternion w, x, y, z.
  void SetMeasurement(const float p[3], const float v[3], const float qWxyz[4]);

  // Integrates W from the anchor (optical pose pOpt, qOpt (w, x, y, z), vOpt at tOpt seconds),
  // filters the position and writes the state. vOut receives the integrated velocity; pPrev is the
  // hand's last output position. Returns the anchored flag 1.
  int Propagate(const ImuMatrix& W, const float pPrev[3], float vOut[3], const float vOpt[3],
                const float pOpt[3], const float qOpt[4], double tOpt);

  // One IMU step from the state with the newest row of W (at least two rows).
  void DeadReckon(const ImuMatrix& W, Eigen::Vector3d* position, Eigen::Vector3d* velocity,
                  Eigen::Quaterniond* orientation);

  // Members used by the operations (public for the driver and for tests).
  std::vector<std::array<float, 3>> recentVelocities;  // at most 5, oldest first
  float vA[3] = {0, 0, 0};
  float pA[3] = {0, 0, 0};
  float qA[4] = {1, 0, 0, 0};  // w, x, y, z
  float qs[4] = {1, 0, 0, 0};  // w, x, y, z
  double tA = 0.0;
  float xf[3] = {0, 0, 0}, dxf[3] = {0, 0, 0};
  float xl[3] = {0, 0, 0}, dxl[3] = {0, 0, 0};
  float leadVelocity[3] = {0, 0, 0};
  float lastAccel[3] = {0, 0, 0};
  float lastAccelNorm = 0.0f;
  float lastGyroNorm = 0.0f;
  Eigen::Vector3d statePosition = Eigen::Vector3d::Zero();
  Eigen::Vector3d stateVelocity = Eigen::Vector3d::Zero();
  Eigen::Quaterniond stateOrientation = Eigen::Quaterniond::Identity();
};

}  // namespace tamo_hand::kalman
