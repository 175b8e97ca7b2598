// Bundle adjustment graph on Ceres: pose and point blocks, the three residual kinds, stages and
// the outlier pass. The only translation unit that instantiates Ceres' automatic differentiation.
#include "orvelhmd_6dof/vslam_bundle_adjustment.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/autodiff_manifold.h>
#include <ceres/loss_function.h>
#include <ceres/ordered_groups.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>
#include <cmath>
#include <deque>
#include <opencv2/core/mat.hpp>

#include "orvelhmd_6dof/se3_expmap.h"
#include "orvelhmd_log.h"

namespace se3 = orvel::vslam::se3;

// Reads four entries by position; the off-diagonal terms and a fourth column play no part in the
// result.
std::optional<VSLAM_RectifiedIntrinsics> VSLAM_RectifiedIntrinsics::FromProjection(
    const cv::Mat& P1) {
  // A default-constructed cv::Mat has zero dimensions, so an empty matrix ends here before an
  // element is read.
  if (P1.dims != 2 || P1.rows != 3 || (P1.cols != 3 && P1.cols != 4) || P1.channels() != 1) {
    return std::nullopt;
  }
  // The lambda treats whatever is not CV_64F as float, so it must not run before the depth check
  // below; Mat::at does not convert between element types.
  auto at = [&](int r, int c) -> double {
    return P1.depth() == CV_64F ? P1.at<double>(r, c) : static_cast<double>(P1.at<float>(r, c));
  };
  if (P1.depth() != CV_64F && P1.depth() != CV_32F) return std::nullopt;
  VSLAM_RectifiedIntrinsics k{at(0, 0), at(1, 1), at(0, 2), at(1, 2)};
  // The tests cover just the four values that were read. A positive focal length also rules out a
  // mirrored or collapsed image axis.
  if (!std::isfinite(k.fx) || !std::isfinite(k.fy) || !std::isfinite(k.cx) ||
      !std::isfinite(k.cy) || k.fx <= 0.0 || k.fy <= 0.0) {
    return std::nullopt;
  }
  return k;
}

namespace {

using PoseBlock = std::array<double, 7>;
using PointBlock = std::array<double, 3>;

// obs − π(T·X), scaled by √w. Parameters: point (3), pose (7).
struct ProjectionCost {
  // The weight is held as its square root because the solver squares the residual: the squared
  // norm then carries the full weight.
  double u, v, sqrtWeight, fx, fy, cx, cy;
  // Templated so that Ceres can run the same code on plain doubles for values and on its dual
  // numbers for derivatives; constants are therefore wrapped in T(...).
  template <typename T>
  bool operator()(const T* point, const T* pose, T* r) const {
    T pc[3];
    se3::Transform(pose, point, pc);
    const T invZ = T(1) / pc[2];
    // With fx = 400, cx = 320 and a camera point (0.5, 0, 2), the predicted u is 400 * 0.5 / 2 +
    // 320 = 420. An observation of 422 with weight 4 gives 2 * 2 = 4, which adds 16 to chi².
    r[0] = T(sqrtWeight) * (T(u) - (T(fx) * pc[0] * invZ + T(cx)));
    r[1] = T(sqrtWeight) * (T(v) - (T(fy) * pc[1] * invZ + T(cy)));
    return true;
  }
};

// diag(1/σ)·Log(T_b⁻¹·C·T_a), rotation first. Parameters: pose a, pose b.
struct RelativePoseCost {
  // Same seven-value layout as a pose vertex, but stored as given, not inverted. It maps camera
  // a's coordinates to camera b's: when T_b = C·T_a the product below is the identity and the
  // residual is zero.
  PoseBlock measurement;
  double invSigmaR, invSigmaT;
  template <typename T>
  bool operator()(const T* a, const T* b, T* r) const {
    T bInv[7], c[7], bInvC[7], e[7];
    se3::Inverse(b, bInv);
    for (int i = 0; i < 7; ++i) c[i] = T(measurement[i]);
    se3::Compose(bInv, c, bInvC);
    se3::Compose(bInvC, a, e);
    se3::Log(e, r);
    // The scaling relies on Log putting rotation in entries 0 to 2 and translation in 3 to 5. With
    // a rotation sigma of 0.01, an error of 0.02 rad becomes a residual of 2.
    for (int i = 0; i < 3; ++i) r[i] *= T(invSigmaR);
    for (int i = 3; i < 6; ++i) r[i] *= T(invSigmaT);
    return true;
  }
};

// √(k/σ²)·((c₂ − 2c₁ + c₀)/dt² − a_m) over three camera centres.
struct AccelCost {
  // One dt serves both intervals, so the three poses are taken as evenly spaced in time.
  double invDtSq, sqrtInformation;
  std::array<double, 3> accel;
  template <typename T>
  bool operator()(const T* x0, const T* x1, const T* x2, T* r) const {
    T c0[3], c1[3], c2[3];
    // The blocks hold tracking-frame-to-camera transforms, whose translation is not the camera
    // position, so the centres are derived before differencing.
    se3::Centre(x0, c0);
    se3::Centre(x1, c1);
    se3::Centre(x2, c2);
    for (int i = 0; i < 3; ++i) {
      // Central second difference: centres 0, 0.01 and 0.04 on one axis with dt = 0.1 give (0.04 -
      // 0.02 + 0) * 100 = 2, from which the measured acceleration is subtracted.
      r[i] = T(sqrtInformation) * ((c2[i] - T(2) * c1[i] + c0[i]) * T(invDtSq) - T(accel[i]));
    }
    return true;
  }
};

using Se3AutoDiffManifold = ceres::AutoDiffManifold<se3::Se3ExpmapManifold, 7, 6>;

// Tracking-frame-to-camera block of a camera-to-tracking-frame pose, quaternion w >= 0.
PoseBlock BlockFromPose(const Eigen::Matrix4d& pose, bool invert) {
  const Eigen::Matrix3d R = pose.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
  // The inverse is formed as Rᵀ and -Rᵀt, which holds only for a rigid transform; scale or shear
  // in the input would make it wrong.
  Eigen::Matrix3d Rb = invert ? Eigen::Matrix3d(R.transpose()) : R;
  Eigen::Vector3d tb = invert ? Eigen::Vector3d(-R.transpose() * t) : t;
  Eigen::Quaterniond q(Rb);
  // q and -q are the same rotation, so flipping the sign changes the representation and not the
  // pose.
  if (q.w() < 0.0) q.coeffs() = -q.coeffs();
  const double norm = q.norm();
  if (norm > 0.0) q.coeffs() /= norm;
  // The block stores the scalar part fourth, while Eigen's four-argument quaternion constructor
  // takes it first; GetPose reorders for this reason.
  return {q.x(), q.y(), q.z(), q.w(), tb.x(), tb.y(), tb.z()};
}

}  // namespace

// Returns a new instance of the same manifold type the graph uses, owned by the caller and
// independent of any graph.
std::unique_ptr<ceres::Manifold> MakeSe3ExpmapManifold() {
  return std::make_unique<Se3AutoDiffManifold>();
}

// Holds the Ceres problem with the bookkeeping around it. Ids are positions in the vectors below,
// so entries are appended and not erased; a removed edge keeps its slot and is marked inactive.
struct VSLAM_BundleAdjustment::Impl {
  enum class VertexKind { kPose, kPoint };
  struct Vertex {
    VertexKind kind;
    // Non-owning pointer into poseBlocks or pointBlocks. The problem holds the same address, so
    // the solver's updates show up here without copying back.
    double* block;
    bool fixed;
  };

  std::optional<VSLAM_RectifiedIntrinsics> camera;
  bool verbose = false;
  std::unique_ptr<ceres::Manifold> manifold;  // shared by every pose block; outlives the problem
  ceres::Problem problem;
  std::deque<PoseBlock> poseBlocks;  // deques: block addresses stay put as they grow
  std::deque<PointBlock> pointBlocks;
  std::vector<Vertex> vertices;  // indexed by vertex id
  std::vector<EdgeInfo> edges;   // indexed by edge id
  // Runs parallel to edges. Once an edge is inactive its entry refers to a deleted residual block,
  // so check active before passing it to the problem.
  std::vector<ceres::ResidualBlockId> residualIds;
  std::vector<int> poseVertexIds;
  std::vector<int> projectionEdgeIds;

  static ceres::Problem::Options ProblemOptions() {
    ceres::Problem::Options o;
    o.enable_fast_removal = true;  // the outlier pass removes residual blocks
    // The unique_ptr above already owns the manifold, and the problem would otherwise delete it
    // too. Cost and loss functions keep the default ownership, which is why the edges hand them
    // over with plain new.
    o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return o;
  }

  Impl(std::optional<VSLAM_RectifiedIntrinsics> cam, bool verb)
      : camera(cam),
        verbose(verb),
        manifold(std::make_unique<Se3AutoDiffManifold>()),
        problem(ProblemOptions()) {}

  // Checks the range and the kind, so a point id passed where a pose is expected yields null. The
  // pointer goes into a vector and is valid only until the next vertex is added.
  const Vertex* Find(int id, VertexKind kind) const {
    if (id < 0 || static_cast<size_t>(id) >= vertices.size()) return nullptr;
    const Vertex& v = vertices[static_cast<size_t>(id)];
    return v.kind == kind ? &v : nullptr;
  }

  // Appends to both vectors together so that one edge id indexes both. Call it after the residual
  // block has been added to the problem.
  int AddEdge(const EdgeInfo& info, ceres::ResidualBlockId rid) {
    edges.push_back(info);
    residualIds.push_back(rid);
    return static_cast<int>(edges.size()) - 1;
  }
};

VSLAM_BundleAdjustment::VSLAM_BundleAdjustment(std::optional<VSLAM_RectifiedIntrinsics> camera,
                                               bool verbose)
    : impl_(std::make_unique<Impl>(camera, verbose)) {}

VSLAM_BundleAdjustment::~VSLAM_BundleAdjustment() = default;

int VSLAM_BundleAdjustment::AddPoseVertex(const Eigen::Matrix4d& pose, bool fixed) {
  Impl& m = *impl_;
  // The solver cannot take a non-finite pose (its manifold Jacobian check aborts).
  if (!pose.allFinite()) return -1;
  // The block must be in the deque before the problem is told of it, since the problem keeps the
  // address and not a copy.
  m.poseBlocks.push_back(BlockFromPose(pose, /*invert=*/true));
  double* block = m.poseBlocks.back().data();
  // The manifold makes the solver step in six tangent values while the block stores seven, which
  // keeps the quaternion at unit length.
  m.problem.AddParameterBlock(block, 7, m.manifold.get());
  if (fixed) m.problem.SetParameterBlockConstant(block);
  m.vertices.push_back({Impl::VertexKind::kPose, block, fixed});
  // Poses and points share one id sequence: adding a pose, a point and a pose gives 0, 1 and 2,
  // and PoseVertexIds() then holds 0 and 2.
  const int id = static_cast<int>(m.vertices.size()) - 1;
  m.poseVertexIds.push_back(id);
  return id;
}

int VSLAM_BundleAdjustment::AddPointVertex(const Eigen::Vector3d& position, bool fixed) {
  Impl& m = *impl_;
  if (!position.allFinite()) return -1;
  m.pointBlocks.push_back({position.x(), position.y(), position.z()});
  double* block = m.pointBlocks.back().data();
  // A point is plain Euclidean, so it needs no manifold.
  m.problem.AddParameterBlock(block, 3);
  if (fixed) m.problem.SetParameterBlockConstant(block);
  m.vertices.push_back({Impl::VertexKind::kPoint, block, fixed});
  return static_cast<int>(m.vertices.size()) - 1;
}

int VSLAM_BundleAdjustment::AddProjectionEdge(int pointId, int poseId, const Eigen::Vector2d& uv,
                                              double weight) {
  Impl& m = *impl_;
  if (!m.camera) return -1;
  const Impl::Vertex* point = m.Find(pointId, Impl::VertexKind::kPoint);
  const Impl::Vertex* pose = m.Find(poseId, Impl::VertexKind::kPose);
  // Writing !(weight > 0.0) also rejects NaN, which weight <= 0.0 would let through.
  if (!point || !pose || !(weight > 0.0) || !std::isfinite(weight) || !uv.allFinite()) {
    return -1;
  }
  const VSLAM_RectifiedIntrinsics& k = *m.camera;
  // The sizes 2, 3, 7 are residual, point and pose. They must match the functor's argument order
  // and the order of the blocks passed below.
  auto* cost = new ceres::AutoDiffCostFunction<ProjectionCost, 2, 3, 7>(
      new ProjectionCost{uv.x(), uv.y(), std::sqrt(weight), k.fx, k.fy, k.cx, k.cy});
  // Huber acts on the weighted residual norm. For a norm of 4 the squared cost 16 becomes 2 *
  // 2.4477 * 4 - 5.991, about 13.59, so a bad match pulls less.
  ceres::ResidualBlockId rid = m.problem.AddResidualBlock(
      cost, new ceres::HuberLoss(kProjectionDelta), point->block, pose->block);
  EdgeInfo info;
  info.kind = EdgeKind::kProjection;
  info.vertices = {pointId, poseId, -1};
  info.information = {weight, weight};
  info.huberDelta = kProjectionDelta;
  const int id = m.AddEdge(info, rid);
  m.projectionEdgeIds.push_back(id);
  return id;
}

int VSLAM_BundleAdjustment::AddRelativePoseEdge(int a, int b, const Eigen::Matrix4d& T,
                                                double sigmaT, double sigmaR) {
  Impl& m = *impl_;
  const Impl::Vertex* va = m.Find(a, Impl::VertexKind::kPose);
  const Impl::Vertex* vb = m.Find(b, Impl::VertexKind::kPose);
  if (!va || !vb || !(sigmaT > 0.0) || !(sigmaR > 0.0) || !T.allFinite()) return -1;
  auto* cost = new ceres::AutoDiffCostFunction<RelativePoseCost, 6, 7, 7>(
      new RelativePoseCost{BlockFromPose(T, /*invert=*/false), 1.0 / sigmaR, 1.0 / sigmaT});
  // Without a loss function a large relative-pose error keeps its full quadratic pull, and the
  // outlier pass does not look at these edges.
  ceres::ResidualBlockId rid = m.problem.AddResidualBlock(cost, nullptr, va->block, vb->block);
  EdgeInfo info;
  info.kind = EdgeKind::kRelativePose;
  info.vertices = {a, b, -1};
  // Recorded as 1/σ² for inspection, whereas the cost functor above takes 1/σ because its residual
  // is squared later.
  info.information = {1.0 / (sigmaR * sigmaR), 1.0 / (sigmaT * sigmaT)};
  return m.AddEdge(info, rid);
}

int VSLAM_BundleAdjustment::AddAccelEdge(int i0, int i1, int i2, double dt,
                                         const Eigen::Vector3d& accel, double sigma, double k) {
  Impl& m = *impl_;
  const Impl::Vertex* v0 = m.Find(i0, Impl::VertexKind::kPose);
  const Impl::Vertex* v1 = m.Find(i1, Impl::VertexKind::kPose);
  const Impl::Vertex* v2 = m.Find(i2, Impl::VertexKind::kPose);
  if (!v0 || !v1 || !v2 || !(dt > 0.0) || !(sigma > 0.0) || !(k > 0.0) || !accel.allFinite() ||
      !std::isfinite(dt) || !std::isfinite(sigma) || !std::isfinite(k)) {
    return -1;
  }
  // For example k = 4 and sigma = 0.5 give an information of 16, and the residual is scaled by its
  // root, 4.
  const double information = k / (sigma * sigma);
  auto* cost = new ceres::AutoDiffCostFunction<AccelCost, 3, 7, 7, 7>(
      new AccelCost{1.0 / (dt * dt), std::sqrt(information), {accel.x(), accel.y(), accel.z()}});
  // The blocks go in as i0, i1, i2, and the middle one gets the factor -2 in the difference, so
  // ids must be passed in time order.
  ceres::ResidualBlockId rid = m.problem.AddResidualBlock(cost, new ceres::HuberLoss(kAccelDelta),
                                                          v0->block, v1->block, v2->block);
  EdgeInfo info;
  info.kind = EdgeKind::kAcceleration;
  info.vertices = {i0, i1, i2};
  info.information = {information, information};
  info.huberDelta = kAccelDelta;
  return m.AddEdge(info, rid);
}

Eigen::Matrix4d VSLAM_BundleAdjustment::GetPose(int id) const {
  const Impl::Vertex* v = impl_->Find(id, Impl::VertexKind::kPose);
  if (!v) return Eigen::Matrix4d::Identity();
  const double* x = v->block;
  const Eigen::Quaterniond q(x[3], x[0], x[1], x[2]);
  const Eigen::Matrix3d R = q.normalized().toRotationMatrix();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // Undoes the inversion made by AddPoseVertex, so callers get back the camera-to-tracking-frame
  // direction they put in.
  pose.topLeftCorner<3, 3>() = R.transpose();
  pose.topRightCorner<3, 1>() = -R.transpose() * Eigen::Vector3d(x[4], x[5], x[6]);
  return pose;
}

Eigen::Vector3d VSLAM_BundleAdjustment::GetPoint(int id) const {
  const Impl::Vertex* v = impl_->Find(id, Impl::VertexKind::kPoint);
  if (!v) {
    WriteLogLine("[ERROR]", "-", "Point vertex %d not found", "GetPoint", 214,
                 "orvelhmd_mapping_engine", id);
    return Eigen::Vector3d::Zero();
  }
  return Eigen::Vector3d(v->block[0], v->block[1], v->block[2]);
}

// The solver writes its result into the vertex blocks, so a later call starts where this one
// ended, and GetPose and GetPoint read the new values directly.
VSLAM_BundleAdjustment::StageResult VSLAM_BundleAdjustment::Optimize(int iterations) {
  Impl& m = *impl_;
  // Landmarks in group 0 (eliminated), poses in group 1. Every block of the problem is listed;
  // the solver itself drops constant blocks and blocks left without residuals.
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  for (const Impl::Vertex& v : m.vertices) {
    // Eliminating group 0 requires that no residual joins two of its blocks. This holds because a
    // projection edge has one point and the other edges join poses only; an edge between two
    // points would break it.
    ordering->AddElementToGroup(v.block, v.kind == Impl::VertexKind::kPoint ? 0 : 1);
  }
  ceres::Solver::Options options;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.linear_solver_ordering = ordering;
  options.max_num_iterations = iterations;
  options.num_threads = 1;
  // No convergence test may end a stage early: the stage runs its iterations.
  options.function_tolerance = 0.0;
  // With zero tolerances the iteration limit normally ends the stage, so its cost stays
  // predictable.
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.minimizer_progress_to_stdout = m.verbose;
  options.logging_type = m.verbose ? ceres::PER_MINIMIZER_ITERATION : ceres::SILENT;

  ceres::Solver::Summary summary;
  ceres::Solve(options, &m.problem, &summary);
  StageResult result;
  // summary.iterations holds the initial evaluation as iteration 0.
  result.iterations =
      summary.iterations.empty() ? 0 : static_cast<int>(summary.iterations.size()) - 1;
  result.usable = summary.IsSolutionUsable();
  return result;
}

// The loss is left out so that the value can be compared with a chi² threshold. Ceres reports half
// the squared norm: a residual of (1, 2) has cost 2.5 and chi² 5.
double VSLAM_BundleAdjustment::EdgeChi2(int edgeId) const {
  const Impl& m = *impl_;
  if (edgeId < 0 || edgeId >= EdgeCount() || !m.edges[static_cast<size_t>(edgeId)].active) {
    return -1.0;
  }
  double cost = 0.0;
  if (!m.problem.EvaluateResidualBlock(m.residualIds[static_cast<size_t>(edgeId)],
                                       /*apply_loss_function=*/false, &cost, nullptr, nullptr) ||
      !std::isfinite(cost)) {
    return -1.0;
  }
  return 2.0 * cost;
}

int VSLAM_BundleAdjustment::RemoveOutlierProjections(double threshold) {
  Impl& m = *impl_;
  int removed = 0;
  for (int id : m.projectionEdgeIds) {
    EdgeInfo& e = m.edges[static_cast<size_t>(id)];
    if (!e.active) continue;
    const double chi2 = EdgeChi2(id);
    // The negative value is EdgeChi2's failure mark, so an edge that cannot be evaluated is
    // dropped too. At a threshold of 5.991 a residual of (2, 1), chi² 5, stays and (2, 2), chi² 8,
    // goes.
    if (chi2 > threshold || chi2 < 0.0) {
      // The point block stays in the problem even when this was its last edge; a block
      // without residuals is left out of the next solve and keeps its value.
      m.problem.RemoveResidualBlock(m.residualIds[static_cast<size_t>(id)]);
      // Must accompany the removal: this flag keeps later passes, EdgeChi2 and EvaluateEdge from
      // using the dead residual id.
      e.active = false;
      ++removed;
    }
  }
  return removed;
}

bool VSLAM_BundleAdjustment::EvaluateEdge(int edgeId, bool applyLoss, double* residuals,
                                          double* const* jacobians) const {
  const Impl& m = *impl_;
  if (edgeId < 0 || edgeId >= EdgeCount() || !m.edges[static_cast<size_t>(edgeId)].active) {
    return false;
  }
  double cost = 0.0;
  // The cast only adapts to Ceres' parameter type; the Jacobian arrays are the caller's and must
  // be large enough. Pose Jacobians have six columns because the manifold is applied.
  return m.problem.EvaluateResidualBlock(m.residualIds[static_cast<size_t>(edgeId)], applyLoss,
                                         &cost, residuals, const_cast<double**>(jacobians));
}

const std::vector<int>& VSLAM_BundleAdjustment::PoseVertexIds() const {
  return impl_->poseVertexIds;
}
const std::vector<int>& VSLAM_BundleAdjustment::ProjectionEdgeIds() const {
  return impl_->projectionEdgeIds;
}
// Counts removed edges as well, since they keep their ids.
int VSLAM_BundleAdjustment::EdgeCount() const { return static_cast<int>(impl_->edges.size()); }
const VSLAM_BundleAdjustment::EdgeInfo& VSLAM_BundleAdjustment::Edge(int edgeId) const {
  // at() throws std::out_of_range for a bad id; a negative one turns into a huge index and throws
  // as well.
  return impl_->edges.at(static_cast<size_t>(edgeId));
}
bool VSLAM_BundleAdjustment::IsPoseVertex(int id) const {
  return impl_->Find(id, Impl::VertexKind::kPose) != nullptr;
}
bool VSLAM_BundleAdjustment::IsVertexFixed(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= impl_->vertices.size()) return false;
  // Returns the flag given when the vertex was added.
  return impl_->vertices[static_cast<size_t>(id)].fixed;
}
bool VSLAM_BundleAdjustment::verbose() const { return impl_->verbose; }
