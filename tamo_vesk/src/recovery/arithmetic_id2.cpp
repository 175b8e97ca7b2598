// Single-camera pose scoring: view table, blob tree, id hypotheses, PnP and verification.
#include "recovery/arithmetic_id2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "core/engine_log.h"
#include "core/pose_math.h"

namespace tamo_hand {

namespace {

// Estimates, from the blobs of one camera image, the poses of up to two LED models and the LED
// behind each blob. The constructor tabulates where the model appears from many positions;
// EstimateHandPoses takes a coarse position from that table, links each hand's blobs into a tree
// with OrderBlobs and runs SolveIdsAndPose twice. That call enumerates LED assignments along the
// tree, chooses one and solves the pose from it. Pose, cosines, visibility and projections are
// shared members that each step overwrites, so calls on one object must not overlap. Lengths are
// in centimetres and LED ids start at 1.
constexpr double kPi = 3.1415926;
constexpr float kFar = 999.0f;
// Cosines run from -1 for an LED facing the camera to 1 for one facing away, with 0 edge-on. This
// limit admits LEDs up to about 20 degrees past edge-on, which leaves room for an inexact seed
// rotation.
constexpr float kHypothesisVisible = 0.3535f;
// Stricter than edge-on: an LED must be turned towards the camera by roughly 6 degrees to count in
// the view table.
constexpr float kViewFacing = -0.1f;
constexpr double kViewDistanceCm = 75.0;

double Norm3(const double t[3]) { return std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]); }

void RvecToMatrixF(const double rvec[3], float out[9]) {
  cv::Mat R;
  // The Mat is a header over the caller's array, not a copy. The const_cast is acceptable because
  // Rodrigues only reads its source.
  cv::Rodrigues(cv::Mat(3, 1, CV_64F, const_cast<double*>(rvec)), R);
  for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(R.at<double>(k / 3, k % 3));
}

// Sum of the pixel distances along the tree. The root adds 0, so the cost compares only how well
// the children fit.
float Cost(const IdHypothesis& h) {
  float c = 0.0f;
  for (float d : h.distances) c += d;
  return c;
}

}  // namespace

// Picks the smallest remaining cosine in each round, so the output runs from the most to the least
// facing LED. Cosines of -0.2, -0.9 and 0.3 with a threshold of -0.1 give ids 2 and 1.
void SelectFacingLeds(const std::vector<cv::KeyPoint>& keypoints, const std::vector<float>& cosines,
                      float threshold, std::vector<cv::KeyPoint>& selected,
                      std::vector<int>& selectedIds) {
  selected.clear();
  selectedIds.clear();
  std::vector<float> c = cosines;
  const size_t n = std::min(c.size(), keypoints.size());
  for (size_t round = 0; round < n; ++round) {
    size_t best = 0;
    for (size_t k = 1; k < n; ++k) {
      if (c[k] < c[best]) best = k;
    }
    if (threshold > c[best]) {
      selected.push_back(keypoints[best]);
      selectedIds.push_back(static_cast<int>(best) + 1);
    }
    // Marks the entry as used; the value lies above the range of a cosine, so it is not picked
    // again while others remain.
    c[best] = 9999.0f;
  }
}

void RvecToQuaternion(const double rvec[3], float q[4]) {
  float R[9];
  RvecToMatrixF(rvec, R);
  RotationMatrixToQuat(R, q);
}

// Goes through a float matrix, so the result has single precision. The rotation vector that
// Rodrigues returns has an angle of at most pi, whatever the sign of the quaternion.
void QuaternionToRvec(float w, float x, float y, float z, double rvec[3]) {
  const float q[4] = {w, x, y, z};
  float R[9];
  QuatToRotationMatrix(q, R);
  cv::Mat Rd(3, 3, CV_64F);
  for (int k = 0; k < 9; ++k) Rd.at<double>(k / 3, k % 3) = R[k];
  cv::Mat r;
  cv::Rodrigues(Rd, r);
  for (int k = 0; k < 3; ++k) rvec[k] = r.at<double>(k);
}

// Returns the index of the cheapest hypothesis, or -1 for an empty list. The runner-up can win
// only when the costs are close and the two differ in exactly one LED; then the LED facing the
// camera more directly decides.
int ChooseHypothesis(const std::vector<IdHypothesis>& hypotheses, const float cosines[15]) {
  if (hypotheses.empty()) return -1;
  int best = 0;
  for (size_t k = 1; k < hypotheses.size(); ++k) {
    if (Cost(hypotheses[k]) < Cost(hypotheses[best])) best = static_cast<int>(k);
  }
  if (hypotheses.size() < 2) return best;
  int second = -1;
  for (size_t k = 0; k < hypotheses.size(); ++k) {
    if (static_cast<int>(k) == best) continue;
    if (second < 0 || Cost(hypotheses[k]) < Cost(hypotheses[second])) second = static_cast<int>(k);
  }
  const float cb = Cost(hypotheses[best]), cs = Cost(hypotheses[second]);
  const float gap = std::fabs(cs - cb);
  // Close means within 10 percent or within 3 pixels. Costs of 10 and 12.5 are close, 10 and 14
  // are not, 50 and 54 are, since 4 is less than 5.
  if (!(gap < 0.1f * cb || gap < 3.0f)) return best;
  const auto& a = hypotheses[best].ids;
  const auto& b = hypotheses[second].ids;
  if (a.size() != b.size()) return best;
  int differing = -1, count = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) {
      differing = static_cast<int>(k);
      ++count;
    }
  }
  if (count != 1) return best;
  const int idBest = a[differing], idSecond = b[differing];
  if (idBest < 1 || idBest > 15 || idSecond < 1 || idSecond > 15) return best;
  // Ids start at 1 and the cosines at 0, hence the offset. Equal cosines go to the runner-up.
  return cosines[idSecond - 1] <= cosines[idBest - 1] ? second : best;
}

double RotationChangeDeg(const double rvecSeed[3], const double rvecSolved[3]) {
  float Ra[9], Rb[9], qa[4], qb[4], na[4], nb[4];
  RvecToMatrixF(rvecSeed, Ra);
  RvecToMatrixF(rvecSolved, Rb);
  RotationMatrixToQuat(Ra, qa);
  RotationMatrixToQuat(Rb, qb);
  QuatNormalize(qa, na);
  QuatNormalize(qb, nb);
  float x = 0.0f;
  QuatAlignHemisphere(na, nb, &x);
  // Rounding can push the product just over 1, where acos gives NaN, so it is clamped. A value of
  // 1.1 or more is taken as unusable and becomes 0, which yields about 180 degrees and so the
  // rotation penalty.
  if (x > 1.0f) x = x < 1.1f ? 1.0f : 0.0f;
  // The quaternion product is the cosine of half the angle: 0.99144 corresponds to 7.5 degrees and
  // thus a change of 15.
  return 2.0 * std::acos(x) / kPi * 180.0;
}

// The limit tightens with distance: at 10 cm an LED may be turned slightly away from the camera,
// while from 20 cm on it has to face it.
float FinalVisibilityThreshold(double distanceCm) {
  if (distanceCm < 15.0) return 0.3f;
  if (distanceCm < 20.0) return 0.1f;
  return -0.05f;
}

// The penalties lie far above the limits in HandAccepted, so either one causes rejection. A pixel
// error of 0.5 with a hidden LED becomes 100.5.
double PenalisedError(double reprojectionError, double visibleCheck, double rotationChangeDeg) {
  double e = reprojectionError;
  if (visibleCheck < 1.0) e += 100.0;
  if (rotationChangeDeg > 15.22) e += 200.0;
  return e;
}

bool HandAccepted(double error, double distanceCm, int blobCount, double visibleCheck) {
  const bool small = distanceCm < 20.0 ? error < 1.5 : error < 0.9;
  // Three blobs are allowed a larger error, as SolveIdsAndPose then keeps the seed rotation and
  // fits only the translation. The exact comparison works because visibleCheck is 1 minus a whole
  // number.
  return (small || (blobCount == 3 && error < 2.7)) && visibleCheck == 1.0;
}

Arithmetic_Id2::Arithmetic_Id2(const std::vector<cv::Point3d> positions[2],
                               const std::vector<cv::Point3d> normals[2],
                               const cv::Mat& cameraMatrix, const cv::Mat& distortion) {
  // Cloned because a cv::Mat copy shares its pixels with the caller's matrix.
  cameraMatrix_ = cameraMatrix.clone();
  fisheyeDistortion_ = distortion.clone();
  pinholeDistortion_ = cv::Mat::zeros(5, 1, CV_64F);
  modelsUsable_ = true;
  for (int h = 0; h < 2; ++h) {
    if (positions[h].size() != kModelLeds || normals[h].size() != kModelLeds) modelsUsable_ = false;
    // Scaling by 100 brings the models to the centimetres used for all distances here: 0.015
    // becomes 1.5.
    for (const auto& p : positions[h])
      positions_[h].emplace_back(p.x * 100.0, p.y * 100.0, p.z * 100.0);
    normals_[h] = normals[h];
  }
  if (cameraMatrix_.rows != 3 || cameraMatrix_.cols != 3 || cameraMatrix_.type() != CV_64F ||
      fisheyeDistortion_.total() != 4 || fisheyeDistortion_.type() != CV_64F) {
    EngineLog(
        "single-camera recovery: camera matrix or distortion of the wrong shape, recovery "
        "disabled\n");
    modelsUsable_ = false;
  }
  if (!modelsUsable_) {
    EngineLog(
        "single-camera recovery: LED models of %zu and %zu points (%zu and %zu normals), %d "
        "needed; "
        "recovery disabled\n",
        positions[0].size(), positions[1].size(), normals[0].size(), normals[1].size(), kModelLeds);
    for (int k = 0; k < ViewTable::kSize; ++k) {
      view_.viewX[k] = view_.viewY[k] = view_.viewZ[k] = 0.0f;
      // NaN makes each comparison in the table search false, so these entries cannot be chosen.
      view_.viewU[k] = view_.viewV[k] = std::numeric_limits<float>::quiet_NaN();
    }
    return;
  }
  BuildViewTable();
}

// Moves the first model, unrotated, over a sphere of 75 cm radius in steps of 5 degrees and stores
// the mean pixel of its facing LEDs. The camera matrices must be set beforehand, and the shared
// pose members are overwritten.
void Arithmetic_Id2::BuildViewTable() {
  std::vector<cv::KeyPoint> keypoints, selected;
  std::vector<float> cosines;
  std::vector<int> selectedIds;
  const double zero[3] = {0, 0, 0};
  for (int j = 0; j < ViewTable::kSide; ++j) {
    const double f = (170.0 - 5.0 * j) * kPi / 180.0;
    for (int i = 0; i < ViewTable::kSide; ++i) {
      // Polar angle from the y axis: i = 16 gives 90 degrees, and together with j = 16 the
      // position is (0, 0, 75), straight ahead of the camera.
      const double l = (170.0 - 5.0 * i) * kPi / 180.0;
      const double x = kViewDistanceCm * std::sin(l) * std::cos(f);
      const double y = kViewDistanceCm * std::cos(l);
      const double z = kViewDistanceCm * std::sin(l) * std::sin(f);
      ProjectModel(x, y, z, zero, keypoints, cosines);
      SelectFacingLeds(keypoints, cosines, kViewFacing, selected, selectedIds);
      float u = 0.0f, v = 0.0f;
      for (const auto& kp : selected) {
        u += kp.pt.x;
        v += kp.pt.y;
      }
      const int k = ViewTable::kSide * j + i;
      view_.viewX[k] = static_cast<float>(x);
      view_.viewY[k] = static_cast<float>(y);
      view_.viewZ[k] = static_cast<float>(z);
      // No facing LED: 0 / 0, an entry that never wins the search.
      const float count = static_cast<float>(selected.size());
      view_.viewU[k] = selected.empty() ? std::numeric_limits<float>::quiet_NaN() : u / count;
      view_.viewV[k] = selected.empty() ? std::numeric_limits<float>::quiet_NaN() : v / count;
    }
  }
}

// Type 2 selects the second model, anything else the first. The pointers refer to this object's
// own arrays and must be set before ComputeCosines or a projection runs.
void Arithmetic_Id2::SelectModel(int type) {
  const int h = type == 2 ? 1 : 0;
  workPositions_ = &positions_[h];
  workNormals_ = &normals_[h];
}

// For each LED, takes the cosine between the ray from the camera to the LED and the LED's rotated
// normal. It reads rvec_, t_ and the selected model, so it must run again after any of them
// changes.
void Arithmetic_Id2::ComputeCosines() {
  RvecToMatrixF(rvec_, rotation_);
  const float t[3] = {static_cast<float>(t_[0]), static_cast<float>(t_[1]),
                      static_cast<float>(t_[2])};
  for (int k = 0; k < kModelLeds; ++k) {
    const cv::Point3d& P = (*workPositions_)[k];
    const cv::Point3d& N = (*workNormals_)[k];
    const float p[3] = {static_cast<float>(P.x), static_cast<float>(P.y), static_cast<float>(P.z)};
    const float n[3] = {static_cast<float>(N.x), static_cast<float>(N.y), static_cast<float>(N.z)};
    float Rp[3], Rn[3], ray[3], normal[3];
    MatMulVec3(rotation_, p, Rp);
    MatMulVec3(rotation_, n, Rn);
    // Only the position is translated; a normal is a direction and takes the rotation alone.
    for (int a = 0; a < 3; ++a) Rp[a] += t[a];
    NormalizeVec3(Rp, ray);
    NormalizeVec3(Rn, normal);
    DotVec3(ray, normal, &cosines_[k]);
  }
}

// Projects every LED of the working model at the current pose into projected_; the LEDs whose
// visibility flag is 0 are put at (-1, -1).
void Arithmetic_Id2::ProjectVisible() {
  std::vector<cv::Point3f> points;
  for (const auto& p : *workPositions_) points.emplace_back(float(p.x), float(p.y), float(p.z));
  cv::Mat r(3, 1, CV_32F), t(3, 1, CV_32F);
  for (int a = 0; a < 3; ++a) {
    r.at<float>(a) = static_cast<float>(rvec_[a]);
    t.at<float>(a) = static_cast<float>(t_[a]);
  }
  std::vector<cv::Point2f> pixels;
  cv::fisheye::projectPoints(points, pixels, r, t, cameraMatrix_, fisheyeDistortion_, 0.0);
  for (int k = 0; k < kModelLeds; ++k) {
    projected_[k] = cv::KeyPoint(visible_[k] != 0 ? pixels[k] : cv::Point2f(-1.0f, -1.0f), 5.0f);
  }
}

// Sets the shared pose, selects the first model and marks all LEDs visible, so the caller receives
// a pixel and a cosine for each LED and does the filtering itself.
void Arithmetic_Id2::ProjectModel(double tx, double ty, double tz, const double rvec[3],
                                  std::vector<cv::KeyPoint>& keypoints,
                                  std::vector<float>& cosines) {
  t_[0] = tx;
  t_[1] = ty;
  t_[2] = tz;
  for (int a = 0; a < 3; ++a) rvec_[a] = rvec[a];
  SelectModel(1);
  ComputeCosines();
  for (int k = 0; k < kModelLeds; ++k) visible_[k] = 1;
  ProjectVisible();
  keypoints = projected_;
  cosines.assign(cosines_, cosines_ + kModelLeds);
}

// Uses the same pose and fisheye camera as ProjectVisible, so its pixels compare directly with the
// blobs as detected.
void Arithmetic_Id2::ProjectPoint(const cv::Point3f& point, cv::Point2f& pixel) {
  cv::Mat r(3, 1, CV_32F), t(3, 1, CV_32F);
  for (int a = 0; a < 3; ++a) {
    r.at<float>(a) = static_cast<float>(rvec_[a]);
    t.at<float>(a) = static_cast<float>(t_[a]);
  }
  std::vector<cv::Point3f> in{point};
  std::vector<cv::Point2f> out;
  cv::fisheye::projectPoints(in, out, r, t, cameraMatrix_, fisheyeDistortion_, 0.0);
  pixel = out[0];
}

// Starts with the largest blob, drops small ones and then repeatedly attaches the nearest
// remaining blob to the tree. parents[k] is the position in ordered of the blob that k hangs on
// and is always smaller than k, which SolveIdsAndPose checks.
void Arithmetic_Id2::OrderBlobs(const std::vector<cv::KeyPoint>& blobs,
                                std::vector<cv::KeyPoint>& ordered, std::vector<int>& parents) {
  ordered.clear();
  parents.clear();
  orderedPoints_.clear();
  if (blobs.empty()) return;
  size_t anchor = 0;
  for (size_t k = 1; k < blobs.size(); ++k) {
    if (blobs[k].size > blobs[anchor].size) anchor = k;
  }
  const float anchorSize = blobs[anchor].size;
  ordered.push_back(blobs[anchor]);
  // The root has no parent; this entry only fills its place and is not used as an index.
  parents.push_back(999);
  std::vector<cv::KeyPoint> rest;
  for (size_t k = 0; k < blobs.size(); ++k) {
    if (k != anchor) rest.push_back(blobs[k]);
  }
  for (size_t k = 0; k < rest.size();) {
    // Blobs under a quarter of the anchor's size are dropped while more than three others remain.
    // With an anchor of 8, those below 2 go; k stays put after an erase because the next blob has
    // moved into its place.
    if (rest.size() > 3 && rest[k].size < 0.25f * anchorSize) {
      rest.erase(rest.begin() + static_cast<long>(k));
    } else {
      ++k;
    }
  }
  while (rest.size() > 4) {
    size_t smallest = 0;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k].size < rest[smallest].size) smallest = k;
    }
    // Beyond four others, the smallest goes unless it is more than half the anchor's size. The
    // loop stops there because the remaining ones are at least as large.
    if (rest[smallest].size > 0.5f * anchorSize) break;
    rest.erase(rest.begin() + static_cast<long>(smallest));
  }
  // At most six blobs are kept, root included, which bounds the depth of the search in Enumerate.
  const size_t m = std::min<size_t>(1 + rest.size(), 6);
  while (ordered.size() < m && !rest.empty()) {
    // Searching all pairs of placed and remaining blobs links each new blob over the shortest gap,
    // so a child's predicted position depends on a nearby parent.
    double bestD = std::numeric_limits<double>::infinity();
    size_t bestA = 0, bestB = 0;
    for (size_t a = 0; a < ordered.size(); ++a) {
      for (size_t b = 0; b < rest.size(); ++b) {
        const double d = cv::norm(ordered[a].pt - rest[b].pt);
        if (d < bestD) {
          bestD = d;
          bestA = a;
          bestB = b;
        }
      }
    }
    ordered.push_back(rest[bestB]);
    parents.push_back(static_cast<int>(bestA));
    rest.erase(rest.begin() + static_cast<long>(bestB));
  }
  for (const auto& kp : ordered) orderedPoints_.emplace_back(kp.pt.x, kp.pt.y);
}

// Lists the LEDs that could explain a child blob, given the LED assumed for its parent. Candidates
// are those whose distance lies within 1.2 times the tolerance of the nearest one, so several may
// be returned.
void Arithmetic_Id2::ChildCandidates(int parentLedId, int parentBlob, int childBlob,
                                     std::vector<int>& ids, std::vector<float>& distances,
                                     float tolerance) {
  ids.clear();
  distances.clear();
  if (parentLedId < 1 || parentLedId > kModelLeds || parentBlob < 0 || childBlob < 0 ||
      static_cast<size_t>(parentBlob) >= ordered_.size() ||
      static_cast<size_t>(childBlob) >= ordered_.size())
    return;
  // The parent's offset between projection and image is applied to the child, which cancels a
  // shared translation error. A parent seen at (100, 100) and projected at (110, 95) moves a child
  // from (130, 120) to (140, 115).
  const cv::Point2f shift = projected_[parentLedId - 1].pt - ordered_[parentBlob].pt;
  const cv::Point2f child = ordered_[childBlob].pt + shift;
  // LEDs already on the path are marked 2, so they get kFar below instead of a pixel distance. The
  // flag returns to 1 at the end, which frees them for other branches.
  for (int id : path_.ids) visible_[id - 1] = 2;
  float d[kModelLeds];
  for (int k = 0; k < kModelLeds; ++k) {
    d[k] = visible_[k] == 1 ? static_cast<float>(cv::norm(child - projected_[k].pt)) : kFar;
  }
  int first = 0;
  for (int k = 1; k < kModelLeds; ++k) {
    if (d[k] < d[first]) first = k;
  }
  for (int k = 0; k < kModelLeds; ++k) {
    // With a tolerance of 5 and a nearest LED at 4 pixels, LEDs closer than 10 pixels are
    // accepted.
    if (1.2f * tolerance > std::fabs(d[first] - d[k])) {
      ids.push_back(k + 1);
      distances.push_back(d[k]);
    }
  }
  for (int id : path_.ids) visible_[id - 1] = 1;
}

// Depth-first search that gives blob k an LED and recurses to k + 1; a complete path is stored as
// a hypothesis. Reaching either cap sets searchCapped_, which unwinds all levels and makes
// SolveIdsAndPose discard the whole search.
void Arithmetic_Id2::Enumerate(size_t k, const std::vector<int>& parents, float tolerance) {
  if (searchCapped_) return;
  if (k == ordered_.size()) {
    if (hypotheses_.size() >= kMaxHypotheses) {
      searchCapped_ = true;
      return;
    }
    hypotheses_.push_back(path_);
    return;
  }
  std::vector<int> ids;
  std::vector<float> distances;
  // The root has no parent to predict it from, so each visible LED is tried at cost 0.
  if (k == 0) {
    for (int i = 0; i < kModelLeds; ++i) {
      if (visible_[i] == 1) {
        ids.push_back(i + 1);
        distances.push_back(0.0f);
      }
    }
  } else {
    const int parent = parents[k];
    // The parent comes earlier in the order, so its LED is already on the path.
    ChildCandidates(path_.ids[parent], parent, static_cast<int>(k), ids, distances, tolerance);
  }
  for (size_t c = 0; c < ids.size(); ++c) {
    if (++visitedPaths_ > kMaxVisitedPaths) {
      searchCapped_ = true;
      return;
    }
    // Ids and distances are pushed and popped together, so path_ is back in its former state
    // before the next candidate is tried.
    path_.ids.push_back(ids[c]);
    path_.distances.push_back(distances[c]);
    Enumerate(k + 1, parents, tolerance);
    path_.ids.pop_back();
    path_.distances.pop_back();
    if (searchCapped_) return;
  }
}

// Finds the LED ids for the ordered blobs and solves the pose, starting from the given translation
// and rotation. On false the output arguments stay as they were, which EstimateHandPoses relies on
// in its two calls. True means only that a pose was computed; whether it is good shows in error
// and visibleCheck.
bool Arithmetic_Id2::SolveIdsAndPose(const std::vector<cv::KeyPoint>& ordered,
                                     const std::vector<int>& parents, int type, double tx,
                                     double ty, double tz, const double rvecSeed[3],
                                     double& visibleCheck, double& error, double& rotationChange,
                                     double& txOut, double& tyOut, double& tzOut, double rvecOut[3],
                                     std::vector<cv::KeyPoint>& blobsOut,
                                     std::vector<int>& idsOut) {
  hypotheses_.clear();
  visitedPaths_ = 0;
  searchCapped_ = false;
  const size_t n = ordered.size();
  if (!modelsUsable_ || n < 3 || parents.size() != n) return false;
  for (size_t k = 1; k < n; ++k) {
    // Enumerate reads the parent's LED from the path, so a parent must precede its child.
    if (parents[k] < 0 || static_cast<size_t>(parents[k]) >= k) return false;
  }
  ordered_ = ordered;
  parents_ = parents;
  t_[0] = tx;
  t_[1] = ty;
  t_[2] = tz;
  const double len = Norm3(t_);
  // Written so that NaN also fails. A start outside 7 to 150 cm is replaced by a point 28 cm
  // straight ahead.
  if (!(len <= 150.0 && len >= 7.0)) {
    t_[0] = 0.0;
    t_[1] = 0.0;
    t_[2] = 28.0;
  }
  for (int a = 0; a < 3; ++a) rvec_[a] = rvecSeed[a];
  SelectModel(type);
  ComputeCosines();
  // The order matters: cosines need the pose and model, visibility needs the cosines, and
  // ProjectVisible needs the visibility. Enumerate then works on these projections.
  for (int k = 0; k < kModelLeds; ++k) visible_[k] = cosines_[k] <= kHypothesisVisible ? 1 : 0;
  ProjectVisible();

  path_.ids.clear();
  path_.distances.clear();
  // The diameter of the second blob is the tolerance for the whole search; at least three blobs
  // are guaranteed by the check at the top.
  Enumerate(0, parents_, ordered_[1].size);
  // A capped search may have missed the best assignment, so its partial list is not used.
  if (searchCapped_ || hypotheses_.empty()) return false;
  const int chosen = ChooseHypothesis(hypotheses_, cosines_);
  const std::vector<int> ids = hypotheses_[chosen].ids;

  chosenModelPoints_.clear();
  for (int id : ids) chosenModelPoints_.push_back((*workPositions_)[id - 1]);
  std::vector<cv::Point2f> centres, undistorted;
  for (const auto& kp : ordered_) centres.push_back(kp.pt);
  const double fx = cameraMatrix_.at<double>(0, 0), fy = cameraMatrix_.at<double>(1, 1);
  const double cx = cameraMatrix_.at<double>(0, 2), cy = cameraMatrix_.at<double>(1, 2);
  std::vector<cv::Point2f> imagePoints;
  try {
    cv::fisheye::undistortPoints(
        centres, undistorted, cameraMatrix_, fisheyeDistortion_, cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
    for (const auto& p : undistorted) {
      // Undistortion gives normalised coordinates. Applying the focal lengths and centre turns
      // them into pixels of an ideal pinhole camera, which is why solvePnP gets zero distortion.
      imagePoints.emplace_back(static_cast<float>(p.x * fx + cx),
                               static_cast<float>(p.y * fy + cy));
    }
    // The clones keep solvePnP from writing into rvec_ and t_: without them the seed rotation
    // needed for three blobs would be lost. They also serve as its starting guess.
    pnpRvec_ = cv::Mat(3, 1, CV_64F, rvec_).clone();
    pnpTvec_ = cv::Mat(3, 1, CV_64F, t_).clone();
    cv::solvePnP(chosenModelPoints_, imagePoints, cameraMatrix_, pinholeDistortion_, pnpRvec_,
                 pnpTvec_, true, cv::SOLVEPNP_ITERATIVE);
  } catch (const cv::Exception& e) {
    EngineLog("single-camera recovery: PnP failed: %s\n", e.what());
    return false;
  }
  double pnpRvec[3];
  for (int a = 0; a < 3; ++a) {
    pnpRvec[a] = pnpRvec_.at<double>(a);
    t_[a] = pnpTvec_.at<double>(a);
    // Three points leave the rotation ambiguous, so the seed rotation stays and only the
    // translation is taken over.
    if (n >= 4) rvec_[a] = pnpRvec[a];
  }

  double reprojection = 0.0;
  for (size_t k = 0; k < n; ++k) {
    cv::Point2f pixel;
    const cv::Point3d& P = chosenModelPoints_[k];
    // Reprojects with the pose now in the members, so for three blobs the error is that of the
    // seed rotation with the solved translation.
    ProjectPoint(cv::Point3f(float(P.x), float(P.y), float(P.z)), pixel);
    reprojection += cv::norm(pixel - ordered_[k].pt);
  }
  reprojection /= static_cast<double>(n);

  // Visibility is judged only for a plausible pose, with cosines renewed for it. No hidden LED
  // gives 1, two give -1; a mean error of 5 pixels or more gives -9 and so also the penalty.
  if (reprojection < 5.0) {
    ComputeCosines();
    const float threshold = FinalVisibilityThreshold(Norm3(t_));
    int hidden = 0;
    for (int id : ids) hidden += cosines_[id - 1] <= threshold ? 0 : 1;
    visibleCheck = 1.0 - hidden;
  } else {
    visibleCheck = -9.0;
  }
  // Measured against the PnP rotation even with three blobs, where the seed is what gets returned.
  // A solution far from the seed is thus penalised either way.
  rotationChange = RotationChangeDeg(rvecSeed, pnpRvec);
  error = PenalisedError(reprojection, visibleCheck, rotationChange);
  txOut = t_[0];
  tyOut = t_[1];
  tzOut = t_[2];
  for (int a = 0; a < 3; ++a) rvecOut[a] = rvec_[a];
  blobsOut = ordered_;
  idsOut = ids;
  return true;
}

// Solves the wanted hands independently and writes a hand's outputs only if it is accepted. The
// found flags and scores are not reset here, so the caller has to initialise them; rvec1 and rvec2
// carry the seed in and the result out.
void Arithmetic_Id2::EstimateHandPoses(const cv::Mat& /*image*/, int solveHand1, int solveHand2,
                                       float& t1x, float& t1y, float& t1z, double rvec1[3],
                                       float& t2x, float& t2y, float& t2z, double rvec2[3],
                                       const std::vector<cv::KeyPoint>& blobs,
                                       std::vector<int>& labels, std::vector<int>& ids,
                                       const cv::Mat& cameraMatrix, const cv::Mat& distortion,
                                       int& found1, int& found2, float distance, float& score1,
                                       float& score2) {
  if (!modelsUsable_) return;
  if (labels.size() != blobs.size() || ids.size() != blobs.size()) {
    EngineLog("single-camera recovery: %zu blobs with %zu labels and %zu ids, skipped\n",
              blobs.size(), labels.size(), ids.size());
    return;
  }
  if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 || cameraMatrix.type() != CV_64F ||
      distortion.total() != 4 || distortion.type() != CV_64F) {
    EngineLog("single-camera recovery: camera matrix or distortion of the wrong shape, skipped\n");
    return;
  }
  const bool want[2] = {solveHand1 != 0, solveHand2 != 0};
  hands_[0].blobs.clear();
  hands_[1].blobs.clear();
  for (size_t k = 0; k < blobs.size(); ++k) {
    if (want[0] && labels[k] == 0) hands_[0].blobs.push_back(blobs[k]);
    if (want[1] && labels[k] == 1) hands_[1].blobs.push_back(blobs[k]);
  }
  for (int h = 0; h < 2; ++h) {
    // One wanted hand with fewer than three blobs ends the call for both, before any output is
    // touched.
    if (want[h] && hands_[h].blobs.size() < 3) return;
  }
  if (!want[0] && !want[1]) return;

  // If both hands are wanted, the second one's blobs give the centre, and both start from the same
  // coarse position.
  const auto& centreBlobs = want[1] ? hands_[1].blobs : hands_[0].blobs;
  double cx = 0.0, cy = 0.0;
  for (const auto& kp : centreBlobs) {
    cx += kp.pt.x;
    cy += kp.pt.y;
  }
  cx /= static_cast<double>(centreBlobs.size());
  cy /= static_cast<double>(centreBlobs.size());
  int best = 5;
  double bestD = std::numeric_limits<double>::infinity();
  for (int j = 0; j < ViewTable::kSide; ++j) {
    // Columns 5 to 27 cover polar angles from 145 down to 35 degrees, leaving out the steep views.
    // Entries holding NaN fail the comparison.
    for (int i = 5; i <= 27; ++i) {
      const int k = ViewTable::kSide * j + i;
      const double d = std::hypot(view_.viewU[k] - cx, view_.viewV[k] - cy);
      if (d < bestD) {
        bestD = d;
        best = k;
      }
    }
  }
  // The table supplies the direction and the caller's distance the length: at 37.5 cm the stored
  // position is halved.
  const double scale = distance / kViewDistanceCm;
  const double coarse[3] = {view_.viewX[best] * scale, view_.viewY[best] * scale,
                            view_.viewZ[best] * scale};

  cameraMatrix_ = cameraMatrix.clone();
  fisheyeDistortion_ = distortion.clone();
  pinholeDistortion_ = cv::Mat::zeros(5, 1, CV_64F);
  hands_[0].accepted = 0;
  hands_[1].accepted = 0;
  double* seeds[2] = {rvec1, rvec2};
  for (int h = 0; h < 2; ++h) {
    if (!want[h]) continue;
    for (int a = 0; a < 3; ++a) {
      hands_[h].t[a] = coarse[a];
      hands_[h].seed[a] = seeds[h][a];
    }
  }

  for (int h = 0; h < 2; ++h) {
    if (!want[h]) continue;
    HandWork& w = hands_[h];
    OrderBlobs(w.blobs, w.ordered, w.parents);
    // Start values that HandAccepted rejects, so a hand whose two solves both fail is skipped.
    double visibleCheck = 999.0, error = 999.0, rotationChange = 99.0;
    double t[3] = {999.0, 999.0, 999.0};
    double rvecOut[3] = {w.seed[0], w.seed[1], w.seed[2]};
    std::vector<cv::KeyPoint> blobsOut;
    std::vector<int> idsOut;
    SolveIdsAndPose(w.ordered, w.parents, h + 1, w.t[0], w.t[1], w.t[2], w.seed, visibleCheck,
                    error, rotationChange, t[0], t[1], t[2], rvecOut, blobsOut, idsOut);
    // The second pass starts from the first one's translation with the same seed rotation, so LED
    // projections and ids are worked out again from a closer position. If the first failed, t is
    // still 999 on each axis, about 1730 long, and the 28 cm start is used.
    SolveIdsAndPose(w.ordered, w.parents, h + 1, t[0], t[1], t[2], w.seed, visibleCheck, error,
                    rotationChange, t[0], t[1], t[2], rvecOut, blobsOut, idsOut);
    if (t[0] == 999.0 && t[1] == 999.0 && t[2] == 999.0) {
      t[0] = 0.0;
      t[1] = 0.0;
      t[2] = 28.0;
    }
    const int n = static_cast<int>(w.ordered.size());
    if (!HandAccepted(error, Norm3(t), n, visibleCheck)) continue;
    w.accepted = h + 1;
    for (int a = 0; a < 3; ++a) {
      w.t[a] = t[a];
      // The solved rotation is trusted only with four or more blobs and an error below 0.7;
      // otherwise the hand keeps its seed rotation and takes over just the translation.
      w.rvec[a] = (error < 0.7 && n >= 4) ? rvecOut[a] : w.seed[a];
    }
    w.score = rotationChange;
    w.acceptedBlobs = blobsOut;
    w.acceptedIds = idsOut;
  }

  for (int h = 0; h < 2; ++h) {
    const HandWork& w = hands_[h];
    if (w.accepted != h + 1) continue;
    for (size_t k = 0; k < blobs.size(); ++k) {
      if (labels[k] != h && labels[k] != 6) continue;
      // Blobs of an accepted hand are first set to 6, meaning unassigned, and get the hand's label
      // back only if they were used in the solution. Blobs dropped by OrderBlobs therefore end as
      // 6.
      labels[k] = 6;
      for (size_t a = 0; a < w.acceptedBlobs.size(); ++a) {
        // The accepted blobs are copies without an index into the input, so they are recognised by
        // position.
        if (std::fabs(blobs[k].pt.x - w.acceptedBlobs[a].pt.x) < 0.001f &&
            std::fabs(blobs[k].pt.y - w.acceptedBlobs[a].pt.y) < 0.001f) {
          labels[k] = h;
          ids[k] = w.acceptedIds[a];
        }
      }
    }
  }
  // accepted holds the hand number, 1 or 2, and was cleared before solving, so a result from an
  // earlier call cannot be reported.
  if (hands_[0].accepted == 1) {
    found1 = 1;
    t1x = static_cast<float>(hands_[0].t[0]);
    t1y = static_cast<float>(hands_[0].t[1]);
    t1z = static_cast<float>(hands_[0].t[2]);
    score1 = static_cast<float>(hands_[0].score);
    for (int a = 0; a < 3; ++a) rvec1[a] = hands_[0].rvec[a];
  }
  if (hands_[1].accepted == 2) {
    found2 = 1;
    t2x = static_cast<float>(hands_[1].t[0]);
    t2y = static_cast<float>(hands_[1].t[1]);
    t2z = static_cast<float>(hands_[1].t[2]);
    score2 = static_cast<float>(hands_[1].score);
    for (int a = 0; a < 3; ++a) rvec2[a] = hands_[1].rvec[a];
  }
}

}  // namespace tamo_hand
