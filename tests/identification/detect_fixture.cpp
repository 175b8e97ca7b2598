// The simulated two-controller scene and the oracle region detector of the detection tests.
#include "tests/identification/detect_fixture.h"

#include <algorithm>
#include <random>

namespace orvel::test::detect {
namespace {

// Reads three rows of four floats, so entry (r, c) is m[4 * r + c] and the translation sits at 3,
// 7 and 11. m needs at least 12 values; a fourth row, if there is one, is not read.
Eigen::Isometry3d FromRowMajor(const std::vector<float>& m) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R(r, c) = m[4 * r + c];
    T.translation()[r] = m[4 * r + 3];
  }
  // The detour through a unit quaternion makes the block orthonormal again, since the rotation
  // entries arrive as rounded floats.
  T.linear() = Eigen::Quaterniond(R).normalized().toRotationMatrix();
  return T;
}

Eigen::Isometry3d Pose(const orvel::sim::BodyState& s) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = s.q_world_body.toRotationMatrix();
  T.translation() = s.p_world;
  return T;
}

}  // namespace

SceneFrame Scene::Render(double t, uint64_t seed, int distractors) const {
  std::vector<orvel::sim::SpotController> controllers(2);
  for (int h = 0; h < 2; ++h) {
    orvel::sim::SpotController& c = controllers[h];
    c.hand = h + 1;
    const std::vector<float>& p = calib_.ledModels[h];
    const std::vector<float>& n = calib_.ledNormals[h];
    // Walks whole xyz triples, so a trailing partial triple is dropped. The normals are read at
    // the same offsets and must be at least as long as the points.
    for (size_t i = 0; i + 2 < p.size(); i += 3) {
      c.points.emplace_back(p[i], p[i + 1], p[i + 2]);
      c.normals.emplace_back(n[i], n[i + 1], n[i + 2]);
    }
    // Model points are in the grip frame; the body pose comes from the trajectory.
    c.T_world_model = Pose(motion_.Hand(h + 1, t)) * FromRowMajor(calib_.T_B_GP[h]);
  }
  const Eigen::Isometry3d T_world_head = Pose(motion_.Head(t));
  orvel::sim::SpotRenderOptions options;
  SceneFrame frame;
  // One generator serves both cameras in turn, so the stray spots of camera 1 also depend on how
  // many were drawn for camera 0. Equal seed and count repeat the scene.
  std::mt19937_64 rng(seed * 7919 + 13);
  for (int cam = 0; cam < 2; ++cam) {
    orvel::sim::SpotCamera camera;
    const std::vector<float>& in = calib_.cameraIntrinsics[cam];
    const std::vector<float>& d = calib_.cameraDistortion[cam];
    camera.fx = in[0], camera.fy = in[1], camera.cx = in[2], camera.cy = in[3];
    for (int k = 0; k < 4; ++k) camera.k[k] = d[k];
    camera.T_world_cam = T_world_head * FromRowMajor(calib_.T_B_C[cam]);
    std::vector<orvel::sim::SpotTruth> truth =
        orvel::sim::ProjectControllers(camera, cam, controllers, options);
    std::vector<orvel::sim::Spot> spots;
    for (const auto& s : truth) spots.push_back(s.spot);
    std::uniform_real_distribution<double> ux(20, 620), uy(20, 460), upeak(120, 240),
        usigma(0.7, 1.6);
    for (int k = 0; k < distractors; ++k) {
      orvel::sim::SpotTruth s;
      s.camera = cam;
      s.spot.pixel = cv::Point2d(ux(rng), uy(rng));
      s.spot.peak = upeak(rng);
      s.spot.sigma = usigma(rng);
      spots.push_back(s.spot);
      frame.distractors.push_back(s);
    }
    // The two images get different seeds: seed 5 gives 20 for camera 0 and 21 for camera 1.
    frame.images.push_back(orvel::sim::RenderSpotImage(640, 480, spots, options, seed * 4 + cam));
    frame.truth.insert(frame.truth.end(), truth.begin(), truth.end());
  }
  frame.images.push_back(cv::Mat::zeros(480, 640, CV_8UC1));
  frame.images.push_back(cv::Mat::zeros(480, 640, CV_8UC1));
  return frame;
}

std::vector<float> OracleRegionDetector::Predict(const cv::Mat& stacked) {
  ++calls;
  std::vector<float> out{1.0f, 0.0f};
  const int H0 = stacked.rows / 2;
  for (int cam = 0; cam < 2; ++cam) {
    for (int hand = 1; hand <= 2; ++hand) {
      // The inverted start values mark an empty box. With no spot of this hand in this camera maxX
      // stays below minX and no row is written.
      double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
      for (const auto& s : truth_) {
        if (s.camera != cam || s.hand != hand) continue;
        minX = std::min(minX, s.spot.pixel.x), maxX = std::max(maxX, s.spot.pixel.x);
        minY = std::min(minY, s.spot.pixel.y), maxY = std::max(maxY, s.spot.pixel.y);
      }
      if (maxX < minX) continue;
      // The box is clamped within its own camera before the stacking offset is added, so a margin
      // cannot spill into the other image. A spot at x = 2 gives x1 = 0, not -2.
      const float x1 = std::max(0.0, minX - 4), y1 = std::max(0.0, minY - 4);
      const float x2 = std::min(639.0, maxX + 4), y2 = std::min(H0 - 1.0, maxY + 4);
      // Camera 1 lies below camera 0, so with H0 = 480 a top edge of 100 becomes 580. out[1]
      // counts the five-value rows that follow the two leading values.
      out.insert(out.end(), {0.9f, x1, y1 + cam * H0, x2, y2 + cam * H0});
      out[1] += 1;
    }
  }
  return out;
}

}  // namespace orvel::test::detect
