// Maths shared by the head-tracking classes: the published-frame flip F, rotation to quaternion,
// and the fixed-capacity ring buffer the per-sample windows and histories are kept in.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstddef>

namespace orvel::vslam {

// F = diag(1, -1, -1): the published frame is the tracking frame with its second and third axes
// reversed; the IMU's axes are the left camera's turned by the same F.
inline Eigen::Matrix3d FlipF() { return Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal(); }

// F * R * F, written out: the signs of the off-diagonal elements that mix the first axis with the
// other two are reversed.
inline Eigen::Matrix3d ConjugateByF(const Eigen::Matrix3d& R) {
  Eigen::Matrix3d out = R;
  out(0, 1) = -R(0, 1);
  out(0, 2) = -R(0, 2);
  out(1, 0) = -R(1, 0);
  out(2, 0) = -R(2, 0);
  return out;
}

// F * v.
inline Eigen::Vector3d FlipByF(const Eigen::Vector3d& v) { return {v.x(), -v.y(), -v.z()}; }

// Rotation matrix to unit quaternion by the trace method. With a non-positive trace the largest
// diagonal element picks the branch; equal elements go to the lower index.
inline Eigen::Quaterniond RotationToQuaternion(const Eigen::Matrix3d& R) {
  const double trace = R(0, 0) + R(1, 1) + R(2, 2);
  double w, c[3];
  if (trace > 0.0) {
    w = 0.5 * std::sqrt(1.0 + trace);
    const double s = 1.0 / (4.0 * w);
    c[0] = (R(2, 1) - R(1, 2)) * s;
    c[1] = (R(0, 2) - R(2, 0)) * s;
    c[2] = (R(1, 0) - R(0, 1)) * s;
  } else {
    int i = 0;
    if (R(1, 1) > R(0, 0)) i = 1;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    c[i] = 0.5 * std::sqrt(R(i, i) - R(j, j) - R(k, k) + 1.0);
    const double s = 1.0 / (4.0 * c[i]);
    w = (R(k, j) - R(j, k)) * s;
    c[j] = (R(j, i) + R(i, j)) * s;
    c[k] = (R(k, i) + R(i, k)) * s;
  }
  return Eigen::Quaterniond(w, c[0], c[1], c[2]);
}

// A window of at most N values, oldest first. Pushing onto a full window drops the oldest value
// and hands it back, so that running sums can take it out. Never allocates.
template <class T, std::size_t N>
class RingBuffer {
 public:
  static constexpr std::size_t kCapacity = N;

  // Appends `value`; returns true and stores the dropped value in *dropped when the window was
  // already full.
  bool Push(const T& value, T* dropped = nullptr) {
    if (size_ < N) {
      items_[(head_ + size_) % N] = value;
      ++size_;
      return false;
    }
    if (dropped) *dropped = items_[head_];
    items_[head_] = value;
    head_ = (head_ + 1) % N;
    return true;
  }
  void Clear() {
    head_ = 0;
    size_ = 0;
  }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // i = 0 is the oldest value.
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % N]; }
  const T& Newest() const { return (*this)[size_ - 1]; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orvel::vslam
