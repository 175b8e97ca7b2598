// A chessboard seen by the simulated stereo rig: rendered stereo pairs of a board of known size at
// scripted poses, for the stereo calibration, live through the simulated camera or as image files.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "sim/camera_device.h"
#include "sim/stereo_rig.h"

namespace orvel::sim {

struct ChessboardOptions {
  int columns = 7;  // inner corners
  int rows = 5;
  double squareMm = 45.0;
};

// The board in left-camera axes: a board point (x, y, 0) in metres, with inner corner (l, k) at
// (l, k) x square size, is at R_cam_board (x, y, 0) + p_cam_board.
struct BoardPose {
  Eigen::Matrix3d R_cam_board = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_cam_board = Eigen::Vector3d(0, 0, 0.4);
  bool rightHidden = false;  // the right lens is covered: a flat dark view
};

// Immutable after construction; RenderPair may run on several threads at once.
class ChessboardStereoSource final : public StereoImageSource {
 public:
  ChessboardStereoSource(std::shared_ptr<const StereoRig> rig, ChessboardOptions board,
                         std::vector<BoardPose> poses, double noiseSigma = 1.0, uint64_t seed = 1);

  // `count` poses, seeded, that both cameras see whole with a margin, spread over the view at
  // 0.22 to 0.36 m, tilted up to about 28 degrees, neighbouring corners at least 26 px apart.
  static std::vector<BoardPose> ScriptedPoses(const std::shared_ptr<const StereoRig>& rig,
                                              const ChessboardOptions& board, int count,
                                              uint64_t seed);

  // Both images (rig width x height bytes each) of the board at `pose`; the noise depends only
  // on (seed, noiseKey, camera, pixel).
  void RenderPair(const BoardPose& pose, uint64_t noiseKey, uint8_t* left, uint8_t* right) const;
  // The rendered pair written as two grey PNG files.
  bool WritePair(const BoardPose& pose, uint64_t noiseKey, const std::string& leftPath,
                 const std::string& rightPath) const;
  // The true image positions of the inner corners (row by row), camera 0 left, 1 right.
  std::vector<cv::Point2f> TrueCorners(int camera, const BoardPose& pose) const;

  // Camera frames: each frame pair (frame numbers 2i, 2i + 1) shows pose i modulo the poses.
  void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* left,
              uint8_t* right) override;

  const ChessboardOptions& Board() const { return board_; }
  const std::vector<BoardPose>& Poses() const { return poses_; }
  const StereoRig& Rig() const { return *rig_; }

 private:
  void RenderCamera(int camera, const Eigen::Matrix3d& R_cam_board,
                    const Eigen::Vector3d& p_cam_board, bool hidden, uint64_t noiseKey,
                    uint8_t* out) const;
  // Pose of the board in a camera's axes.
  void BoardInCamera(int camera, const BoardPose& pose, Eigen::Matrix3d* R,
                     Eigen::Vector3d* p) const;

  std::shared_ptr<const StereoRig> rig_;
  ChessboardOptions board_;
  std::vector<BoardPose> poses_;
  double noiseSigma_;
  uint64_t seed_;
};

}  // namespace orvel::sim
