// LED observations of a hand controller from a known pose.
#include "sim/led_observation.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "identify/so3.h"

namespace orvel::sim {

// Hand h indexes the calibration arrays and the order of rig.models alike, so the `hand` argument
// of the functions below must be 0 or 1.
LedRig LoadLedRig(const std::string& head, const std::string& left, const std::string& right) {
  tamo_hand::HandCalibConfig c(head, left, right);
  LedRig rig;
  rig.group = tamo_hand::common::BuildCameraGroup(c.cameraIntrinsics, c.cameraDistortion, c.T_B_C);
  for (int h = 0; h < 2; ++h) {
    std::vector<cv::Point3d> points, normals;
    // Coordinates lie flat as x, y, z triples; k + 2 < size drops an incomplete last triple.
    // Normals are read at the same k, so they must be at least as long as the models.
    for (size_t k = 0; k + 2 < c.ledModels[h].size(); k += 3) {
      points.emplace_back(c.ledModels[h][k], c.ledModels[h][k + 1], c.ledModels[h][k + 2]);
      normals.emplace_back(c.ledNormals[h][k], c.ledNormals[h][k + 1], c.ledNormals[h][k + 2]);
    }
    std::vector<float> m16 = c.T_B_GP[h];
    // Forces exactly 16 floats, a full 4 x 4 matrix, padding a short list with zeros.
    m16.resize(16, 0.0f);
    const Eigen::Matrix4d grip = tamo_hand::Matrix4fToTransformation(m16).Matrix();
    rig.models.push_back(std::make_shared<tamo_hand::common::HandleMode>(points, normals, grip));
  }
  return rig;
}

Eigen::Matrix4d RigFromHandFacing(const LedRig& rig, int hand, int camera,
                                  const Eigen::Vector3d& direction, double distance) {
  const auto& model = *rig.models[size_t(hand)];
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& p : model.ledPoints) centroid += Eigen::Vector3d(p.x, p.y, p.z);
  centroid /= double(model.ledPoints.size());
  const Eigen::Vector3d eye = centroid + distance * direction.normalized();
  const Eigen::Vector3d z = (centroid - eye).normalized();
  // Roll about the viewing axis is left open, so any perpendicular will do; z.cross(x) then
  // completes a right-handed rotation.
  const Eigen::Vector3d x = z.unitOrthogonal();
  Eigen::Matrix4d T_model_cam = Eigen::Matrix4d::Identity();
  T_model_cam.topLeftCorner<3, 3>() << x, z.cross(x), z;
  T_model_cam.topRightCorner<3, 1>() = eye;
  const Eigen::Matrix4d T_rig_cam = rig.group->GetExtrinsic(uint8_t(camera));
  // Inverts the chain in ObserveLeds, where grip takes model points into the hand frame: camera
  // from model is inverse(T_rig_cam) * T_rig_hand * grip.
  return T_rig_cam * tamo_hand::so3::RigidInverse(T_model_cam) *
         tamo_hand::so3::RigidInverse(model.grip);
}

LedObservation ObserveLeds(const LedRig& rig, int hand, const Eigen::Matrix4d& T_rig_hand,
                           double noisePx, uint64_t seed, int cameras) {
  LedObservation o;
  o.pixels.resize(size_t(cameras));
  o.normalized.resize(size_t(cameras));
  o.truth.resize(size_t(cameras));
  // One generator serves all cameras in turn, so a camera's noise and shuffle also depend on how
  // many LEDs the earlier ones saw.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto& model = *rig.models[size_t(hand)];
  const double cosLimit = std::cos(75.0 * M_PI / 180.0);
  for (int c = 0; c < cameras; ++c) {
    const auto camera = rig.group->GetCamera(uint8_t(c));
    const Eigen::Matrix4d T_cam_model =
        tamo_hand::so3::RigidInverse(rig.group->GetExtrinsic(uint8_t(c))) * T_rig_hand * model.grip;
    const Eigen::Matrix3d R = T_cam_model.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T_cam_model.topRightCorner<3, 1>();
    std::vector<Eigen::Vector2d> pixels;
    std::vector<uint8_t> leds;
    for (size_t i = 0; i < model.ledPoints.size(); ++i) {
      const auto& lp = model.ledPoints[i];
      const auto& ln = model.ledNormals[i];
      const Eigen::Vector3d p = R * Eigen::Vector3d(lp.x, lp.y, lp.z) + t;
      const Eigen::Vector3d n = R * Eigen::Vector3d(ln.x, ln.y, ln.z);
      // -p points from the LED back to the camera, so the dot product is the cosine of the viewing
      // angle; below cos 75 = 0.259 the LED is dropped.
      if (p.z() <= 0.05 || n.normalized().dot(-p.normalized()) < cosLimit) continue;
      double px[2];
      camera->Project(p.data(), px);
      // The 5 pixel margin is tested before noise is added, so a noisy pixel may land slightly
      // outside it.
      if (px[0] < 5 || px[0] >= 635 || px[1] < 5 || px[1] >= 475) continue;
      pixels.emplace_back(px[0] + noisePx * noise(rng), px[1] + noisePx * noise(rng));
      leds.push_back(uint8_t(i));
    }
    std::vector<size_t> order(pixels.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Shuffling indices keeps each pixel paired with its LED.
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t k : order) {
      double ray[3];
      // Lifts the noisy pixel, so the normalised point carries the same error.
      camera->Lift(pixels[k].data(), ray, nullptr);
      o.pixels[size_t(c)].push_back(pixels[k]);
      o.normalized[size_t(c)].emplace_back(ray[0] / ray[2], ray[1] / ray[2]);
      o.truth[size_t(c)].push_back(leds[k]);
    }
  }
  return o;
}

}  // namespace orvel::sim
