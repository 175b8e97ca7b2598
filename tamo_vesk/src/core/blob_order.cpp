// Reproducible order of one camera's hand blobs: around the LED ring when they lie on one,
// otherwise along their principal axis, rotated to start at the brightest run.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/tracking_records.h"

namespace tamo_hand {
namespace {

template <typename T>
std::vector<T> Reordered(const std::vector<T>& in, const std::vector<size_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(in[i]);
  return out;
}

template <typename T>
void RotateLeft(std::vector<T>& v, size_t first) {
  std::rotate(v.begin(), v.begin() + std::ptrdiff_t(first), v.end());
}

// True when the centres' spread across their principal axis vanishes against the spread along it.
bool OnOneLine(const std::vector<cv::KeyPoint>& P) {
  double mx = 0, my = 0;
  for (const auto& k : P) {
    mx += k.pt.x;
    my += k.pt.y;
  }
  mx /= double(P.size());
  my /= double(P.size());
  double a = 0, b = 0, c = 0;
  for (const auto& k : P) {
    const double dx = k.pt.x - mx, dy = k.pt.y - my;
    a += dx * dx;
    b += dx * dy;
    c += dy * dy;
  }
  const double half = std::sqrt((a - c) * (a - c) / 4.0 + b * b), mid = (a + c) / 2.0;
  const double largest = mid + half, smallest = std::max(mid - half, 0.0);
  return !(smallest > 1e-9 * largest);
}

}  // namespace

void TrackingFrame::OrderBlobs(int minCount) {
  const int c = cameraIndex;
  if (c < 0 || size_t(c) >= handKeypoints.size() || size_t(c) >= undistortedPoints.size() ||
      size_t(c) >= handNormalizedPoints.size() || size_t(c) >= orderedKeypoints.size() ||
      size_t(c) >= cameraUsed.size() || size_t(c) >= cameraErrors1.size()) {
    return;
  }
  const auto& P = handKeypoints[size_t(c)];
  const auto& A = undistortedPoints[size_t(c)];
  const auto& B = handNormalizedPoints[size_t(c)];
  if (P.size() < size_t(std::max(minCount, 0)) || A.size() != P.size() || B.size() != P.size())
    return;

  const bool ring = OrderBlobsOnRing(4.0f);
  cameraUsed[size_t(c)] = ring;
  if (ring || P.empty()) return;

  const size_t n = P.size();
  Eigen::Matrix2Xf X(2, n);
  for (size_t j = 0; j < n; ++j) X.col(Eigen::Index(j)) << P[j].pt.x, P[j].pt.y;
  const Eigen::Vector2f mu = X.rowwise().mean();
  const Eigen::Matrix2Xf Y = X.colwise() - mu;
  const Eigen::Matrix2f C = Y * Y.transpose() / float(n);
  Eigen::JacobiSVD<Eigen::Matrix2f> svd(C, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix2f Ut = svd.matrixU().transpose();
  std::vector<float> s(n);
  for (size_t j = 0; j < n; ++j) s[j] = (Ut * Y.col(Eigen::Index(j)))(0);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A coordinate that is not a number sorts last, so the comparison stays a strict weak order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (std::isnan(s[a]) || std::isnan(s[b])) return !std::isnan(s[a]) && std::isnan(s[b]);
    return s[a] > s[b];
  });
  orderedKeypoints[size_t(c)] = Reordered(P, order);
  orderedUndistorted[size_t(c)] = Reordered(A, order);
  orderedNormalized[size_t(c)] = Reordered(B, order);
}

bool TrackingFrame::OrderBlobsOnRing(float maxDeviation) {
  const int c = cameraIndex;
  if (c < 0 || size_t(c) >= handKeypoints.size() || size_t(c) >= orderedKeypoints.size() ||
      size_t(c) >= cameraErrors1.size()) {
    return false;
  }
  const auto& P = handKeypoints[size_t(c)];
  const auto& A = undistortedPoints[size_t(c)];
  const auto& B = handNormalizedPoints[size_t(c)];
  if (P.size() <= 3 || A.size() != P.size() || B.size() != P.size()) return false;

  const size_t n = P.size();
  // Points on one straight line (or all in one place) make the circle system singular; in single
  // precision the solve may still return a huge, finite circle. Such a set has no ring.
  if (OnOneLine(P)) return false;
  float sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sr = 0, syr = 0, sxr = 0;
  for (const auto& k : P) {
    const float x = k.pt.x, y = k.pt.y, r2 = x * x + y * y;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
    sr += r2;
    syr += y * r2;
    sxr += x * r2;
  }
  Eigen::Matrix3f M;
  M << sx, sy, float(n), sxy, syy, sy, sxx, sxy, sx;
  const Eigen::Vector3f rhs(-sr, -syr, -sxr);
  const Eigen::Vector3f def = M.partialPivLu().solve(rhs);
  const float cx = -def(0) / 2.0f, cy = -def(1) / 2.0f;

  std::vector<float> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = std::hypot(P[i].pt.x - cx, P[i].pt.y - cy);
  const float R = std::accumulate(r.begin(), r.end(), 0.0f) / float(n);
  float ss = 0;
  for (float ri : r) ss += (ri - R) * (ri - R);
  const float deviation = std::sqrt(ss / float(n - 1));
  // Points on one line make the circle system singular: a deviation that is not finite means
  // there is no ring (and no angle to sort by).
  if (!std::isfinite(deviation) || deviation > maxDeviation) return false;

  std::vector<double> theta(n);
  for (size_t i = 0; i < n; ++i) {
    const double dx = double(P[i].pt.x) - cx, dy = double(P[i].pt.y) - cy;
    double t = std::atan(dy / dx) * 180.0 / M_PI;
    if (dx < 0) t += dy > 0 ? 180.0 : -180.0;
    if (!std::isfinite(t)) return false;
    theta[i] = t;
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return theta[a] < theta[b]; });

  size_t start = 0;
  float widest = -1.0f;
  cv::Point2f prev = P[order.back()].pt;
  for (size_t k = 0; k < n; ++k) {
    const cv::Point2f cur = P[order[k]].pt;
    const float d = std::hypot(cur.x - prev.x, cur.y - prev.y);
    if (d > widest) {
      widest = d;
      start = k;
    }
    prev = cur;
  }
  RotateLeft(order, start);
  orderedKeypoints[size_t(c)] = Reordered(P, order);
  orderedUndistorted[size_t(c)] = Reordered(A, order);
  orderedNormalized[size_t(c)] = Reordered(B, order);
  cameraErrors1[size_t(c)] = deviation;
  return true;
}

void TrackingFrame::RotateToBrightestRun(int runLength) {
  const int c = cameraIndex;
  if (c < 0 || size_t(c) >= orderedKeypoints.size() || runLength <= 0) return;
  auto& P = orderedKeypoints[size_t(c)];
  auto& A = orderedUndistorted[size_t(c)];
  auto& B = orderedNormalized[size_t(c)];
  const size_t n = P.size(), k = size_t(runLength);
  if (n <= k || A.size() != n || B.size() != n) return;
  size_t e = 0;
  float best = 0.0f;
  for (size_t i = 0; i + k <= n; ++i) {
    float sum = 0.0f;
    for (size_t j = i; j < i + k; ++j) sum += P[j].size;
    if (sum > best) {
      best = sum;
      e = i;
    }
  }
  if (e == 0) return;
  RotateLeft(P, e);
  RotateLeft(A, e);
  RotateLeft(B, e);
}

}  // namespace tamo_hand
