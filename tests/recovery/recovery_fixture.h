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

// Six large blobs close together: at every level each LED lies within the tolerance of the
// nearest one (and once no visible LED is left, every LED becomes a candidate).
inline std::vector<cv::KeyPoint> DegenerateBlobs() {
  std::vector<cv::KeyPoint> blobs;
  for (int k = 0; k < 6; ++k) {
    const double a = k * M_PI / 3.0;
    blobs.emplace_back(cv::Point2f(float(320 + 40 * std::cos(a)), float(240 + 40 * std::sin(a))),
                       60.0f);
  }
  return blobs;
}

// The first seed rotation of a 10-degree grid for which estimating hand 1 from blobs ends at the
// search cap; false when there is none.
inline bool CappedSeed(tamo_hand::Arithmetic_Id2& scorer, const std::vector<cv::KeyPoint>& blobs,
                       float distance, double seed[3]) {
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  for (int ax = 0; ax < 36; ++ax) {
    for (int ay = 0; ay < 36; ++ay) {
      const Eigen::Quaterniond q = Eigen::AngleAxisd(ax * M_PI / 18.0, Eigen::Vector3d::UnitX()) *
                                   Eigen::AngleAxisd(ay * M_PI / 18.0, Eigen::Vector3d::UnitY());
      tamo_hand::QuaternionToRvec(float(q.w()), float(q.x()), float(q.y()), float(q.z()), seed);
      std::vector<int> labels(blobs.size(), 0), ids(blobs.size(), -1);
      float t1[3] = {0, 0, 0}, t2[3] = {0, 0, 0}, s1 = 99.9f, s2 = 99.9f;
      double r1[3] = {seed[0], seed[1], seed[2]}, r2[3] = {0, 0, 0};
      int f1 = 0, f2 = 0;
      scorer.EstimateHandPoses(cv::Mat(), 1, 0, t1[0], t1[1], t1[2], r1, t2[0], t2[1], t2[2], r2,
                               blobs, labels, ids, K, D, f1, f2, distance, s1, s2);
      if (scorer.LastSearchCapped()) return true;
    }
  }
  return false;
}

}  // namespace recovery_test
