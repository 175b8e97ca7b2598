// A closed, textured room with boxes.
#include "sim/room_scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "sim/normal_noise.h"

namespace orvel::sim {
namespace {

// A small seeded generator of our own, so that textures are the same on every standard library.
class Random {
 public:
  // The seed is mixed once before the first draw. Each draw then replaces the state, so adding or
  // removing a draw in MakeTexture changes everything drawn after it.
  explicit Random(uint64_t seed) : state_(SplitMix64(seed)) {}
  double Uniform() {  // [0, 1)
    state_ = SplitMix64(state_);
    // Dropping 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 keeps the result
    // below 1.
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

 private:
  uint64_t state_;
};

}  // namespace

SceneOptions DefaultRoom(uint64_t seed) {
  auto box = [](Eigen::Vector3d min, Eigen::Vector3d max) {
    SceneBox b;  // static, textured
    b.min = min;
    b.max = max;
    return b;
  };
  SceneOptions o;
  o.seed = seed;
  // The y axis points down, so the boxes with a maximum y of 1.6 stand on the floor. The shelf
  // ends at z = 1.5, flush with the front wall.
  o.boxes = {
      box({-1.2, 1.0, 0.7}, {-0.6, 1.6, 1.3}),   // crate on the floor, front left
      box({1.0, 0.2, -0.4}, {1.5, 1.6, 0.3}),    // cabinet against the right wall
      box({-0.5, 1.2, -1.4}, {0.3, 1.6, -0.9}),  // low box at the back
      box({0.5, -0.3, 1.1}, {0.9, 0.1, 1.5}),    // shelf on the front wall
  };
  return o;
}

// Without boxes, a ray from the origin along +z meets the wall at exactly distanceM. The distance
// must be above 0 for the origin to lie inside the room.
SceneOptions FacingWall(double distanceM, uint64_t seed) {
  SceneOptions o;
  o.seed = seed;
  o.roomMin = Eigen::Vector3d(-1.5, -1.25, -1.0);
  o.roomMax = Eigen::Vector3d(1.5, 1.25, distanceM);
  return o;
}

Scene::Texture Scene::MakeTexture(double widthM, double heightM, double texelM, uint64_t seed) {
  Texture t;
  // One texel more than the face needs, and at least two, because Sample reads a right and a lower
  // neighbour. A 2.5 m side at 3 mm gives ceil(833.3) + 1 = 835 texels.
  t.width = std::max(2, static_cast<int>(std::ceil(widthM / texelM)) + 1);
  t.height = std::max(2, static_cast<int>(std::ceil(heightM / texelM)) + 1);
  t.invTexel = static_cast<float>(1.0 / texelM);
  Random random(seed);
  // The base grey of 100 to 150 leaves room for the noise: the amplitudes add up to 92, so the sum
  // stays near 8 to 242 apart from cubic overshoot.
  cv::Mat image(t.height, t.width, CV_32F, cv::Scalar(random.Uniform(100, 150)));
  // Value noise at three scales: smooth blobs without any period.
  const struct {
    int cell;
    double amplitude;
  } octaves[] = {{96, 45.0}, {24, 25.0}, {6, 12.0}, {2, 10.0}};
  for (const auto& octave : octaves) {
    // The whole grid is stretched over the image, so the real cells come out somewhat smaller than
    // `cell`: 835 texels at cell 96 give 8 + 3 = 11 nodes, about 76 texels each.
    cv::Mat grid(t.height / octave.cell + 3, t.width / octave.cell + 3, CV_32F);
    for (int r = 0; r < grid.rows; ++r) {
      for (int c = 0; c < grid.cols; ++c)
        grid.at<float>(r, c) = static_cast<float>(random.Uniform(-1, 1));
    }
    cv::Mat up;
    cv::resize(grid, up, image.size(), 0, 0, cv::INTER_CUBIC);
    image += up * octave.amplitude;
  }
  // Rectangles and discs of random grey: sharp corners for the detector, none alike. Their sizes
  // are in texels, their numbers scale with the texel count (as many per texel as at 5 mm).
  constexpr double kReferenceTexelArea = 0.005 * 0.005;
  const double area = widthM * heightM;
  // A wall of 3.0 x 2.5 m gets 7.5 * 40 = 300 rectangles at 5 mm texels and 833 at 3 mm.
  const int rectangles = static_cast<int>(area * 40 * kReferenceTexelArea / (texelM * texelM));
  for (int i = 0; i < rectangles; ++i) {
    const int w = static_cast<int>(random.Uniform(4, 40)),
              h = static_cast<int>(random.Uniform(4, 40));
    // Starting as far as -w lets shapes hang over the edges, where OpenCV clips them, so that the
    // borders are not left emptier than the middle.
    const int x = static_cast<int>(random.Uniform(-w, t.width)),
              y = static_cast<int>(random.Uniform(-h, t.height));
    cv::rectangle(image, cv::Rect(x, y, w, h), cv::Scalar(random.Uniform(10, 245)), cv::FILLED);
  }
  const int discs = static_cast<int>(area * 25 * kReferenceTexelArea / (texelM * texelM));
  for (int i = 0; i < discs; ++i) {
    const cv::Point centre(static_cast<int>(random.Uniform(0, t.width)),
                           static_cast<int>(random.Uniform(0, t.height)));
    cv::circle(image, centre, static_cast<int>(random.Uniform(3, 16)),
               cv::Scalar(random.Uniform(10, 245)), cv::FILLED);
  }
  // Fine speckles: detail at the scale of a pixel seen from half a metre.
  const int speckles = static_cast<int>(area * 400 * kReferenceTexelArea / (texelM * texelM));
  // Speckles are drawn last and therefore lie on top of the larger shapes. They are 1 to 4 texels
  // wide, as the cast cuts off the fraction.
  for (int i = 0; i < speckles; ++i) {
    const int w = static_cast<int>(random.Uniform(1, 5)),
              h = static_cast<int>(random.Uniform(1, 5));
    const int x = static_cast<int>(random.Uniform(-w, t.width)),
              y = static_cast<int>(random.Uniform(-h, t.height));
    cv::rectangle(image, cv::Rect(x, y, w, h), cv::Scalar(random.Uniform(10, 245)), cv::FILLED);
  }
  // Softens the hard edges a little while the image is still float; the zero size makes OpenCV
  // derive the kernel from sigma.
  cv::GaussianBlur(image, image, cv::Size(0, 0), 0.7);
  cv::Mat bytes;
  image.convertTo(bytes, CV_8U);  // rounds and saturates
  // Copied row by row without padding, which the index y * width + x in Sample relies on.
  t.texels.assign(bytes.begin<uint8_t>(), bytes.end<uint8_t>());
  return t;
}

float Scene::Texture::Sample(float u, float v) const {
  // A NaN would pass through the clamp, and converting it to int is undefined.
  if (!std::isfinite(u) || !std::isfinite(v)) return 0.0f;
  // Stops just short of the last texel so that the right neighbour exists: with width 835, x is at
  // most 833.999 and x0 is 833. Positions outside the face take the edge's grey.
  const float x = std::clamp(u * invTexel, 0.0f, static_cast<float>(width - 1) - 1e-3f);
  const float y = std::clamp(v * invTexel, 0.0f, static_cast<float>(height - 1) - 1e-3f);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const uint8_t* row = &texels[static_cast<size_t>(y0) * width + x0];
  // Bilinear mix: at 3 mm, u = 0.010 m gives x = 3.33, so about two thirds of texel 3 and one
  // third of texel 4.
  const float top = row[0] + fx * (static_cast<float>(row[1]) - row[0]);
  const float bottom = row[width] + fx * (static_cast<float>(row[width + 1]) - row[width]);
  return top + fy * (bottom - top);
}

Scene::Scene(const SceneOptions& options) : options_(options) {
  roomMin_ = options.roomMin.cast<float>();
  roomMax_ = options.roomMax.cast<float>();
  // Any non-finite limit, NaN included, switches the plain region off.
  plainBeyondZ_ = std::isfinite(options.plainBeyondZ) ? static_cast<float>(options.plainBeyondZ)
                                                      : std::numeric_limits<float>::infinity();
  auto faceTextures = [&](const Eigen::Vector3d& extent, uint64_t seed, Texture* out) {
    for (int k = 0; k < 3; ++k) {
      // A face across axis k has its texture's u along axis a and v along axis b; for k = 2 these
      // are x and y. Trace must use the same mapping, or the textures would be sampled with
      // swapped sides.
      const int a = (k + 1) % 3, b = (k + 2) % 3;
      for (int side = 0; side < 2; ++side) {
        // Every face of a room or box gets its own seed, so opposite sides look different.
        out[2 * k + side] =
            MakeTexture(extent[a], extent[b], options.texelM,
                        SplitMix64(seed * 64 + static_cast<uint64_t>(2 * k + side)));
      }
    }
  };
  faceTextures(options.roomMax - options.roomMin, options.seed, room_);
  boxFaces_.resize(options.boxes.size() * 6);
  for (size_t i = 0; i < options.boxes.size(); ++i) {
    faceTextures(options.boxes[i].max - options.boxes[i].min, options.seed + 1000 * (i + 1),
                 &boxFaces_[i * 6]);
  }
}

std::vector<Scene::BoxState> Scene::BoxesAt(double t) const {
  std::vector<BoxState> out;
  out.reserve(options_.boxes.size());
  for (const SceneBox& box : options_.boxes) {
    // The displacement is zero at t = 0 and reaches the full swing after a quarter period: with
    // swingHz = 0.5, at t = 0.5 s.
    const Eigen::Vector3d offset = box.swing * std::sin(2 * std::numbers::pi * box.swingHz * t);
    out.push_back({(box.min + offset).cast<float>(), (box.max + offset).cast<float>()});
  }
  return out;
}

// `boxes` must come from BoxesAt of the same scene, since its indices also select the box options
// and textures. The range is a distance only if d has unit length. On false, grey and range are
// not written.
bool Scene::Trace(const std::vector<BoxState>& boxes, const Eigen::Vector3f& o,
                  const Eigen::Vector3f& d, float* grey, float* range) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Eigen::Vector3f inv(1.0f / d.x(), 1.0f / d.y(), 1.0f / d.z());  // one division per axis
  // The room from inside: the nearest wall ahead on each axis.
  float best = kInf;
  int bestFace = -1;
  for (int k = 0; k < 3; ++k) {
    // Moving towards +, only the max wall can lie ahead. From the origin along +z with the wall at
    // 1.5, t is 1.5 and the face is 5. A zero component skips the axis and its infinite inverse.
    if (d[k] > 0) {
      const float t = (roomMax_[k] - o[k]) * inv[k];
      if (t < best) best = t, bestFace = 2 * k + 1;
    } else if (d[k] < 0) {
      const float t = (roomMin_[k] - o[k]) * inv[k];
      if (t < best) best = t, bestFace = 2 * k;
    }
  }
  int bestBox = -1;
  for (size_t i = 0; i < boxes.size(); ++i) {
    // Slab test: the ray is inside the box from its latest entry over the three axes (tNear) to
    // its earliest exit (tFar), and misses it when the entry comes after the exit.
    float tNear = -kInf, tFar = kInf;
    int nearFace = -1;
    for (int k = 0; k < 3; ++k) {
      if (d[k] == 0) {
        // A ray parallel to this pair of sides can hit only if it starts between them; otherwise
        // tFar makes the test below fail.
        if (o[k] < boxes[i].min[k] || o[k] > boxes[i].max[k]) tFar = -kInf;
        continue;
      }
      float t0 = (boxes[i].min[k] - o[k]) * inv[k], t1 = (boxes[i].max[k] - o[k]) * inv[k];
      int face = 2 * k;  // entering through the min side when moving towards +
      if (t0 > t1) std::swap(t0, t1), face = 2 * k + 1;
      if (t0 > tNear) tNear = t0, nearFace = face;
      tFar = std::min(tFar, t1);
    }
    // tNear > 0 skips boxes that lie behind the ray or contain its origin. A box from z = 1.1 to
    // 1.5 straight ahead enters at 1.1 and beats the wall at 1.5; at equal distance the earlier
    // hit stays.
    if (nearFace >= 0 && tNear <= tFar && tNear > 0 && tNear < best) {
      best = tNear;
      bestFace = nearFace;
      bestBox = static_cast<int>(i);
    }
  }
  if (bestFace < 0 || !std::isfinite(best)) return false;
  const Eigen::Vector3f p = o + best * d;
  // Undoes the face numbering. In the choice below a plain box's own grey comes before the blank
  // region, and both come before textures.
  const int k = bestFace / 2, a = (k + 1) % 3, b = (k + 2) % 3;
  if (bestBox >= 0 && options_.boxes[static_cast<size_t>(bestBox)].plainGrey >= 0) {
    *grey = static_cast<float>(options_.boxes[static_cast<size_t>(bestBox)].plainGrey);
  } else if (p.z() > plainBeyondZ_) {
    *grey = 128.0f;
  } else if (bestBox >= 0) {
    // Measured from the box's current corner, so the texture travels with a moving box.
    const BoxState& box = boxes[static_cast<size_t>(bestBox)];
    *grey = boxFaces_[static_cast<size_t>(bestBox) * 6 + bestFace].Sample(p[a] - box.min[a],
                                                                          p[b] - box.min[b]);
  } else {
    *grey = room_[bestFace].Sample(p[a] - roomMin_[a], p[b] - roomMin_[b]);
  }
  *range = best;
  return true;
}

}  // namespace orvel::sim
