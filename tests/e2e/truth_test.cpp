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
       orvel::sim::ControllerTruth(motion, 1, start),
       orvel::sim::ControllerTruth(motion, 2, start)},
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
  EXPECT_NEAR(
      head.q.angularDistance(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()))),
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

// Turns about the room's vertical (y) at a constant rate while accelerating along x.
class AcceleratingTurn final : public orvel::sim::Trajectory {
 public:
  static constexpr double kRate = 0.8, kAccel = 0.6;  // rad/s, m/s^2
  double Duration() const override { return 10.0; }
  orvel::sim::TrajectorySample At(double t) const override {
    orvel::sim::TrajectorySample s;
    s.t = t;
    s.R_world_cam = Eigen::AngleAxisd(kRate * t, Eigen::Vector3d::UnitY()).toRotationMatrix();
    s.p_world_cam = Eigen::Vector3d(0.5 * kAccel * t * t, -1.6, 0.3);
    return s;
  }
};

// Held still in front of a headset that turns and accelerates, a controller is carried along: it
// keeps its pose relative to the headset's cameras, and its IMU reads the carried motion with
// gravity down the room's y axis.
TEST(SimTruth, CarriedControllersKeepTheirPlaceInFrontOfTheMovingHeadset) {
  orvel::sim::ControllerMotion::Options still;
  still.amplitude = 0;
  still.headMoves = false;
  const orvel::sim::ControllerMotion scene(still);
  orvel::sim::ControllerMotion carried(still);
  auto headset = std::make_shared<AcceleratingTurn>();
  carried.CarryWith(headset);
  ASSERT_TRUE(carried.Carried());
  // The headset's axes as the tracking takes them (x up, y right, z forward) in camera axes.
  Eigen::Matrix3d bodyInCamera;
  bodyInCamera << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  const Eigen::Vector3d omega(0, AcceleratingTurn::kRate, 0);  // camera axes = room axes here
  for (double t : {0.5, 1.7, 3.2}) {
    const orvel::sim::TrajectorySample cam = headset->At(t);
    const orvel::sim::BodyState head = carried.Head(t);
    EXPECT_LT((head.p_world - cam.p_world_cam).norm(), 1e-9) << t;
    EXPECT_LT(Eigen::AngleAxisd(head.q_world_body.toRotationMatrix().transpose() * cam.R_world_cam *
                                bodyInCamera)
                  .angle(),
              1e-9)
        << t;
    for (int hand : {1, 2}) {
      const Eigen::Isometry3d relative =
          orvel::sim::BodyPose(scene.Head(t)).inverse() * orvel::sim::BodyPose(scene.Hand(hand, t));
      const orvel::sim::BodyState s = carried.Hand(hand, t);
      const Eigen::Isometry3d seen = orvel::sim::BodyPose(head).inverse() * orvel::sim::BodyPose(s);
      EXPECT_LT((seen.translation() - relative.translation()).norm(), 1e-9) << t;
      EXPECT_LT(Eigen::AngleAxisd(seen.linear().transpose() * relative.linear()).angle(), 1e-9)
          << t;
      // In front of the cameras, below the eyes.
      const Eigen::Vector3d inCamera = cam.R_world_cam.transpose() * (s.p_world - cam.p_world_cam);
      EXPECT_GT(inCamera.z(), 0.2) << t;
      EXPECT_GT(inCamera.y(), 0.1) << t;

      // A point fixed in the turning camera frame: a = a_cam + w x (w x r); gravity +y in the room.
      const Eigen::Vector3d r = cam.R_world_cam.transpose() * (s.p_world - cam.p_world_cam);
      const Eigen::Vector3d a = Eigen::Vector3d(AcceleratingTurn::kAccel, 0, 0) +
                                cam.R_world_cam * omega.cross(omega.cross(r));
      const orvel::sim::ControllerImuReading imu = carried.ExactImu(hand, t);
      const Eigen::Vector3d expected = s.q_world_body.inverse() * (a - Eigen::Vector3d(0, 9.8, 0));
      EXPECT_LT((imu.accel - expected).norm(), 1e-4) << "hand " << hand << " t " << t;
      const Eigen::Vector3d gyro = s.q_world_body.inverse() * (cam.R_world_cam * omega);
      EXPECT_LT((imu.gyro - gyro).norm(), 1e-6) << "hand " << hand << " t " << t;
    }
  }
}

TEST(SimTruth, OrvelSimPublishesTheTruthWhileItRuns) {
  const std::string dir = orvel::test::MakeTempSubdir("sim-truth");
  auto child = orvel::test::StartChild(orvel::test::BuildBinDir() + "/orvel-sim",
                                       {"--dir", dir, "--only", "radio"});
  const bool ready =
      orvel::test::WaitFor([&] { return std::ifstream(dir + "/ready").good(); }, 30000);
  const int64_t readyNs = orvel::platform::MonotonicNowNs();
  std::map<std::string, orvel::report::TruthTrack> truth;
  std::string error;
  // Samples up to the present keep coming.
  const bool grew =
      ready && orvel::test::WaitFor(
                   [&] {
                     return orvel::report::ReadTruth(dir + "/truth.txt", &truth, &error, true) &&
                            truth.count("right") &&
                            truth["right"].At(readyNs + 200'000'000).has_value();
                   },
                   30000);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(orvel::test::WaitChild(child), 0);
  ASSERT_TRUE(ready) << child.Err();
  ASSERT_TRUE(grew) << error;
  EXPECT_EQ(truth.count("head"), 0u);  // no head trajectory was asked for
  EXPECT_TRUE(truth.count("left"));
}

// With a head trajectory and controllers, orvel-sim holds the controllers in front of the moving
// headset: their truth, in the head truth's room, stays within arm's reach in front of its
// cameras (the head truth is its left camera).
TEST(SimTruth, OrvelSimHoldsTheControllersInFrontOfTheMovingHeadset) {
  const std::string dir = orvel::test::MakeTempSubdir("sim-carried");
  auto child = orvel::test::StartChild(
      orvel::test::BuildBinDir() + "/orvel-sim",
      {"--dir", dir, "--only", "radio", "--trajectory", "room-walk", "--controllers", "slow"});
  const bool ready =
      orvel::test::WaitFor([&] { return std::ifstream(dir + "/ready").good(); }, 60000);
  const int64_t readyNs = orvel::platform::MonotonicNowNs();
  std::map<std::string, orvel::report::TruthTrack> truth;
  std::string error;
  const bool grew =
      ready && orvel::test::WaitFor(
                   [&] {
                     return orvel::report::ReadTruth(dir + "/truth.txt", &truth, &error, true) &&
                            truth.count("head") && truth.count("left") && truth.count("right") &&
                            truth["right"].At(readyNs + 1'500'000'000).has_value();
                   },
                   60000);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(orvel::test::WaitChild(child), 0);
  ASSERT_TRUE(ready) << child.Err();
  ASSERT_TRUE(grew) << error;
  for (int64_t t = readyNs; t <= readyNs + 1'500'000'000; t += 100'000'000) {
    const auto head = truth["head"].At(t);
    ASSERT_TRUE(head.has_value());
    for (const char* hand : {"left", "right"}) {
      const auto c = truth[hand].At(t);
      ASSERT_TRUE(c.has_value());
      const Eigen::Vector3d inCamera = head->q.inverse() * (c->p - head->p);
      EXPECT_GT(inCamera.z(), 0.2) << hand << " at " << t;
      EXPECT_LT(inCamera.norm(), 0.8) << hand << " at " << t;
      EXPECT_LT(std::abs(inCamera.x()), inCamera.z()) << hand << " at " << t;
      EXPECT_LT(std::abs(inCamera.y()), inCamera.z()) << hand << " at " << t;
    }
  }
}

}  // namespace
