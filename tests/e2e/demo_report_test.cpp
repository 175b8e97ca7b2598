// The whole chain against the simulator's ground truth, as `make report` runs it: the demo's
// runner, headless on the short scenario for 30 s after every part is ready, writes the report;
// the head's and the hands' figures after the rigid fit stay under the bounds below, each hand is
// tracked for a stated share of the run, the head's end-to-end lag and the hands' sample-to-host
// latency are plausible, and no shared memory of the run is left.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 30;
// Measured with this runner (short scenario, 30 s) on an 8-core machine shared with other
// builds and runs (load 11 to 26), some runs beside a second demo or a parallel build: head ATE
// 331 to 867 mm, rotation RMSE 1.8 to 5.9 deg, once 21.6 deg (the inertial yaw dragged at its
// correction rate limit towards a wrong visual yaw), over thirteen runs. Since the yaw correction
// turns towards the map's yaw (it turned away from it before), fourteen runs at load 7 to 59 gave
// ATE 224 to 690 mm and rotation RMSE 1.5 to 8.0 deg. Head tracking, fed fewer pairs a second
// than it is made for on such a machine (one or two a second at load 20 and more), drifts in
// position (the report's drift column) and, with it, the map's yaw that the inertial yaw follows;
// the bounds are half as much again as the worst run before, so that they catch a broken chain
// (a lost pose stream, a frame or time mismatch), not the drift. Since head tracking keeps its
// freed image buffers (a pair takes 45 instead of 103 ms of one core), it keeps up with the
// camera on six cores (29 pairs/s, ATE 107 mm, rotation 1.3 deg); on two cores shared with the
// simulator's rendering it gets 7 to 10 pairs/s: ATE 260 to 460 mm, rotation 1.3 to 8.5 deg.
constexpr double kHeadAteBoundMm = 1300.0;
constexpr double kHeadRotationBoundDeg = 32.0;
// A hand's pose in the room is its pose relative to the headset's cameras composed with the
// head's estimate, so its position error follows the head's and gets the same bound; its
// rotation is measured mostly by its own LEDs and IMU. With two cores for the simulator, the
// server and the service (as in CI), the hands were tracked 1 to 32 % of the time over seventeen
// runs (82 % with six cores), their position RMSE 128 to 598 mm and rotation RMSE 2.6 to 18.8 deg
// over thirteen of them. With the faster head tracking: 12 to 57 % of the time on two cores,
// position RMSE 257 to 549 mm, rotation 2.0 to 7.7 deg; 84 % and 115 mm, 1.3 deg on six.
// A hand must be tracked for at least this share of the run: a hand that is never tracked (a
// broken camera road, a time or frame mismatch) fails, a slow machine does not.
constexpr double kHandMinTrackedShare = 0.005;
constexpr double kHandPositionBoundMm = 1300.0;
constexpr double kHandRotationBoundDeg = 32.0;

double Number(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<double>() : NAN;
}

void PrintBody(const nlohmann::json& b) {
  std::printf(
      "%-5s poses %d, tracked %.1f %%, ATE %.1f mm, rotation %.2f deg, drift %.1f mm/min "
      "%.2f deg/min, lag %.1f ms\n",
      b["body"].get<std::string>().c_str(), b["poses"].get<int>(),
      100.0 * Number(b, "tracked_share"), Number(b, "position_rmse_mm"),
      Number(b, "rotation_rmse_deg"), Number(b, "drift_mm_per_min"), Number(b, "drift_deg_per_min"),
      Number(b, "lag_ms"));
}

}  // namespace

TEST(DemoReport, HeadPosesAtTheDriverHostFollowTheTruthOnTheShortScenario) {
  const std::string report = orvel::test::MakeTempSubdir("report");
  const std::string runtime = orvel::test::MakeTempSubdir("runtime");
  const std::string build = fs::path(orvel::test::BuildBinDir()).parent_path().string();
  orvel::test::Child demo = orvel::test::StartChild(
      "/bin/bash", {ORVEL_SOURCE_DIR "/scripts/demo", build},
      {"TMPDIR=" + orvel::test::TempDir(), "XDG_RUNTIME_DIR=" + runtime, "DEMO_SCENARIO=short",
       "DEMO_SECONDS=" + std::to_string(kSeconds), "DEMO_HEADLESS=1", "DEMO_PERIOD=5",
       "DEMO_WAIT_SCALE=" + std::to_string(orvel::test::kWaitScale), "DEMO_REPORT=" + report});
  const int code = orvel::test::WaitChild(demo, orvel::test::ScaledMs(600000));
  orvel::test::StopChild(demo);
  const std::string out = demo.Out();
  ASSERT_EQ(code, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << demo.Err();
  ASSERT_NE(out.find("demo: " + std::to_string(kSeconds) + " s are up; stopping"),
            std::string::npos)
      << out;
  // Its shared memory went with it.
  std::smatch prefix;
  ASSERT_TRUE(std::regex_search(out, prefix, std::regex("shared memory prefix (\\S+)\\)"))) << out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec))
    EXPECT_NE(e.path().filename().string().rfind(prefix[1].str(), 0), 0u) << e.path();

  const auto json = nlohmann::json::parse(orvel::test::ReadFile(report + "/accuracy-latency.json"));
  ASSERT_EQ(json["bodies"].size(), 3u) << json.dump(2);
  for (const auto& b : json["bodies"]) PrintBody(b);
  for (const auto& c : json["cpu"])
    std::printf("cpu %-17s %.1f %% of one core\n", c["process"].get<std::string>().c_str(),
                c["percent"].get<double>());

  const nlohmann::json& head = json["bodies"][0];
  ASSERT_EQ(head["body"], "head");
  EXPECT_GT(head["tracked_share"].get<double>(), 0.9);
  const double ate = Number(head, "position_rmse_mm"), rotation = Number(head, "rotation_rmse_deg");
  EXPECT_LT(ate, kHeadAteBoundMm);
  EXPECT_LT(rotation, kHeadRotationBoundDeg);
  // The head's poses reach the driver host a few milliseconds after the truth they show.
  const double lag = Number(head, "lag_ms");
  EXPECT_TRUE(std::isfinite(lag) && lag > -20 && lag < 100) << lag;
  for (size_t i : {1u, 2u}) {
    const nlohmann::json& hand = json["bodies"][i];
    SCOPED_TRACE(hand["body"].get<std::string>());
    EXPECT_GT(hand["poses"].get<int>(), 100);
    EXPECT_GE(hand["tracked_share"].get<double>(), kHandMinTrackedShare);
    EXPECT_LT(Number(hand, "position_rmse_mm"), kHandPositionBoundMm);
    EXPECT_LT(Number(hand, "rotation_rmse_deg"), kHandRotationBoundDeg);
    // The hands' poses carry the time of the IMU sample they come from: it is before their
    // arrival at the driver host, by milliseconds.
    const nlohmann::json& latency = hand["latency_ms"]["sample_to_host"];
    ASSERT_TRUE(latency.is_object()) << hand.dump(2);
    const double p50 = latency["p50"].get<double>(), p95 = latency["p95"].get<double>();
    EXPECT_TRUE(std::isfinite(p50) && p50 > 0 && p50 <= p95 && p95 < 1000) << latency.dump();
  }
}
