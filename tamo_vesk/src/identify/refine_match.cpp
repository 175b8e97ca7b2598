// Least-squares refinement of a candidate pose against every LED it identified.
#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <memory>

#include "identify/id_identify.h"
#include "identify/so3.h"

namespace tamo_hand {

// One LED observation: x = [rotation vector, translation] of rig-from-model.
struct CostFunc {
  // The inputs are copied into plain arrays, so the functor does not depend on the caller's loop
  // variables while Ceres solves. The camera rotation is a rotation vector, and the observation is
  // in normalised image coordinates.
  CostFunc(const Eigen::Vector3d& cameraRotation, const Eigen::Vector3d& cameraTranslation,
           const cv::Point3d& ledPoint, const Eigen::Vector2d& observation) {
    for (int i = 0; i < 3; ++i) {
      rotation[i] = cameraRotation[i];
      translation[i] = cameraTranslation[i];
    }
    point[0] = ledPoint.x;
    point[1] = ledPoint.y;
    point[2] = ledPoint.z;
    uv[0] = observation.x();
    uv[1] = observation.y();
  }

  template <typename T>
  bool operator()(const T* const x, T* residual) const {
    // Constants are cast to T because Ceres also calls this with its derivative type; they then
    // carry zero derivatives and only x is varied.
    const T led[3] = {T(point[0]), T(point[1]), T(point[2])};
    T P[3];
    ceres::AngleAxisRotatePoint(x, led, P);
    for (int i = 0; i < 3; ++i) P[i] += x[3 + i];
    const T cameraRotation[3] = {T(rotation[0]), T(rotation[1]), T(rotation[2])};
    T Q[3];
    ceres::AngleAxisRotatePoint(cameraRotation, P, Q);
    for (int i = 0; i < 3; ++i) Q[i] += T(translation[i]);
    // For Q = (0.1, 0.05, 0.5) the projection is (0.2, 0.1); an observation of (0.19, 0.1) leaves
    // residuals of 0.01 and 0.
    residual[0] = Q[0] / Q[2] - T(uv[0]);
    residual[1] = Q[1] / Q[2] - T(uv[1]);
    return true;
  }

  double rotation[3];
  double translation[3];
  double point[3];
  double uv[2];
};

void IdIdentify::RefineMatch(const IdIdentifyInput& input, uint8_t hand,
                             const Eigen::Matrix4d& headPose, MatchInfo& m) const {
  const common::HandleMode* model = Model(hand);
  if (!model || !cameraGroup) return;
  const Eigen::Matrix4d& M = model->grip;
  // The solver works on the model's pose relative to the head, in the model's own LED frame. The
  // last lines undo both factors, so headPose and M must be rigid for RigidInverse to hold.
  const Eigen::Matrix4d T = so3::RigidInverse(headPose) * m.pose * M;
  Eigen::Vector3d omega;
  // An improper rotation cannot be refined: the pose is returned as it came.
  if (!CheckRotationMatrix(T.topLeftCorner<3, 3>(), "IdIdentify::RefineMatch rig_model", omega))
    return;
  double x[6] = {omega.x(), omega.y(), omega.z(), T(0, 3), T(1, 3), T(2, 3)};

  ceres::Problem::Options problemOptions;
  // One loss object serves all residual blocks and belongs to the unique_ptr below; without this
  // option the problem would delete it as well.
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problemOptions);
  // Residuals longer than 0.02 count linearly instead of squared, so a wrongly identified LED
  // pulls less. Near the optical axis that is about 1.1 degrees.
  auto loss = std::make_unique<ceres::HuberLoss>(0.02);
  // The bound of 256 keeps the camera index within the uint8_t passed to GetExtrinsic.
  for (size_t c = 0; c < input.normalizedPoints.size() && c < m.ledIds.size() && c < 256; ++c) {
    const Eigen::Matrix4d E = so3::RigidInverse(cameraGroup->GetExtrinsic(uint8_t(c)));
    Eigen::Vector3d cameraRotation;
    if (!CheckRotationMatrix(E.topLeftCorner<3, 3>(), "IdIdentify::RefineMatch camera_rig",
                             cameraRotation))
      return;
    const Eigen::Vector3d cameraTranslation = E.topRightCorner<3, 1>();
    const auto& points = input.normalizedPoints[c];
    for (size_t k = 0; k < points.size() && k < m.ledIds[c].size(); ++k) {
      const uint8_t led = m.ledIds[c][k];
      if (led == kNoLed || led >= model->ledPoints.size() || !points[k].allFinite()) continue;
      // All blocks share the array x, which Ceres updates in place. The template sizes 2 and 6
      // must match the residuals and parameters used in CostFunc.
      problem.AddResidualBlock(
          new ceres::AutoDiffCostFunction<CostFunc, 2, 6>(
              new CostFunc(cameraRotation, cameraTranslation, model->ledPoints[led], points[k])),
          loss.get(), x);
    }
  }
  if (problem.NumResidualBlocks() > 0) {
    ceres::Solver::Options options;
    // Five iterations bound the time spent; the pose reached by then is used whether or not the
    // solver has converged.
    options.max_num_iterations = 5;
    options.linear_solver_type = ceres::DENSE_QR;
    options.minimizer_progress_to_stdout = false;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
  }
  Eigen::Matrix4d refined = Eigen::Matrix4d::Identity();
  refined.topLeftCorner<3, 3>() = so3::Exp(Eigen::Vector3d(x[0], x[1], x[2]));
  refined.topRightCorner<3, 1>() = Eigen::Vector3d(x[3], x[4], x[5]);
  const Eigen::Matrix4d pose = headPose * refined * so3::RigidInverse(M);
  // A result with NaN or infinity is dropped and m keeps its incoming pose.
  if (pose.allFinite()) m.pose = pose;
}

}  // namespace tamo_hand
