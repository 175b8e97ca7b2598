// LED identification: construction, the rotation check, and the per-frame pass with its
// hypothesis tracks and their IMU verification.
#include "identify/id_identify.h"

#include <algorithm>
#include <cmath>

#include "core/engine_log.h"
#include "identify/so3.h"

namespace tamo_hand {
namespace {

constexpr double kTrackAngle = 0.17;  // rad, a candidate continues a track
constexpr double kPriorAngle = 0.25;  // rad, a pose agrees with the prior rotation
constexpr size_t kMaxTracks = 100;
constexpr double kMovingSpeedChange = 0.1;  // m/s
constexpr double kVelocityAngle = 0.15;     // rad
constexpr double kVelocityRatio = 0.3;
constexpr double kRestGravityAngle = 0.25;  // rad

// Angle between two vectors, with the cosine clamped; NaN when either has no direction.
double AngleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const double n = a.norm() * b.norm();
  // Catches zero vectors, NaN and an overflowing product before the division.
  if (!(n > 0.0) || !std::isfinite(n)) return std::nan("");
  return std::acos(std::clamp(a.dot(b) / n, -1.0, 1.0));
}

// The angle of R^T_a R_b through the rotation check; false when the check fails (then the
// caller's dumps follow).
bool RotationAngle(const Eigen::Matrix3d& D, const char* label, double& angle) {
  Eigen::Vector3d w;
  if (!CheckRotationMatrix(D, label, w)) return false;
  angle = w.norm();
  return true;
}

// The interval's pre-integration: a copy of the first window, then every sample of the others.
std::shared_ptr<PreIntegrationMeasurement> JoinWindows(const IdentRecord& frame) {
  if (frame.imuWindows.empty() || !frame.imuWindows.front()) return nullptr;
  // A deep copy, because the frame's window is shared and the samples appended below must not
  // reach its other holders.
  auto joined = std::make_shared<PreIntegrationMeasurement>(*frame.imuWindows.front());
  for (size_t w = 1; w < frame.imuWindows.size(); ++w) {
    const auto& win = frame.imuWindows[w];
    // A gap would leave the motion over the interval unknown, so one absent window voids the
    // whole.
    if (!win) return nullptr;
    const size_t n = std::min({win->times.size(), win->accels.size(), win->gyros.size()});
    for (size_t k = 0; k < n; ++k) joined->PushBack(win->times[k], win->accels[k], win->gyros[k]);
  }
  return joined;
}

// Vision velocity at the start of an interval.
Eigen::Vector3d IntervalVelocity(const IdentRecord& a, const IdentRecord& b,
                                 const PreIntegrationMeasurement& P) {
  const double dt = P.sumDt;
  const Eigen::Vector3d pa = a.pose.topRightCorner<3, 1>();
  const Eigen::Vector3d pb = b.pose.topRightCorner<3, 1>();
  const Eigen::Matrix3d Ra = a.pose.topLeftCorner<3, 3>();
  // Solves pb = pa + v dt - g dt^2 / 2 + Ra deltaP for v. At rest Ra deltaP equals g dt^2 / 2 and
  // the positions agree, which gives v = 0. The caller must ensure dt > 0.
  return (pb - pa + 0.5 * IdIdentify::kGravity * dt * dt - Ra * P.deltaP) / dt;
}

// Carries a velocity to the end of the interval. kGravity is what a resting sensor reads, so it is
// subtracted; at rest it cancels Ra deltaV and v is unchanged.
Eigen::Vector3d Propagate(const Eigen::Vector3d& v, const IdentRecord& a,
                          const PreIntegrationMeasurement& P) {
  const Eigen::Matrix3d Ra = a.pose.topLeftCorner<3, 3>();
  return v - IdIdentify::kGravity * P.sumDt + Ra * P.deltaV;
}

}  // namespace

// About 9.8 m/s^2 long and mostly along x, so code using world poses must not take y or z as the
// vertical.
const Eigen::Vector3d IdIdentify::kGravity(9.78940002360032, 0.0316729988725003, 0.454581124857192);

bool CheckRotationMatrix(const Eigen::Matrix3d& R, const char* label,
                         Eigen::Vector3d& rotationVector) {
  bool ok = R.allFinite();
  // Each test runs only when the previous one passed, so the logarithm is not taken of a matrix
  // that is not a rotation.
  if (ok) ok = (R * R.transpose() - Eigen::Matrix3d::Identity()).norm() < 1e-10;
  // Excludes reflections: diag(1, 1, -1) is orthogonal, but its determinant is -1.
  if (ok) ok = R.determinant() > 0.0;
  Eigen::Vector3d w = Eigen::Vector3d::Zero();
  if (ok) {
    w = so3::Log(R);
    ok = w.allFinite();
  }
  if (!ok) {
    DumpRotationMatrix(label, R);
    return false;
  }
  rotationVector = w;
  return true;
}

void DumpRotationMatrix(const char* label, const Eigen::Matrix3d& R) {
  const double error = (R * R.transpose() - Eigen::Matrix3d::Identity()).norm();
  EngineLog("%s invalid rotation matrix, det=%.17g, orthogonality_error=%.17g\n", label,
            R.determinant(), error);
  for (int r = 0; r < 3; ++r) {
    EngineLog("%s row%d=[%.17g, %.17g, %.17g]\n", label, r, R(r, 0), R(r, 1), R(r, 2));
  }
}

IdIdentify::IdIdentify(const std::string& codingTablePath,
                       std::shared_ptr<common::CameraGroup> group,
                       const std::vector<std::shared_ptr<common::HandleMode>>& handModels)
    : trackLists(2), cameraGroup(std::move(group)), models(handModels), handResults(2) {
  LoadCodingTable(codingTablePath);
}

// Null for an index out of range as well as for an empty slot, so callers need a single check. The
// pointer is borrowed from models.
const common::HandleMode* IdIdentify::Model(uint8_t hand) const {
  return hand < models.size() ? models[hand].get() : nullptr;
}

std::vector<Eigen::Matrix4d> IdIdentify::CollectCandidates(const IdIdentifyInput& input,
                                                           uint8_t hand,
                                                           const Eigen::Matrix4d& headPose) {
  // Poses are solved from the normalized points, then scored on the pixel points. handResults is
  // updated here even if the filter later keeps nothing.
  const CandidateMap candidates = GenerateAllCandidates(input.normalizedPoints, hand, headPose);
  if (candidates.empty()) return {};
  return FilterCandidateStates(input.pixelPoints, input, hand, headPose, candidates);
}

// Extends each of the hand's tracks with the candidate closest to its gyro-predicted rotation and
// verifies it. The first track to pass fills records and ends the call with true; otherwise the
// candidates seed new tracks for later frames.
bool IdIdentify::ProcessOnce(const IdIdentifyInput& input, const uint8_t& hand,
                             const Eigen::Matrix4d& headPose, std::vector<IdentRecord>& records) {
  records.clear();
  if (hand >= trackLists.size()) return false;
  const std::vector<Eigen::Matrix4d> candidates = CollectCandidates(input, hand, headPose);
  auto& tracks = trackLists[hand];
  // Tracks can only follow the hand through an IMU window; without one the history is stale.
  if (!input.preintegration && !tracks.empty()) tracks.clear();

  const auto markPrior = [&](IdentRecord& r, const Eigen::Matrix3d& R, const char* label,
                             const char* dumpPose, const char* dumpPrior) {
    // Without a prior the flag stays false, which rules out acceptance after two frames and leaves
    // the three-frame test.
    if (!input.hasPrior) return;
    double angle = 0.0;
    if (RotationAngle(R.transpose() * input.priorRotation, label, angle)) {
      r.imuConsistent = angle < kPriorAngle;
    } else {
      DumpRotationMatrix(dumpPose, R);
      DumpRotationMatrix(dumpPrior, input.priorRotation);
    }
  };

  // No increment here: erasing moves the next track into slot t, so only the branches that keep a
  // track advance.
  for (size_t t = 0; t < tracks.size();) {
    IdentTrack& T = tracks[t];
    // The window belongs to the interval that starts at the track's newest frame. If that frame
    // finds no successor at once, further windows gather on it and JoinWindows combines them.
    if (!T.frames.empty()) T.frames.back().imuWindows.push_back(input.preintegration);
    // Dereferencing is valid because the tracks were cleared above when there was no window, so
    // the loop does not run then.
    T.rotation = T.rotation * input.preintegration->deltaQ.toRotationMatrix();
    double bestAngle = M_PI;
    // An index equal to the size means that no candidate was found.
    size_t best = candidates.size();
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Eigen::Matrix3d Ri = candidates[i].topLeftCorner<3, 3>();
      double angle = 0.0;
      if (RotationAngle(Ri.transpose() * T.rotation, "IdIdentify::ProcessOnce diff_rot", angle)) {
        if (angle < bestAngle) {
          bestAngle = angle;
          best = i;
        }
      } else {
        DumpRotationMatrix("IdIdentify::ProcessOnce current_w_hand_3dof", T.rotation);
        DumpRotationMatrix("IdIdentify::ProcessOnce possible_pose", Ri);
      }
    }
    if (best < candidates.size() && bestAngle < kTrackAngle) {
      const Eigen::Matrix4d& pose = candidates[best];
      // Restarts the prediction from the observed rotation, so gyro drift does not build up across
      // frames.
      T.rotation = pose.topLeftCorner<3, 3>();
      IdentRecord& R = T.frames.emplace_back();
      R.headPose = headPose;
      R.pose = pose;
      R.input = input;
      R.time = input.timeMs;
      R.images = input.images;
      markPrior(R, T.rotation, "IdIdentify::ProcessOnce last_3dof rot_diff",
                "IdIdentify::ProcessOnce valid_pose", "IdIdentify::ProcessOnce last_3dof");
      // Must follow markPrior, since the two-frame test reads the flag it sets.
      std::vector<IdentRecord> out = VerifyTrack(T, hand);
      if (!out.empty()) {
        records = std::move(out);
        // One accepted track settles the hand, so competing hypotheses go too. T and R dangle from
        // here on.
        tracks.clear();
        return true;
      }
      // A two-frame track that failed gets a third frame to prove itself; a failed three-frame
      // track is dropped.
      if (T.frames.size() < 3) {
        ++t;
      } else {
        tracks.erase(tracks.begin() + std::ptrdiff_t(t));
      }
    } else if (T.frames.size() < 2) {
      // A single-frame track survives a frame without a match, whereas a longer one is erased on
      // its first miss.
      ++t;
    } else {
      tracks.erase(tracks.begin() + std::ptrdiff_t(t));
    }
  }

  // Runs after the update loop, so new tracks are not advanced by a window that ended at this
  // frame. A candidate that just continued a track seeds one as well, because that match may be
  // wrong.
  for (const auto& pose : candidates) {
    IdentTrack& T = tracks.emplace_back();
    T.rotation = pose.topLeftCorner<3, 3>();
    IdentRecord& R = T.frames.emplace_back();
    R.input = input;
    R.pose = pose;
    R.headPose = headPose;
    R.time = input.timeMs;
    R.images = input.images;
    markPrior(R, T.rotation, "IdIdentify::ProcessOnce seed last_3dof",
              "IdIdentify::ProcessOnce seed_pose", "IdIdentify::ProcessOnce seed_last_3dof");
  }
  // Bounds the work per frame by starting over: past 100 tracks all are dropped, this frame's
  // seeds included.
  if (tracks.size() > kMaxTracks) tracks.clear();
  return false;
}

// Returns the track's frames with velocities and LED ids when vision and IMU agree, and an empty
// vector otherwise. Two frames rely on the rotation prior, three on the motion itself.
std::vector<IdentRecord> IdIdentify::VerifyTrack(const IdentTrack& track, uint8_t hand) const {
  const auto withIds = [&](const IdentRecord& f, const Eigen::Vector3d& v) {
    IdentRecord out = f;
    double cost = 0.0;
    // The ids are recomputed at the accepted pose, converted from world to rig coordinates.
    AssignLedIds(f.input.pixelPoints, hand, so3::RigidInverse(f.headPose) * f.pose, false, nullptr,
                 out.ledIds, cost);
    out.velocity = v;
    return out;
  };
  const size_t n = track.frames.size();
  if (n == 2) {
    const IdentRecord& F0 = track.frames[0];
    const IdentRecord& F1 = track.frames[1];
    // Two frames give one measured velocity and nothing to compare it with, so both must agree
    // with the prior rotation.
    if (!F0.imuConsistent || !F1.imuConsistent) return {};
    const auto P0 = JoinWindows(F0);
    if (!P0 || !(P0->sumDt > 0.0)) return {};
    const Eigen::Vector3d V0 = IntervalVelocity(F0, F1, *P0);
    // No later frame exists to measure the end velocity, so it is propagated from the first.
    const Eigen::Vector3d V1 = Propagate(V0, F0, *P0);
    if (!V0.allFinite() || !V1.allFinite()) return {};
    return {withIds(F0, V0), withIds(F1, V1)};
  }
  if (n != 3) return {};
  const IdentRecord& F0 = track.frames[0];
  const IdentRecord& F1 = track.frames[1];
  const IdentRecord& F2 = track.frames[2];
  const auto P0 = JoinWindows(F0);
  const auto P1 = JoinWindows(F1);
  if (!P0 || !P1 || !(P0->sumDt > 0.0) || !(P1->sumDt > 0.0)) return {};
  const Eigen::Vector3d V0 = IntervalVelocity(F0, F1, *P0);
  const Eigen::Vector3d V1 = IntervalVelocity(F1, F2, *P1);
  // The middle velocity is obtained twice, by propagating V0 and by measuring the second interval;
  // a wrong pose tends to make the two disagree.
  const Eigen::Vector3d V1p = Propagate(V0, F0, *P0);
  const Eigen::Vector3d V2 = Propagate(V1, F1, *P1);
  if (!V0.allFinite() || !V1.allFinite() || !V1p.allFinite() || !V2.allFinite()) return {};
  // Largest speed change relative to the first frame; it selects the moving or the near-steady
  // test.
  const double s = std::max((V1 - V0).norm(), (V2 - V0).norm());
  bool accept = false;
  if (s > kMovingSpeedChange) {
    const double angle = AngleBetween(V1p, V1);
    // If V1 is zero the ratio is infinite or NaN and the finite check rejects it. With V1p = (1,
    // 0, 0), a V1 of (1.1, 0, 0) gives 0.09 and passes, while (1.5, 0, 0) gives 0.33 and fails.
    const double ratio = (V1 - V1p).norm() / V1.norm();
    accept = std::isfinite(angle) && std::isfinite(ratio) && angle < kVelocityAngle &&
             ratio < kVelocityRatio;
  } else {
    double worst = 0.0;
    bool finite = true;
    const std::shared_ptr<PreIntegrationMeasurement> P[2] = {P0, P1};
    const IdentRecord* F[2] = {&F0, &F1};
    for (int k = 0; k < 2; ++k) {
      // Prevents a division by zero in the mean below.
      if (P[k]->accels.empty()) return {};
      const Eigen::Vector3d mean = P[k]->accelSum / double(P[k]->accels.size());
      // With little speed change the accelerometer senses mainly gravity, so its mean, turned into
      // the world by the candidate pose, must point along kGravity. This exposes a wrong tilt, but
      // not a wrong turn about the vertical.
      const double angle = AngleBetween(F[k]->pose.topLeftCorner<3, 3>() * mean, kGravity);
      // A NaN angle must fail: std::max would drop it when it comes second.
      if (!std::isfinite(angle)) finite = false;
      worst = std::max(worst, angle);
    }
    accept = finite && worst <= kRestGravityAngle;
  }
  if (!accept) return {};
  // V0 and V1 are measured between poses; V2 has no following frame and is propagated from V1.
  return {withIds(F0, V0), withIds(F1, V1), withIds(F2, V2)};
}

}  // namespace tamo_hand
