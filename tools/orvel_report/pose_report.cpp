/*
 * Turns text files of ground truth, received poses and CPU times into error, lag and latency
 * figures, and renders them as Markdown, JSON or one live line. The readers sort each body's
 * samples by time, and the binary searches and the lag estimate depend on that order. For a
 * report, the lag is estimated first from angular speeds, which do not depend on how the frames
 * are oriented. Tracked poses are then paired with the truth shifted by that lag, a rigid fit is
 * taken over the pairs, and the errors are what the fit leaves. The renderers only format finished
 * figures, while the live line does its own pairing at arrival time, without a lag.
 */
#include "tools/orvel_report/pose_report.h"

#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvel::report {
namespace {

constexpr double kRadToDeg = 180.0 / M_PI;
constexpr int64_t kLagHalfSpanNs = 20'000'000;  // angular speed over 40 ms on both sides
constexpr int64_t kLagGridNs = 5'000'000;
// At the 5 ms step this covers 100 s. A 600 s run gets a step of about 30 ms instead.
constexpr int64_t kLagGridPoints = 20'000;  // at most this many (+1) grid points
// Shared by the report and the live line. Ten pairs give 30 equations for the six translation
// unknowns of the fit.
constexpr size_t kMinPairsForFit = 10;
constexpr int64_t kMaxLagRunNs = 3600'000'000'000;  // one hour

// Gives the rotation closest to m in the least-squares sense. When U * V^T is a reflection, the
// direction of the smallest singular value, which Eigen puts last, is flipped because that costs
// least. For example diag(3, 2, -1) gives the identity, not diag(1, 1, -1).
Eigen::Matrix3d ProjectToRotation(const Eigen::Matrix3d& m) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
  return svd.matrixU() * d * svd.matrixV().transpose();
}

// The angle is in radians between 0 and pi, without a sign.
double AngleOf(const Eigen::Matrix3d& r) { return Eigen::AngleAxisd(r).angle(); }

// The axis scaled by the angle in radians. For the identity the angle is 0, so the result is the
// zero vector whatever axis Eigen picks.
Eigen::Vector3d RotationVector(const Eigen::Matrix3d& r) {
  const Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

// Reads whitespace-separated lines; `parse` returns false for a line it cannot take.
template <typename Parse>
bool ReadLines(const std::string& path, std::string* error, bool allowTornTail, Parse parse) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  // The whole file is taken in one read, so the test for a torn tail and the parsing see the same
  // bytes even while another process appends.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool torn = !text.empty() && text.back() != '\n';
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Skipped lines have already been counted, so the number in an error message matches the file.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (!parse(fields)) {
      // Only the last line can pass this test: the text must lack a final newline and nothing may
      // follow the line. A bad line further up is still an error in the live mode.
      if (allowTornTail && torn && lines.peek() == EOF) break;
      *error = path + ":" + std::to_string(number) + ": cannot read \"" + line.substr(0, 80) + "\"";
      return false;
    }
  }
  return true;
}

// Host times: CLOCK_MONOTONIC ns, 0 where unknown; the bound keeps every sum and difference of
// two times (and a shift of a few seconds) inside int64.
constexpr int64_t kMaxTimeNs = int64_t(1) << 61;
// Zero passes because it stands for an unknown time. Figures leaves out a latency stage when the
// sample or share stamp it needs is 0.
bool ValidTime(int64_t t) { return t >= 0 && t <= kMaxTimeNs; }
constexpr double kMaxPositionM = 1e6;

// Reads "PX PY PZ QW QX QY QZ" and nothing after it.
bool ReadPose(std::istringstream& f, Eigen::Vector3d* p, Eigen::Quaterniond* q) {
  double w, x, y, z;
  if (!(f >> (*p)[0] >> (*p)[1] >> (*p)[2] >> w >> x >> y >> z)) return false;
  std::string rest;
  // One more token after the seven numbers means that the line has the wrong layout, so it is
  // refused rather than cut short.
  if (f >> rest) return false;
  // Eigen's constructor takes w first, which matches the order in the file, although Eigen stores
  // w last.
  Eigen::Quaterniond raw(w, x, y, z);
  // Rounded quaternions are accepted and normalized, while a zero or badly scaled one is refused.
  // For example (0.99, 0, 0, 0) becomes the identity and (2, 0, 0, 0) fails.
  if (!p->allFinite() || p->cwiseAbs().maxCoeff() > kMaxPositionM || !std::isfinite(raw.norm()) ||
      raw.norm() < 0.5 || raw.norm() > 1.5)
    return false;
  *q = raw.normalized();
  return true;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  // An empty list gives 0 rather than a division by zero.
  return v.empty() ? 0 : s / double(v.size());
}

// Slope (per second) of a vector residual over time, by least squares.
template <typename Vec>
double SlopeNorm(const std::vector<double>& t, const std::vector<Vec>& r) {
  // Each component gets its own slope, and the result is the length of the slope vector, so it has
  // no direction or sign. Residuals of 0 and 0.006 m at 0 and 60 s give 0.18 / 1800 = 0.0001 m/s,
  // which Evaluate turns into 6 mm/min.
  if (t.size() < 2) return 0;
  const double tm = Mean(t);
  Vec rm = Vec::Zero();
  for (const Vec& x : r) rm += x;
  rm /= double(r.size());
  double stt = 0;
  Vec str = Vec::Zero();
  for (size_t i = 0; i < t.size(); ++i) {
    stt += (t[i] - tm) * (t[i] - tm);
    str += (t[i] - tm) * (r[i] - rm);
  }
  // When all times are equal there is no slope to measure, and the result is 0.
  return stt > 0 ? (str / stt).norm() : 0;
}

// Orientation of the tracked poses at `tNs` (by arrival), interpolated between neighbours that
// are at most kMaxGapNs apart.
std::optional<Eigen::Quaterniond> EstimateAt(const std::vector<const PoseRecord*>& poses,
                                             int64_t tNs) {
  // The poses must be sorted by hostNs. The search finds the first pose at or after tNs, and a
  // time outside the recorded range gives nothing, as there is no extrapolation.
  auto it = std::lower_bound(poses.begin(), poses.end(), tNs,
                             [](const PoseRecord* p, int64_t t) { return p->hostNs < t; });
  if (it == poses.end()) return std::nullopt;
  // Tested before the check for begin(), so that the very first pose can still be returned for its
  // own time.
  if ((*it)->hostNs == tNs) return (*it)->q;
  if (it == poses.begin()) return std::nullopt;
  const PoseRecord* b = *it;
  const PoseRecord* a = *(it - 1);
  if (b->hostNs - a->hostNs > TruthTrack::kMaxGapNs) return std::nullopt;
  // The divisor cannot be 0: a lies strictly before tNs and b strictly after it. Eigen's slerp
  // takes the shorter arc, so neighbours stored as q and -q cause no spin.
  const double u = double(tNs - a->hostNs) / double(b->hostNs - a->hostNs);
  return a->q.slerp(u, b->q);
}

// Pearson correlation over the indices where both series are finite. b must be at least as long as
// a, since a's length drives the loops.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double sa = 0, sb = 0, n = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::isfinite(a[i]) && std::isfinite(b[i])) sa += a[i], sb += b[i], n += 1;
  // With few shared points a high value could come about by chance, so such a shift is marked NAN
  // and cannot win in EstimateLag.
  if (n < 50) return NAN;
  const double ma = sa / n, mb = sb / n;
  double saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::isfinite(a[i]) && std::isfinite(b[i])) {
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i] - mb) * (b[i] - mb);
      sab += (a[i] - ma) * (b[i] - mb);
    }
  // A series that hardly varies has no shape to align, and dividing by its spread would only
  // amplify rounding.
  if (saa <= 1e-12 || sbb <= 1e-12) return NAN;
  return sab / std::sqrt(saa * sbb);
}

}  // namespace

void TruthTrack::Sort() {
  // At searches by time and needs this order. The sort is stable, so among samples with the same
  // time the one first in the file is found.
  std::stable_sort(samples_.begin(), samples_.end(),
                   [](const TruthSample& a, const TruthSample& b) { return a.tNs < b.tNs; });
}

// Position is interpolated linearly and orientation by slerp, and a time before the first sample,
// after the last or inside too wide a gap gives nothing. For samples at 0 and 10 ms, a query at 4
// ms has u = 0.4 and lies 40 % of the way to the later one.
std::optional<TruthSample> TruthTrack::At(int64_t tNs) const {
  auto it = std::lower_bound(samples_.begin(), samples_.end(), tNs,
                             [](const TruthSample& s, int64_t t) { return s.tNs < t; });
  if (it == samples_.end()) return std::nullopt;
  if (it->tNs == tNs) return *it;
  if (it == samples_.begin()) return std::nullopt;
  const TruthSample& b = *it;
  const TruthSample& a = *(it - 1);
  if (b.tNs - a.tNs > kMaxGapNs) return std::nullopt;
  const double u = double(tNs - a.tNs) / double(b.tNs - a.tNs);
  TruthSample s;
  s.tNs = tNs;
  s.p = a.p + u * (b.p - a.p);
  s.q = a.q.slerp(u, b.q);
  return s;
}

std::optional<double> TruthTrack::AngularSpeed(int64_t tNs, int64_t halfSpanNs) const {
  auto a = At(tNs - halfSpanNs);
  auto b = At(tNs + halfSpanNs);
  if (!a || !b) return std::nullopt;
  // The divisor is the full window in seconds: a half span of 20,000,000 ns gives 0.04 s, so a
  // turn of 0.02 rad means 0.5 rad/s.
  return a->q.angularDistance(b->q) / (2e-9 * double(halfSpanNs));
}

bool ReadTruth(const std::string& path, std::map<std::string, TruthTrack>* out, std::string* error,
               bool allowTornTail) {
  out->clear();
  const bool ok = ReadLines(path, error, allowTornTail, [&](std::istringstream& f) {
    std::string body;
    TruthSample s;
    if (!(f >> body >> s.tNs) || !ValidTime(s.tNs) || !ReadPose(f, &s.p, &s.q)) return false;
    (*out)[body].Add(s);
    return true;
  });
  // Sorting once after the last line is enough, as no samples are added later.
  for (auto& [body, track] : *out) track.Sort();
  return ok;
}

bool ReadPoses(const std::string& path, std::map<std::string, std::vector<PoseRecord>>* out,
               std::string* error, bool allowTornTail) {
  out->clear();
  const bool ok = ReadLines(path, error, allowTornTail, [&](std::istringstream& f) {
    std::string body;
    PoseRecord r;
    if (!(f >> body >> r.state >> r.sampleNs >> r.shareNs >> r.hostNs) || !ValidTime(r.sampleNs) ||
        !ValidTime(r.shareNs) || !ValidTime(r.hostNs) || !ReadPose(f, &r.p, &r.q))
      return false;
    (*out)[body].push_back(r);
    return true;
  });
  // Sorted by arrival time, because EstimateAt searches on it and Figures, EstimateLag and
  // LiveLine take the last element as the latest pose.
  for (auto& [body, poses] : *out)
    std::stable_sort(poses.begin(), poses.end(),
                     [](const PoseRecord& a, const PoseRecord& b) { return a.hostNs < b.hostNs; });
  return ok;
}

bool ReadCpu(const std::string& path, std::vector<CpuRecord>* out, std::string* error) {
  out->clear();
  return ReadLines(path, error, false, [&](std::istringstream& f) {
    CpuRecord r;
    std::string rest;
    // The extra read must fail, so a process name containing a space is refused instead of
    // shifting the columns.
    if (!(f >> r.name >> r.cpuSeconds >> r.wallSeconds) || (f >> rest)) return false;
    if (!std::isfinite(r.cpuSeconds) || !std::isfinite(r.wallSeconds) || r.cpuSeconds < 0 ||
        r.wallSeconds < 0)
      return false;
    out->push_back(r);
    return true;
  });
}

// Fits R_est = R_world * R_truth * R_body together with the two translations. The order matters:
// the body rotation comes from relative motions alone, the world rotation needs the body rotation,
// and the linear solve needs the world rotation. With no pairs the default fit is returned.
RigidFit FitRigid(const std::vector<PosePair>& pairs) {
  RigidFit fit;
  const size_t n = pairs.size();
  if (n == 0) return fit;
  std::vector<Eigen::Matrix3d> Rt(n), Re(n);
  for (size_t i = 0; i < n; ++i) {
    Rt[i] = pairs[i].qTruth.toRotationMatrix();
    Re[i] = pairs[i].qEst.toRotationMatrix();
  }

  // Relative motions seen in the body: rv(est) = R_body^T rv(truth), the angle being the same.
  const size_t step = std::max<size_t>(1, n / 300);
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (size_t i = 0; i < n; i += step)
    for (size_t j = i + step; j < n; j += step) {
      // In a relative motion the world rotation cancels, so R_body can be found before R_world is
      // known.
      const Eigen::Matrix3d A = Rt[i].transpose() * Rt[j];
      const Eigen::Matrix3d B = Re[i].transpose() * Re[j];
      const double angle = AngleOf(A);
      // For small turns noise dominates the axis, and near 180 degrees the axis can flip its sign.
      // Either would spoil the sum.
      if (angle < 5.0 / kRadToDeg || angle > 150.0 / kRadToDeg) continue;
      H += RotationVector(A) * RotationVector(B).transpose();
    }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(H);
  const Eigen::Vector3d sv = svd.singularValues();
  // Turns about a single axis leave the twist around that axis open, so a second independent
  // direction is needed. A third is not, since a rotation must have determinant +1. If this fails,
  // R_body keeps its default value.
  fit.bodyRotationObservable = sv[0] > 0 && sv[1] > 1e-3 * sv[0];
  // R_body^T maps the truth's rotation vectors onto the estimate's (Kabsch on H).
  if (fit.bodyRotationObservable) fit.R_body = ProjectToRotation(H);

  Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
  // Each pair gives its own estimate R_est * R_body^T * R_truth^T of the world rotation.
  // Projecting their sum gives a least-squares average.
  for (size_t i = 0; i < n; ++i) M += Re[i] * fit.R_body.transpose() * Rt[i].transpose();
  fit.R_world = ProjectToRotation(M);

  // p_est = R_world p_truth + R_world R_truth t_body + t_world: linear in (t_world, t_body).
  Eigen::MatrixXd A(3 * n, 6);
  Eigen::VectorXd b(3 * n);
  for (size_t i = 0; i < n; ++i) {
    A.block<3, 3>(3 * i, 0) = Eigen::Matrix3d::Identity();
    A.block<3, 3>(3 * i, 3) = fit.R_world * Rt[i];
    b.segment<3>(3 * i) = pairs[i].pEst - fit.R_world * pairs[i].pTruth;
  }
  // If the body never turns, t_body and t_world cannot be told apart and A loses rank. This
  // decomposition then picks the smallest solution: a constant 10 mm offset is split into 5 mm for
  // each.
  const Eigen::VectorXd x = A.completeOrthogonalDecomposition().solve(b);
  fit.t_world = x.head<3>();
  fit.t_body = x.tail<3>();
  return fit;
}

// Predicts each estimated pose from the truth through the fit and measures the difference. The
// position error is in the estimate's world frame, the rotation error in the predicted body frame.
Residuals Evaluate(const std::vector<PosePair>& pairs, const RigidFit& fit) {
  Residuals r;
  std::vector<double> t;
  std::vector<Eigen::Vector3d> dp, dr;
  double sp = 0, sr = 0;
  for (const PosePair& pair : pairs) {
    const Eigen::Matrix3d Rt = pair.qTruth.toRotationMatrix();
    const Eigen::Vector3d predicted = fit.R_world * (pair.pTruth + Rt * fit.t_body) + fit.t_world;
    const Eigen::Matrix3d predictedR = fit.R_world * Rt * fit.R_body;
    const Eigen::Vector3d e = pair.pEst - predicted;
    const Eigen::Vector3d er =
        RotationVector(predictedR.transpose() * pair.qEst.toRotationMatrix());
    r.positionM.push_back(e.norm());
    r.rotationRad.push_back(er.norm());
    sp += e.squaredNorm();
    sr += er.squaredNorm();
    t.push_back(pair.t);
    dp.push_back(e);
    dr.push_back(er);
  }
  if (!pairs.empty()) {
    r.positionRmseMm = std::sqrt(sp / double(pairs.size())) * 1000.0;
    r.rotationRmseDeg = std::sqrt(sr / double(pairs.size())) * kRadToDeg;
  }
  // Converts metres per second to millimetres per minute. A single pair, as LiveLine passes, gives
  // a drift of 0.
  r.driftMmPerMin = SlopeNorm(t, dp) * 1000.0 * 60.0;
  r.driftDegPerMin = SlopeNorm(t, dr) * kRadToDeg * 60.0;
  return r;
}

// Finds the shift at which the estimate's angular speed best follows the truth's. Speeds are
// compared because a fixed rotation of the world or body frame does not change them, so no fit is
// needed yet. A positive lag means that a pose arrives after the moment it shows.
LagEstimate EstimateLag(const std::vector<PoseRecord>& poses, const TruthTrack& truth, double minS,
                        double maxS) {
  LagEstimate out;
  std::vector<const PoseRecord*> tracked;
  // Holds pointers into the caller's vector, in the same time order, so front() and back() are the
  // earliest and latest tracked poses.
  for (const PoseRecord& p : poses)
    if (p.Tracked()) tracked.push_back(&p);
  if (tracked.size() < 20 || truth.Size() < 2 || !(maxS > minS) || minS < -10 || maxS > 10)
    return out;
  // Longer runs than this are not measured (the grids below grow with the run).
  if (tracked.back()->hostNs - tracked.front()->hostNs > kMaxLagRunNs) return out;

  // The estimates' angular speed on a regular grid of arrival times; a long run gets a coarser
  // grid, so that the correlations below cost the same for any run length.
  const int64_t first = tracked.front()->hostNs + kLagHalfSpanNs;
  // Both ends move inwards by half a window so that each window lies within the recorded poses. If
  // the run is too short for that, last falls before first and the grid stays empty.
  const int64_t last = tracked.back()->hostNs - kLagHalfSpanNs;
  const int64_t step = std::max(kLagGridNs, (last - first) / kLagGridPoints);
  std::vector<int64_t> grid;
  std::vector<double> est;
  for (int64_t t = first; t <= last; t += step) {
    auto a = EstimateAt(tracked, t - kLagHalfSpanNs);
    auto b = EstimateAt(tracked, t + kLagHalfSpanNs);
    grid.push_back(t);
    // A gap is stored as NAN rather than left out, which keeps est in step with grid for the
    // correlation.
    est.push_back(a && b ? a->angularDistance(*b) / (2e-9 * double(kLagHalfSpanNs)) : NAN);
  }
  if (grid.size() < 50) return out;

  // The truth's angular speed over the same span on a 1 ms grid covering every shift.
  const int64_t minNs = int64_t(std::llround(minS * 1e9)),
                maxNs = int64_t(std::llround(maxS * 1e9));
  // The largest lag looks furthest back and the smallest furthest forward, so the range runs from
  // first - maxNs to last - minNs. The loop goes 1 ms further to give the last point a right-hand
  // neighbour to interpolate with.
  const int64_t truthFirst = first - maxNs, truthLast = last - minNs;
  std::vector<double> truthSpeed;
  for (int64_t t = truthFirst; t <= truthLast + 1'000'000; t += 1'000'000) {
    auto w = truth.AngularSpeed(t, kLagHalfSpanNs);
    truthSpeed.push_back(w ? *w : NAN);
  }
  auto truthAt = [&](int64_t t) {
    const double x = double(t - truthFirst) / 1e6;
    const size_t i = size_t(std::floor(x));
    if (x < 0 || i + 1 >= truthSpeed.size()) return double(NAN);
    const double u = x - double(i);
    // If either neighbour is NAN the result is NAN too, so Correlation skips that grid point for
    // this shift.
    return truthSpeed[i] * (1 - u) + truthSpeed[i + 1] * u;
  };

  std::vector<double> shifted(grid.size());
  std::vector<double> corr;
  for (int64_t lag = minNs; lag <= maxNs; lag += 1'000'000) {
    // A pose that arrives at t is compared with the truth at t - lag. Figures must subtract the
    // lag in the same direction.
    for (size_t k = 0; k < grid.size(); ++k) shifted[k] = truthAt(grid[k] - lag);
    corr.push_back(Correlation(est, shifted));
  }
  // An index equal to the size means that nothing has been found yet. The strict comparison keeps
  // the smaller lag when two shifts tie.
  size_t best = corr.size();
  for (size_t i = 0; i < corr.size(); ++i)
    if (std::isfinite(corr[i]) && (best == corr.size() || corr[i] > corr[best])) best = i;
  if (best == corr.size()) return out;
  double offset = 0;
  if (best > 0 && best + 1 < corr.size() && std::isfinite(corr[best - 1]) &&
      std::isfinite(corr[best + 1])) {
    // Puts a parabola through the best value and its neighbours to get below the 1 ms step. Values
    // of 0.90, 0.96 and 0.94 give denom = -0.08 and an offset of 0.5 * -0.04 / -0.08 = 0.25 ms.
    // The test for a negative denom guards against a flat top.
    const double denom = corr[best - 1] - 2 * corr[best] + corr[best + 1];
    if (denom < 0) offset = 0.5 * (corr[best - 1] - corr[best + 1]) / denom;
  }
  out.found = true;
  out.lagS = minS + (double(best) + offset) * 1e-3;
  // This is the value at the whole-millisecond shift, not the height of the parabola.
  out.correlation = corr[best];
  return out;
}

// Takes a copy because it sorts. Percentiles between two ranks are interpolated: for 10, 20, 30,
// 40 the median sits at rank 1.5 and is 25, and p95 sits at rank 2.85 and is 38.5.
Percentiles PercentilesOf(std::vector<double> values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const double x = q * double(values.size() - 1);
    const size_t i = size_t(x);
    const double u = x - double(i);
    return i + 1 < values.size() ? values[i] * (1 - u) + values[i + 1] * u : values[i];
  };
  p.p50 = at(0.5);
  p.p95 = at(0.95);
  return p;
}

BodyFigures Figures(const std::string& body, const std::vector<PoseRecord>& poses,
                    const TruthTrack* truth) {
  BodyFigures f;
  f.body = body;
  f.poses = poses.size();
  std::vector<double> toShare, toHost, sampleToHost;
  // Latencies count untracked poses as well, since those also travelled through the stages. The
  // fit further down uses tracked ones only.
  for (const PoseRecord& p : poses) {
    if (p.Tracked()) ++f.tracked;
    if (p.sampleNs > 0 && p.shareNs > 0) toShare.push_back(double(p.shareNs - p.sampleNs) * 1e-6);
    if (p.shareNs > 0) toHost.push_back(double(p.hostNs - p.shareNs) * 1e-6);
    if (p.sampleNs > 0) sampleToHost.push_back(double(p.hostNs - p.sampleNs) * 1e-6);
  }
  if (!poses.empty()) f.lastState = poses.back().state;
  f.trackedShare = f.poses ? double(f.tracked) / double(f.poses) : 0;
  f.sampleToShareMs = PercentilesOf(toShare);
  f.shareToHostMs = PercentilesOf(toHost);
  f.sampleToHostMs = PercentilesOf(sampleToHost);
  if (!truth || truth->Empty()) return f;

  f.lag = EstimateLag(poses, *truth);
  // The lag has to be known before pairing, or motion would count as error: at 1 m/s, 20 ms of
  // uncorrected lag adds 20 mm. If no lag was found, poses are paired at their arrival time.
  const int64_t lagNs = f.lag.found ? int64_t(std::llround(f.lag.lagS * 1e9)) : 0;
  std::vector<PosePair> pairs;
  int64_t origin = 0;
  for (const PoseRecord& p : poses) {
    if (!p.Tracked()) continue;
    auto s = truth->At(p.hostNs - lagNs);
    if (!s) continue;
    if (pairs.empty()) origin = p.hostNs;
    // The origin is subtracted as an integer before the conversion, so large clock values do not
    // cost the double any precision. Time therefore starts at 0 with the first paired pose.
    pairs.push_back({double(p.hostNs - origin) * 1e-9, s->p, p.p, s->q, p.q});
  }
  f.paired = pairs.size();
  // Leaves fitted unset, which the renderers check before they show any error or fit figures.
  if (pairs.size() < kMinPairsForFit) return f;
  f.fitted = true;
  f.fit = FitRigid(pairs);
  f.residuals = Evaluate(pairs, f.fit);
  std::vector<double> mm, deg;
  for (double e : f.residuals.positionM) mm.push_back(e * 1000.0);
  for (double e : f.residuals.rotationRad) deg.push_back(e * kRadToDeg);
  f.positionErrorMm = PercentilesOf(mm);
  f.rotationErrorDeg = PercentilesOf(deg);
  return f;
}

Report MakeReport(const RunInfo& run, const std::map<std::string, TruthTrack>& truth,
                  const std::map<std::string, std::vector<PoseRecord>>& poses,
                  const std::vector<CpuRecord>& cpu) {
  Report r;
  r.run = run;
  r.cpu = cpu;
  // Lets a body that has truth but no poses still get a row with zero poses. It is static so that
  // the reference passed on stays valid.
  static const std::vector<PoseRecord> kNone;
  // The fixed list sets the order of the rows, and other body names in the input files do not
  // reach the report.
  for (const char* body : {"head", "left", "right"}) {
    auto p = poses.find(body);
    auto t = truth.find(body);
    if (p == poses.end() && t == truth.end()) continue;
    r.bodies.push_back(Figures(body, p == poses.end() ? kNone : p->second,
                               t == truth.end() ? nullptr : &t->second));
  }
  return r;
}

namespace {

std::string Num(double v, int digits) {
  if (!std::isfinite(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

std::string Pct(const Percentiles& p, int digits) {
  return p.count ? Num(p.p50, digits) + " / " + Num(p.p95, digits) : "n/a";
}

nlohmann::json PctJson(const Percentiles& p) {
  // Null tells a reader that nothing was measured, where zeros would look like a perfect result.
  if (!p.count) return nullptr;
  return {{"count", p.count}, {"p50", p.p50}, {"p95", p.p95}};
}

nlohmann::json MatrixJson(const Eigen::Matrix3d& m) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) rows.push_back({m(i, 0), m(i, 1), m(i, 2)});
  return rows;
}

nlohmann::json VectorJson(const Eigen::Vector3d& v) { return {v[0], v[1], v[2]}; }

}  // namespace

std::string Markdown(const Report& report) {
  std::ostringstream o;
  o << "# Accuracy and latency\n\n"
    << "Scenario `" << report.run.scenario << "`, seed " << report.run.seed << ", commit `"
    << report.run.commit << "`, " << Num(report.run.seconds, 1) << " s.\n\n"
    << "Poses as the driver host received them, paired with the simulator's ground truth at their "
       "arrival time minus the body's end-to-end lag. Each body gets one rigid fit over the run "
       "(no scale): the estimate's world frame against the truth's (R_world, t_world) and the "
       "estimate's body frame against the truth's (R_body, t_body); errors are what remains. "
       "Drift is the slope of that remainder over the run.\n\n";
  o << "## Accuracy\n\n"
    << "| body | poses | tracked | paired | position RMSE (mm) | position p50 / p95 (mm) | "
       "rotation RMSE (deg) | rotation p50 / p95 (deg) | drift (mm/min) | drift (deg/min) |\n"
    << "|---|---|---|---|---|---|---|---|---|---|\n";
  for (const BodyFigures& b : report.bodies) {
    o << "| " << b.body << " | " << b.poses << " | " << Num(100.0 * b.trackedShare, 1) << " % | "
      << b.paired << " | ";
    // Both branches must fill the six columns that remain in the header, or the table row breaks.
    if (b.fitted)
      o << Num(b.residuals.positionRmseMm, 2) << " | " << Pct(b.positionErrorMm, 2) << " | "
        << Num(b.residuals.rotationRmseDeg, 3) << " | " << Pct(b.rotationErrorDeg, 3) << " | "
        << Num(b.residuals.driftMmPerMin, 2) << " | " << Num(b.residuals.driftDegPerMin, 3)
        << " |\n";
    else
      o << "n/a | n/a | n/a | n/a | n/a | n/a |\n";
  }
  o << "\nThe head's figure is its ATE (RMSE of the position after the fit).\n\n## Fits\n\n";
  for (const BodyFigures& b : report.bodies) {
    if (!b.fitted) {
      o << "- " << b.body << ": not fitted (" << b.paired << " tracked poses with truth"
        << (b.lastState.empty() ? "" : "; last state " + b.lastState) << ")\n";
      continue;
    }
    // Rotations are cut down to their angle here; the full matrices are in the JSON.
    o << "- " << b.body << ": world rotation " << Num(AngleOf(b.fit.R_world) * kRadToDeg, 2)
      << " deg, world translation (" << Num(b.fit.t_world[0] * 1000, 1) << ", "
      << Num(b.fit.t_world[1] * 1000, 1) << ", " << Num(b.fit.t_world[2] * 1000, 1)
      << ") mm; body rotation " << Num(AngleOf(b.fit.R_body) * kRadToDeg, 2) << " deg"
      << (b.fit.bodyRotationObservable ? "" : " (not observable: too little rotation; taken as 0)")
      << ", body offset (" << Num(b.fit.t_body[0] * 1000, 1) << ", "
      << Num(b.fit.t_body[1] * 1000, 1) << ", " << Num(b.fit.t_body[2] * 1000, 1) << ") mm\n";
  }
  o << "\n## Latency\n\n"
    << "| body | simulator sample to share p50 / p95 (ms) | share to driver host p50 / p95 (ms) | "
       "sample to driver host p50 / p95 (ms) | end-to-end lag (ms) | rate correlation |\n"
    << "|---|---|---|---|---|---|\n";
  for (const BodyFigures& b : report.bodies)
    o << "| " << b.body << " | " << Pct(b.sampleToShareMs, 2) << " | " << Pct(b.shareToHostMs, 2)
      << " | " << Pct(b.sampleToHostMs, 2) << " | "
      << (b.lag.found ? Num(b.lag.lagS * 1000, 1) : std::string("n/a")) << " | "
      << (b.lag.found ? Num(b.lag.correlation, 3) : std::string("n/a")) << " |\n";
  o << "\nStages come from the time stamps the poses carry (n/a where a stage's stamps are not "
       "carried). The end-to-end lag is the shift that best aligns the estimated and true angular "
       "speeds.\n\n## CPU\n\n| process | CPU (s) | wall (s) | CPU (% of one core) |\n"
    << "|---|---|---|---|\n";
  // The share is relative to one core: 30 CPU seconds over 60 s of wall time is 50 %, and a
  // process with several busy threads can exceed 100 %.
  for (const CpuRecord& c : report.cpu)
    o << "| " << c.name << " | " << Num(c.cpuSeconds, 2) << " | " << Num(c.wallSeconds, 1) << " | "
      << (c.wallSeconds > 0 ? Num(100.0 * c.cpuSeconds / c.wallSeconds, 1) : std::string("n/a"))
      << " |\n";
  return o.str();
}

std::string Json(const Report& report) {
  nlohmann::json j;
  j["scenario"] = report.run.scenario;
  j["seed"] = report.run.seed;
  j["commit"] = report.run.commit;
  j["seconds"] = report.run.seconds;
  j["bodies"] = nlohmann::json::array();
  for (const BodyFigures& b : report.bodies) {
    nlohmann::json x;
    x["body"] = b.body;
    x["poses"] = b.poses;
    x["tracked"] = b.tracked;
    x["tracked_share"] = b.trackedShare;
    x["paired"] = b.paired;
    x["last_state"] = b.lastState;
    // Both arms are wrapped in json because the conditional needs a single type. A lag that was
    // not found is written as null, with the key still present.
    x["lag_ms"] = b.lag.found ? nlohmann::json(b.lag.lagS * 1000) : nlohmann::json(nullptr);
    x["lag_correlation"] =
        b.lag.found ? nlohmann::json(b.lag.correlation) : nlohmann::json(nullptr);
    x["latency_ms"] = {{"sample_to_share", PctJson(b.sampleToShareMs)},
                       {"share_to_host", PctJson(b.shareToHostMs)},
                       {"sample_to_host", PctJson(b.sampleToHostMs)}};
    // Unlike the lag, these keys are missing altogether when there was no fit, so a reader must
    // test for them.
    if (b.fitted) {
      x["position_rmse_mm"] = b.residuals.positionRmseMm;
      x["rotation_rmse_deg"] = b.residuals.rotationRmseDeg;
      x["position_error_mm"] = PctJson(b.positionErrorMm);
      x["rotation_error_deg"] = PctJson(b.rotationErrorDeg);
      x["drift_mm_per_min"] = b.residuals.driftMmPerMin;
      x["drift_deg_per_min"] = b.residuals.driftDegPerMin;
      x["fit"] = {{"R_world", MatrixJson(b.fit.R_world)},
                  {"t_world_m", VectorJson(b.fit.t_world)},
                  {"R_body", MatrixJson(b.fit.R_body)},
                  {"t_body_m", VectorJson(b.fit.t_body)},
                  {"body_rotation_observable", b.fit.bodyRotationObservable}};
    }
    j["bodies"].push_back(x);
  }
  j["cpu"] = nlohmann::json::array();
  // With no wall time the percentage is written as 0, where the Markdown table says n/a.
  for (const CpuRecord& c : report.cpu)
    j["cpu"].push_back(
        {{"process", c.name},
         {"cpu_s", c.cpuSeconds},
         {"wall_s", c.wallSeconds},
         {"percent", c.wallSeconds > 0 ? 100.0 * c.cpuSeconds / c.wallSeconds : 0.0}});
  // Names from the input files may hold bytes that are not UTF-8: replaced, not refused.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Reads like a report on the latest pose but starts from scratch on each call: the fit is
// recomputed over the poses up to the one shown, and no lag is estimated or subtracted.
std::string LiveLine(const std::map<std::string, TruthTrack>& truth,
                     const std::map<std::string, std::vector<PoseRecord>>& poses) {
  std::ostringstream o;
  bool firstBody = true;
  for (const char* body : {"head", "left", "right"}) {
    o << (firstBody ? "" : " | ") << body << " ";
    firstBody = false;
    auto p = poses.find(body);
    auto t = truth.find(body);
    const TruthTrack* track = t == truth.end() ? nullptr : &t->second;
    if (p == poses.end() || p->second.empty()) {
      o << "no pose";
      continue;
    }
    const std::vector<PoseRecord>& all = p->second;
    // The list is known not to be empty here, so the subtraction cannot wrap. With poses 10 ms
    // apart and truth ending 25 ms before the newest, the loop steps back three poses. If the
    // truth is a second or more behind, the newest pose stays.
    size_t shown = all.size() - 1;
    // The truth is written a little behind the present: show the latest pose it reaches.
    if (track && !track->Empty())
      while (shown > 0 && all[shown].hostNs > track->LastNs() &&
             all[shown].hostNs - track->LastNs() < 1'000'000'000)
        --shown;
    const PoseRecord& last = all[shown];
    o << last.state << " (" << Num(last.p[0] * 1000, 0) << " " << Num(last.p[1] * 1000, 0) << " "
      << Num(last.p[2] * 1000, 0) << ") mm";
    if (!track) continue;
    auto now = track->At(last.hostNs);
    if (now)
      o << " truth (" << Num(now->p[0] * 1000, 0) << " " << Num(now->p[1] * 1000, 0) << " "
        << Num(now->p[2] * 1000, 0) << ") mm";
    // The pose shown must itself be tracked and have truth, because the error below is read from
    // the last pair collected.
    if (!last.Tracked() || !now) continue;
    // Errors after the fit over every tracked pose so far, paired at arrival time.
    std::vector<PosePair> pairs;
    for (size_t i = 0; i <= shown; ++i) {
      const PoseRecord& r = all[i];
      if (!r.Tracked()) continue;
      auto s = track->At(r.hostNs);
      // The time is left at 0 because only drift uses it, and drift is not shown here.
      if (s) pairs.push_back({0, s->p, r.p, s->q, r.q});
    }
    if (pairs.size() < kMinPairsForFit) {
      o << " fitting";
      continue;
    }
    const RigidFit fit = FitRigid(pairs);
    // The last pair belongs to the pose shown, so the fit uses the whole history but the error is
    // that of this one pose, at index 0.
    const Residuals r = Evaluate({pairs.back()}, fit);
    o << " err " << Num(r.positionM[0] * 1000, 1) << " mm " << Num(r.rotationRad[0] * kRadToDeg, 2)
      << " deg";
  }
  return o.str();
}

}  // namespace orvel::report
