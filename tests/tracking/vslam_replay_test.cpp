// Short rendered sequences replayed through olVSLAM_OpenDataSet by the replay tool's code, with
// accuracy held to guards set from the first measurements; and the replay's refusals of bad input.
#include "tools/vslam_replay/vslam_replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "orvelhmd_6dof/vslam_api.h"
#include "sim/sequence_generator.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

// Under the sanitizers a stereo pair takes about a second: there only a short room-slow replay
// runs (the system's own tests cover its paths there), the longer ones are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_WHEN_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "a replay of several seconds takes minutes under the sanitizer"

// A named sequence cut to `seconds`, written as a folder once per test process.
std::string SequenceFolder(const std::string& name, double seconds) {
  static std::map<std::pair<std::string, double>, std::string> folders;
  auto& folder = folders[{name, seconds}];
  if (folder.empty()) {
    sim::GeneratorOptions options;
    options.maxDurationS = seconds;
    options.perfectImu = true;  // the tracker's figures, without the IMU's errors
    std::string error;
    auto gen = sim::SequenceGenerator::Create(name, options, &error);
    EXPECT_TRUE(gen) << error;
    const std::string dir = MakeTempSubdir(name);
    EXPECT_TRUE(gen && gen->WriteFolder(dir, false, &error)) << error;
    folder = dir;
  }
  return folder;
}

struct Replayed {
  replay::ReplayRun run;
  replay::Figures figures;
  std::string out;  // what head tracking wrote on standard output
};

Replayed ReplaySequence(const std::string& name, double seconds, bool relocalization = false,
                        bool suppression = true) {
  Replayed r;
  replay::ReplayOptions options;
  options.folder = SequenceFolder(name, seconds);
  options.relocalization = relocalization;
  options.suppression = suppression;
  std::string error;
  testing::internal::CaptureStdout();
  const bool ok = replay::Replay(options, &r.run, &error);
  r.out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << error;
  r.figures = replay::Evaluate(r.run);
  std::printf("%s (%.1f s%s%s):\n", name.c_str(), seconds, relocalization ? ", relocalisation" : "",
              suppression ? "" : ", no height suppression");
  std::ostringstream figures;
  replay::PrintFigures(figures, r.figures);
  std::printf("%s", figures.str().c_str());
  return r;
}

// How far the track moved off across the covered interval: the last visual pose before it
// against the first from `afterS` on (the pose filter takes a second to follow a jump of the
// tracker, so the comparison is made well after the cover).
double JumpAcrossCover(const Replayed& r, double coverFromS, double afterS) {
  size_t before = 0, after = 0;
  bool haveAfter = false;
  for (size_t i = 0; i < r.run.frames.size(); ++i) {
    const replay::FrameRecord& f = r.run.frames[i];
    const double t = f.timeNs * 1e-9;
    if (!f.exported) continue;
    if (t < coverFromS) before = i;
    if (t >= afterS && !haveAfter) {
      after = i;
      haveAfter = true;
    }
  }
  return haveAfter ? replay::DisplacementError(r.run, r.figures, before, after) : -1;
}

// Guards are about twice the first measurements (RelWithDebInfo, seed 1), noted beside them.
TEST(VslamReplay, RoomSlow) {
  const double seconds = kSanitized ? 1.0 : 5.0;
  const Replayed r = ReplaySequence("room-slow", seconds);
  EXPECT_EQ(r.figures.trackedShare, 1.0);
  EXPECT_LT(r.figures.ateVisualMm, 40.0);      // 18.5 mm: the height is held while steady
  EXPECT_LT(r.figures.atePublishedMm, 40.0);   // 18.7 mm
  EXPECT_LT(r.figures.rotationErrorDeg, 0.6);  // 0.23 deg
  if (kSanitized) return;
  // The visual-inertial tracking alone, without the height suppression.
  const Replayed free = ReplaySequence("room-slow", seconds, false, false);
  EXPECT_LT(free.figures.ateVisualMm, 5.0);     // 2.1 mm
  EXPECT_LT(free.figures.atePublishedMm, 8.0);  // 3.1 mm
}

TEST(VslamReplay, StillPublishesAConstantPose) {
  SKIP_WHEN_SANITIZED();
  const Replayed r = ReplaySequence("still-2s", 5.5);
  // Exactly still from 3 s to 5 s; the stillness countdown takes 0.3 s.
  const Eigen::Matrix4d* first = nullptr;
  int frozen = 0;
  for (const replay::FrameRecord& f : r.run.frames) {
    const double t = f.timeNs * 1e-9;
    if (t < 3.4 || t > 4.95) continue;
    if (!first) first = &f.published;
    EXPECT_EQ(std::memcmp(first->data(), f.published.data(), sizeof(double) * 16), 0) << t;
    EXPECT_FALSE(f.tracked) << "no tracking while still, t = " << t;
    ++frozen;
  }
  EXPECT_GT(frozen, 40);
  EXPECT_LT(r.figures.ateVisualMm, 40.0);      // 20.7 mm
  EXPECT_LT(r.figures.rotationErrorDeg, 0.6);  // 0.23 deg
}

TEST(VslamReplay, BlankWallLosesTrackingAndReinitialises) {
  SKIP_WHEN_SANITIZED();
  const Replayed r = ReplaySequence("blank-wall", 7.5);
  bool lost = false, trackedAfter = false;
  for (const replay::FrameRecord& f : r.run.frames) {
    if (!f.tracked) continue;
    if (f.trackResult < 0) lost = true;
    if (lost && f.trackResult >= 0 && f.timeNs * 1e-9 > 4.3) trackedAfter = true;
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(trackedAfter);
  EXPECT_GT(r.figures.trackedShare, 0.5);      // 70.8 %
  EXPECT_LT(r.figures.ateVisualMm, 400.0);     // 195 mm: the walk towards the wall is lost
  EXPECT_LT(r.figures.rotationErrorDeg, 3.0);  // 1.43 deg
}

TEST(VslamReplay, CoverRightRecoversBetterWithRelocalisation) {
  SKIP_WHEN_SANITIZED();
  // The right lens is covered from 2 s to 3.5 s.
  // Without the height suppression, which holds the vertical during steady motion whatever the
  // tracker says.
  const Replayed off = ReplaySequence("cover-right", 6.0, false, false);
  const Replayed on = ReplaySequence("cover-right", 6.0, true, false);
  EXPECT_NE(on.out.find("[Relocalization] \xE5\xBE\xA9\xE5\xB8\xB0 (lost="), std::string::npos)
      << on.out;
  EXPECT_GT(on.run.relocalizations, 0);
  EXPECT_EQ(off.out.find("[Relocalization]"), std::string::npos);
  const double errorOff = JumpAcrossCover(off, 2.0, 5.5), errorOn = JumpAcrossCover(on, 2.0, 5.5);
  std::printf("position error across the cover: %.1f mm without, %.1f mm with relocalisation\n",
              errorOff * 1000, errorOn * 1000);
  EXPECT_GT(errorOn, 0);
  EXPECT_LT(errorOn, errorOff);                 // 107 mm against 126 mm
  EXPECT_GT(on.figures.trackedShare, 0.6);      // 70 %
  EXPECT_LT(on.figures.ateVisualMm, 120.0);     // 57 mm
  EXPECT_LT(on.figures.rotationErrorDeg, 1.5);  // 0.75 deg
}

TEST(VslamReplay, FastTurn) {
  SKIP_WHEN_SANITIZED();
  const Replayed r = ReplaySequence("fast-turn", 3.0);
  EXPECT_EQ(r.figures.trackedShare, 1.0);
  EXPECT_LT(r.figures.ateVisualMm, 10.0);      // 2.7 mm
  EXPECT_LT(r.figures.rotationErrorDeg, 1.0);  // 0.39 deg
}

// A longer walk with wide turns: after each accepted bundle adjustment the inertial yaw is drawn
// towards the map's, so it stays with the truth. Drawn the other way (away from the map's yaw)
// the error grows on its own, from about 8 s on at the correction's 3 deg/s: 6.0 deg over 15 s.
TEST(VslamReplay, RoomWalkKeepsTheYawOfTheMap) {
  SKIP_WHEN_SANITIZED();
  const Replayed r = ReplaySequence("room-walk", 15.0);
  EXPECT_EQ(r.figures.trackedShare, 1.0);
  EXPECT_LT(r.figures.ateVisualMm, 80.0);      // 35.2 mm
  EXPECT_LT(r.figures.atePublishedMm, 80.0);   // 36.7 mm
  EXPECT_LT(r.figures.rotationErrorDeg, 3.0);  // 1.38 deg
}

// A recording with another IMU mounting and rate: turned into the headset's axes by the
// extrinsics and resampled to 1 kHz, it reads as the simulated headset's own samples.
TEST(VslamReplay, ImuOfAnotherMountingAndRate) {
  const std::string good = SequenceFolder("static", 0.5);
  std::vector<replay::HeadsetImuSample> reference, converted;
  std::string error;
  ASSERT_TRUE(replay::ReadHeadsetImu(good, &reference, &error)) << error;
  // The simulated IMU is the body; this one is turned by R (T_BS = R) and runs at 200 Hz.
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  const std::string other = MakeTempSubdir("other-imu");
  fs::copy(good, other, fs::copy_options::recursive);
  {
    std::ofstream yaml(other + "/imu0/sensor.yaml", std::ios::trunc);
    yaml << "sensor_type: imu\nT_BS:\n  cols: 4\n  rows: 4\n  data: [";
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        yaml << (r || c ? ", " : "") << (r < 3 && c < 3 ? R(r, c) : (r == c ? 1.0 : 0.0));
      }
    }
    yaml << "]\n";
    std::ifstream in(good + "/imu0/data.csv");
    std::ofstream out(other + "/imu0/data.csv", std::ios::trunc);
    std::string line;
    int row = 0;
    char buffer[256];
    while (std::getline(in, line)) {
      if (line[0] == '#') continue;
      if (row++ % 5 != 0) continue;
      long long t = 0;
      Eigen::Vector3d w, a;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lf,%lf,%lf,%lf,%lf,%lf", &t, &w.x(), &w.y(),
                            &w.z(), &a.x(), &a.y(), &a.z()),
                7);
      w = R.transpose() * w;
      a = R.transpose() * a;
      std::snprintf(buffer, sizeof buffer, "%lld,%.12g,%.12g,%.12g,%.12g,%.12g,%.12g\n", t, w.x(),
                    w.y(), w.z(), a.x(), a.y(), a.z());
      out << buffer;
    }
  }
  ASSERT_TRUE(replay::ReadHeadsetImu(other, &converted, &error)) << error;
  ASSERT_EQ(converted.size(), reference.size() - (reference.size() - 1) % 5);
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (size_t i = 0; i < converted.size(); ++i) {
    EXPECT_EQ(converted[i].timeNs, reference[i].timeNs);
    mean += converted[i].accelG / static_cast<float>(converted.size());
    if (i % 5 != 0) continue;  // between the 200 Hz samples: interpolated
    EXPECT_LT((converted[i].accelG - reference[i].accelG).norm(), 1e-5f) << i;
    EXPECT_LT((converted[i].gyroDegPerSec - reference[i].gyroDegPerSec).norm(), 1e-4f) << i;
  }
  EXPECT_LT((mean - Eigen::Vector3f(0, 1, 0)).norm(), 0.01f) << "+1 g up at rest";
}

// Bad input: the replay program names the file and line and exits with 1.
TEST(VslamReplay, ProgramRefusesBadFolders) {
  const std::string good = SequenceFolder("static", 0.2);
  auto copy = [&](const std::string& stem) {
    const std::string dir = MakeTempSubdir(stem);
    fs::copy(good, dir, fs::copy_options::recursive);
    return dir;
  };
  const std::string badRow = copy("bad-row");
  {
    std::ofstream imu(badRow + "/imu0/data.csv", std::ios::app);
    imu << "99999999999,1,2,x,4,5,6\n";
  }
  const std::string gap = copy("imu-gap");
  {
    std::ofstream imu(gap + "/imu0/data.csv", std::ios::app);
    imu << "9000000000000,0,0,0,0,9.8,0\n";
  }
  const std::string noCalibration = copy("no-calibration");
  fs::remove(noCalibration + "/orvelhmd_conf.json");
  const std::string garbledCalibration = copy("garbled-calibration");
  {
    std::ofstream doc(garbledCalibration + "/orvelhmd_conf.json", std::ios::trunc);
    doc << "{ \"LeftCameraInstric\": ";
  }
  const struct {
    std::string folder, expected;
  } cases[] = {
      {TempDir() + "/no-such-folder", "orvelhmd_conf.json"},
      {badRow, "imu0/data.csv:"},
      {gap, "imu0/data.csv:"},
      {noCalibration, "orvelhmd_conf.json"},
      {garbledCalibration, "orvelhmd_conf.json"},
  };
  const std::string tool = BuildBinDir() + "/orvel-vslam-replay";
  for (const auto& c : cases) {
    const RunResult result = RunProgram(tool, {c.folder});
    EXPECT_EQ(result.code, 1) << c.folder << "\n" << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  }
  for (const char* every : {"0", "-3", "x"}) {
    const RunResult result = RunProgram(tool, {good, "--every", every});
    EXPECT_NE(result.code, 0) << every;
    EXPECT_NE(result.err.find("--every"), std::string::npos) << result.err;
  }
  const RunResult ok = RunProgram(tool, {good, "--trajectory", TempDir() + "/static.txt"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("ATE RMSE visual"), std::string::npos) << ok.out;
}

}  // namespace
}  // namespace orvel::test
