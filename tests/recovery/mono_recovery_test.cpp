// Single-camera recovery: lost controllers regained on rendered one-camera frames, the distance
// tries, result filling, group votes and the two-hand assignment.
#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "recovery_fixture.h"

namespace {

using recovery_test::FacingCamera;
using recovery_test::RenderLostHand;
using recovery_test::Scene;
using tamo_hand::HandRecoveryResult;
using tamo_hand::MonoPoseRecovery;
using tamo_hand::QuatTransformation;

MonoPoseRecovery Recovery() { return MonoPoseRecovery(Scene().calib, Scene().ledPoints, Scene().ledNormals); }

TEST(MonoPoseRecovery, RegainsALostControllerSeenByOneCamera) {
  struct Case {
    int hand;
    Eigen::Vector3d offset;  // model origin in camera 0, metres
    double tiltDeg;
    double noisePx;
  } cases[] = {
      {1, {0.02, 0.015, 0.30}, 17.0, 0.0}, {2, {-0.03, 0.02, 0.45}, 25.0, 0.0}, {1, {0.05, -0.04, 0.60}, 10.0, 0.0},
      {2, {0.0, 0.05, 0.75}, 20.0, 0.0},   {1, {-0.06, 0.03, 0.90}, 15.0, 0.0}, {1, {0.02, 0.015, 0.35}, 17.0, 0.2},
      {2, {-0.03, 0.02, 0.55}, 25.0, 0.2},
  };
  const QuatTransformation T_W_B(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())),
                                 Eigen::Vector3d(0.1, 1.6, -0.2));
  MonoPoseRecovery recovery = Recovery();
  for (const Case& c : cases) {
    engine_test::RenderOptions o;
    o.predictionOffset = 0.25;
    o.predictionAngleDeg = 3.0;
    o.pixelNoise = c.noisePx;
    o.seed = 5;
    auto r = RenderLostHand(c.hand, FacingCamera(c.offset, c.tiltDeg), T_W_B, o);
    HandRecoveryResult result;
    const bool ok = recovery.RecoverOneHand(r.frame, result);
    std::printf("hand %d at %.2f m, noise %.1f px: %s", c.hand, c.offset.norm(), c.noisePx, ok ? "regained" : "lost");
    ASSERT_TRUE(ok) << "hand " << c.hand << " at " << c.offset.transpose();
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.hand, c.hand);
    EXPECT_EQ(result.camera, 0);
    // Every id handed back is the LED that made that blob.
    const auto& K = r.frame.handKeypoints[0];
    ASSERT_GE(result.ledIds[0].size(), 3u);
    int wrong = 0;
    for (size_t i = 0; i < result.ledIds[0].size(); ++i) {
      for (size_t k = 0; k < K.size(); ++k) {
        if (K[k].pt == result.keypoints[0][i].pt && r.frame.ledIds[0][k] != result.ledIds[0][i]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    const QuatTransformation world = tamo_hand::PoseVec7ToTransformation(result.worldPoses[0].at(0));
    const QuatTransformation camInHand = tamo_hand::PoseVec7ToTransformation(result.handCameraPoses[0].at(0));
    const double posErr = (world.Position() - r.T_W_H.Position()).norm();
    const double rotErr = engine_test::RotationErrorDeg(world.Rotation(), r.T_W_H.Rotation());
    const QuatTransformation trueCamInHand = r.truth.T_C_GP[0].Inverse();
    const double camErr = (camInHand.Position() - trueCamInHand.Position()).norm();
    std::printf(", %zu ids, world error %.1f mm %.2f deg, camera-in-hand error %.1f mm\n", result.ledIds[0].size(),
                posErr * 1000.0, rotErr, camErr * 1000.0);
    const double limitMm = c.noisePx == 0.0 ? 2.0 : 40.0;
    EXPECT_LT(posErr * 1000.0, limitMm);
    EXPECT_LT(camErr * 1000.0, limitMm);
    EXPECT_LT(rotErr, c.noisePx == 0.0 ? 4.0 : 8.0);
  }
}

}  // namespace
