// Seeded textured box room and its ray-cast fisheye views.
#include "sim/textured_room.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace orvel::sim {
namespace {

// SplitMix64: the same numbers on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform(double a, double b) { return a + (b - a) * static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Both ends are included: Int(0, 3) gives 0, 1, 2 or 3. b must not be less than a.
  int Int(int a, int b) { return a + static_cast<int>(Next() % static_cast<uint64_t>(b - a + 1)); }

 private:
  uint64_t s_;
};

cv::Mat MakeTexture(Rng& rng, int w, int h) {
  cv::Mat tex(h, w, CV_8UC1, cv::Scalar(rng.Int(90, 170)));
  // One shape per 1200 texels keeps the density of detail alike on large and small faces: 800 x
  // 600 gets 400 shapes. The minimum of one covers tiny faces.
  const int shapes = std::max(1, w * h / 1200);
  for (int i = 0; i < shapes; ++i) {
    const cv::Scalar grey(rng.Int(0, 255));
    const cv::Point c(rng.Int(0, w - 1), rng.Int(0, h - 1));
    switch (rng.Int(0, 3)) {
      case 0:
        cv::circle(tex, c, rng.Int(4, 30), grey, cv::FILLED);
        break;
      case 1:
        cv::rectangle(tex, c, c + cv::Point(rng.Int(6, 60), rng.Int(6, 60)), grey, cv::FILLED);
        break;
      case 2:
        cv::ellipse(tex, c, cv::Size(rng.Int(5, 40), rng.Int(3, 20)), rng.Int(0, 179), 0, 360,
                    grey, cv::FILLED);
        break;
      default:
        cv::line(tex, c, c + cv::Point(rng.Int(-60, 60), rng.Int(-60, 60)), grey, rng.Int(1, 4));
        break;
    }
  }
  cv::Mat out;
  // Converted before the blur so that the softened edges keep fractional greys, and because Sample
  // reads the texels as float.
  tex.convertTo(out, CV_32F);
  cv::GaussianBlur(out, out, cv::Size(0, 0), 1.2);
  return out;
}

}  // namespace

TexturedRoom::TexturedRoom(uint64_t seed, const Eigen::Vector3d& halfExtent, double texelsPerMetre)
    : half_(halfExtent), texelsPerMetre_(texelsPerMetre) {
  // One generator runs through all six faces in order, so an extra draw in one texture changes
  // those of the faces after it.
  Rng rng(seed);
  // Full span of the room in texels: a half extent of 2 m at 200 texels per metre gives 800.
  const Eigen::Vector3d size = 2.0 * half_ * texelsPerMetre_;
  for (int face = 0; face < 6; ++face) {
    const int axis = face / 2;
    // Texture axes: x faces (z, y), y faces (x, z), z faces (x, y).
    const int ua = axis == 0 ? 2 : 0;
    const int va = axis == 1 ? 2 : 1;
    // The two spare texels give a hit on the far edge a neighbour to blend with: at coordinate 800
    // of an 802-texel side, Sample reads 800 and 801.
    textures_[face] = MakeTexture(rng, static_cast<int>(std::ceil(size[ua])) + 2,
                                  static_cast<int>(std::ceil(size[va])) + 2);
  }
}

// For each axis only the wall the ray is heading for is tested, and the nearest one wins. From x =
// 0.5 in a room of half extent 2, direction +1 meets the +x wall at t = 1.5 and direction -1 the
// -x wall at t = 2.5. The outputs are written only when a wall is hit.
bool TexturedRoom::Hit(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double* t, int* face,
                       double* u, double* v) const {
  double best = INFINITY;
  int bestFace = -1;
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to a pair of walls never meets them, and dividing by zero would yield an
    // infinity or NaN.
    if (d[i] == 0.0) continue;
    const double ti = ((d[i] > 0 ? half_[i] : -half_[i]) - o[i]) / d[i];
    if (ti > 0 && ti < best) {
      best = ti;
      // Matches the order of textures_: axis 1 with a positive direction is face 3, the +y one.
      bestFace = 2 * i + (d[i] > 0 ? 1 : 0);
    }
  }
  if (bestFace < 0) return false;
  // Adding half_ moves the zero point to the room's negative corner, so texture coordinates start
  // at 0 instead of being centred.
  const Eigen::Vector3d p = o + best * d + half_;
  const int axis = bestFace / 2;
  *u = p[axis == 0 ? 2 : 0] * texelsPerMetre_;
  *v = p[axis == 1 ? 2 : 1] * texelsPerMetre_;
  *t = best;
  *face = bestFace;
  return true;
}

float TexturedRoom::Sample(int face, double u, double v) const {
  const cv::Mat& tex = textures_[face];
  // The limit lies just under the last texel, so that x + 1 still exists: in 802 columns, 801.5
  // becomes 800.999 and columns 800 and 801 are read.
  u = std::clamp(u, 0.0, tex.cols - 1.001);
  v = std::clamp(v, 0.0, tex.rows - 1.001);
  const int x = static_cast<int>(u), y = static_cast<int>(v);
  const float fx = static_cast<float>(u - x), fy = static_cast<float>(v - y);
  const float* r0 = tex.ptr<float>(y);
  const float* r1 = tex.ptr<float>(y + 1);
  return (1 - fy) * ((1 - fx) * r0[x] + fx * r0[x + 1]) + fy * ((1 - fx) * r1[x] + fx * r1[x + 1]);
}

cv::Mat TexturedRoom::Render(const FisheyeCamera& camera, const Eigen::Matrix3d& R_world_cam,
                             const Eigen::Vector3d& p_world_cam) const {
  std::vector<cv::Point2f> pixels;
  pixels.reserve(static_cast<size_t>(camera.width) * camera.height);
  for (int y = 0; y < camera.height; ++y)
    for (int x = 0; x < camera.width; ++x) pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
  std::vector<cv::Point2f> normalised;
  // Undistorts all pixels in one call, giving points on the plane z = 1 in the row-major order in
  // which they were listed; the row pointer n below relies on that order.
  cv::fisheye::undistortPoints(pixels, normalised, camera.K, camera.D);
  cv::Mat image(camera.height, camera.width, CV_8UC1, cv::Scalar(0));
  // Plain arithmetic in the per-pixel loop: this runs for every pixel of every view.
  double R[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R[3 * r + c] = R_world_cam(r, c);
  const double o[3] = {p_world_cam.x(), p_world_cam.y(), p_world_cam.z()};
  const double h[3] = {half_.x(), half_.y(), half_.z()};
  for (int y = 0; y < camera.height; ++y) {
    uint8_t* row = image.ptr<uint8_t>(y);
    const cv::Point2f* n = normalised.data() + static_cast<size_t>(y) * camera.width;
    for (int x = 0; x < camera.width; ++x) {
      // The rotated vector (x, y, 1) is not normalised. That only rescales t; the hit point o + t
      // * d is unaffected.
      const double d[3] = {R[0] * n[x].x + R[1] * n[x].y + R[2], R[3] * n[x].x + R[4] * n[x].y + R[5],
                           R[6] * n[x].x + R[7] * n[x].y + R[8]};
      double t = INFINITY;
      int face = -1;
      // The same wall search as Hit, written out on plain arrays. Any change to the geometry or
      // face numbering must be made in both, or PointAt will no longer agree with the rendered
      // image.
      for (int i = 0; i < 3; ++i) {
        if (d[i] == 0.0) continue;
        const double ti = ((d[i] > 0 ? h[i] : -h[i]) - o[i]) / d[i];
        if (ti > 0 && ti < t) {
          t = ti;
          face = 2 * i + (d[i] > 0 ? 1 : 0);
        }
      }
      // A NaN direction fails every comparison and finds no wall, so its pixel stays at the
      // initial 0.
      if (face < 0) continue;
      const int axis = face / 2;
      const int ua = axis == 0 ? 2 : 0, va = axis == 1 ? 2 : 1;
      const double u = (o[ua] + t * d[ua] + h[ua]) * texelsPerMetre_;
      const double v = (o[va] + t * d[va] + h[va]) * texelsPerMetre_;
      row[x] = cv::saturate_cast<uint8_t>(Sample(face, u, v));
    }
  }
  return image;
}

bool TexturedRoom::PointAt(const FisheyeCamera& camera, const Eigen::Matrix3d& R_world_cam,
                           const Eigen::Vector3d& p_world_cam, const cv::Point2f& pixel,
                           Eigen::Vector3d* X_cam) const {
  std::vector<cv::Point2f> in{pixel}, out;
  cv::fisheye::undistortPoints(in, out, camera.K, camera.D);
  if (!std::isfinite(out[0].x) || !std::isfinite(out[0].y)) return false;
  // With z = 1 the hit parameter is itself the depth, and a rotation does not alter it, so the t
  // found in world axes scales the camera ray directly: t = 2 along (0.5, 0, 1) is the point (1,
  // 0, 2).
  const Eigen::Vector3d rayCam(out[0].x, out[0].y, 1.0);
  double t, u, v;
  int face;
  if (!Hit(p_world_cam, R_world_cam * rayCam, &t, &face, &u, &v)) return false;
  *X_cam = t * rayCam;
  return true;
}

}  // namespace orvel::sim
