// The simulator's published ground truth: samples on a fixed grid of host time, the head resting
// at its trajectory's ends, the controllers on the receiver's motion, in the format the report
// reads; and orvel-sim publishes it while it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "platform/clock.h"
#include "sim/truth_publisher.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"
#include "tools/orvel_report/pose_report.h"

namespace {

// Turns about y at 0.5 rad/s and moves along x at 0.1 m/s for 2 s.
class TurnTrajectory final : public orvel::sim::Trajectory {
 public:
  double Duration() const override { return 2.0; }
  orvel::sim::TrajectorySample At(double t) const override {
    orvel::sim::TrajectorySample s;
    s.t = t;
    s.R_world_cam = Eigen::AngleAxisd(0.5 * t, Eigen::Vector3d::UnitY()).toRotationMatrix();
    s.p_world_cam = Eigen::Vector3d(0.1 * t, 0, 0);
    return s;
  }
};

TEST(SimTruth, PublishesEveryBodyOnTheGridInTheReportsFormat) {
  const std::string dir = orvel::test::MakeTempSubdir("truth");
  const int64_t start = 7'000'000'000;
  auto motion = std::make_shared<const orvel::sim::ControllerMotion>();
  orvel::sim::TruthPublisher publisher(
      dir + "/truth.txt",
      {orvel::sim::HeadTruth(std::make_shared<TurnTrajectory>(), start),
       orvel::sim::ControllerTruth(motion, 1, start), orvel::sim::ControllerTruth(motion, 2, start)},
      start);
  std::string error;
  ASSERT_TRUE(publisher.Open(&error)) << error;
  publisher.WriteUpTo(start + 1'000'000'000);
  publisher.WriteUpTo(start + 3'002'000'000);  // past the head's end; no sample twice

  std::map<std::string, orvel::report::TruthTrack> truth;
  ASSERT_TRUE(orvel::report::ReadTruth(dir + "/truth.txt", &truth, &error)) << error;
  ASSERT_EQ(truth.size(), 3u);
  for (auto& [body, track] : truth) EXPECT_EQ(track.Size(), 601u) << body;  // 0 .. 3 s every 5 ms

  auto head = truth["head"].At(start + 1'000'000'000).value();
  EXPECT_NEAR(head.p[0], 0.1, 1e-6);
  EXPECT_NEAR(head.q.angularDistance(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()))),
              0, 1e-6);
  // After its end the head rests where the trajectory ended, as the HID stream and camera show.
  head = truth["head"].At(start + 3'000'000'000).value();
  EXPECT_NEAR(head.p[0], 0.2, 1e-6);

  for (int hand : {1, 2}) {
    const auto s = truth[hand == 1 ? "left" : "right"].At(start + 2'500'000'000).value();
    const orvel::sim::BodyState b = motion->Hand(hand, 2.5);
    EXPECT_LT((s.p - b.p_world).norm(), 1e-5);
    EXPECT_LT(s.q.angularDistance(b.q_world_body), 1e-6);
  }
}

TEST(SimTruth, OrvelSimPublishesTheTruthWhileItRuns) {
  const std::string dir = orvel::test::MakeTempSubdir("sim-truth");
  auto child = orvel::test::StartChild(orvel::test::BuildBinDir() + "/orvel-sim",
                                       {"--dir", dir, "--only", "radio"});
  const bool ready = orvel::test::WaitFor([&] { return std::ifstream(dir + "/ready").good(); }, 30000);
  const int64_t readyNs = orvel::platform::MonotonicNowNs();
  std::map<std::string, orvel::report::TruthTrack> truth;
  std::string error;
  // Samples up to the present keep coming.
  const bool grew = ready && orvel::test::WaitFor([&] {
    return orvel::report::ReadTruth(dir + "/truth.txt", &truth, &error, true) &&
           truth.count("right") && truth["right"].At(readyNs + 200'000'000).has_value();
  }, 30000);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(orvel::test::WaitChild(child), 0);
  ASSERT_TRUE(ready) << child.Err();
  ASSERT_TRUE(grew) << error;
  EXPECT_EQ(truth.count("head"), 0u);  // no head trajectory was asked for
  EXPECT_TRUE(truth.count("left"));
}

}  // namespace
