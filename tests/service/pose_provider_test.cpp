// Head-pose history (exact, interpolated and outside lookups, repeated times, bounded queues)
// and the pose provider in front of the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/vesk_api.h"
#include "service/controller_pose_provider.h"
#include "service/head_pose_history.h"
#include "service_common/async_logger.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

HeadPoseSample At(uint64_t t, float x) {
  HeadPoseSample s;
  s.position[0] = x;
  s.orientation[3] = 1.0f;
  s.marker = 1.0f;
  s.timeNs = t;
  return s;
}

TEST(HeadPoseHistory, LookupsByExactMatchInterpolationAndOutsideTheRing) {
  HeadPoseHistory history;
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(history.Push(At(1000 + 100 * uint64_t(i), float(i))), 0);
  struct Case {
    uint64_t t;
    int result;
    uint64_t time;
    float x;
  } cases[] = {
      {1300, 1, 1300, 3.0f},    // exact
      {1350, 2, 1350, 3.5f},    // halfway: the average, time included
      {2000, 1, 2000, 10.0f},   // the newest
      {2500, -1, 2000, 10.0f},  // after the newest: the newest
      // between the last identity node (time 63) and the first record
      {1050, 2, 1050, (1050.0f - 63.0f) / (1100.0f - 63.0f)},
      {10, 1, 10, 0.0f},  // an identity node of the fresh ring
  };
  for (const Case& c : cases) {
    HeadPoseSample out;
    EXPECT_EQ(history.LookupForImu(c.t, &out), c.result) << c.t;
    EXPECT_EQ(out.timeNs, c.time) << c.t;
    EXPECT_FLOAT_EQ(out.position[0], c.x) << c.t;
  }
  // The image side has its own, larger ring: 1050 lies between node 127 and the first record.
  HeadPoseSample out;
  EXPECT_EQ(history.LookupForImage(1050, &out), 2);
  EXPECT_NEAR(out.position[0], 1.0f * (1050.0f - 127.0f) / (1100.0f - 127.0f), 1e-5f);
}

TEST(HeadPoseHistory, RepeatedTimesAreRejectedAndQueuesStayBounded) {
  HeadPoseHistory history;
  EXPECT_EQ(history.Push(At(500, 1)), 0);
  EXPECT_EQ(history.Push(At(500, 2)), -1);
  EXPECT_EQ(history.Push(At(400, 3)), 0);  // lower: accepted, the ring leaves time order
  HeadPoseSample out;
  // Out of order: the search fails, yet out holds the newest record rather than garbage.
  out.position[0] = -99.0f;
  const int r = history.LookupForImu(450, &out);
  EXPECT_EQ(r, -1);
  EXPECT_FLOAT_EQ(out.position[0], 3.0f);
  for (uint64_t t = 1000; t < 4000; ++t) history.Push(At(t, 0));
  EXPECT_LT(history.QueuedForImu(), HeadPoseHistory::kQueueLimit);
  EXPECT_LT(history.QueuedForImage(), HeadPoseHistory::kQueueLimit);
  EXPECT_EQ(history.LookupForImage(3999, &out), 1);
}

class PoseProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_UnInit();  // every case starts without an engine
    cwd_ = orvel::test::MakeTempSubdir("cwd");
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  void TearDown() override { vesk_UnInit(); }
  static std::string Log() {
    AsyncFileLogger::Instance().Flush(20000);
    std::ifstream in(std::string(getenv("XDG_STATE_HOME")) + "/ctrl_mrg_service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string cwd_;
};

TEST_F(PoseProviderTest, CalibrationThatCannotStartTheEngineStopsTheStart) {
  SetLogFileInAppData(L"ctrl_mrg_service.log");
  orvel::test::PutEngineCalibration(cwd_);
  std::ofstream(cwd_ + "/template_right_hand.yaml") << "imu_intrinsics: [1, 2\n";  // malformed
  ControllerPoseProvider provider;
  EXPECT_FALSE(provider.Initialize((cwd_ + "/head.yaml").c_str()));
  EXPECT_NE(Log().find("ctrl_pro error:vesk_Init failed\n"), std::string::npos) << Log();
  std::remove((cwd_ + "/template_left_hand.yaml").c_str());
  EXPECT_FALSE(provider.Initialize((cwd_ + "/head.yaml").c_str()));
  EXPECT_NE(Log().find("ctrl_pro error:File access exception, path = " + cwd_ +
                       "/template_left_hand.yaml\n"),
            std::string::npos);
}

TEST_F(PoseProviderTest, ImuSamplesBecomePoseRecordsAtImuRate) {
  orvel::test::PutEngineCalibration(cwd_);
  ControllerPoseProvider provider;
  ASSERT_TRUE(provider.Initialize((cwd_ + "/head.yaml").c_str()));
  const float p[3] = {1, 2, 3}, q[4] = {0, 0, 0, 1}, zero[3] = {0, 0, 0};
  provider.PushHeadPose(p, q, zero, zero, 999000000);
  TvrHandImuRawData bad{};
  bad.hand = 3;
  bad.timestampNs = 1000000000;
  EXPECT_FALSE(provider.OnImu(bad));
  ServiceHandPose pose;
  EXPECT_FALSE(provider.GetPose(1, &pose));
  for (int i = 1; i <= 80; ++i) {
    TvrHandImuRawData s{};
    s.hand = 2;
    s.timestampNs = 1000000000ull + uint64_t(i) * 4000000ull;
    s.accel[0] = 10;  // 9.8 m/s^2 is 10 counts with the test templates' unit scale: near enough
    ASSERT_TRUE(provider.OnImu(s)) << i;
    ASSERT_TRUE(provider.GetPose(2, &pose));
    const uint64_t sampleTime = s.timestampNs;  // a packed member: copied before comparing
    EXPECT_EQ(pose.timeNs, sampleTime);
    EXPECT_EQ(pose.hand, 2);
    EXPECT_EQ(pose.trackStatus, i < 75 ? 1 : 2) << i;
    EXPECT_EQ(pose.acceleration[0], 10.0f);
    EXPECT_EQ(pose.orientation[3], 1.0f);
  }
  EXPECT_FALSE(provider.GetPose(1, &pose));
  // A sample at the same time again is refused by the engine: no record is made of it.
  TvrHandImuRawData again{};
  again.hand = 2;
  again.timestampNs = 1000000000ull + 80 * 4000000ull;
  EXPECT_FALSE(provider.OnImu(again));
  // A side-by-side frame splits into two cameras and two blanks; odd widths are dropped.
  std::vector<uint8_t> pixels(1280 * 480, 7);
  provider.OnImage(pixels.data(), 1000000000, 64000, 1280, 480);
  provider.OnImage(pixels.data(), 1000000000, 64000, 1279, 480);
}

}  // namespace
}  // namespace tamo
