// One-hand stereo recovery and the rig shared with the two-hand path.
#include "recovery/pose_recovery.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>

namespace tamo_hand {

namespace {

// Finds where a lost controller is from one stereo pair. Blobs of one camera are matched along
// epipolar curves in the other, the matches are triangulated into camera-0 positions and ordered
// by votes, and each position is tried with the hand's kept orientation until the LED-id stage
// accepts a hypothesis. The rig's constructor prepares the camera data that these steps share. The
// prediction must be written into the working frame before hypotheses are built from it, and the
// result is filled only after one is accepted.
constexpr float kMatchPx = 3.5f;
constexpr float kNoDistance = 999.0f;
// Angle between the viewing ray and the LED normal: 180 faces the camera, 90 is edge-on. An LED
// must therefore be turned at least 5 degrees towards the camera to be predicted.
constexpr float kVisibleViewAngleDeg = 95.0f;

cv::Mat CameraMatrixOf(const HandCalibConfig& calib, int camera) {
  // The four values are used in the order fx, fy, cx, cy. at() throws when the camera or a value
  // is absent, so a rig cannot be built from a calibration of fewer than two cameras.
  const std::vector<float>& k = calib.cameraIntrinsics.at(size_t(camera));
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  K.at<double>(0, 0) = k.at(0);
  K.at<double>(1, 1) = k.at(1);
  K.at<double>(0, 2) = k.at(2);
  K.at<double>(1, 2) = k.at(3);
  return K;
}

cv::Mat DistortionOf(const HandCalibConfig& calib, int camera) {
  const std::vector<float>& d = calib.cameraDistortion.at(size_t(camera));
  cv::Mat D(4, 1, CV_64F);
  for (int i = 0; i < 4; ++i) D.at<double>(i) = d.at(size_t(i));
  return D;
}

// Makes sure the per-camera slots that the prediction writes exist for cameras 0 and 1.
void EnsurePredictionSlots(TrackingFrame& frame, int hand) {
  // The lists only grow: a frame with more than two cameras keeps its further slots. The hand must
  // be 1 or 2, because it indexes the arrays as hand - 1.
  const size_t n = std::max<size_t>(2, frame.pair.observations.size());
  if (frame.pair.observations.size() < n) frame.pair.observations.resize(n);
  if (frame.pair.predictedPose[hand - 1].size() < n) frame.pair.predictedPose[hand - 1].resize(n);
  if (frame.pair.projectedLeds[hand - 1].size() < n) frame.pair.projectedLeds[hand - 1].resize(n);
  if (frame.cameraFromModel.size() < n) frame.cameraFromModel.resize(n);
  if (frame.predictedLeds.size() < n) frame.predictedLeds.resize(n);
}

int HandBlobCount(const TrackingFrame& frame, int camera, int hand) {
  if (camera >= int(frame.pair.observations.size())) return 0;
  int count = 0;
  for (const BlobObservation& b : frame.pair.observations[size_t(camera)]) {
    // Label 2 counts for either hand, so the same blob can add to the counts of both.
    if (b.label == hand - 1 || b.label == 2) ++count;
  }
  return count;
}

}  // namespace

std::vector<float> OneHandRayDepths() {
  std::vector<float> depths;
  float d = 0.05f;
  while (double(d) <= 1.35) {
    depths.push_back(d);
    // The step grows with the depth because the image shift goes with 1/d, so near samples need
    // closer spacing. At 0.2 the step is 0.2 / 50 = 0.004; at 1.0 it is 0.025.
    const double step = d > 0.3f    ? double(d) / 40.0
                        : d > 0.15f ? double(d) / 50.0
                                    : double(d) / 70.0;
    d += float(step);
  }
  return depths;
}

std::vector<float> TwoHandRayDepths() {
  std::vector<float> depths;
  // The end lies right on the limit: 0.15 plus 40 steps of 0.03 is 1.35. Rounding of the running
  // float therefore decides whether the last sample stays.
  for (float d = 0.15f; double(d) <= 1.35; d += 0.03f) depths.push_back(d);
  return depths;
}

std::vector<cv::Point2f> EpipolarCurve(const cv::Point2f& x, const Eigen::Matrix3d& R,
                                       const Eigen::Vector3d& t, const std::vector<float>& depths,
                                       const cv::Mat& K, const cv::Mat& D) {
  std::vector<cv::Point2f> samples;
  samples.reserve(depths.size());
  const Eigen::Vector3d rv = R * Eigen::Vector3d(x.x, x.y, 1.0);
  for (float d : depths) {
    // The point at depth d is d * rv + t. Dividing it by d leaves its projection unchanged, so the
    // rotated ray is computed once and only the translation term varies.
    const Eigen::Vector3d p = rv + t / double(d);
    samples.emplace_back(float(p.x() / p.z()), float(p.y() / p.z()));
  }
  std::vector<cv::Point2f> curve;
  if (samples.empty()) return curve;
  std::vector<cv::Point2f> pixels;
  cv::fisheye::distortPoints(samples, pixels, K, D, 0.0);
  // A dropped sample leaves no gap marker, so neighbours in the returned curve need not be
  // neighbouring depths.
  for (const cv::Point2f& p : pixels) {
    // Not-finite samples fail these comparisons and are dropped with the ones outside the image.
    if (p.x > 0.0f && p.x < kRecoveryImageWidth && p.y > 0.0f && p.y < kRecoveryImageHeight)
      curve.push_back(p);
  }
  return curve;
}

float CurveDistance(const std::vector<cv::Point2f>& curve, const cv::Point2f& b, float gate) {
  float g = kNoDistance;
  // The last sample only ends a segment. A curve of fewer than two samples has no segment and
  // gives 999, which fails the callers' gate.
  for (size_t k = 0; k + 1 < curve.size(); ++k) {
    const cv::Point2f& p = curve[k];
    const cv::Point2f& q = curve[k + 1];
    const float dx = b.x - p.x, dy = b.y - p.y;
    const double e = std::sqrt(double(dx) * dx + double(dy) * dy);
    // The gate is measured to the segment's start, which keeps distant segments out: the distance
    // below is to the endless line and could be small far from the segment itself. The negated
    // test also skips a NaN distance.
    if (!(e <= gate)) continue;
    const float length = float(cv::norm(q - p));
    if (!(length > 0.0f)) continue;  // coincident samples: no line
    // Cross product over length gives the perpendicular distance. For p (100, 100), q (104, 100)
    // and b (102, 103) the start is 3.6 px away, and the line distance is 12 / 4 = 3 px.
    const float line = std::fabs((q.x - p.x) * (p.y - b.y) - (p.x - b.x) * (q.y - p.y)) / length;
    if (line < g) g = line;
  }
  return g;
}

void AppendBestMatches(int sourceIndex, const std::vector<std::pair<int, float>>& candidates,
                       std::vector<int>& sources, std::vector<int>& others,
                       std::vector<float>& distances) {
  std::vector<std::pair<int, float>> left = candidates;
  // Distances 4.1, 1.2 and 3.0 give the matches 1.2 and then 3.0. The best is erased in each round
  // even when it fails the limit, and the three output lists grow together so that one index
  // describes one match.
  for (int round = 0; round < 2 && !left.empty(); ++round) {
    size_t best = 0;
    for (size_t i = 1; i < left.size(); ++i) {
      if (left[i].second < left[best].second) best = i;
    }
    if (left[best].second < kMatchPx) {
      sources.push_back(sourceIndex);
      others.push_back(left[best].first);
      distances.push_back(left[best].second);
    }
    left.erase(left.begin() + std::ptrdiff_t(best));
  }
}

std::optional<cv::Point3f> TriangulateRays(const cv::Point2f& x0, const cv::Point2f& x1,
                                           const QuatTransformation& cam1FromCam0) {
  const Eigen::Vector3d p0(x0.x, x0.y, 1.0), p1(x1.x, x1.y, 1.0);
  const Eigen::Vector3d r = cam1FromCam0.RotationMatrix() * p0;
  const Eigen::Vector3d& t = cam1FromCam0.Position();
  const double a = r.dot(r), b = r.dot(p1), c = p1.dot(p1);
  const double det = a * c - b * b;  // |r|^2 |p1|^2 sin^2 of the angle between the rays
  // The limit is relative to a * c, so it bounds the squared sine of the angle whatever the
  // lengths of the two vectors. It also keeps the division below away from zero.
  if (!std::isfinite(det) || !(det > 1e-12 * a * c)) return std::nullopt;
  const double rt = r.dot(t), pt = p1.dot(t);
  // Solves the least-squares problem of bringing lambda * r + t closest to a multiple of p1. With
  // no rotation, t = (-0.1, 0, 0), x0 = (0, 0) and x1 = (-0.1, 0): det is 0.01, c0 is -1 and
  // lambda is 1.
  const double c0 = (c * rt - b * pt) / det;
  const double lambda = -c0;
  // p0 has z = 1, so lambda is the depth in camera 0. The seed lies on camera 0's ray, not midway
  // between the two rays.
  const cv::Point3f seed(float(lambda * p0.x()), float(lambda * p0.y()), float(lambda));
  if (!std::isfinite(seed.x) || !std::isfinite(seed.y) || !std::isfinite(seed.z))
    return std::nullopt;
  return seed;
}

std::vector<int> MatchVotes(const std::vector<int>& sources, const std::vector<int>& others,
                            const std::vector<float>& distances) {
  const size_t n = distances.size();
  // Two matches of one source at 0.8 and 2.5 px start with 3 and 1 votes and, after the
  // shared-source penalty, end with 2 and 0. Votes can go below zero when a blob is shared by many
  // matches.
  std::vector<int> w(n, 1);
  for (size_t i = 0; i < n; ++i) {
    if (double(distances[i]) < 2.2) ++w[i];
    if (double(distances[i]) < 1.0) ++w[i];
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (sources[i] == sources[j]) --w[i], --w[j];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (others[i] == others[j]) --w[i], --w[j];
    }
  }
  return w;
}

std::vector<size_t> OrderByVotes(const std::vector<int>& votes) {
  std::vector<size_t> order;
  // One pass per class keeps the match order inside it, which a plain sort would not promise. The
  // four classes cover every integer without overlap, so each match index appears exactly once.
  auto take = [&](auto pred) {
    for (size_t i = 0; i < votes.size(); ++i) {
      if (pred(votes[i])) order.push_back(i);
    }
  };
  take([](int w) { return w >= 3; });
  take([](int w) { return w == 2; });
  take([](int w) { return w == 1; });
  take([](int w) { return w <= 0; });
  return order;
}

StereoRecoveryRig::StereoRecoveryRig(std::shared_ptr<Id2RefineCls> refiner,
                                     const HandCalibConfig& bundle,
                                     const std::vector<cv::Point3d> ledPoints[2],
                                     const std::vector<cv::Point3d> ledNormalLists[2])
    : refine(std::move(refiner)), calib(bundle) {
  for (int h = 0; h < 2; ++h) {
    ledModels[h] = ledPoints[h];
    ledNormals[h] = ledNormalLists[h];
  }
  // This transform takes camera-1 coordinates to camera 0, hence its place as toCamera0[1]; the
  // epipolar search and the triangulation need its inverse.
  const QuatTransformation E0 = Matrix4fToTransformation(
      calib.cameraExtrinsics.empty() ? std::vector<float>{} : calib.cameraExtrinsics[0]);
  cam1FromCam0 = E0.Inverse();
  toCamera0 = {QuatTransformation(), E0};
  cameraMatrix0 = CameraMatrixOf(calib, 0);
  distortion0 = DistortionOf(calib, 0);
  cameraMatrix1 = CameraMatrixOf(calib, 1);
  distortion1 = DistortionOf(calib, 1);
  // Wider than the 3.5 px match limit because it also decides which curve samples are near enough
  // to a blob to start a segment.
  epipolarGatePx = 5.0f;
  for (int h = 0; h < 2; ++h) {
    // One entry is added for each hand even when the calibration has fewer, because FillResult
    // indexes this list by hand.
    imuExtrinsics.push_back(Matrix4fToTransformation(
        size_t(h) < calib.T_B_GP.size() ? calib.T_B_GP[size_t(h)] : std::vector<float>{}));
  }
}

void StereoRecoveryRig::PredictHand(TrackingFrame& frame, int hand,
                                    const Eigen::Vector3d& position) const {
  // Must come first: the loop below indexes the per-camera slots without checking their size.
  EnsurePredictionSlots(frame, hand);
  const std::vector<cv::Point3d>& model = ledModels[hand - 1];
  const std::vector<cv::Point3d>& normals = ledNormals[hand - 1];
  const QuatTransformation cameraInHand = PoseVec7ToTransformation(frame.state.cameraInHand);
  for (int c = 0; c < 2; ++c) {
    // Read right to left, this goes from camera c to camera 0 to the hand, so the inverse takes
    // model points into camera c. Only its rotation survives; the translation is replaced below.
    const QuatTransformation Q = (cameraInHand * toCamera0[size_t(c)]).Inverse();
    PoseVec7 V = TransformationToPoseVec7(Q);
    // The position is given in camera-0 coordinates and has to be moved into camera 1 before it
    // can serve as that camera's translation. The model origin then lands on it in both views.
    const Eigen::Vector3d p = c == 0 ? position : cam1FromCam0.Transform(position);
    for (int k = 0; k < 3; ++k) V[size_t(k)] = float(p[k]);
    frame.cameraFromModel[size_t(c)] = V;
    frame.pair.predictedPose[hand - 1][size_t(c)] = V;

    const QuatTransformation P = PoseVec7ToTransformation(V);
    std::vector<Eigen::Vector3d> points;
    std::vector<cv::Point2f> normalized;
    points.reserve(model.size());
    normalized.reserve(model.size());
    for (const cv::Point3d& m : model) {
      points.push_back(P.Transform(Eigen::Vector3d(m.x, m.y, m.z)));
      normalized.emplace_back(float(points.back().x() / points.back().z()),
                              float(points.back().y() / points.back().z()));
    }
    std::vector<cv::Point2f> pixels;
    if (!normalized.empty())
      cv::fisheye::distortPoints(normalized, pixels, CameraMatrix(c), Distortion(c), 0.0);

    std::map<int, ProjectedLed>& scratch = frame.predictedLeds[size_t(c)];
    scratch.clear();
    // Bounded by both lists, so an LED without a normal gets no prediction.
    for (size_t i = 0; i < points.size() && i < normals.size(); ++i) {
      const Eigen::Vector3d n =
          P.Rotation() * Eigen::Vector3d(normals[i].x, normals[i].y, normals[i].z);
      // The point itself is the ray from the camera centre. A point (0, 0, 1) with normal (0, 0,
      // -1) gives cosine -1 and 180 degrees, so it is kept; normal (1, 0, 0) gives 90 and is left
      // out. The clamp below stops rounding from pushing acos outside its domain.
      const double cosine = points[i].dot(n) / (points[i].norm() * n.norm());
      const float viewAngle = float(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI);
      // A point on the camera plane has no image: it never becomes a prediction.
      if (!std::isfinite(pixels[i].x) || !std::isfinite(pixels[i].y) || !std::isfinite(cosine))
        continue;
      if (viewAngle >= kVisibleViewAngleDeg) {
        ProjectedLed led;
        // LED ids start at 1, so id - 1 is the index into the model and normal lists.
        led.id = int(i) + 1;
        led.pixel = led.shiftedPixel = pixels[i];
        led.normalized = normalized[i];
        led.modelPoint = Eigen::Vector3d(model[i].x, model[i].y, model[i].z);
        led.viewAngle = viewAngle;
        scratch[led.id] = led;
      }
    }
    // Replaces the whole map, so no LED from an earlier candidate remains. The recovery loops
    // count the entries here to decide whether a candidate can be tried.
    frame.pair.projectedLeds[hand - 1][size_t(c)] = scratch;
  }
}

void StereoRecoveryRig::FillResult(HandRecoveryResult& out, const TrackingFrame& blobFrame,
                                   const TwoHandIdHypothesis& hypothesis, int hand,
                                   const PoseVec7& headPose) const {
  const int i = hand - 1;
  const int f = hypothesis.camera[i];
  // The caller must have checked that best is not negative and the camera is 0 or 1, since both
  // are used as indices from here on.
  const int t = hypothesis.best[i];
  const size_t fc = size_t(f);
  const auto& blobs = blobFrame.pair.observations[fc];
  out.normalizedPoints[fc].clear();
  out.keypoints[fc].clear();
  out.undistortedPoints[fc].clear();
  // The indices are positions in the camera's blob list, so blobFrame must keep the order the
  // hypotheses were built from. The three lists are filled in step with each other.
  for (int b : hypothesis.blobIndices[i][size_t(t)]) {
    const BlobObservation& blob = blobs.at(size_t(b));
    out.normalizedPoints[fc].push_back(blob.normalizedPoint);
    out.keypoints[fc].push_back(blob.keyPoint);
    out.undistortedPoints[fc].push_back(blob.undistortedPixel);
  }
  out.ledIds[fc] = hypothesis.ledIds[i][size_t(t)];
  out.cameraErrors[fc] = 0.0f;
  const QuatTransformation& C = toCamera0[fc];
  const QuatTransformation& P = hypothesis.pose[i];
  const QuatTransformation G =
      Matrix4fToTransformation(calib.T_B_C.empty() ? std::vector<float>{} : calib.T_B_C[0]);
  // A head pose that does not have seven values counts as identity, which leaves the world pose
  // relative to the head.
  const QuatTransformation H =
      headPose.size() == 7 ? PoseVec7ToTransformation(headPose) : QuatTransformation();
  // Applied right to left: the hand's inverse IMU extrinsic, the hypothesis pose into camera f,
  // the step to camera 0, the camera mounting T_B_C, and last the head pose.
  out.worldPoses[fc] = {
      TransformationToPoseVec7(H * G * C * P * imuExtrinsics[size_t(i)].Inverse())};
  // Camera 0 as seen from the hand, the same form as the cameraInHand state that PredictHand
  // starts from.
  out.handCameraPoses[fc] = {TransformationToPoseVec7((C * P).Inverse())};
  out.camera = f;
  out.valid = true;
}

void PoseRecovery::MatchAlongEpipolarRay(const TrackingFrame& frame,
                                         const QuatTransformation& primaryToSecondary,
                                         const cv::Mat& K, const cv::Mat& D, int pointIndex,
                                         int primary, std::vector<int>& sources,
                                         std::vector<int>& others,
                                         std::vector<float>& distances) const {
  const int secondary = 1 - primary;
  const int hand = frame.handNumber;
  // Input out of range leaves the three lists as they were, so the point simply adds no match.
  if (primary < 0 || primary > 1 || int(frame.handNormalizedPoints.size()) <= primary ||
      int(frame.pair.observations.size()) <= secondary || pointIndex < 0 ||
      size_t(pointIndex) >= frame.handNormalizedPoints[size_t(primary)].size()) {
    return;
  }
  static const std::vector<float> depths = OneHandRayDepths();
  const std::vector<cv::Point2f> curve = EpipolarCurve(
      frame.handNormalizedPoints[size_t(primary)][size_t(pointIndex)],
      primaryToSecondary.RotationMatrix(), primaryToSecondary.Position(), depths, K, D);
  const int otherHandLabel = hand == 1 ? 1 : 0;
  // Once the secondary camera has keypoints of this hand, only blobs labelled for it may match.
  // Otherwise every blob not labelled for the other hand is allowed: for hand 1, all but label 1.
  const bool keepOwnOnly = int(frame.handKeypoints.size()) > secondary &&
                           !frame.handKeypoints[size_t(secondary)].empty();
  std::vector<std::pair<int, float>> candidates;
  const auto& blobs = frame.pair.observations[size_t(secondary)];
  for (size_t j = 0; j < blobs.size(); ++j) {
    if (blobs[j].label == otherHandLabel) continue;
    if (keepOwnOnly && blobs[j].label != hand - 1) continue;
    const float g = CurveDistance(curve, blobs[j].keyPoint.pt, epipolarGatePx);
    if (g < epipolarGatePx) candidates.emplace_back(int(j), g);
  }
  AppendBestMatches(pointIndex, candidates, sources, others, distances);
}

std::vector<cv::Point3f> PoseRecovery::TriangulateHandCandidates(const TrackingFrame& frame) const {
  std::vector<cv::Point3f> out;
  if (frame.handNormalizedPoints.size() < 2 || frame.pair.observations.size() < 2) return out;
  // The camera with more points of the hand supplies the rays; a tie goes to camera 0.
  const int primary =
      frame.handNormalizedPoints[1].size() > frame.handNormalizedPoints[0].size() ? 1 : 0;
  const int secondary = 1 - primary;
  const QuatTransformation X = primary == 0 ? cam1FromCam0 : cam1FromCam0.Inverse();
  std::vector<int> sources, others;
  std::vector<float> distances;
  const auto& points = frame.handNormalizedPoints[size_t(primary)];
  for (size_t i = 0; i < points.size(); ++i) {
    MatchAlongEpipolarRay(frame, X, CameraMatrix(secondary), Distortion(secondary), int(i), primary,
                          sources, others, distances);
  }
  std::vector<std::optional<cv::Point3f>> seeds;
  for (size_t m = 0; m < sources.size(); ++m) {
    const cv::Point2f a = points[size_t(sources[m])];
    const cv::Point2f b =
        frame.pair.observations[size_t(secondary)][size_t(others[m])].normalizedPoint;
    // Camera 0's point always goes first, so the seeds are in camera-0 coordinates whichever
    // camera is primary.
    seeds.push_back(primary == 0 ? TriangulateRays(a, b, cam1FromCam0)
                                 : TriangulateRays(b, a, cam1FromCam0));
  }
  // Seeds stay optional until here so that their indices line up with the votes. A match without a
  // seed still takes part in the voting and is left out only now.
  for (size_t m : OrderByVotes(MatchVotes(sources, others, distances))) {
    if (seeds[m]) out.push_back(*seeds[m]);  // (nearly) parallel rays give no seed
  }
  return out;
}

void PoseRecovery::PredictFromCandidate(TrackingFrame& frame,
                                        const std::vector<cv::Point3f>& candidates) const {
  const int hand = frame.handNumber;
  // An empty list returns before the division below and leaves the frame's earlier prediction in
  // place.
  if (hand < 1 || hand > 2 || candidates.empty()) return;
  Eigen::Vector3d m = Eigen::Vector3d::Zero();
  for (const cv::Point3f& p : candidates) m += Eigen::Vector3d(p.x, p.y, p.z);
  m /= double(candidates.size());
  PredictHand(frame, hand, m);
}

bool PoseRecovery::RecoverOneHand(const TrackingFrame& handFrame, HandRecoveryResult& out,
                                  const std::vector<int>& statuses) const {
  const int hand = handFrame.handNumber;
  if (hand < 1 || hand > 2 || !refine) return false;
  const std::vector<cv::Point3f> candidates = TriangulateHandCandidates(handFrame);
  if (candidates.empty()) return false;
  // Predictions are written into this copy, which keeps the caller's frame unchanged.
  TrackingFrame work = handFrame;
  SetAsideNonFiniteBlobs(work);
  // Chosen by labelled blobs, including those open to either hand, so it can differ from the
  // primary camera of the triangulation.
  const int camera = HandBlobCount(handFrame, 1, hand) > HandBlobCount(handFrame, 0, hand) ? 1 : 0;
  TwoHandIdHypothesis hypothesis;
  // Candidates come best first and the first accepted one ends the search. One that is passed over
  // for too few LEDs still uses up a try.
  const size_t tried = std::min<size_t>(candidates.size(), kMaxTriedCandidates);
  for (size_t i = 0; i < tried; ++i) {
    PredictFromCandidate(work, {candidates[i]});
    // A prediction with fewer than three LEDs in the LED-id camera cannot build hypotheses of its
    // own; the previous candidate's would be judged against this pose, so it is passed over.
    if (work.pair.projectedLeds[hand - 1][size_t(camera)].size() < 3) continue;
    refine->BuildHandHypotheses(work, camera, hand, hypothesis);
    refine->EvaluateHands(work, hypothesis, statuses);
    if (hypothesis.best[hand - 1] >= 0) {
      const int f = hypothesis.camera[hand - 1];
      // Checked before FillResult, so this failure leaves out untouched as well.
      if (f < 0 || f > 1) return false;
      FillResult(out, handFrame, hypothesis, hand, handFrame.headPose);
      return true;
    }
  }
  return false;
}

}  // namespace tamo_hand
