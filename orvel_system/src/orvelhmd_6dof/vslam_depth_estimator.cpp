// Depth refinement of far landmarks.
#include "orvelhmd_6dof/vslam_depth_estimator.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <unordered_set>

namespace orvel::vslam {

// Improves the depth of distant landmarks from repeated sightings. Update keeps a track of raw
// pixels and camera poses per landmark id, has Triangulate solve for the point once the track is
// long enough, fuses that depth with the stereo prior and hands it to CommitDepth, which moves the
// landmark if the change is small. Triangulate and CommitDepth both rectify their pixels first, so
// they work with the intrinsics of P1. A track lives until Prune drops its id.
std::vector<Eigen::Vector2d> RectifyLeftPixels(const VSLAM_StereoCamera& camera,
                                               const std::vector<Eigen::Vector2d>& raw) {
  std::vector<Eigen::Vector2d> out;
  if (raw.empty()) return out;
  std::vector<cv::Point2d> in(raw.size()), rectified;
  for (size_t i = 0; i < raw.size(); ++i) in[i] = cv::Point2d(raw[i].x(), raw[i].y());
  // Passing P1 makes the results pixels of the rectified image instead of normalised coordinates.
  cv::fisheye::undistortPoints(in, rectified, camera.leftK, camera.leftD, camera.R1, camera.P1);
  out.reserve(rectified.size());
  for (const cv::Point2d& p : rectified) out.emplace_back(p.x, p.y);
  return out;
}

}  // namespace orvel::vslam

namespace {

struct RectifiedIntrinsics {
  double fx, fy, cx, cy;
};
RectifiedIntrinsics LeftIntrinsics(const VSLAM_StereoCamera& camera) {
  return {camera.P1.at<double>(0, 0), camera.P1.at<double>(1, 1), camera.P1.at<double>(0, 2),
          camera.P1.at<double>(1, 2)};
}
const Eigen::Vector3d kFailedPoint(-1.0, -1.0, -1.0);

}  // namespace

using orvel::vslam::InverseRigid;
using orvel::vslam::InverseTransformPoint;
using orvel::vslam::TransformPoint;

VSLAM_DepthEstimator::VSLAM_DepthEstimator(const VSLAM_StereoCamera* camera, int minObservations,
                                           int maxObservations, double minBaseline,
                                           double stereoNoise, double triangulationNoise)
    : tracks(8),
      camera(camera),
      minObservations(minObservations),
      maxObservations(maxObservations),
      minBaseline(minBaseline),
      stereoNoise(stereoNoise),
      triangulationNoise(triangulationNoise) {
  tracks.max_load_factor(1.0f);
}

double VSLAM_DepthEstimator::FarDepth() const {
  if (camera == nullptr) return 0.0;
  // bf / fx is the stereo baseline in metres, so a baseline of 0.06 m gives 2.1 m.
  return 35.0 * camera->bf / camera->P1.at<double>(0, 0);
}

void VSLAM_DepthEstimator::Update(VSLAM_Landmark& landmark, const VSLAM_StereoFrame& frame) {
  if (camera == nullptr) return;
  Track& track = tracks[landmark.id];
  track.id = landmark.id;
  // The prior is taken once, from the first update that finds the landmark in front of the camera,
  // and stays fixed for the track's life.
  if (!track.hasPrior) {
    const double z = InverseTransformPoint(frame.pose, landmark.position).z();
    if (z > 0.0) {
      track.priorDepth = z;
      track.hasPrior = true;
    }
  }
  if (track.hasPrior && track.priorDepth < FarDepth()) return;

  track.observations.push_back({frame.timestamp, landmark.x, landmark.y, frame.pose});
  // Dropping the oldest entry also moves the reference camera that Triangulate measures its
  // baseline from.
  while (track.observations.size() > static_cast<size_t>(std::max(maxObservations, 0))) {
    track.observations.pop_front();
  }
  if (track.observations.size() < static_cast<size_t>(std::max(minObservations, 0))) return;

  const auto [point, baseline] = Triangulate(track);
  double z = point.z();
  // Rejects the failure point, whose z is -1; the negated form rejects NaN too.
  if (!(z > 0.0)) return;

  const double fx = camera->P1.at<double>(0, 0);
  if (track.hasPrior) {
    const double p = track.priorDepth;
    // Depth error grows with the square of the depth and shrinks with the baseline. Inverse
    // variances are the weights: sigmas of 0.2 and 0.4 m weigh 25 and 6.25, so 5 m triangulated
    // and a 4 m prior fuse to 4.8 m.
    const double sigmaT = z * z * triangulationNoise / std::max(baseline * fx, 1e-6);
    const double sigmaS = p * p * stereoNoise / std::max(camera->bf, 1e-6);
    const double wt = 1.0 / std::max(sigmaT * sigmaT, 1e-12);
    const double ws = 1.0 / std::max(sigmaS * sigmaS, 1e-12);
    z = (z * wt + p * ws) / (wt + ws);
  }
  if (baseline < 0.1) return;
  if (track.hasPrior) {
    // With a prior of 4 m, fused depths from 2 to 8 m pass.
    const double ratio = z / track.priorDepth;
    if (ratio < 0.5 || ratio > 2.0) return;
  }
  if (static_cast<double>(camera->minDepth) < z && z < static_cast<double>(camera->maxDepth)) {
    CommitDepth(landmark, z, frame.pose);
  }
}

void VSLAM_DepthEstimator::Prune(const std::vector<int32_t>& ids) {
  const std::unordered_set<int32_t> keep(ids.begin(), ids.end());
  std::erase_if(tracks, [&](const auto& entry) { return !keep.contains(entry.first); });
}

std::pair<Eigen::Vector3d, double> VSLAM_DepthEstimator::Triangulate(const Track& track) const {
  const size_t n = track.observations.size();
  if (camera == nullptr || n == 0 || n < static_cast<size_t>(std::max(minObservations, 0))) {
    return {kFailedPoint, 0.0};
  }
  const Eigen::Matrix4d& reference = track.observations.front().pose;
  const Eigen::Matrix4d referenceInverse = InverseRigid(reference);
  std::vector<Eigen::Matrix4d> relative(n);
  double baseline = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Maps camera i into the oldest camera, so the translation column is the position of camera i
    // there and its norm the distance moved.
    relative[i] = referenceInverse * track.observations[i].pose;
    baseline = std::max(baseline, relative[i].topRightCorner<3, 1>().norm());
  }
  if (baseline < minBaseline) return {kFailedPoint, 0.0};

  std::vector<Eigen::Vector2d> raw(n);
  for (size_t i = 0; i < n; ++i) {
    raw[i] = Eigen::Vector2d(track.observations[i].x, track.observations[i].y);
  }
  const std::vector<Eigen::Vector2d> rectified = orvel::vslam::RectifyLeftPixels(*camera, raw);
  const RectifiedIntrinsics in = LeftIntrinsics(*camera);
  Eigen::Matrix3d Kr;
  Kr << in.fx, 0.0, in.cx, 0.0, in.fy, in.cy, 0.0, 0.0, 1.0;

  Eigen::MatrixXd A(2 * n, 4);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Matrix<double, 3, 4> M = Kr * InverseRigid(relative[i]).topRows<3>();
    const double u = rectified[i].x(), v = rectified[i].y();
    // From u = (M0 h) / (M2 h), each observation yields two equations linear in the homogeneous
    // point h.
    A.row(2 * i) = u * M.row(2) - M.row(0);
    A.row(2 * i + 1) = v * M.row(2) - M.row(1);
  }
  // One pixel that rectifies to a non-finite position would spoil the whole decomposition.
  if (!A.allFinite()) return {kFailedPoint, 0.0};
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  // Singular values are sorted in decreasing order, so the last column is the least-squares
  // solution of A h = 0.
  const Eigen::Vector4d h = svd.matrixV().col(3);
  // A w near zero means a point at infinity, with no usable depth.
  if (std::abs(h.w()) <= 1e-6) return {kFailedPoint, 0.0};
  const Eigen::Vector3d inReference = h.head<3>() / h.w();
  const Eigen::Vector3d world = TransformPoint(reference, inReference);
  const Eigen::Vector3d point = InverseTransformPoint(track.observations.back().pose, world);
  if (static_cast<double>(camera->minDepth) < point.z() &&
      point.z() < static_cast<double>(camera->maxDepth)) {
    return {point, baseline};
  }
  return {kFailedPoint, baseline};
}

void VSLAM_DepthEstimator::CommitDepth(VSLAM_Landmark& landmark, double z,
                                       const Eigen::Matrix4d& pose) const {
  if (camera == nullptr) return;
  const std::vector<Eigen::Vector2d> rectified =
      orvel::vslam::RectifyLeftPixels(*camera, {Eigen::Vector2d(landmark.x, landmark.y)});
  const RectifiedIntrinsics in = LeftIntrinsics(*camera);
  // Back-projects the pixel: 80 pixels right of cx with fx = 400 and z = 5 gives x = 1 m.
  const Eigen::Vector3d C((rectified[0].x() - in.cx) * z / in.fx,
                          (rectified[0].y() - in.cy) * z / in.fy, z);
  const Eigen::Vector3d W = TransformPoint(pose, C);
  if (!W.allFinite()) return;
  // The allowed move is 0.3 m up to a depth of 3 m and a tenth of the depth beyond; a larger one
  // leaves the position unchanged.
  if ((W - landmark.position).norm() <= std::max(0.3, 0.1 * z)) landmark.position = W;
}
