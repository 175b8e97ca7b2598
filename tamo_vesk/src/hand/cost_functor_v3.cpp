// Construction of the reprojection residual and its automatic-differentiation wrapper (the one
// translation unit of the optimiser that instantiates the functor on dual numbers).
#include "hand/cost_functor_v3.h"

#include <ceres/autodiff_cost_function.h>

namespace tamo_hand {
namespace {

// A PoseVec7 (px, py, pz, qw, qx, qy, qz) as rotation by the unit-quaternion formula and
// translation; a malformed pose reads as the identity.
void PoseParts(const PoseVec7& pose, Eigen::Matrix3d& R, Eigen::Vector3d& t) {
  R.setIdentity();
  t.setZero();
  if (pose.size() != 7) return;
  const double w = pose[3], x = pose[4], y = pose[5], z = pose[6];
  R << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
      1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
      1 - 2 * (x * x + y * y);
  t = Eigen::Vector3d(pose[0], pose[1], pose[2]);
}

std::vector<float> FourOrPadded(const std::vector<float>& v, std::vector<float> fallback) {
  if (v.size() >= 4) return std::vector<float>(v.begin(), v.begin() + 4);
  return fallback;
}

}  // namespace

CostFunctorV3::CostFunctorV3(const std::vector<float>& relativeRotation,
                             const PoseVec7& ledModelExtrinsic, const PoseVec7& headsetPose,
                             const PoseVec7& cameraFromHeadset,
                             const std::vector<float>& intrinsics,
                             const std::vector<float>& distortion, const std::vector<int>& ledIds,
                             const std::vector<cv::Point3d>& ledModel,
                             const std::vector<cv::KeyPoint>& keyPoints)
    : relativeRotation_(FourOrPadded(relativeRotation, {1, 0, 0, 0})),
      intrinsics_(FourOrPadded(intrinsics, {0, 0, 0, 0})),
      distortion_(FourOrPadded(distortion, {0, 0, 0, 0})),
      ledIds_(ledIds),
      ledModel_(ledModel),
      keyPoints_(keyPoints),
      ledModelExtrinsic_(ledModelExtrinsic),
      headsetPose_(headsetPose),
      cameraFromHeadset_(cameraFromHeadset) {
  Eigen::Matrix3d R_W_B, R_C_B;
  Eigen::Vector3d t_W_B, t_C_B;
  PoseParts(ledModelExtrinsic_, R_B_GP_, t_B_GP_);
  PoseParts(headsetPose_, R_W_B, t_W_B);
  PoseParts(cameraFromHeadset_, R_C_B, t_C_B);
  const Eigen::Matrix3d R_B_W = R_W_B.inverse();
  R_C_W_ = R_C_B * R_B_W;
  t_C_W_ = t_C_B + R_C_B * (-(R_B_W * t_W_B));
}

ceres::CostFunction* NewCostFunctionV3(CostFunctorV3* functor) {
  return new ceres::AutoDiffCostFunction<CostFunctorV3, 2, 3, 4>(functor);
}

}  // namespace tamo_hand
