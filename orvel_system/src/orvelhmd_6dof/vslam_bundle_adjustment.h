// Local bundle adjustment of keyframe poses and landmark positions on Ceres Solver.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace cv {
class Mat;
}
namespace ceres {
class Manifold;
}

// Pinhole intrinsics of the left rectified image: elements (0,0), (1,1), (0,2) and (1,2) of the
// stereo camera model's left rectified projection matrix P1.
struct VSLAM_RectifiedIntrinsics {
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;

  // From a 3x3 or 3x4 projection matrix of doubles or floats; empty when the matrix has another
  // shape or type, a non-finite entry or a focal length that is not positive.
  static std::optional<VSLAM_RectifiedIntrinsics> FromProjection(const cv::Mat& P1);
};

// One optimisation graph, built for one mapping run and destroyed after it. Not thread-safe; the
// mapping engine uses it on the image path's thread only.
//
// Vertices:
//  - pose vertex: a 7-double block (qx, qy, qz, qw, tx, ty, tz) holding the tracking-frame-to-
//    camera transform, the inverse of the keyframe pose, on the SE(3) manifold of se3_expmap.h
//    (updates Exp(delta)·x, rotation first); in elimination group 1;
//  - point vertex: a 3-double block, tracking-frame position; in elimination group 0, so the
//    Schur complement eliminates the landmarks first.
// Vertex ids (poses and points together) and edge ids count from 0 in each optimiser.
//
// Edges (residual blocks; ceres' cost is ½‖r‖², so an edge's chi² is ‖r‖² = 2·cost):
//  - projection: r = √w·(obs − π(T·X)), Huber loss with delta projectionDelta;
//  - relative pose: r = diag(1/σ_r·I₃, 1/σ_t·I₃)·Log(T_b⁻¹·C·T_a), no loss;
//  - acceleration: r = √(k/σ²)·((c₂ − 2c₁ + c₀)/dt² − a_m) with c = −Rᵀt, Huber delta √7.815.
// All Jacobians come from automatic differentiation.
class VSLAM_BundleAdjustment {
 public:
  enum class EdgeKind { kProjection, kRelativePose, kAcceleration };

  // What the graph holds for one edge, for inspection.
  struct EdgeInfo {
    EdgeKind kind = EdgeKind::kProjection;
    // Vertex ids: (point, pose) for projections, (a, b) for relative poses, (i0, i1, i2) for
    // accelerations; unused entries are −1.
    std::array<int, 3> vertices{-1, -1, -1};
    // Diagonal information: projections and accelerations use information[0] on every
    // component; relative poses hold the rotation's in [0] and the translation's in [1].
    std::array<double, 2> information{0.0, 0.0};
    // Huber delta, 0 without a robust loss.
    double huberDelta = 0.0;
    // False once the outlier pass has taken the edge out of the problem.
    bool active = true;
  };

  // Result of one optimisation stage.
  struct StageResult {
    // Levenberg–Marquardt iterations completed, successful or not: the solver summary's
    // iteration list minus its entry 0 (the initial evaluation). With all tolerances at zero
    // this is the requested count, except when the solver stops early on an exactly zero
    // gradient or step (an already consistent graph) or a collapsed trust region; 0 when the
    // solve could not start.
    int iterations = 0;
    // False when the solver reports its result unusable (failed evaluation, numerical failure).
    bool usable = false;
  };

  // Huber delta of projection edges: √5.991 rounded to single precision.
  static constexpr double kProjectionDelta = static_cast<double>(2.4476518630981445f);
  // Huber delta of acceleration edges: √7.815 in double precision.
  static constexpr double kAccelDelta = 2.7955321496988725;
  // Outlier threshold on a projection edge's chi² (2 degrees of freedom, 95 %).
  static constexpr double kOutlierChi2 = 5.991;

  // camera: intrinsics of the left rectified image, empty when there is no camera (projection
  // edges are then refused). verbose: the solver prints its progress to standard output.
  VSLAM_BundleAdjustment(std::optional<VSLAM_RectifiedIntrinsics> camera, bool verbose);
  ~VSLAM_BundleAdjustment();
  VSLAM_BundleAdjustment(const VSLAM_BundleAdjustment&) = delete;
  VSLAM_BundleAdjustment& operator=(const VSLAM_BundleAdjustment&) = delete;

  // Adds a pose vertex for a camera-to-tracking-frame pose (stored inverted, quaternion with
  // w >= 0, renormalised when its norm is positive) and returns its id; fixed vertices are held
  // constant. The id is appended to PoseVertexIds(). −1 for a non-finite pose.
  int AddPoseVertex(const Eigen::Matrix4d& pose, bool fixed);
  // Adds a point vertex (a landmark, eliminated first) and returns its id; −1 when not finite.
  int AddPointVertex(const Eigen::Vector3d& position, bool fixed);
  // Returns the edge id, or −1 without adding anything when there is no camera, an id is not a
  // vertex of the right kind, the pixel is not finite or the weight not positive and finite.
  int AddProjectionEdge(int pointId, int poseId, const Eigen::Vector2d& uv, double weight);
  // Measurement T (a rigid transform, its quaternion taken with w >= 0), translation sigma and
  // rotation sigma; −1 for unknown vertex ids or non-positive sigmas.
  int AddRelativePoseEdge(int a, int b, const Eigen::Matrix4d& T, double sigmaT, double sigmaR);
  // Acceleration consistency over three pose vertices; information (k/σ²)·I₃; −1 for unknown
  // vertex ids or non-positive dt, sigma or k.
  int AddAccelEdge(int i0, int i1, int i2, double dt, const Eigen::Vector3d& accel, double sigma,
                   double k);

  // The estimate as a camera-to-tracking-frame transform; identity for an unknown id.
  Eigen::Matrix4d GetPose(int id) const;
  // The estimate; the zero vector and an "[ERROR]" log line for an unknown id.
  Eigen::Vector3d GetPoint(int id) const;

  // One stage: Levenberg–Marquardt for up to `iterations` iterations with dense Schur
  // elimination on one thread, continuing from the current estimates and ignoring edges the
  // outlier pass removed.
  StageResult Optimize(int iterations);
  // chi² of a projection edge without its loss (‖r‖²), at the current estimates; −1 when the id
  // is not an active edge or the residual cannot be evaluated.
  double EdgeChi2(int edgeId) const;
  // Takes every active projection edge whose chi² exceeds `threshold`, or cannot be evaluated,
  // out of the problem; returns how many.
  int RemoveOutlierProjections(double threshold);

  // Evaluates an active edge at the current estimates: residuals (its dimension) and, when
  // `jacobians` is given, one row-major block per vertex in the tangent space (pose 6 columns,
  // point 3 columns), in EdgeInfo::vertices order. False for unknown or removed edges.
  bool EvaluateEdge(int edgeId, bool applyLoss, double* residuals,
                    double* const* jacobians = nullptr) const;

  const std::vector<int>& PoseVertexIds() const;
  const std::vector<int>& ProjectionEdgeIds() const;
  int EdgeCount() const;
  const EdgeInfo& Edge(int edgeId) const;  // edgeId in [0, EdgeCount())
  bool IsPoseVertex(int id) const;
  bool IsVertexFixed(int id) const;  // false for unknown ids
  bool verbose() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SE(3) manifold of pose blocks (se3_expmap.h) as the solver sees it, with automatic
// Jacobians; exposed so that its Jacobians can be checked.
std::unique_ptr<ceres::Manifold> MakeSe3ExpmapManifold();
