// The driver host's pose lines: the device's head frame in the world, its tracking state in a
// word, its sample time from the pose's offset; the report reads them back.
#include "vrhost/pose_recorder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/common/test_env.h"
#include "tools/orvel_report/pose_report.h"

namespace {

using orvel::vrhost::PoseRecorder;

vr::DriverPose_t Pose(vr::ETrackingResult result, bool valid, bool connected) {
  vr::DriverPose_t p{};
  p.qWorldFromDriverRotation.w = p.qDriverFromHeadRotation.w = p.qRotation.w = 1.0;
  p.result = result;
  p.poseIsValid = valid;
  p.deviceIsConnected = connected;
  return p;
}

TEST(PoseRecorder, StatesAndBodies) {
  struct Case {
    vr::ETrackingResult result;
    bool valid, connected;
    const char* state;
  };
  const Case cases[] = {
      {vr::TrackingResult_Running_OK, true, true, "tracked"},
      {vr::TrackingResult_Running_OutOfRange, true, true, "out-of-range"},
      {vr::TrackingResult_Uninitialized, false, true, "uninitialized"},
      {vr::TrackingResult_Running_OK, false, true, "searching"},
      {vr::TrackingResult_Running_OK, true, false, "disconnected"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(PoseRecorder::StateOf(Pose(c.result, c.valid, c.connected)), c.state);

  orvel::vrhost::DeviceEntry d;
  d.deviceClass = vr::TrackedDeviceClass_HMD;
  EXPECT_EQ(PoseRecorder::BodyOf(d), "head");
  d.deviceClass = vr::TrackedDeviceClass_Controller;
  d.serial = "ORVEL_MPCONTROLLER_LEFT";
  EXPECT_EQ(PoseRecorder::BodyOf(d), "left");
  d.serial = "ORVEL_MPCONTROLLER_RIGHT";
  EXPECT_EQ(PoseRecorder::BodyOf(d), "right");
  d.serial = "ORVEL_MPCONTROLLER_NONE";
  EXPECT_EQ(PoseRecorder::BodyOf(d), "");
}

TEST(PoseRecorder, ComposesTheWorldPoseAndTheReportReadsIt) {
  const std::string dir = orvel::test::MakeTempSubdir("poses");
  std::string error;
  const double h = std::sqrt(0.5);
  {
    PoseRecorder recorder;
    ASSERT_TRUE(recorder.Open(dir + "/poses.txt", &error)) << error;
    vr::DriverPose_t p = Pose(vr::TrackingResult_Running_OK, true, true);
    // World = driver turned 90 deg about y and moved 1 m along x; the pose turns 90 deg about z at
    // (0, 1, 0); the head frame sits 0.1 m along the driver frame's x.
    p.qWorldFromDriverRotation = {h, 0, h, 0};
    p.vecWorldFromDriverTranslation[0] = 1.0;
    p.qRotation = {h, 0, 0, h};
    p.vecPosition[1] = 1.0;
    p.vecDriverFromHeadTranslation[0] = 0.1;
    p.poseTimeOffset = 0.012;  // the pose is 12 ms old
    orvel::vrhost::DeviceEntry d;
    d.deviceClass = vr::TrackedDeviceClass_HMD;
    recorder.Record(d, p, 5'000'000'000);
    vr::DriverPose_t broken = Pose(vr::TrackingResult_Uninitialized, false, true);
    broken.qRotation = {0, 0, 0, 0};
    broken.poseTimeOffset = 1e300;
    d.deviceClass = vr::TrackedDeviceClass_Controller;
    d.serial = "ORVEL_MPCONTROLLER_RIGHT";
    recorder.Record(d, broken, 5'001'000'000);
    d.serial = "something else";
    recorder.Record(d, p, 5'002'000'000);
    // A headset pose without an age: its sample time is unknown, not its arrival time.
    p.poseTimeOffset = 0;
    d.deviceClass = vr::TrackedDeviceClass_HMD;
    recorder.Record(d, p, 5'003'000'000);
  }  // closing the file flushes it

  std::map<std::string, std::vector<orvel::report::PoseRecord>> poses;
  ASSERT_TRUE(orvel::report::ReadPoses(dir + "/poses.txt", &poses, &error)) << error;
  ASSERT_EQ(poses.size(), 2u);
  const auto& head = poses["head"].at(0);
  EXPECT_EQ(head.state, "tracked");
  EXPECT_EQ(head.hostNs, 5'000'000'000);
  EXPECT_EQ(head.sampleNs, 4'988'000'000);
  // In the driver frame the head sits at (0, 1.1, 0) after the z turn; the world's y turn maps
  // (0, 1.1, 0) to itself; then +1 m along x.
  EXPECT_NEAR((head.p - Eigen::Vector3d(1.0, 1.1, 0)).norm(), 0, 1e-6);
  const Eigen::Quaterniond expected(Eigen::Quaterniond(h, 0, h, 0) *
                                    Eigen::Quaterniond(h, 0, 0, h));
  EXPECT_NEAR(head.q.angularDistance(expected), 0, 1e-6);
  EXPECT_EQ(poses["head"].at(1).sampleNs, 0);
  const auto& right = poses["right"].at(0);
  EXPECT_EQ(right.state, "uninitialized");
  EXPECT_EQ(right.sampleNs, 0);
}

}  // namespace
