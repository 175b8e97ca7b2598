// Shared pieces of the recovery tests: the rendered hand scene, camera-0 matrices, a pose of the
// LED face turned towards camera 0, and a one-camera frame of a lost hand.
#pragma once

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "hand_scene_fixture.h"
#include "recovery/arithmetic_id2.h"
#include "recovery/mono_pose_recovery.h"

namespace recovery_test {

inline const engine_test::HandScene& Scene() {
  static const engine_test::HandScene scene;
  return scene;
}

inline void CameraMatrices(int camera, cv::Mat& K, cv::Mat& D) {
  const auto& k = Scene().calib.cameraIntrinsics[camera];
  const auto& d = Scene().calib.cameraDistortion[camera];
  K = (cv::Mat_<double>(3, 3) << k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
  D = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
}

inline std::shared_ptr<tamo_hand::Arithmetic_Id2> MakeScorer() {
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  return std::make_shared<tamo_hand::Arithmetic_Id2>(Scene().ledPoints, Scene().ledNormals, K, D);
}

// The LED face turned towards camera 0, tilted by `tiltDeg` about a fixed axis, its model origin
// at `offset` (metres) in camera 0.
inline tamo_hand::QuatTransformation FacingCamera(
    const Eigen::Vector3d& offset, double tiltDeg = 17.0,
    const Eigen::Vector3d& tiltAxis = Eigen::Vector3d(0.3, 1.0, 0.2)) {
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tiltDeg * M_PI / 180.0, tiltAxis.normalized()));
  return tamo_hand::QuatTransformation(q, offset);
}

struct LostHand {
  tamo_hand::TrackingFrame frame;
  engine_test::RenderTruth truth;
  tamo_hand::QuatTransformation T_W_B, T_W_H;
};

// A frame of hand `hand` seen by camera 0 alone (the other camera's view blocked), the headset at
// T_W_B, with the prediction error of o. As the detector sees them, LEDs that face the camera
// within 75 degrees give blobs (the simulator's rule); grazing ones are dropped.
inline LostHand RenderLostHand(int hand, const tamo_hand::QuatTransformation& T_C_GP,
                               const tamo_hand::QuatTransformation& T_W_B,
                               engine_test::RenderOptions o = {}) {
  LostHand r;
  for (const auto& [id, led] : engine_test::ProjectLeds(Scene(), hand, 0, T_C_GP)) {
    if (led.viewAngle < 105.0f) o.droppedIds.push_back(id);
  }
  r.T_W_B = T_W_B;
  r.T_W_H = Scene().HandFromCameraPose(hand, 0, T_W_B, T_C_GP);
  r.frame = engine_test::HandFrame(Scene(), hand, 1000.0, T_W_B, r.T_W_H, r.T_W_H, {}, -1.0, o, 0);
  r.frame.pair.observations[1].clear();
  r.truth.T_C_GP.push_back(T_C_GP);
  r.truth.blobIds.push_back(r.frame.ledIds[0]);
  return r;
}

// A degenerate layout: six huge blobs (200 px) around the image centre and a seed that turns
// the LED face to the camera. Every visible LED lies within the tolerance (1.2 blob diameters) of
// the nearest one at every level, so the hypotheses multiply (about 1.5 million without a cap).
inline std::vector<cv::KeyPoint> DegenerateBlobs() {
  std::vector<cv::KeyPoint> blobs;
  for (int k = 0; k < 6; ++k) {
    const double a = k * M_PI / 3.0;
    blobs.emplace_back(cv::Point2f(float(320 + 40 * std::cos(a)), float(240 + 40 * std::sin(a))),
                       200.0f);
  }
  return blobs;
}
inline void DegenerateSeed(double seed[3]) {
  seed[0] = M_PI;
  seed[1] = 0.0;
  seed[2] = 0.0;
}

}  // namespace recovery_test
