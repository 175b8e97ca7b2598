// Accuracy and latency of the poses that reach the driver host, measured against the simulator's
// ground truth: the readers of the three text files a run leaves, the maths (interpolated truth,
// rigid fit, lag from angular rates, percentiles) and the writers of the report.
//
// Files (whitespace-separated columns, '#' starts a comment line; times are CLOCK_MONOTONIC ns):
//   truth  "BODY T_NS PX PY PZ QW QX QY QZ"            body head, left or right; metres
//   poses  "BODY STATE T_SAMPLE T_SHARE T_HOST PX PY PZ QW QX QY QZ"
//          STATE "tracked" or a word for why not; T_SAMPLE (the simulator sample the pose comes
//          from) and T_SHARE (when it was published on the bus or the service's share) are 0
//          where unknown; T_HOST is when the driver host received it
//   cpu    "NAME CPU_SECONDS WALL_SECONDS"
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::report {

struct TruthSample {
  int64_t tNs = 0;
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};

// One body's truth, sorted by time; poses between samples are interpolated (linear position,
// slerp), never across a gap longer than maxGapNs nor outside the samples.
class TruthTrack {
 public:
  static constexpr int64_t kMaxGapNs = 100'000'000;
  void Add(const TruthSample& s) { samples_.push_back(s); }
  void Sort();
  bool Empty() const { return samples_.empty(); }
  size_t Size() const { return samples_.size(); }
  int64_t LastNs() const { return samples_.empty() ? 0 : samples_.back().tNs; }
  std::optional<TruthSample> At(int64_t tNs) const;
  // Angular speed (rad/s) over [t - halfSpan, t + halfSpan].
  std::optional<double> AngularSpeed(int64_t tNs, int64_t halfSpanNs) const;

 private:
  std::vector<TruthSample> samples_;
};

struct PoseRecord {
  std::string state;  // "tracked" or why not
  int64_t sampleNs = 0, shareNs = 0, hostNs = 0;
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  bool Tracked() const { return state == "tracked"; }
};

struct CpuRecord {
  std::string name;
  double cpuSeconds = 0, wallSeconds = 0;
};

// Readers: false with "FILE:LINE: why" for a line that does not parse; a partly written last
// line (a file still growing) is skipped when `allowTornTail`.
bool ReadTruth(const std::string& path, std::map<std::string, TruthTrack>* out, std::string* error,
               bool allowTornTail = false);
bool ReadPoses(const std::string& path, std::map<std::string, std::vector<PoseRecord>>* out,
               std::string* error, bool allowTornTail = false);
bool ReadCpu(const std::string& path, std::vector<CpuRecord>* out, std::string* error);

// est = T_world (truth) T_body: the estimate's world and body frames against the truth's.
struct RigidFit {
  Eigen::Matrix3d R_world = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t_world = Eigen::Vector3d::Zero();
  Eigen::Matrix3d R_body = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t_body = Eigen::Vector3d::Zero();
  bool bodyRotationObservable = false;  // enough rotation about two axes to separate R_body
};

struct PosePair {
  double t = 0;  // seconds from the first pair
  Eigen::Vector3d pTruth, pEst;
  Eigen::Quaterniond qTruth, qEst;
};

// Least-squares fit of the world frame and the body offset: R_body from the rotation axes of
// relative motions (hand-eye), R_world from the attitudes, then both translations linearly.
RigidFit FitRigid(const std::vector<PosePair>& pairs);

struct Residuals {
  std::vector<double> positionM, rotationRad;  // per pair, after the fit
  double positionRmseMm = 0, rotationRmseDeg = 0;
  double driftMmPerMin = 0, driftDegPerMin = 0;  // slope of the residual over time
};
Residuals Evaluate(const std::vector<PosePair>& pairs, const RigidFit& fit);

struct LagEstimate {
  bool found = false;
  double lagS = 0;         // estimates arrive this much after the truth they show
  double correlation = 0;  // of the aligned angular speeds, at the best shift
};
// The shift (within [minS, maxS]) that best aligns the estimates' angular speed, by arrival
// time, with the truth's (normalised cross-correlation, 1 ms steps, parabolic refinement).
LagEstimate EstimateLag(const std::vector<PoseRecord>& poses, const TruthTrack& truth,
                        double minS = -0.1, double maxS = 0.5);

struct Percentiles {
  size_t count = 0;
  double p50 = 0, p95 = 0;
};
Percentiles PercentilesOf(std::vector<double> values);

struct BodyFigures {
  std::string body;
  size_t poses = 0, tracked = 0, paired = 0;
  double trackedShare = 0;  // of the poses received
  LagEstimate lag;
  bool fitted = false;
  RigidFit fit;
  Residuals residuals;
  Percentiles positionErrorMm, rotationErrorDeg;
  Percentiles sampleToShareMs, shareToHostMs, sampleToHostMs;
  std::string lastState;
};

struct RunInfo {
  std::string scenario, commit;
  uint64_t seed = 0;
  double seconds = 0;
};

struct Report {
  RunInfo run;
  std::vector<BodyFigures> bodies;  // head, left, right (those with poses or truth)
  std::vector<CpuRecord> cpu;
};

// The figures of one body: poses paired with the truth at arrival time minus the lag.
BodyFigures Figures(const std::string& body, const std::vector<PoseRecord>& poses,
                    const TruthTrack* truth);
Report MakeReport(const RunInfo& run, const std::map<std::string, TruthTrack>& truth,
                  const std::map<std::string, std::vector<PoseRecord>>& poses,
                  const std::vector<CpuRecord>& cpu);

std::string Markdown(const Report& report);
std::string Json(const Report& report);

// One status line: each body's latest pose (the latest the truth reaches, when the truth is
// there) with its tracking state, beside the truth at its arrival time and, when tracked, its
// errors after the fit over every tracked pose so far.
std::string LiveLine(const std::map<std::string, TruthTrack>& truth,
                     const std::map<std::string, std::vector<PoseRecord>>& poses);

}  // namespace orvel::report
