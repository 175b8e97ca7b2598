// Relocalisation cost and accuracy with the shipped vocabulary on rendered views along room-walk.
//
// Records come from the stereo frame pipeline at 25 poses along room-walk; queries are the
// detector's features of views offset from those poses.
// Cost: ms per Relocalize against 25 and 300 records, split into transform, scoring, matching and
// PnP; baselines in the same run: the query's feature extraction that precedes every attempt,
// and ratio matching against every record without the vocabulary.
// Accuracy (printed before the benchmarks): success rate and pose error by query offset up to
// 0.3 m / 15 deg, beside the same figures without the vocabulary (every record matched, the five
// with the most matches verified).
#include <benchmark/benchmark.h>

#include <Eigen/LU>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/named_sequences.h"
#include "tests/tracking/relocalization_fixture.h"

namespace {

const std::string kShipped =
    std::string(ORVEL_SOURCE_DIR) + "/orvel_system/src/orvelhmd_6dof/vslam_vocabulary.fbow";

constexpr uint64_t kSeed = 7;  // textures of the walk's room; the vocabulary saw other rooms

// Left-camera poses at n evenly spaced times of a named sequence.
std::vector<Eigen::Matrix4d> PosesAlong(const orvel::sim::NamedSequence& seq, int n) {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < n; ++i) {
    const orvel::sim::TrajectorySample s = seq.trajectory->At(seq.trajectory->Duration() * i / n);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = s.R_world_cam;
    T.topRightCorner<3, 1>() = s.p_world_cam;
    poses.push_back(T);
  }
  return poses;
}

orvel::sim::NamedSequence Walk(uint64_t seed) {
  orvel::sim::NamedSequence seq;
  orvel::sim::MakeNamedSequence("room-walk", seed, &seq);
  return seq;
}

struct Setup {
  orvel::sim::NamedSequence walkSeq = Walk(kSeed);
  orvel::test::RenderedRoom room{walkSeq.scene};
  std::vector<Eigen::Matrix4d> walk = PosesAlong(walkSeq, 25);
  std::unique_ptr<VSLAM_LoopCloser> lc25, lc300;
  // The 25 walk records as the no-vocabulary baseline sees them.
  std::vector<VSLAM_LoopCloser::KeyframeRecord> records;
  orvel::test::RenderedRoom::Features query;  // 0.1 m / 5 deg from keyframe 0

  Setup() {
    lc25 = std::make_unique<VSLAM_LoopCloser>(kShipped, 0.04, 3.0);
    lc300 = std::make_unique<VSLAM_LoopCloser>(kShipped, 0.04, 3.0);
    for (auto* lc : {lc25.get(), lc300.get()}) lc->SetCamera(room.camera.get());
    for (int i = 0; i < 25; ++i) {
      VSLAM_StereoFrame frame = room.Frame(walk[i], static_cast<uint64_t>(i));
      if (!ExtractStereoFeatures(frame, room.config)) {
        std::printf("walk keyframe %d: frame not valid\n", i);
        continue;
      }
      for (auto* lc : {lc25.get(), lc300.get()})
        lc->AddKeyframe(i, frame.keypoints, frame.descriptors, frame.points, frame.hasDepth,
                        frame.pose);
      VSLAM_LoopCloser::KeyframeRecord rec;
      rec.id = i;
      rec.keypoints = frame.keypoints;
      rec.descriptors = frame.descriptors;
      for (size_t k = 0; k < frame.points.size(); ++k) {
        const Eigen::Vector3f X = frame.points[k].cast<float>();
        rec.points.emplace_back(X.x(), X.y(), X.z());
        rec.pointValid.push_back(frame.hasDepth[k] != 0);
      }
      rec.pose = frame.pose;
      records.push_back(std::move(rec));
    }
    // 275 records of rooms with other textures along the same walk: 55 views, each stored five
    // times.
    int id = 25;
    for (uint64_t seed = 2001; seed < 2006; ++seed) {
      const orvel::test::RenderedRoom other(seed);
      const std::vector<Eigen::Matrix4d> poses = PosesAlong(Walk(seed), 11);
      for (size_t v = 0; v < poses.size(); ++v)
        for (int copy = 0; copy < 5; ++copy) other.AddRecord(*lc300, id++, poses[v], v);
    }
    query = room.Query(orvel::test::Offset(walk[0], {0.06, -0.03, 0.07}, 5.0, {0.2, 1, 0.1}), 1000);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// Without a vocabulary: ratio matching against every record, PnP on the five with the most
// matches (at least 15), as Relocalize does with its candidates.
bool RelocalizeWithoutVocabulary(const VSLAM_LoopCloser& lc,
                                 const std::vector<VSLAM_LoopCloser::KeyframeRecord>& records,
                                 const orvel::test::RenderedRoom::Features& q,
                                 Eigen::Matrix4d* pose) {
  std::vector<std::pair<size_t, size_t>> ranked;  // (matches, record)
  std::vector<std::vector<cv::DMatch>> matches(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    matches[r] = VSLAM_LoopCloser::MatchRatio(q.descriptors, records[r].descriptors, 0.75f);
    ranked.emplace_back(matches[r].size(), r);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t c = 0; c < std::min<size_t>(5, ranked.size()); ++c) {
    if (ranked[c].first < 15) break;
    const auto& rec = records[ranked[c].second];
    Eigen::Matrix4d T;
    if (!lc.VerifyPnP(q.keypoints, rec, matches[ranked[c].second], &T)) continue;
    *pose = rec.pose * T.partialPivLu().inverse();
    return true;
  }
  return false;
}

struct Tally {
  int ok = 0;
  double sum = 0, worst = 0, worstDeg = 0;
  void Add(const Eigen::Matrix4d& P, const Eigen::Matrix4d& truth) {
    const double e = orvel::test::TranslationError(P, truth);
    ++ok;
    sum += e;
    worst = std::max(worst, e);
    worstDeg = std::max(worstDeg, orvel::test::RotationErrorDeg(P, truth));
  }
  void Print(const char* label, const char* method, size_t n) const {
    std::printf("%-14s %-14s %5d/%-2zu %12.2f %12.2f %12.3f\n", label, method, ok, n,
                ok ? 1000 * sum / ok : 0.0, 1000 * worst, worstDeg);
  }
};

void PrintAccuracy() {
  Setup& s = S();
  struct Level {
    double metres, degrees;
  };
  const Level levels[] = {{0.05, 2}, {0.1, 5}, {0.2, 10}, {0.3, 15}};
  std::printf(
      "Relocalisation along room-walk: %zu keyframe records, one query per record and "
      "offset level\n",
      s.records.size());
  std::printf("%-14s %-14s %8s %12s %12s %12s\n", "offset", "method", "success", "mean err mm",
              "max err mm", "max err deg");
  uint64_t key = 100;
  for (const Level& l : levels) {
    Tally withVocabulary, without;
    for (size_t i = 0; i < s.walk.size(); ++i) {
      const double a = 1.3 * static_cast<double>(i);
      const Eigen::Vector3d dir(std::cos(a), 0.3 * std::sin(2 * a), std::sin(a));
      const Eigen::Matrix4d T_w_c = orvel::test::Offset(s.walk[i], dir.normalized() * l.metres,
                                                        l.degrees, {std::sin(a), 1.0, std::cos(a)});
      const Eigen::Matrix4d truth = s.room.RectifiedPose(T_w_c);
      const auto f = s.room.Query(T_w_c, ++key);
      cv::Mat pose;
      if (s.lc25->Relocalize(f.keypoints, f.descriptors, pose))
        withVocabulary.Add(orvel::test::ToEigen(pose), truth);
      Eigen::Matrix4d P;
      if (RelocalizeWithoutVocabulary(*s.lc25, s.records, f, &P)) without.Add(P, truth);
    }
    char label[32];
    std::snprintf(label, sizeof label, "%.2f m/%2.0f deg", l.metres, l.degrees);
    withVocabulary.Print(label, "vocabulary", s.walk.size());
    without.Print("", "match all", s.walk.size());
  }
}

void BM_Relocalize(benchmark::State& state) {
  Setup& s = S();
  VSLAM_LoopCloser& lc = state.range(0) == 25 ? *s.lc25 : *s.lc300;
  VSLAM_LoopCloser::RelocalizeStats sum;
  int found = 0;
  for (auto _ : state) {
    cv::Mat pose;
    found += lc.Relocalize(s.query.keypoints, s.query.descriptors, pose) ? 1 : 0;
    const auto& st = lc.LastStats();
    sum.transformMs += st.transformMs;
    sum.scoringMs += st.scoringMs;
    sum.matchingMs += st.matchingMs;
    sum.pnpMs += st.pnpMs;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(lc.KeyframeCount());
  state.counters["transform_ms"] = sum.transformMs / n;
  state.counters["scoring_ms"] = sum.scoringMs / n;
  state.counters["matching_ms"] = sum.matchingMs / n;
  state.counters["pnp_ms"] = sum.pnpMs / n;
  state.counters["success"] = found / n;
}
BENCHMARK(BM_Relocalize)->Arg(25)->Arg(300)->Unit(benchmark::kMillisecond);

// Baseline: the query's feature extraction, which every relocalisation attempt runs first.
void BM_Baseline_QueryFeatures(benchmark::State& state) {
  Setup& s = S();
  const VSLAM_StereoFrame frame = s.room.Frame(s.walk[0], 0);
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    s.room.config.detector->detectAndCompute(frame.left, cv::noArray(), keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
}
BENCHMARK(BM_Baseline_QueryFeatures)->Unit(benchmark::kMillisecond);

// Baseline: ratio matching against every record, without the vocabulary's candidate selection.
void BM_Baseline_MatchEveryRecord(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    size_t total = 0;
    for (int r = 0; r < state.range(0); ++r)
      total += VSLAM_LoopCloser::MatchRatio(s.query.descriptors,
                                            s.records[r % s.records.size()].descriptors, 0.75f)
                   .size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Baseline_MatchEveryRecord)->Arg(25)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrintAccuracy();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
