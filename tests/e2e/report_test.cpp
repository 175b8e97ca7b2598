// The accuracy/latency report: fed a synthetic run whose estimates are the truth moved by a known
// rigid transform, with noise and a 20 ms delay, it recovers the transform, the noise level and
// the delay; its readers refuse malformed lines; the program writes both files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"
#include "tools/orvel_report/pose_report.h"

namespace {

using orvel::report::PoseRecord;
using orvel::report::TruthSample;
using orvel::report::TruthTrack;

// The host clock starts well above zero because the pose lines use a stamp of 0 where a time is
// unknown.
constexpr int64_t kStartNs = 5'000'000'000;  // the run starts at 5 s of host time
constexpr double kSeconds = 30;
constexpr int64_t kDelayNs = 20'000'000;
// Standard deviations for each axis, in metres and radians; the report's figures are in
// millimetres and degrees.
constexpr double kPosNoiseM = 0.001, kRotNoiseRad = 0.1 * M_PI / 180;

// A body turning about changing axes at changing speed, moving within half a metre.
TruthSample TruthAt(int64_t tNs, double phase) {
  // Seconds since the run's start, so the motion does not depend on the chosen kStartNs.
  const double t = double(tNs - kStartNs) * 1e-9;
  TruthSample s;
  s.tNs = tNs;
  // The phase makes the head (0) and the left hand (1) move differently, so poses matched with the
  // other body's truth would not fit.
  s.p = Eigen::Vector3d(0.3 * std::sin(0.7 * t + phase), 1.6 + 0.1 * std::sin(1.3 * t),
                        0.2 * std::cos(0.5 * t + phase));
  // Turning about several axes is what makes the body offset separable: with one fixed axis, the
  // part of t_body along it would stay constant and look like a part of t_world.
  s.q = Eigen::AngleAxisd(0.6 * std::sin(0.9 * t + phase) + 0.3 * std::sin(2.7 * t),
                          Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(0.4 * std::sin(1.7 * t), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(0.3 * std::sin(0.6 * t + 2 * phase), Eigen::Vector3d::UnitZ());
  return s;
}

// Takes a truth pose (p, R) to an estimate: position R_world * (p + R * t_body) + t_world,
// rotation R_world * R * R_body. So t_body is in the body's own axes and t_world in the axes of
// the estimate's world.
struct Offset {
  Eigen::Matrix3d R_world, R_body;
  Eigen::Vector3d t_world, t_body;
};

// All four parts are far larger than the test's bounds: t_world is about 1.33 m long and t_body
// about 59 mm, against 1 mm allowed. A fit that drops or swaps a part cannot pass.
Offset KnownOffset() {
  Offset o;
  o.R_world = (Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()) *
               Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitX()))
                  .toRotationMatrix();
  o.t_world = Eigen::Vector3d(0.5, -1.2, 0.3);
  o.R_body = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  o.t_body = Eigen::Vector3d(0.03, -0.01, 0.05);
  return o;
}

std::map<std::string, TruthTrack> MakeTruth() {
  std::map<std::string, TruthTrack> truth;
  // Both ends are included: 30 s in steps of 5 ms give 6001 samples a body. The right hand gets no
  // track, which leaves it without truth in the tests below.
  for (int64_t t = kStartNs; t <= kStartNs + int64_t(kSeconds * 1e9); t += 5'000'000) {
    truth["head"].Add(TruthAt(t, 0));
    truth["left"].Add(TruthAt(t, 1));
  }
  for (auto& [body, track] : truth) track.Sort();
  return truth;
}

// Poses at 90 Hz by arrival time: the truth 20 ms earlier through the offset, with noise; every
// `untrackedEvery`-th pose (0: none) is a searching one.
std::vector<PoseRecord> MakePoses(double phase, const Offset& o, int untrackedEvery,
                                  uint32_t seed) {
  // A fixed seed repeats the same noise on each run, so the bounds are not tested against a new
  // draw every time.
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  std::vector<PoseRecord> poses;
  int k = 0;
  // Starting 100 ms in puts the first sample time, 20 ms earlier, at 80 ms, inside the truth. The
  // steps up to the run's end give 2692 poses.
  for (int64_t host = kStartNs + 100'000'000; host < kStartNs + int64_t(kSeconds * 1e9);
       host += 11'111'111, ++k) {
    // Taken from the formula at the exact sample time, not from the 5 ms grid, so whatever the
    // report does between grid samples counts towards its error.
    const TruthSample s = TruthAt(host - kDelayNs, phase);
    PoseRecord r;
    r.sampleNs = host - kDelayNs;
    r.hostNs = host;
    // The count starts at 0, so the first pose is a searching one whenever the share is not 0.
    // With 4, poses 0, 4, 8 and so on are searching: 673 of 2692. They keep a plausible pose, so
    // only the state sets them apart.
    r.state = untrackedEvery && k % untrackedEvery == 0 ? "searching" : "tracked";
    const Eigen::Matrix3d R = s.q.toRotationMatrix();
    // R * t_body swings with the body, while t_world stays put. The noise is added last, in the
    // estimate's world axes.
    r.p = o.R_world * (s.p + R * o.t_body) + o.t_world +
          kPosNoiseM * Eigen::Vector3d(n(rng), n(rng), n(rng));
    // A rotation vector: its length is the angle, its direction the axis. It is multiplied on the
    // right, so it acts in the device's own axes, after R_body.
    const Eigen::Vector3d noise = kRotNoiseRad * Eigen::Vector3d(n(rng), n(rng), n(rng));
    r.q =
        Eigen::Quaterniond(o.R_world * R * o.R_body *
                           Eigen::AngleAxisd(noise.norm(), noise.normalized()).toRotationMatrix());
    poses.push_back(r);
  }
  return poses;
}

// The angle in degrees, 0 to 180, of the one turn that takes a to b, whatever its axis.
double AngleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle() * 180 / M_PI;
}

TEST(PoseReport, RecoversRigidOffsetNoiseAndDelay) {
  const auto truth = MakeTruth();
  const Offset o = KnownOffset();
  const auto head = MakePoses(0, o, 0, 7);
  const orvel::report::BodyFigures f = orvel::report::Figures("head", head, &truth.at("head"));

  ASSERT_TRUE(f.lag.found);
  std::printf("lag %.2f ms (correlation %.3f); ATE %.3f mm, rotation %.4f deg, drift %.3f mm/min\n",
              f.lag.lagS * 1e3, f.lag.correlation, f.residuals.positionRmseMm,
              f.residuals.rotationRmseDeg, f.residuals.driftMmPerMin);
  // Poses come 11.1 ms apart and 20 ms is no multiple of that, so 2 ms asks for a lag finer than
  // one pose step.
  EXPECT_NEAR(f.lag.lagS, 0.020, 0.002);
  EXPECT_GT(f.lag.correlation, 0.9);

  ASSERT_TRUE(f.fitted);
  EXPECT_TRUE(f.fit.bodyRotationObservable);
  EXPECT_LT(AngleBetween(f.fit.R_world, o.R_world), 0.05);
  EXPECT_LT(AngleBetween(f.fit.R_body, o.R_body), 0.05);
  // Each axis has 1 mm of noise a pose, but over 2692 poses it averages out to some hundredths of
  // a millimetre, which leaves room under this bound.
  EXPECT_LT((f.fit.t_world - o.t_world).norm(), 0.001);
  EXPECT_LT((f.fit.t_body - o.t_body).norm(), 0.001);
  // Three axes of 1 mm and of 0.1 deg noise: sqrt(3) of each.
  EXPECT_NEAR(f.residuals.positionRmseMm, std::sqrt(3.0), 0.25);
  EXPECT_NEAR(f.residuals.rotationRmseDeg, 0.1 * std::sqrt(3.0), 0.03);
  // The offset is constant over the run, so the error has no trend in time.
  EXPECT_LT(f.residuals.driftMmPerMin, 0.5);
  // Each pose carries both stamps exactly 20 ms apart, so this figure needs only a rounding
  // margin, unlike the lag above.
  EXPECT_NEAR(f.sampleToHostMs.p50, 20.0, 1e-6);
  EXPECT_EQ(f.sampleToShareMs.count, 0u);  // no share stamps in this run
  EXPECT_DOUBLE_EQ(f.trackedShare, 1.0);
}

// Three cases side by side: a head that is always tracked, a left hand searching every fourth
// pose, and a right hand never tracked and without truth.
TEST(PoseReport, HandFiguresCountTrackedShareAndTheReportCarriesThem) {
  const auto truth = MakeTruth();
  const Offset o = KnownOffset();
  std::map<std::string, std::vector<PoseRecord>> poses{
      {"head", MakePoses(0, o, 0, 1)}, {"left", MakePoses(1, o, 4, 2)}, {"right", {}}};
  for (int i = 0; i < 50; ++i) {
    PoseRecord r;
    r.state = "searching";
    r.hostNs = kStartNs + i * 11'111'111;
    poses["right"].push_back(r);
  }
  const orvel::report::Report report = orvel::report::MakeReport(
      {"short", "abc123", 42, kSeconds}, truth, poses, {{"orvel-sim", 3.0, 30.0}});
  // The bodies come in the order head, left, right; the indices below, here and in the JSON, rely
  // on it.
  ASSERT_EQ(report.bodies.size(), 3u);
  const auto& left = report.bodies[1];
  EXPECT_NEAR(left.trackedShare, 0.75, 0.01);
  EXPECT_NEAR(left.lag.lagS, 0.020, 0.003);
  // A little wider than the head's bound, as a quarter of the poses is not tracked.
  EXPECT_NEAR(left.residuals.positionRmseMm, std::sqrt(3.0), 0.3);
  const auto& right = report.bodies[2];
  EXPECT_EQ(right.tracked, 0u);
  EXPECT_FALSE(right.fitted);
  EXPECT_EQ(right.lastState, "searching");

  const auto json = nlohmann::json::parse(orvel::report::Json(report));
  EXPECT_EQ(json["scenario"], "short");
  EXPECT_EQ(json["seed"], 42);
  EXPECT_EQ(json["commit"], "abc123");
  EXPECT_NEAR(json["bodies"][0]["lag_ms"].get<double>(), 20.0, 2.0);
  EXPECT_NEAR(json["bodies"][0]["position_rmse_mm"].get<double>(), std::sqrt(3.0), 0.25);
  // A lag that was not found is null, so that it cannot be read as a lag of zero.
  EXPECT_TRUE(json["bodies"][2]["lag_ms"].is_null());
  // 3 s of processor time in 30 s of run is 10 % of one core.
  EXPECT_NEAR(json["cpu"][0]["percent"].get<double>(), 10.0, 1e-9);
  const std::string md = orvel::report::Markdown(report);
  EXPECT_NE(md.find("| head | "), std::string::npos);
  EXPECT_NE(md.find("| orvel-sim | 3.00 | 30.0 | 10.0 |"), std::string::npos);
  EXPECT_NE(md.find("right: not fitted (0 tracked poses with truth; last state searching)"),
            std::string::npos);
}

TEST(PoseReport, ReadersRefuseMalformedLinesAndSkipATornTailOnlyWhenAsked) {
  const std::string dir = orvel::test::MakeTempSubdir("report-read");
  // `ok` is the result of a strict read, `okTorn` that of a read which may skip an unfinished last
  // line.
  struct Case {
    const char* text;
    bool ok, okTorn;
  };
  // Only the second text lacks its final newline, so it alone is forgiven as torn; a bad last line
  // that is complete stays an error in both modes.
  const Case cases[] = {
      {"# comment\nhead 100 0 0 0 1 0 0 0\nhead 200 0 0 1 1 0 0 0\n", true, true},
      {"head 100 0 0 0 1 0 0 0\nhead 200 0 0", false, true},  // still being written
      {"head 100 0 0 0 1 0 0 0\nhead x 0 0 0 1 0 0 0\n", false, false},
      {"head 100 0 0 0 0 0 0 0\n", false, false},    // not a rotation
      {"head 100 0 0 0 1 0 0 0 9\n", false, false},  // a field too many
      {"head 100 nan 0 0 1 0 0 0\n", false, false},
      {"head -5 0 0 0 1 0 0 0\n", false, false},                   // before the clock's start
      {"head 9000000000000000000 0 0 0 1 0 0 0\n", false, false},  // beyond any run
      {"head 100 1e9 0 0 1 0 0 0\n", false, false},                // a million km away
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/truth.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read.
    std::ofstream(path, std::ios::trunc) << c.text;
    std::map<std::string, TruthTrack> truth;
    std::string error;
    EXPECT_EQ(orvel::report::ReadTruth(path, &truth, &error), c.ok) << c.text;
    if (!c.ok) {
      // The message must name the file it refused.
      EXPECT_NE(error.find(path + ":"), std::string::npos) << error;
    }
    EXPECT_EQ(orvel::report::ReadTruth(path, &truth, &error, true), c.okTorn) << c.text;
  }
  std::map<std::string, std::vector<PoseRecord>> poses;
  std::string error;
  const std::string path = dir + "/poses.txt";
  // After the state come the sample, share and host times, then the position and the quaternion
  // with w first. The second line has 0 for the two times it does not know.
  std::ofstream(path) << "left tracked 1 2 3 0 0 0 1 0 0 0\nleft searching 0 0 4 0 0 0 1 0 0 0\n";
  ASSERT_TRUE(orvel::report::ReadPoses(path, &poses, &error)) << error;
  ASSERT_EQ(poses["left"].size(), 2u);
  EXPECT_EQ(poses["left"][0].shareNs, 2);
  EXPECT_FALSE(poses["left"][1].Tracked());
  std::vector<orvel::report::CpuRecord> cpu;
  // Negative processor time is refused.
  std::ofstream(dir + "/cpu.txt") << "orvel-sim -1 30\n";
  EXPECT_FALSE(orvel::report::ReadCpu(dir + "/cpu.txt", &cpu, &error));
  EXPECT_FALSE(orvel::report::ReadCpu(dir + "/missing.txt", &cpu, &error));
  // Looks at the message of the last call, the one for the missing file.
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

TEST(PoseReport, ProgramWritesBothFilesAndALiveLine) {
  const std::string dir = orvel::test::MakeTempSubdir("report-program");
  const auto truth = MakeTruth();
  {
    // Both streams close with this block, so the program finds complete files.
    std::ofstream t(dir + "/truth.txt");
    for (int64_t ns = kStartNs; ns <= kStartNs + int64_t(kSeconds * 1e9); ns += 5'000'000)
      for (const char* body : {"head", "left"}) {
        const TruthSample s = truth.at(body).At(ns).value();
        // The default six significant digits round a height of 1.6 m to 0.01 mm, far below the
        // noise; the integer stamps are written in full.
        t << body << " " << ns << " " << s.p[0] << " " << s.p[1] << " " << s.p[2] << " " << s.q.w()
          << " " << s.q.x() << " " << s.q.y() << " " << s.q.z() << "\n";
      }
    std::ofstream p(dir + "/poses.txt");
    p.precision(12);
    for (const PoseRecord& r : MakePoses(0, KnownOffset(), 0, 3))
      p << "head " << r.state << " " << r.sampleNs << " 0 " << r.hostNs << " " << r.p[0] << " "
        << r.p[1] << " " << r.p[2] << " " << r.q.w() << " " << r.q.x() << " " << r.q.y() << " "
        << r.q.z() << "\n";
    // The left hand gets a single searching pose and the right hand no line at all, for the two
    // states the live line is checked for below.
    p << "left searching 0 0 " << kStartNs + 1'000'000'000 << " 0 0 0 1 0 0 0\n";
  }
  const std::string bin = orvel::test::BuildBinDir() + "/orvel-report";
  // No processor figures are passed here, and the program must succeed without them.
  auto r = orvel::test::RunProgram(
      bin, {"--truth", dir + "/truth.txt", "--poses", dir + "/poses.txt", "--scenario", "short",
            "--seed", "9", "--out", dir + "/report"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto json =
      nlohmann::json::parse(orvel::test::ReadFile(dir + "/report/accuracy-latency.json"));
  EXPECT_NEAR(json["bodies"][0]["lag_ms"].get<double>(), 20.0, 2.0);
  EXPECT_NE(
      orvel::test::ReadFile(dir + "/report/accuracy-latency.md").find("Scenario `short`, seed 9"),
      std::string::npos);

  // With --line and no --out, the state of each body goes to standard output.
  r = orvel::test::RunProgram(
      bin, {"--truth", dir + "/truth.txt", "--poses", dir + "/poses.txt", "--line"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("head tracked ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" err "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left searching"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("right no pose"), std::string::npos) << r.out;

  r = orvel::test::RunProgram(
      bin, {"--truth", dir + "/none.txt", "--poses", dir + "/poses.txt", "--line"});
  // Exit code 1 stands for input that cannot be read, 2 below for a call with neither --out nor
  // --line.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("none.txt: cannot be read"), std::string::npos) << r.err;
  r = orvel::test::RunProgram(bin, {"--truth", dir + "/truth.txt", "--poses", dir + "/poses.txt"});
  EXPECT_EQ(r.code, 2);
}

}  // namespace
