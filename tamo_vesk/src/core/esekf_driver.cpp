// The per-hand pose filter driver: prediction from the latest optical pose, and the IMU fallback
// (hold, pivot arm model, saturated extrapolation, near-head dead reckoning).
#include "core/esekf_driver.h"

#include <cmath>

#include "core/tictoc.h"

namespace tamo_hand::kalman {
namespace {

const Eigen::Vector3d kGravityWorld(kGravityX, 0.0, 0.0);

Eigen::Quaterniond HeadQuat(const Pose6DOF& head) {
  // Poses store x, y, z, w, but Eigen's constructor takes w first.
  return Eigen::Quaterniond(head.orientation[3], head.orientation[0], head.orientation[1],
                            head.orientation[2]);
}

Eigen::Vector3d HeadPos(const Pose6DOF& head) {
  return Eigen::Vector3d(head.position[0], head.position[1], head.position[2]);
}

void ToFilterPose(const Eigen::Vector3d& p, const Eigen::Quaterniond& q, int anchored,
                  FilterPose& out) {
  for (int i = 0; i < 3; ++i) out.position[i] = float(p[i]);
  out.orientation[0] = float(q.x());
  out.orientation[1] = float(q.y());
  out.orientation[2] = float(q.z());
  out.orientation[3] = float(q.w());
  out.anchored = anchored;
}

float AngleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const float fa[3] = {float(a.x()), float(a.y()), float(a.z())};
  const float fb[3] = {float(b.x()), float(b.y()), float(b.z())};
  float angle = 0.0f;
  AngleBetweenVec3Deg(fa, fb, &angle);
  return angle;
}

}  // namespace

EsekfDriver::EsekfDriver(const std::vector<float>& gravity,
                         const QuatTransformation& handTransformation, int windowSize,
                         int secondCount)
    : window_size_(windowSize),
      filter_(std::make_shared<Esekf>()),
      gravity_(gravity),
      second_count_(secondCount),
      hand_transformation_(handTransformation) {}

void EsekfDriver::PushImu(const OriIMUData& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double t = double(sample.time) * 1e-9;
  // Two rows with one time would give the filters a zero time step.
  if (!times_.empty() && !(t > times_.back())) return;
  // The three queues are always trimmed and extended together, so one index means one sample in
  // all of them.
  if (int(times_.size()) >= window_size_) {
    times_.pop_front();
    gyros_.pop_front();
    accels_.pop_front();
  }
  times_.push_back(t);
  gyros_.push_back({sample.gyro[0], sample.gyro[1], sample.gyro[2]});
  accels_.push_back({sample.accel[0], sample.accel[1], sample.accel[2]});
}

void EsekfDriver::PushMeasurement(const float m[10]) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set from here on; Predict and Update do nothing before the first measurement.
  measured_ = true;
  float v[3] = {m[3], m[4], m[5]};
  const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (speed > kVelocityLimit) {
    // Shortens the velocity to the limit and keeps its direction: (0, 3, 4) has speed 5 and
    // becomes (0, 1.8, 2.4).
    for (float& c : v) c = c / speed * kVelocityLimit;
  }
  filter_->SetMeasurement(m, v, m + 6);
}

// Copies the queues into rows of time, gyro and accel, oldest first. The caller must already hold
// the mutex, which is not recursive.
ImuMatrix EsekfDriver::WindowMatrix() const {
  ImuMatrix W(times_.size());
  for (size_t i = 0; i < times_.size(); ++i) {
    W[i] = {times_[i],     gyros_[i][0],  gyros_[i][1], gyros_[i][2],
            accels_[i][0], accels_[i][1], accels_[i][2]};
  }
  return W;
}

void EsekfDriver::AppendHistory(PoseHistoryEntry entry, const FilterPose& pose) {
  entry.pose = pose;
  // The velocity comes from the member, not from an argument, so callers must set velocity_ before
  // appending.
  for (int i = 0; i < 3; ++i) entry.velocity[i] = velocity_[i];
  if (int(history_.size()) >= kHistorySize) history_.pop_front();
  history_.push_back(entry);
}

void EsekfDriver::Predict(const std::vector<HandFrameResult>& results, const Pose6DOF& head,
                          FilterPose& out, bool /*resting*/, const float previousPosition[3],
                          float velocityOut[3]) {
  TICTOC::tictoc::GetInstance().tic(TICTOC::kStagePredict);
  const auto tocOnExit = TICTOC::TocOnExit(TICTOC::kStagePredict);
  std::lock_guard<std::mutex> lock(mutex_);
  // Until the window is full, a measurement exists and a result is queued, both out and
  // velocityOut keep the caller's values.
  if (int(times_.size()) != window_size_ || !measured_ || results.empty()) return;
  // Tells the next Update that a fallback run begins, so that it captures a fresh anchor and mode.
  predicted_ = true;

  const HandFrameResult& r = results.back();
  const float pOpt[3] = {r.trackedPose[0], r.trackedPose[1], r.trackedPose[2]};
  // trackedPose holds the quaternion as x, y, z, w from index 3, while the filter expects w first.
  const float qOpt[4] = {r.trackedPose[6], r.trackedPose[3], r.trackedPose[4], r.trackedPose[5]};
  float vOpt[3] = {0, 0, 0};
  // A velocity with fewer than three entries is accepted; the missing components stay zero.
  for (size_t i = 0; i < 3 && i < r.velocity.size(); ++i) vOpt[i] = r.velocity[i];
  // Converts to seconds, the unit of the IMU rows.
  const double tOpt = r.time * 0.001;

  const ImuMatrix W = WindowMatrix();
  filter_->Propagate(W, previousPosition, velocityOut, vOpt, pOpt, qOpt, tOpt);
  position_ = filter_->statePosition;
  velocity_ = filter_->stateVelocity;
  orientation_ = filter_->stateOrientation;

  const Eigen::Vector3d a(accels_.back()[0], accels_.back()[1], accels_.back()[2]);
  const Eigen::Vector3d g(gyros_.back()[0], gyros_.back()[1], gyros_.back()[2]);
  const Eigen::Quaternionf qf = orientation_.cast<float>();
  // Acceleration left after removing gravity. It fills the window that MotionWeight needs, so
  // enough predictions must come before a fallback for that weight to be computed.
  const float e = (qf * a.cast<float>() - kGravityWorld.cast<float>()).norm();
  accel_window_.push_back(e);
  gyro_window_.push_back(float(g.norm()));
  if (accel_window_.size() > 40) {
    accel_window_.erase(accel_window_.begin());
    gyro_window_.erase(gyro_window_.begin());
  }
  // Still true after the trim above only if MotionWeight had let the window grow past 40 during a
  // fallback. Those samples are dropped as a whole, and collection starts again.
  if (accel_window_.size() > 40) {
    accel_window_.clear();
    gyro_window_.clear();
  }

  ToFilterPose(position_, orientation_, 1, out);
  PoseHistoryEntry entry;
  entry.imuTime = entry.imuTimeAgain = times_.back();
  for (int i = 0; i < 3; ++i) {
    entry.accel[i] = a[i];
    entry.gyro[i] = g[i];
  }
  std::copy(head.position, head.position + 3, entry.headPose);
  std::copy(head.orientation, head.orientation + 4, entry.headPose + 3);
  AppendHistory(entry, out);
}

// Splits the hand position into head to pivot and pivot to hand. With head and hand unmoved, the
// head position plus both vectors gives pR again; mode 1 of Update turns or shifts the parts
// separately.
void EsekfDriver::CapturePivot(const Eigen::Vector3d& pR, const Eigen::Quaterniond& qR,
                               const Eigen::Vector3d& pHead, const Eigen::Quaterniond& qHead,
                               bool setMode, bool resting) {
  const Eigen::Vector3d H = pHead + qHead.normalized() * head_offset_;
  const float d = float((H - pR).norm());
  Eigen::Vector3d o = far_pivot_offset_;
  near_head_ = false;
  // Distance of the hand from the offset point at the head. At 0.5 mode 3 is chosen with the far
  // pivot, at 0.2 mode 3 with the near pivot, and from 0.9 on the mode is left as it was.
  if (d < far_limit_) {
    if (setMode) mode_ = 3;
    if (d < near_limit_) {
      o = near_pivot_offset_;
      near_head_ = true;
    }
  }
  // Resting wins over the distance and goes straight to the pivot model.
  if (setMode && resting) mode_ = 1;
  const Eigen::Vector3d P = pR + qR.normalized() * hand_transformation_.Transform(o);
  pivot_to_head_ = P - pHead;
  hand_to_pivot_ = pR - P;
  head_position_ = pHead;
  pivot_to_head_copy_ = pivot_to_head_;
  head_orientation_ = qHead;
}

// Returns the time in seconds that mode 3 may last, or 0 when the motion looks unreliable. It
// reads orientation_ and velocity_, so it must run after DeadReckon in the same Update.
float EsekfDriver::MotionWeight() {
  const Eigen::Vector3d a(accels_.back()[0], accels_.back()[1], accels_.back()[2]);
  const float e = float((orientation_ * a - kGravityWorld).norm());
  const float n =
      float(Eigen::Vector3d(gyros_.back()[0], gyros_.back()[1], gyros_.back()[2]).norm());
  // Almost no acceleration gives 0, the range from 8 up to 40 gives 1, and the rest 0.5. The next
  // line then replaces it with 0.1 for very fast turning or very strong acceleration.
  float w = e < 0.4f ? 0.0f : ((e >= 8.0f && e < 40.0f) ? 1.0f : 0.5f);
  if (n > 30.0f || e > 90.0f) w = 0.1f;
  accel_window_.push_back(e);
  gyro_window_.push_back(n);
  if (accel_window_.size() > 500) {
    accel_window_.erase(accel_window_.begin());
    gyro_window_.erase(gyro_window_.begin());
  }
  const Eigen::Vector3d vA(anchor_velocity_[0], anchor_velocity_[1], anchor_velocity_[2]);
  // Compares the dead-reckoned speed with the speed at the anchor; from 1.0 to 2.5 the ratio is
  // 2.5 and the weight becomes 0.
  const float ratio = float(velocity_.norm() / vA.norm());
  // A ratio or angle that cannot be measured (zero velocities) counts as a mismatch.
  if (!(ratio <= 2.0f && ratio >= 0.5f)) w = 0.0f;
  const float angle = AngleDeg(vA, velocity_);
  if (!(angle <= 30.0f)) w = 0.0f;
  int zigzags = 0;
  for (size_t i = 0; i + 2 < accel_window_.size(); ++i) {
    const float x = accel_window_[i], y = accel_window_[i + 1], z = accel_window_[i + 2];
    const bool rises = x <= y - 1.0f || y <= z - 1.0f;
    const bool falls = y + 1.0f <= x || z + 1.0f <= y;
    // Counts overlapping triples with one step up and one step down of at least 1. The values 0,
    // 2, 0, 2, 0, 2 contain four such triples, which is enough to reject the motion as shaking.
    if (rises && falls) ++zigzags;
  }
  if (zigzags > 3) w = 0.0f;
  const float newestGyro = gyro_window_.back();
  // Turning that has slowed to under half of its rate at the anchor, or under 0.4 rad/s, also ends
  // the trust in the motion.
  if (newestGyro < 0.5f * anchor_gyro_norm_ || newestGyro < 0.4f) w = 0.0f;
  return w;
}

void EsekfDriver::Update(const Pose6DOF& head, FilterPose& pose, bool saturated, bool resting) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last two times are subtracted below, so two samples are needed even if the window size is
  // smaller.
  if (int(times_.size()) != window_size_ || !measured_ || times_.size() < 2) return;

  PoseHistoryEntry entry;
  entry.imuTime = entry.imuTimeAgain = times_.back();
  for (int i = 0; i < 3; ++i) {
    entry.accel[i] = accels_.back()[i];
    entry.gyro[i] = gyros_.back()[i];
  }
  std::copy(head.position, head.position + 3, entry.headPose);
  std::copy(head.orientation, head.orientation + 4, entry.headPose + 3);

  const Eigen::Vector3d pHead = HeadPos(head);
  const Eigen::Quaterniond qHead = HeadQuat(head);

  // The newest output; before any output the state set by the measurement stands in.
  Eigen::Vector3d pR = filter_->statePosition;
  Eigen::Vector3d vR = filter_->stateVelocity;
  Eigen::Quaterniond qR = filter_->stateOrientation;
  // Starting from the last output makes every hold below continue from what the caller last
  // received, whether it came from Predict or Update.
  if (!history_.empty()) {
    const PoseHistoryEntry& last = history_.back();
    pR = Eigen::Vector3d(last.pose.position[0], last.pose.position[1], last.pose.position[2]);
    qR = Eigen::Quaterniond(last.pose.orientation[3], last.pose.orientation[0],
                            last.pose.orientation[1], last.pose.orientation[2]);
    vR = Eigen::Vector3d(last.velocity[0], last.velocity[1], last.velocity[2]);
  }

  if (predicted_) {
    // velocity_ still holds the predicted value here; DeadReckon below overwrites it.
    for (int i = 0; i < 3; ++i) anchor_velocity_[i] = float(velocity_[i]);
    anchor_gyro_norm_ = gyro_window_.empty() ? 0.0f : gyro_window_.back();
    anchor_time_ = times_.back();
    predicted_ = false;
    near_head_ = false;
    mode_ = 0;
    CapturePivot(pR, qR, pHead, qHead, true, resting);
    // Set after CapturePivot so that saturation overrides both the distance and the resting
    // choice.
    if (saturated) mode_ = 2;
  }

  const ImuMatrix W = WindowMatrix();
  // Runs in every mode. The switch below may replace the members afterwards, but the state inside
  // the filter keeps integrating.
  filter_->DeadReckon(W, &position_, &velocity_, &orientation_);

  float w = 0.0f;
  // Outside mode 3, or with fewer than 39 samples, w stays 0 and the window is emptied, so mode 3
  // ends on this very call.
  if (accel_window_.size() >= 39 && mode_ == 3) {
    w = MotionWeight();
  } else {
    accel_window_.clear();
    gyro_window_.clear();
  }

  const double t = times_.back();
  const double dt = times_.back() - times_[times_.size() - 2];
  switch (mode_) {
    case 0:
      // Mode 0 holds position and velocity, while the orientation still follows the gyro.
      position_ = pR;
      velocity_ = vR;
      break;
    case 2: {
      orientation_ = qR;
      const double speed = vR.norm();
      // The extrapolation ends 33 ms after the anchor and turns into the hold of mode 0.
      if (t - anchor_time_ >= 0.033) {
        mode_ = 0;
        position_ = pR;
        velocity_ = vR;
      } else if (speed > 0.0) {
        // Moves along the last direction with the speed replaced by 1, so a dt of 0.002 s shifts
        // the hand by 0.002. The check for zero speed keeps the division valid.
        position_ = pR + dt * vR / speed;
        velocity_ = vR / speed;
      } else {
        position_ = pR;
        velocity_ = vR;
      }
      break;
    }
    case 3: {
      float L = w;
      // Near the head a weight of 0.5 or 1 becomes 0.5 s, while 0 and 0.1 stay as they are.
      if (near_head_ && !(w < 0.11f)) L = 0.5f;
      if (t - anchor_time_ >= L || resting) {
        mode_ = 1;
        // Time is up, so the pivot is captured from the dead-reckoned position, which is also this
        // call's output. Until then the position is held at the last output. mode_ is already set,
        // hence setMode is false.
        CapturePivot(position_, orientation_, pHead, qHead, false, resting);
      } else {
        position_ = pR;
      }
      break;
    }
    case 1: {
      Eigen::Vector3d P;
      if (!resting) {
        // Near the head the pivot turns with the head; farther away it follows only the head's
        // translation. qRel covers the whole turn since the capture, so pivot_to_head_ itself must
        // stay unrotated.
        const Eigen::Quaterniond qRel =
            near_head_ ? qHead * head_orientation_.inverse() : Eigen::Quaterniond::Identity();
        P = pHead + qRel.normalized() * pivot_to_head_;
        head_position_ = pHead;
        pivot_to_head_copy_ = pivot_to_head_;
        // The turn since the last output only, because hand_to_pivot_ is rotated in place and
        // already contains the earlier turns.
        const Eigen::Quaterniond qD = orientation_ * qR.inverse();
        hand_to_pivot_ = qD.normalized() * hand_to_pivot_;
      } else {
        // At rest the pivot uses the head position saved earlier, so head movement does not carry
        // it along. Both vectors are then rebuilt from the last output and the current head for
        // later calls.
        P = head_position_ + pivot_to_head_copy_;
        const Eigen::Vector3d o = near_head_ ? near_pivot_offset_ : far_pivot_offset_;
        const Eigen::Vector3d P2 = pR + orientation_ * hand_transformation_.Transform(o);
        pivot_to_head_ = P2 - pHead;
        hand_to_pivot_ = pR - P2;
      }
      position_ = P + hand_to_pivot_;
      velocity_ = Eigen::Vector3d::Zero();
      break;
    }
    default:
      break;
  }

  ToFilterPose(position_, orientation_, 0, pose);
  // The stored pose becomes the starting point pR of the next Update.
  AppendHistory(entry, pose);
}

int EsekfDriver::FallbackMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

bool EsekfDriver::NearHead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return near_head_;
}

EsekfDriver::Snapshot EsekfDriver::Observe() const {
  // One lock for all fields gives values of the same moment; separate calls to FallbackMode and
  // NearHead could have an Update between them.
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot s;
  s.imuCount = times_.size();
  s.historyCount = history_.size();
  s.accelWindow = accel_window_.size();
  s.measured = measured_;
  s.predicted = predicted_;
  s.mode = mode_;
  s.nearHead = near_head_;
  s.position = position_;
  s.velocity = velocity_;
  s.orientation = orientation_;
  // Read from the filter, so it can differ from velocity_, which the fallback modes overwrite.
  s.stateVelocity = filter_->stateVelocity;
  s.anchorTime = anchor_time_;
  return s;
}

}  // namespace tamo_hand::kalman
