// A closed, textured room with boxes: the world the simulated stereo cameras look at.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvel::sim {

// An axis-aligned box in world coordinates (metres; the second axis points down). A moving box
// is displaced by swing * sin(2 pi swingHz t).
struct SceneBox {
  Eigen::Vector3d min = Eigen::Vector3d::Zero();
  Eigen::Vector3d max = Eigen::Vector3d::Zero();
  Eigen::Vector3d swing = Eigen::Vector3d::Zero();
  double swingHz = 0.0;
  double plainGrey = -1.0;  // >= 0: the box is plain, of this grey, instead of textured
};

struct SceneOptions {
  uint64_t seed = 1;
  Eigen::Vector3d roomMin{-1.5, -0.9, -1.5};  // 3.0 x 2.5 x 3.0 m, floor at y = 1.6
  Eigen::Vector3d roomMax{1.5, 1.6, 1.5};
  std::vector<SceneBox> boxes;
  // Every surface point whose world z exceeds this is plain grey (a blank wall region).
  double plainBeyondZ = std::numeric_limits<double>::infinity();
  double texelM = 0.003;
};

// The room of the named sequences: 3.0 x 3.0 x 2.5 m, four boxes, camera space near the centre.
SceneOptions DefaultRoom(uint64_t seed);
// A room whose wall straight ahead (+z) stands `distanceM` from the origin, facing it; the
// others are at least 1 m away.
SceneOptions FacingWall(double distanceM, uint64_t seed);

// Textures are made once at construction (seeded value noise, rectangles and discs; nothing
// repeats). Immutable afterwards: Trace may run on many threads at once.
class Scene {
 public:
  explicit Scene(const SceneOptions& options);

  struct BoxState {
    Eigen::Vector3f min, max;
  };
  // Where the boxes are at time t (seconds).
  std::vector<BoxState> BoxesAt(double t) const;
  // The first surface along a unit ray: its grey level (0..255, bilinear) and distance.
  // False when nothing is hit (the ray leaves through no wall; cannot happen inside the room).
  bool Trace(const std::vector<BoxState>& boxes, const Eigen::Vector3f& origin,
             const Eigen::Vector3f& direction, float* grey, float* range) const;

  const SceneOptions& Options() const { return options_; }

 private:
  struct Texture {
    int width = 0, height = 0;
    float invTexel = 0;
    std::vector<uint8_t> texels;           // 8-bit: the room's textures stay in the cache
    float Sample(float u, float v) const;  // u, v in metres from the face's corner
  };
  static Texture MakeTexture(double widthM, double heightM, double texelM, uint64_t seed);

  SceneOptions options_;
  Eigen::Vector3f roomMin_, roomMax_;
  float plainBeyondZ_;
  Texture room_[6];                // face 2k: min side of axis k, 2k + 1: max side
  std::vector<Texture> boxFaces_;  // 6 per box, same numbering
};

}  // namespace orvel::sim
