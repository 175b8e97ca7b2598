// Attitude EKF: Jacobians against finite differences, the step-by-step cases, convergence.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "orvelhmd_6dof/vslam_attitude_ekf.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Matrix4d = Eigen::Matrix4d;
using orvel::test::Rad;

// q as the 4-vector (w, x, y, z) and back.
Eigen::Vector4d Wxyz(const Eigen::Quaterniond& q) { return {q.w(), q.x(), q.y(), q.z()}; }
Eigen::Quaterniond FromWxyz(const Eigen::Vector4d& v) {
  return Eigen::Quaterniond(v(0), v(1), v(2), v(3));
}

Eigen::Quaterniond RandomUnitQuaternion(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized();
}

// q after one prediction, without the covariance.
Eigen::Quaterniond Propagated(const Eigen::Quaterniond& q, const Eigen::Vector3d& omega,
                              double dt) {
  VSLAM_AttitudeEKF ekf;
  ekf.SetAttitude(q);
  ekf.Predict(omega, dt);
  return ekf.Attitude();
}

TEST(AttitudeEkf, JacobiansMatchFiniteDifferences) {
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0.0, 1.0);
  const double dt = 0.001;
  const double eps = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const Eigen::Quaterniond q = RandomUnitQuaternion(rng);
    const Eigen::Vector3d omega(2.0 * n(rng), 2.0 * n(rng), 2.0 * n(rng));

    // Transition: the propagation is linear in q; its exact Jacobian is the right product with
    // the rotation step, which I + (dt/2) Omega matches to second order in |omega| dt.
    Matrix4d numeric;
    for (int c = 0; c < 4; ++c) {
      Eigen::Vector4d d = Eigen::Vector4d::Zero();
      d(c) = eps;
      const Eigen::Quaterniond dq =
          Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized()));
      numeric.col(c) =
          (Wxyz(FromWxyz(Wxyz(q) + d) * dq) - Wxyz(FromWxyz(Wxyz(q) - d) * dq)) / (2 * eps);
    }
    const double step = omega.norm() * dt;
    EXPECT_LT((VSLAM_AttitudeEKF::Transition(omega, dt) - numeric).norm(), step * step);

    // Noise Jacobian: how the propagated quaternion moves with the angular rate, at rate zero.
    Eigen::Matrix<double, 4, 3> numericG;
    for (int c = 0; c < 3; ++c) {
      const Eigen::Vector3d d = 1e-3 * Eigen::Vector3d::Unit(c);
      numericG.col(c) = (Wxyz(Propagated(q, d, dt)) - Wxyz(Propagated(q, -d, dt))) / 2e-3;
    }
    EXPECT_LT((VSLAM_AttitudeEKF::NoiseJacobian(q, dt) - numericG).norm(), 1e-9);

    // Measurement Jacobian along the unit sphere (where q lives) ...
    const Eigen::Matrix<double, 3, 4> H = VSLAM_AttitudeEKF::MeasurementJacobian(q);
    for (int k = 0; k < 6; ++k) {
      Eigen::Vector4d d(n(rng), n(rng), n(rng), n(rng));
      d -= d.dot(Wxyz(q)) * Wxyz(q);  // tangent direction
      d.normalize();
      const Eigen::Vector3d numericHd =
          (VSLAM_AttitudeEKF::PredictedMeasurement(FromWxyz(Wxyz(q) + eps * d).normalized()) -
           VSLAM_AttitudeEKF::PredictedMeasurement(FromWxyz(Wxyz(q) - eps * d).normalized())) /
          (2 * eps);
      EXPECT_LT((H * d - numericHd).norm(), 1e-6);
    }
    // ... and across it: the Jacobian is that of a form of degree two, so H q = 2 h(q).
    EXPECT_LT((H * Wxyz(q) - 2.0 * VSLAM_AttitudeEKF::PredictedMeasurement(q)).norm(), 1e-12);
  }
}

TEST(AttitudeEkf, StepCases) {
  const double sigmaG2 = std::pow(6.62888888888889e-5, 2);

  {  // No rotation: q unchanged (transition identity), P grows by G Q G^T.
    VSLAM_AttitudeEKF ekf;
    const Eigen::Quaterniond q0(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    ekf.SetAttitude(q0);
    ekf.Predict(Eigen::Vector3d::Zero(), 0.002);
    EXPECT_EQ(Wxyz(ekf.Attitude()), Wxyz(q0));
    const auto G = VSLAM_AttitudeEKF::NoiseJacobian(q0, 0.002);
    const Matrix4d expected = 1e-12 * Matrix4d::Identity() + sigmaG2 * G * G.transpose();
    EXPECT_LT((ekf.Covariance() - expected).norm(), 1e-30);
  }
  {  // Identity and a level reading: no innovation, q stays identity, P = (I - K H) P.
    VSLAM_AttitudeEKF ekf;
    ekf.Correct(Eigen::Vector3d(0, -1, 0));
    EXPECT_EQ(Wxyz(ekf.Attitude()), Eigen::Vector4d(1, 0, 0, 0));
    const auto H = VSLAM_AttitudeEKF::MeasurementJacobian(Eigen::Quaterniond::Identity());
    const Matrix4d P0 = 1e-12 * Matrix4d::Identity();
    const Eigen::Matrix3d S =
        H * P0 * H.transpose() + std::pow(0.001078, 2) * Eigen::Matrix3d::Identity();
    const Eigen::Matrix<double, 4, 3> K = P0 * H.transpose() * S.inverse();
    EXPECT_LT((ekf.Covariance() - (Matrix4d::Identity() - K * H) * P0).norm(), 1e-25);
  }
  {  // The measurement Jacobian at identity.
    Eigen::Matrix<double, 3, 4> expected;
    expected << 0, 0, 0, -1, -1, 0, 0, 0, 0, 1, 0, 0;
    EXPECT_EQ(VSLAM_AttitudeEKF::MeasurementJacobian(Eigen::Quaterniond::Identity()),
              19.6 * expected);
  }
  {  // 1 rad/s about the third axis for 1 ms turns q by 1 mrad about that axis.
    VSLAM_AttitudeEKF ekf;
    ekf.Predict(Eigen::Vector3d(0, 0, 1), 0.001);
    const Eigen::AngleAxisd turned(ekf.Attitude());
    EXPECT_NEAR(turned.angle(), 0.001, 1e-15);
    EXPECT_NEAR(turned.axis().z(), 1.0, 1e-12);
  }
  {  // A zero accelerometer vector changes nothing.
    VSLAM_AttitudeEKF ekf;
    ekf.SetAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
    const Eigen::Vector4d q0 = Wxyz(ekf.Attitude());
    const Matrix4d P0 = ekf.Covariance();
    ekf.Correct(Eigen::Vector3d::Zero());
    EXPECT_EQ(Wxyz(ekf.Attitude()), q0);
    EXPECT_EQ(ekf.Covariance(), P0);
  }
  {  // A step of at most 1e-12 rad leaves q as it is but still propagates P.
    VSLAM_AttitudeEKF ekf;
    ekf.Predict(Eigen::Vector3d(1e-10, 0, 0), 0.001);
    EXPECT_EQ(Wxyz(ekf.Attitude()), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_GT(ekf.Covariance()(1, 1), 1e-12);
  }
}

// From a 10 degree tilt error, gravity alone pulls pitch and roll back to the truth. With the
// filter's noise levels (gyroscope 6.6e-5, accelerometer 1.078e-3) and P starting at 1e-12 the
// gain is small: the error falls with a time constant of about 2 s, steadily, never overshooting.
TEST(AttitudeEkf, ConvergesFromTenDegreeTiltError) {
  struct Case {
    const char* name;
    Eigen::Vector3d axis;
  };
  const Case cases[] = {{"pitch", Eigen::Vector3d::UnitX()},
                        {"pitch and roll", Eigen::Vector3d(1, 0, 1).normalized()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VSLAM_AttitudeEKF ekf;
    ekf.SetAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(Rad(10.0), c.axis)));
    const Eigen::Vector3d level(0, -1, 0);
    double reached = -1, previous = 10.0, atOneSecond = 0;
    for (int i = 1; i <= 10000; ++i) {
      ekf.Predict(Eigen::Vector3d::Zero(), 0.001);
      ekf.Correct(level);
      const Eigen::Matrix3d R = ekf.Attitude().toRotationMatrix();
      const double error = orvel::test::Deg(orvel::test::TiltError(R, Eigen::Matrix3d::Identity()));
      ASSERT_LE(error, previous + 1e-12) << i;
      previous = error;
      if (i == 1000) atOneSecond = error;
      if (reached < 0 && error < 0.1) reached = i * 0.001;
    }
    std::printf("[ekf] %s: %.3f deg after 1 s, below 0.1 deg after %.3f s, %.4f deg after 10 s\n",
                c.name, atOneSecond, reached, previous);
    EXPECT_LT(atOneSecond, 7.0);
    EXPECT_GT(reached, 0.0);
    EXPECT_LT(reached, 10.0);
    EXPECT_LT(previous, 0.05);
  }
}

}  // namespace
