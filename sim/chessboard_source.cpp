// Rendered chessboard views of the simulated stereo rig.
#include "sim/chessboard_source.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <random>

namespace orvel::sim {
namespace {

// Draws a flat chessboard into both views of a stereo rig by cutting each pixel's stored ray with
// the board plane, shading the hit point as square, white rim or background, and averaging
// sub-samples where shades meet. Render maps a frame number to a pose and passes it to RenderPair,
// which moves the pose into each camera's axes before RenderCamera draws it. ScriptedPoses finds
// usable poses by trial, testing them with the same TrueCorners projection that reports the corner
// positions. Drawing keeps its buffers and random generator local, so concurrent calls share only
// data they read.
constexpr int kSamples = 4;
constexpr double kMinSpacing =
    26.0;  // pixels between neighbouring corners of a scripted pose  // per axis and pixel
constexpr float kBlack = 30.0f, kWhite = 225.0f, kBackground = 110.0f;
constexpr float kCoveredLens = 3.0f;  // a blind view: flat and dark

}  // namespace

ChessboardStereoSource::ChessboardStereoSource(std::shared_ptr<const StereoRig> rig,
                                               ChessboardOptions board,
                                               std::vector<BoardPose> poses, double noiseSigma,
                                               uint64_t seed)
    : rig_(std::move(rig)),
      board_(board),
      poses_(std::move(poses)),
      noiseSigma_(noiseSigma),
      seed_(seed) {}

void ChessboardStereoSource::BoardInCamera(int camera, const BoardPose& pose, Eigen::Matrix3d* R,
                                           Eigen::Vector3d* p) const {
  if (camera == 0) {
    *R = pose.R_cam_board;
    *p = pose.p_cam_board;
    return;
  }
  // The rig stores the right camera's pose in left axes, so this applies its inverse: subtract the
  // position, then rotate back. With no rotation and the right camera 0.06 m along x, a board at x
  // = 0 lands at x = -0.06.
  const Eigen::Matrix3d R_right_left = rig_->R_left_right().transpose();
  *R = R_right_left * pose.R_cam_board;
  *p = R_right_left * (pose.p_cam_board - rig_->p_left_right());
}

std::vector<cv::Point2f> ChessboardStereoSource::TrueCorners(int camera,
                                                             const BoardPose& pose) const {
  Eigen::Matrix3d R;
  Eigen::Vector3d p;
  BoardInCamera(camera, pose, &R, &p);
  const double s = board_.squareMm * 1e-3;
  std::vector<cv::Point2f> corners;
  for (int k = 0; k < board_.rows; ++k) {
    for (int l = 0; l < board_.columns; ++l) {
      cv::Point2d pixel(-1, -1);
      // One corner that fails to project empties the whole list, so a caller gets either rows x
      // columns points, with corner (l, k) at index k * columns + l, or none. ScriptedPoses reads
      // empty as not visible.
      if (!rig_->Project(camera, R * Eigen::Vector3d(l * s, k * s, 0) + p, &pixel)) return {};
      corners.emplace_back(static_cast<float>(pixel.x), static_cast<float>(pixel.y));
    }
  }
  return corners;
}

std::vector<BoardPose> ChessboardStereoSource::ScriptedPoses(
    const std::shared_ptr<const StereoRig>& rigPtr, const ChessboardOptions& board, int count,
    uint64_t seed) {
  const StereoRig& rig = *rigPtr;
  // Rejected candidates use up draws too, so changing a range, a limit or the order of draws
  // changes the poses a given seed yields.
  std::mt19937_64 random(seed);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  const double s = board.squareMm * 1e-3;
  // Middle of the inner-corner grid, not of a square: 7 x 5 corners at 45 mm give (0.135, 0.09,
  // 0).
  const Eigen::Vector3d centre((board.columns - 1) * s / 2, (board.rows - 1) * s / 2, 0);
  const double margin = 20.0;
  const ChessboardStereoSource probe(rigPtr, board, {});
  std::vector<BoardPose> poses;
  while (static_cast<int>(poses.size()) < count) {
    const double distance = uniform(0.22, 0.36);
    // Direction of the board centre: up to about 35 degrees off the axis.
    const double dx = uniform(-0.7, 0.7), dy = uniform(-0.5, 0.5);
    const Eigen::Vector3d at = Eigen::Vector3d(dx, dy, 1).normalized() * distance;
    const double deg = M_PI / 180.0;
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(uniform(-15, 15) * deg, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(uniform(-28, 28) * deg, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(uniform(-28, 28) * deg, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    BoardPose pose;
    pose.R_cam_board = R;
    // Solves R * centre + p = at for p, so the tilt turns the board about its middle and leaves
    // that point at the drawn distance.
    pose.p_cam_board = at - R * centre;
    bool visible = true;
    for (int camera = 0; camera < 2 && visible; ++camera) {
      const auto corners = probe.TrueCorners(camera, pose);
      if (corners.empty()) visible = false;
      for (size_t i = 0; i < corners.size() && visible; ++i) {
        const cv::Point2f& c = corners[i];
        if (c.x < margin || c.y < margin || c.x > rig.Width() - margin ||
            c.y > rig.Height() - margin)
          visible = false;
        // Neighbouring corners far enough apart for a 23-pixel refinement window.
        const size_t columns = static_cast<size_t>(board.columns);
        // The last corner of a row has no right-hand neighbour: with 7 columns, index 6 is skipped
        // because index 7 starts the next row.
        if (i % columns + 1 < columns && cv::norm(corners[i + 1] - c) < kMinSpacing)
          visible = false;
        if (i + columns < corners.size() && cv::norm(corners[i + columns] - c) < kMinSpacing)
          visible = false;
      }
    }
    if (visible) poses.push_back(pose);
  }
  return poses;
}

void ChessboardStereoSource::RenderCamera(int camera, const Eigen::Matrix3d& R_cam_board,
                                          const Eigen::Vector3d& p_cam_board, bool hidden,
                                          uint64_t noiseKey, uint8_t* out) const {
  const int width = rig_->Width(), height = rig_->Height();
  const auto& rays = rig_->Rays(camera);
  const size_t pixels = static_cast<size_t>(width) * height;
  // Board coordinates (metres) of every pixel centre; NaN where the ray misses the board plane.
  std::vector<Eigen::Vector2d> onBoard(pixels, Eigen::Vector2d(NAN, NAN));
  const Eigen::Vector3d normal = R_cam_board.col(2);
  const double planeDistance = normal.dot(p_cam_board);
  if (!hidden) {
    for (size_t i = 0; i < pixels; ++i) {
      const Eigen::Vector3d ray = rays[i].cast<double>();
      const double along = normal.dot(ray);
      // Drops rays without a finite direction and those almost parallel to the board, where the
      // division below would blow up.
      if (!std::isfinite(along) || std::fabs(along) < 1e-9) continue;
      const double t = planeDistance / along;
      // The plane is met behind the camera, so the pixel keeps its NaN and shows background.
      if (t <= 0) continue;
      const Eigen::Vector3d local = R_cam_board.transpose() * (t * ray - p_cam_board);
      onBoard[i] = local.head<2>();
    }
  }
  const double s = board_.squareMm * 1e-3;
  // Squares reach one beyond the inner corners on each side: 7 corners at 45 mm span -0.045 to
  // 0.315 m, which is 8 squares. The white rim adds three quarters of a square outside that.
  const double x0 = -s, x1 = board_.columns * s, y0 = -s, y1 = board_.rows * s;
  const double white = 0.75 * s;
  auto shade = [&](const Eigen::Vector2d& b) -> float {
    if (hidden) return kCoveredLens;
    if (!std::isfinite(b.x())) return kBackground;
    if (b.x() < x0 - white || b.x() > x1 + white || b.y() < y0 - white || b.y() > y1 + white)
      return kBackground;
    if (b.x() < x0 || b.x() > x1 || b.y() < y0 || b.y() > y1) return kWhite;
    // Floor, not truncation, keeps the squares left of and above corner (0, 0) distinct: x = -0.01
    // m must give -1, as truncating to 0 would merge two squares.
    const int i = static_cast<int>(std::floor(b.x() / s)),
              j = static_cast<int>(std::floor(b.y() / s));
    return ((i + j) & 1) == 0 ? kBlack : kWhite;
  };
  // Camera enters the seed so the two views get different noise. A new generator per call, drawn
  // from in pixel order, makes an image repeatable whichever thread renders it.
  std::mt19937_64 random(seed_ ^ (noiseKey * 0x9E3779B97F4A7C15ull) ^ (camera + 1));
  std::normal_distribution<float> noise(0.0f, static_cast<float>(noiseSigma_));
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const size_t i = static_cast<size_t>(v) * width + u;
      float value = 0;
      // Image-edge pixels lack some neighbours, so they keep their single centre sample; the
      // neighbour indexing below relies on this.
      const bool inner = u + 1 < width && v + 1 < height && u > 0 && v > 0;
      bool uniform = true;
      value = shade(onBoard[i]);
      if (inner && std::isfinite(onBoard[i].x())) {
        // A pixel whose eight neighbours shade alike lies wholly inside one patch.
        for (int dv = -1; dv <= 1 && uniform; ++dv) {
          for (int du = -1; du <= 1 && uniform; ++du) {
            if (shade(onBoard[i + static_cast<ptrdiff_t>(dv) * width + du]) != value)
              uniform = false;
          }
        }
      }
      if (!uniform) {
        value = 0;
        // Area average: board coordinates of sub-pixel samples interpolated between pixel
        // centres (the mapping is smooth at this scale).
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            // Offsets from the pixel centre are -0.375, -0.125, 0.125 and 0.375. The sign picks
            // the neighbour and the size becomes its weight: -0.375 blends 0.625 of this pixel
            // with 0.375 of the left one.
            double fx = (sx + 0.5) / kSamples - 0.5, fy = (sy + 0.5) / kSamples - 0.5;
            const int nu = fx < 0 ? u - 1 : u + 1, nv = fy < 0 ? v - 1 : v + 1;
            const Eigen::Vector2d& a = onBoard[i];
            const Eigen::Vector2d& bx = onBoard[static_cast<size_t>(v) * width + nu];
            const Eigen::Vector2d& by = onBoard[static_cast<size_t>(nv) * width + u];
            const Eigen::Vector2d& bxy = onBoard[static_cast<size_t>(nv) * width + nu];
            fx = std::fabs(fx);
            fy = std::fabs(fy);
            Eigen::Vector2d b =
                (1 - fx) * (1 - fy) * a + fx * (1 - fy) * bx + (1 - fx) * fy * by + fx * fy * bxy;
            // A neighbour that misses the plane turns the blend into NaN; the pixel's own point is
            // known to be finite here.
            if (!std::isfinite(b.x())) b = a;
            value += shade(b);
          }
        }
        // With 4 of the 16 samples black and 12 white, the pixel becomes (4 * 30 + 12 * 225) / 16
        // = 176.25.
        value /= kSamples * kSamples;
      }
      if (noiseSigma_ > 0 && !hidden) value += noise(random);
      out[i] = static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
}

void ChessboardStereoSource::RenderPair(const BoardPose& pose, uint64_t noiseKey, uint8_t* left,
                                        uint8_t* right) const {
  for (int camera = 0; camera < 2; ++camera) {
    Eigen::Matrix3d R;
    Eigen::Vector3d p;
    BoardInCamera(camera, pose, &R, &p);
    RenderCamera(camera, R, p, camera == 1 && pose.rightHidden, noiseKey,
                 camera == 0 ? left : right);
  }
}

bool ChessboardStereoSource::WritePair(const BoardPose& pose, uint64_t noiseKey,
                                       const std::string& leftPath,
                                       const std::string& rightPath) const {
  // Newly allocated matrices store their rows without gaps, which RenderPair needs because it
  // writes width x height bytes in one run.
  cv::Mat left(rig_->Height(), rig_->Width(), CV_8UC1), right(left.size(), CV_8UC1);
  RenderPair(pose, noiseKey, left.data, right.data);
  return cv::imwrite(leftPath, left) && cv::imwrite(rightPath, right);
}

void ChessboardStereoSource::Render(uint32_t frameNumber, int64_t, int width, int height,
                                    uint8_t* left, uint8_t* right) {
  const size_t bytes = static_cast<size_t>(width) * height;
  // A size other than the rig's would not match its ray table, and an empty pose list would make
  // the modulo below divide by zero; both cases give flat grey views.
  if (poses_.empty() || width != rig_->Width() || height != rig_->Height()) {
    std::memset(left, static_cast<int>(kBackground), bytes);
    std::memset(right, static_cast<int>(kBackground), bytes);
    return;
  }
  // Frames 6 and 7 both give pair 3 and so identical images. With three poses that is pose 0
  // again, but the noise key 3 gives it different noise than pair 0 had.
  const uint32_t pair = frameNumber / 2;
  RenderPair(poses_[pair % poses_.size()], pair, left, right);
}

}  // namespace orvel::sim
