// Stereo tracker: the per-frame state machine and the motion estimate.
#include "orvelhmd_6dof/vslam_tracker.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/calib3d.hpp>

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"

namespace {

// At the tenth extrapolation the weight is 0.9 to the power 10, about 0.35; after that the old
// motion is given up.
constexpr int32_t kMaxExtrapolations = 10;
constexpr double kExtrapolationDecay = 0.9;
// Compared with metres for the translation and with radians for the rotation.
constexpr double kMotionEpsilon = 1e-6;
constexpr double kPendingMinTranslation = 0.001;  // metres
constexpr int32_t kMaxFramesWithoutKeyframe = 90;
// Limits the rotation left over after the IMU rotation has been taken out of the pixels, so a good
// estimate should lie well below it.
constexpr double kMaxRelativeRotation = 0.17453292519943295;  // 10 degrees

double RotationAngle(const Eigen::Matrix3d& R) {
  // The trace of a rotation is 1 + 2 cos(angle). Rounding can push the quotient slightly past 1,
  // where acos would give NaN, hence the clamp.
  return std::acos(std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0));
}

double QuaternionAngle(const Eigen::Matrix3d& R) {
  return Eigen::AngleAxisd(Eigen::Quaterniond(R).normalized()).angle();
}

// Rotation k of the way from identity to q, with the weights written out.
Eigen::Quaterniond SlerpFromIdentity(const Eigen::Quaterniond& q, double k) {
  // The w part is the cosine of half the rotation angle. For 60 degrees and k = 0.5, theta is 30
  // degrees and both weights are about 0.518, which gives w = 0.966, a turn of 30 degrees.
  const double c = q.w();
  double w0, w1;
  // Close to the identity sin(theta) goes to zero and the division would fail, so linear weights
  // are used.
  if (std::abs(c) < 0.9999999999999998) {
    const double theta = std::acos(std::abs(c));
    w0 = std::sin((1.0 - k) * theta) / std::sin(theta);
    w1 = std::sin(k * theta) / std::sin(theta);
  } else {
    w0 = 1.0 - k;
    w1 = k;
  }
  // q and -q are the same rotation; flipping the sign takes the shorter way round.
  if (c < 0.0) w1 = -w1;
  return Eigen::Quaterniond(w0 + w1 * q.w(), w1 * q.x(), w1 * q.y(), w1 * q.z());
}

}  // namespace

VSLAM_Tracker::VSLAM_Tracker() : VSLAM_Tracker(std::cout) {}

VSLAM_Tracker::VSLAM_Tracker(std::ostream& out) : out_(out) {}

VSLAM_Tracker::~VSLAM_Tracker() {
  depthEstimator.reset();
  keyframes.clear();
}

// Landmark ids start again at 0, so landmarks and queued keyframes with old ids must go in the
// same call or they would clash with new ones. Clearing referenceFrame.valid sends the next good
// frame through Initialise. The configuration, including an adapted detector threshold, is kept.
void VSLAM_Tracker::Reset() {
  pose.setIdentity();
  pendingOffset.setIdentity();
  frameDisplacement.setIdentity();
  referenceFrame.valid = false;
  lastFrame.valid = false;
  nextLandmarkId = 0;
  refreshLandmarks = true;
  landmarks.clear();
  retiredLandmarks.clear();
  refreshCountdown = 0;
  framesSinceKeyframe = 0;
  keyframes.clear();
  if (depthEstimator) depthEstimator->Prune({});
  imuPrior.attitude.setIdentity();
  referenceAttitude.setIdentity();
  lastMotion.setIdentity();
  extrapolationCount = 0;
  haveLastMotion = false;
}

// Replaces the rotation of a pose with the IMU attitude; frame poses are built this way so that
// vision contributes just their translation.
Eigen::Matrix4d VSLAM_Tracker::WithPriorAttitude(const Eigen::Matrix4d& T) const {
  Eigen::Matrix4d out = T;
  out.topLeftCorner<3, 3>() = imuPrior.attitude;
  return out;
}

// Comparisons with NaN are false, so a NaN variance or gyro mean would slip past the rejection
// tests of AcceptMotion. Track checks this before it uses the prior.
bool VSLAM_Tracker::PriorIsFinite() const {
  return imuPrior.attitude.allFinite() && std::isfinite(imuPrior.motionVariance) &&
         std::isfinite(imuPrior.gyroMean) && std::isfinite(imuPrior.accelMean) &&
         std::isfinite(imuPrior.motionQuality);
}

VSLAM_StereoFrame VSLAM_Tracker::BuildFrame(double timestamp, uint8_t* left, uint8_t* right,
                                            bool* ok) {
  VSLAM_StereoFrame frame(timestamp, camera, left, right, imuPrior.attitude);
  *ok = ExtractStereoFeatures(frame, config);
  return frame;
}

// Invalidates the reference but keeps the translation, so tracking resumes from the last known
// position. The attitude follows the IMU if it is finite.
void VSLAM_Tracker::MarkLost() {
  referenceFrame.valid = false;
  if (imuPrior.attitude.allFinite()) pose.topLeftCorner<3, 3>() = imuPrior.attitude;
  frameDisplacement.setIdentity();
}

void VSLAM_Tracker::Initialise(VSLAM_StereoFrame& frame) {
  pose.topLeftCorner<3, 3>() = frame.imuAttitude.toRotationMatrix();
  frame.pose = WithPriorAttitude(pose * pendingOffset);
  frameDisplacement.setIdentity();
  // Assignment duplicates wrapped images, so the stored frames stay valid after the caller reuses
  // its buffers.
  referenceFrame = frame;
  lastFrame = frame;
}

bool VSLAM_Tracker::MatchReference(const VSLAM_StereoFrame& frame, VSLAM_FramePair& pair) {
  pair.reference = &referenceFrame;
  pair.current = &frame;
  // MatchDescriptors leaves the list untouched when nothing passes, so old matches would otherwise
  // survive. The pair borrows both frames and must not outlive them.
  pair.matches.clear();
  return MatchDescriptors(pair, config);
}

// Used when the frame has features but too few matches: the position is kept and the reference is
// replaced. Unlike Initialise it leaves lastFrame alone, so UpdateMap can still carry landmarks
// over from it.
void VSLAM_Tracker::ResetReferenceTo(VSLAM_StereoFrame& frame) {
  pose.topLeftCorner<3, 3>() = frame.imuAttitude.toRotationMatrix();
  frame.pose = WithPriorAttitude(pose * pendingOffset);
  referenceFrame = frame;
  frameDisplacement.setIdentity();
}

// EstimateMotion reports failure as the identity, so a motion below the epsilon in both parts
// counts as failed. The last real motion is then replayed with weight 0.9, 0.81 and so on; it is
// not overwritten by the replay, so the decay counts from the real one.
Eigen::Matrix4d VSLAM_Tracker::ResolveMotion(const Eigen::Matrix4d& estimate) {
  const bool success = estimate.topRightCorner<3, 1>().norm() > kMotionEpsilon ||
                       QuaternionAngle(estimate.topLeftCorner<3, 3>()) > kMotionEpsilon;
  if (success) {
    lastMotion = estimate;
    haveLastMotion = true;
    extrapolationCount = 0;
    return estimate;
  }
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  if (!haveLastMotion) return T;
  ++extrapolationCount;
  if (extrapolationCount > kMaxExtrapolations) {
    haveLastMotion = false;
    return T;
  }
  const double k = std::pow(kExtrapolationDecay, extrapolationCount);
  const Eigen::Quaterniond q(lastMotion.topLeftCorner<3, 3>());
  T.topLeftCorner<3, 3>() = SlerpFromIdentity(q, k).normalized().toRotationMatrix();
  T.topRightCorner<3, 1>() = k * lastMotion.topRightCorner<3, 1>();
  return T;
}

// The rejection tests come first and change no state. A large enough motion then moves the
// reference, a small one is held as an offset, and a tiny one leaves the earlier offset in place.
VSLAM_MotionAcceptance VSLAM_Tracker::AcceptMotion(const Eigen::Matrix4d& T,
                                                   VSLAM_StereoFrame& frame) {
  const Eigen::Vector3d t = T.topRightCorner<3, 1>();
  const double tau = t.norm();
  const double alpha = RotationAngle(referenceAttitude.transpose() * imuPrior.attitude);
  const double variance = imuPrior.motionVariance;
  const double gyro = imuPrior.gyroMean;
  // The limits follow what the IMU reports: 1 cm for a stationary head and 10 cm for a quiet one.
  if (imuPrior.stationary && tau > 0.01) return VSLAM_MotionAcceptance::kRejected;
  if (!imuPrior.stationary && variance < 0.1 && gyro < 3.0 && tau > 0.1) {
    return VSLAM_MotionAcceptance::kRejected;
  }
  // Refuses a jump mainly along the viewing axis while the IMU is quiet. For t = (0.005, 0, 0.05)
  // the ratio is about 10, so it is rejected; the small addend avoids a division by zero.
  if (std::abs(t.z()) > 0.04 && std::abs(t.z()) / (std::hypot(t.x(), t.y()) + 1e-6) > 4.0 &&
      variance < 0.1 && gyro < 5.0) {
    return VSLAM_MotionAcceptance::kRejected;
  }
  // Written as a negation so that a NaN length is rejected too.
  if (!(tau < config.maxStepTranslation)) return VSLAM_MotionAcceptance::kRejected;
  // Rotation is measured by the IMU since the last accepted move, so turning on the spot also
  // renews the reference before the views drift apart.
  if (tau > config.minStepTranslation || alpha > config.minStepRotation) {
    referenceAttitude = imuPrior.attitude;
    // With an interval of 5 and no keyframe in between, the countdown passes below 0 on the sixth
    // accepted move after it was set.
    if (--refreshCountdown < 0) {
      refreshLandmarks = true;
      refreshCountdown = config.refreshInterval;
    }
    // The step is given in the reference camera's axes, so it must be turned by the old rotation
    // before the IMU attitude replaces that.
    const Eigen::Matrix3d rotationBefore = pose.topLeftCorner<3, 3>();
    pose.topRightCorner<3, 1>() += rotationBefore * t;
    pose.topLeftCorner<3, 3>() = frame.imuAttitude.toRotationMatrix();
    pendingOffset.setIdentity();
    frame.pose = WithPriorAttitude(pose);
    referenceFrame = frame;
    return VSLAM_MotionAcceptance::kMovedReference;
  }
  if (tau > kPendingMinTranslation) {
    // Overwritten, not summed, because each estimate is measured from the same unchanged
    // reference.
    pendingOffset.topRightCorner<3, 1>() = t;
    return VSLAM_MotionAcceptance::kPendingOffset;
  }
  return VSLAM_MotionAcceptance::kIgnored;
}

void VSLAM_Tracker::UpdateMap(VSLAM_StereoFrame& frame, double timestamp) {
  frame.pose = WithPriorAttitude(pose * pendingOffset);
  frame.clusters = ClusterRepresentatives(*this, frame);
  if (lastFrame.valid) {
    const bool refreshed = UpdateLandmarks(*this, lastFrame, frame);
    ++framesSinceKeyframe;
    // A keyframe is due on a landmark refresh, or at the 91st frame without one.
    if (refreshed || framesSinceKeyframe > kMaxFramesWithoutKeyframe) {
      if (pendingOffset.topRightCorner<3, 1>().norm() > kPendingMinTranslation ||
          QuaternionAngle(pendingOffset.topLeftCorner<3, 3>()) > kPendingMinTranslation) {
        // Folds the held offset into the pose and makes this frame the reference, so the keyframe
        // stored below matches its pose. With an offset of 1 mm or less the existing reference is
        // stored instead.
        pose = pose * pendingOffset;
        pose.topLeftCorner<3, 3>() = frame.imuAttitude.toRotationMatrix();
        pendingOffset.setIdentity();
        frame.pose = WithPriorAttitude(pose);
        referenceFrame = frame;
      }
      referenceFrame.pose = pose;
      InsertKeyframe(*this, timestamp, referenceFrame, landmarks);
      framesSinceKeyframe = 0;
      refreshCountdown = config.refreshInterval;
    }
  }
  const Eigen::Vector3d d =
      frame.pose.topRightCorner<3, 1>() - lastFrame.pose.topRightCorner<3, 1>();
  // A larger change is taken as a correction, not head motion, and leaves frameDisplacement as it
  // was; the system feeds that value to the velocity filter.
  if (d.norm() < 0.3 * config.maxStepTranslation) {
    frameDisplacement.setIdentity();
    frameDisplacement.topRightCorner<3, 1>() = d;
  }
  lastFrame = frame;
}

// Judges the count of features with depth on one frame per interval. With a step of 0.1, a
// threshold of 0.01 becomes 0.009 when there are too few and 0.011 when there are too many; a
// count within the band changes nothing.
void VSLAM_Tracker::AdaptThreshold(const VSLAM_StereoFrame& frame) {
  const auto n =
      std::count_if(frame.hasDepth.begin(), frame.hasDepth.end(), [](int32_t h) { return h != 0; });
  if (++thresholdCounter < config.thresholdInterval) return;
  thresholdCounter = 0;
  const float old = config.detectorThreshold;
  float updated = old;
  if (n < config.minFeatureCount) {
    updated = std::max(0.0005f, (1.0f - config.thresholdStep) * old);
  } else if (n > config.maxFeatureCount) {
    updated = std::min(0.05f, (1.0f + config.thresholdStep) * old);
  }
  config.detectorThreshold = updated;
  // At a limit the value no longer changes, which spares rebuilding the detector.
  if (std::abs(old - updated) > 1e-6f) config.RecreateDetector();
}

int32_t VSLAM_Tracker::Track(double timestamp, uint8_t* left, uint8_t* right) {
  if (camera == nullptr || left == nullptr || right == nullptr) return -1;
  // A time or an IMU prior that is not a number cannot place the frame: treated as lost, so
  // that the next good frame initialises again (the pose keeps its translation).
  if (!std::isfinite(timestamp) || !PriorIsFinite()) {
    MarkLost();
    return -1;
  }
  bool ok = false;
  VSLAM_StereoFrame frame = BuildFrame(timestamp, left, right, &ok);
  if (!ok) {
    MarkLost();
    return -1;
  }
  if (!referenceFrame.valid) {
    Initialise(frame);
  } else {
    VSLAM_FramePair pair;
    if (!MatchReference(frame, pair)) {
      ResetReferenceTo(frame);
    } else {
      const Eigen::Matrix4d T = ResolveMotion(EstimateMotion(*this, pair, 0.4));
      // The result is not needed here: after a rejection the pose simply stays, and the map is
      // still updated with this frame.
      AcceptMotion(T, frame);
    }
    UpdateMap(frame, timestamp);
  }
  AdaptThreshold(frame);
  return static_cast<int32_t>(keyframes.size());
}

std::vector<cv::Point2f> PredictRotated(const VSLAM_Tracker& tracker, const Eigen::Quaterniond& q,
                                        const std::vector<cv::KeyPoint>& keypoints) {
  std::vector<cv::Point2f> out;
  out.reserve(keypoints.size());
  if (tracker.camera == nullptr) {
    for (const cv::KeyPoint& k : keypoints) out.push_back(k.pt);
    return out;
  }
  const Eigen::Matrix3d K = cvToEigen(tracker.camera->P1.colRange(0, 3).clone());
  // A pure rotation moves pixels by this homography whatever their depth, so no points are needed.
  // The identity rotation leaves them in place.
  const Eigen::Matrix3d H = K * q.toRotationMatrix() * K.inverse();
  for (const cv::KeyPoint& k : keypoints) {
    const Eigen::Vector3d p = H * Eigen::Vector3d(k.pt.x, k.pt.y, 1.0);
    if (std::abs(p.z()) <= 1e-6) {
      out.push_back(k.pt);
    } else {
      out.emplace_back(static_cast<float>(p.x() / p.z()), static_cast<float>(p.y() / p.z()));
    }
  }
  return out;
}

// Solves the pose of the reference frame's 3D points against the current pixels with the IMU
// rotation removed. Each failed check returns the identity, which ResolveMotion reads as no
// estimate.
Eigen::Matrix4d EstimateMotion(const VSLAM_Tracker& tracker, const VSLAM_FramePair& pair,
                               double minInlierRatio) {
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  if (tracker.camera == nullptr || pair.reference == nullptr || pair.current == nullptr) {
    return identity;
  }
  const VSLAM_StereoFrame& A = *pair.reference;
  const VSLAM_StereoFrame& B = *pair.current;
  const cv::Mat Kcv = tracker.camera->P1.colRange(0, 3).clone();
  const double fx = Kcv.at<double>(0, 0), fy = Kcv.at<double>(1, 1);
  const double f = (fx + fy) / 2.0;

  const double dt = B.timestamp - A.timestamp;
  Eigen::Vector3d d = Eigen::Vector3d::Zero();
  double h = 0.0;
  // Outside this time span the inertial displacement stays zero; the pixel gate then falls to its
  // minimum and the direction test is off.
  if (tracker.imuFilter != nullptr && dt > 0.01 && dt < 0.3) {
    const Eigen::Vector3d s = tracker.imuFilter->GetDisplacement(dt);
    // Turns the displacement into the reference camera's axes, where the points and the estimate
    // live.
    d = A.imuAttitude.toRotationMatrix().transpose() * s;
    h = d.norm();
  }

  // The inverse is the conjugate over the squared norm; a zero quaternion gives zero.
  const double n2 = A.imuAttitude.squaredNorm();
  Eigen::Quaterniond inverseA(0.0, 0.0, 0.0, 0.0);
  if (n2 > 0.0) inverseA.coeffs() = A.imuAttitude.conjugate().coeffs() / n2;
  const Eigen::Quaterniond q = inverseA * B.imuAttitude;
  const std::vector<cv::Point2f> P = PredictRotated(tracker, q, B.undistortedKeypoints);

  const double zNear = tracker.camera->bf / fx * 35.0;
  std::vector<cv::Point3f> nearPoints, farPoints;
  std::vector<cv::Point2f> nearPixels, farPixels;
  int valid = 0, rejected = 0;
  for (const cv::DMatch& m : pair.matches) {
    const size_t i = static_cast<size_t>(m.queryIdx), j = static_cast<size_t>(m.trainIdx);
    if (m.queryIdx < 0 || m.trainIdx < 0 || i >= A.hasDepth.size() || i >= A.points.size() ||
        j >= P.size() || A.hasDepth[i] == 0) {
      continue;
    }
    ++valid;
    const Eigen::Vector3d& X = A.points[i];
    const cv::Point2f p = P[j];
    if (tracker.imuFilter != nullptr && i < A.undistortedKeypoints.size()) {
      const double e = cv::norm(p - A.undistortedKeypoints[i].pt);
      // The expected shift is f * h / depth. With f = 400, h = 0.02 and depth 2 it is 4 pixels and
      // the gate is 20; with no displacement it is raised to 8.
      const double gate = std::min(100.0, std::max(8.0, f * h / std::max(0.1, X.z()) * 3.5 + 6.0));
      if (e > gate) {
        ++rejected;
        continue;
      }
    }
    const cv::Point3f Xf(static_cast<float>(X.x()), static_cast<float>(X.y()),
                         static_cast<float>(X.z()));
    if (X.z() < zNear) {
      nearPoints.push_back(Xf);
      nearPixels.push_back(p);
    } else {
      farPoints.push_back(Xf);
      farPixels.push_back(p);
    }
  }
  // When over 70 percent of the usable matches miss the gate, the remainder is not trusted either.
  if (valid > 0 && static_cast<double>(rejected) / valid > 0.7) return identity;
  // Distant points say little about translation, so they join in when fewer than 20 near ones are
  // left.
  if (nearPoints.size() < 20 && !farPoints.empty()) {
    nearPoints.insert(nearPoints.end(), farPoints.begin(), farPoints.end());
    nearPixels.insert(nearPixels.end(), farPixels.begin(), farPixels.end());
  }
  if (nearPoints.size() < tracker.config.minTrackedPoints) return identity;

  cv::Mat rvec, tvec;
  std::vector<int> inliers;
  bool solved = false;
  try {
    solved = cv::solvePnPRansac(nearPoints, nearPixels, Kcv, cv::noArray(), rvec, tvec, false, 100,
                                4.0f, 0.99, inliers, cv::SOLVEPNP_ITERATIVE);
  } catch (const cv::Exception&) {
    solved = false;
  }
  if (!solved || rvec.empty() || tvec.empty()) return identity;
  cv::Mat Rcv;
  cv::Rodrigues(rvec, Rcv);
  Rcv.convertTo(Rcv, CV_64F);
  tvec.convertTo(tvec, CV_64F);
  const Eigen::Matrix3d Rot = cvToEigen(Rcv);
  const Eigen::Vector3d t = cvToEigenVec(tvec);
  if (!Rot.allFinite() || !t.allFinite()) return identity;

  if (static_cast<double>(inliers.size()) / static_cast<double>(nearPoints.size()) <
      minInlierRatio) {
    return identity;
  }
  if (RotationAngle(Rot) > kMaxRelativeRotation) return identity;
  // The solver's t points against the camera's movement, hence -d. An angle above about 127
  // degrees between them is a contradiction, tested when both exceed 5 cm and have a clear
  // direction.
  if (h > 0.05 && t.norm() > 0.05 && (-d).dot(t) / (d.norm() * t.norm()) < -0.6) return identity;

  Eigen::Matrix4d out = identity;
  // Inverts the solver's transform, which takes reference points into the current camera, to get
  // the current camera's pose in the reference frame.
  out.topLeftCorner<3, 3>() = Rot.transpose();
  out.topRightCorner<3, 1>() = -Rot.transpose() * t;
  return out;
}
