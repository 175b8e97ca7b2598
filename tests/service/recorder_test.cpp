// The dataset recorder: its folder layout and line formats, the JPEG frames, the 10-minute end on
// the test clock, and producers on their own threads at the service's rates.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/service_share.h"
#include "service/controller_service.h"
#include "service/data_set_helper.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

namespace tamo {
namespace {

using orvel::test::WaitFor;

// Drives the dataset recorder directly and then through the service, and judges it by the files it
// leaves: text files with one record a line and a folder of JPEG frames. A recording is started,
// fed and ended before its records are looked for, because lines can stay in a buffer while the
// files are open. Lines returns an empty list for a file that cannot be opened, so a count of 0
// does not prove that the file exists. The fixture gives each test a new working directory, under
// which the recorder creates offline_data.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names come in the order readdir gives them, which is not sorted, so callers compare either a
// count or a single entry. A folder that cannot be opened gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

class Recorder : public ::testing::Test {
 protected:
  // The recorder's folder is placed under the working directory, which belongs to the whole
  // process; without the change of directory, recordings of different tests would be counted
  // together.
  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("recorder");
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  std::string work_;
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(1280 * 480, 200);
};

TEST_F(Recorder, LinesImagesAndLayout) {
  DataSetHelper rec;
  ASSERT_TRUE(rec.Start());
  const std::string folder = rec.Folder();
  EXPECT_EQ(folder.rfind(work_ + "/offline_data/", 0), 0u) << folder;
  ASSERT_TRUE(rec.Start());  // already recording: no second folder
  EXPECT_EQ(Entries(work_ + "/offline_data").size(), 1u);

  const float zero[3] = {0, 0, 0}, identity[4] = {1, 0, 0, 0};
  rec.AddHeadPose(zero, identity, 5);
  // Acceleration is passed first but written last: the expected line has the time, then the three
  // rates, then the three accelerations. The hand records below follow the same rule, and the call
  // for hand 2 swaps the two arrays so that a mixed-up order would show.
  const float accel[3] = {0.5f, -9.8f, 1.25f}, rate[3] = {0.1f, 0.2f, -0.3f};
  rec.AddHeadImu(accel, rate, 6);
  const int16_t acc[3] = {100, -200, 300}, gyro[3] = {-3, 4, 5};
  rec.AddHandImu(1, acc, gyro, 7);
  rec.AddHandImu(2, gyro, acc, 8);
  const float pos[3] = {0.25f, -1.5f, 2}, quat[4] = {0, 0, 0.5f, 0.75f};
  rec.AddHandPose(2, pos, quat, 9);
  rec.AddImage(10, 1, frame_.data(), 1280, 480);
  rec.AddImage(11, 2, frame_.data(), 640, 480);  // not a side-by-side frame: not taken
  rec.Stop();

  EXPECT_EQ(Lines(folder + "/head_6dof.txt"),
            std::vector<std::string>{
                "5,1.0,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000"});
  EXPECT_EQ(Lines(folder + "/imu0/imu_data.txt"),
            std::vector<std::string>{"6,0.100000,0.200000,-0.300000,0.500000,-9.800000,1.250000"});
  EXPECT_EQ(Lines(folder + "/imu1/imu_data.txt"),
            std::vector<std::string>{"7,-3,4,5,100,-200,300"});
  EXPECT_EQ(Lines(folder + "/imu2/imu_data.txt"),
            std::vector<std::string>{"8,100,-200,300,-3,4,5"});
  EXPECT_EQ(Lines(folder + "/controller_data.txt"),
            std::vector<std::string>{
                "9,2,0.250000,-1.500000,2.000000,0.000000,0.000000,0.500000,0.750000"});
  EXPECT_EQ(Lines(folder + "/images.txt"), std::vector<std::string>{"10"});
  EXPECT_EQ(Entries(folder + "/images"), std::vector<std::string>{"10.jpg"});
  const cv::Mat jpeg = cv::imread(folder + "/images/10.jpg", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(jpeg.cols, 1280);
  EXPECT_EQ(jpeg.rows, 960);
  // IMREAD_UNCHANGED keeps the stored channel count; the default mode would convert a grey image
  // to three channels and hide it.
  EXPECT_EQ(jpeg.channels(), 1);
  // The 480-row frame fills the lower half of a 960-row picture and the upper half is black. Rows
  // 470 to 489, around the seam, are left out, and the limits allow for JPEG loss.
  EXPECT_LT(cv::mean(jpeg.rowRange(0, 470))[0], 1.0);
  EXPECT_NEAR(cv::mean(jpeg.rowRange(490, 960))[0], 200.0, 2.0);

  // Not recording: records are ignored. A new start, even within the same millisecond, gets a
  // folder of its own.
  rec.AddHeadPose(zero, identity, 99);
  ASSERT_TRUE(rec.Start());
  EXPECT_NE(rec.Folder(), folder);
  rec.Stop();
  EXPECT_EQ(Lines(folder + "/head_6dof.txt").size(), 1u);
  EXPECT_EQ(Entries(work_ + "/offline_data").size(), 2u);
}

TEST_F(Recorder, StopsByItselfAfterTenMinutes) {
  orvel::platform::TestClock clock;
  // The test clock is in place before the recorder exists and, by reverse destruction order, stays
  // until the recorder is gone.
  orvel::platform::ScopedClock scoped(clock);
  DataSetHelper rec;
  ASSERT_TRUE(rec.Start());
  const std::string first = rec.Folder();
  const float zero[3] = {0, 0, 0}, identity[4] = {1, 0, 0, 0};
  rec.AddHeadPose(zero, identity, 1);
  // One millisecond past the limit, without real waiting. The recorder notices the end on its own,
  // so the test polls Recording() instead of expecting the change at once.
  clock.AdvanceMs(DataSetHelper::kMaxRecordingMs + 1);
  ASSERT_TRUE(WaitFor([&] { return !rec.Recording(); }, 10000));
  rec.AddHeadPose(zero, identity, 2);                     // after the end: not taken
  EXPECT_EQ(Lines(first + "/head_6dof.txt").size(), 0u);  // still open, not yet flushed
  ASSERT_TRUE(rec.Start());  // closes the ended recording and begins a new one
  EXPECT_NE(rec.Folder(), first);
  // One line and not two: the record with time 1 was written out on closing, and the one with time
  // 2 came after the end.
  EXPECT_EQ(Lines(first + "/head_6dof.txt").size(), 1u);
  rec.Stop();
}

TEST_F(Recorder, ProducersAtServiceRatesEveryRecordOnceInOrder) {
  DataSetHelper rec;
  ASSERT_TRUE(rec.Start());
  std::atomic<bool> stop{false};
  // Returns a thread that calls add with 1, 2, 3 and so on until stop is set, so t is both the
  // record's time and the number of calls so far. The thread holds its own copy of add, because
  // the parameter is gone once until returns; stop and what add refers to are locals that must
  // outlive the join.
  auto until = [&](int64_t periodUs, auto add) {
    return std::thread([&stop, periodUs, add]() mutable {
      for (uint64_t t = 1; !stop.load(); ++t) {
        add(t);
        std::this_thread::sleep_for(std::chrono::microseconds(periodUs));
      }
    });
  };
  std::atomic<uint64_t> heads{0}, hands{0}, images{0};
  const float v3[3] = {1, 2, 3}, v4[4] = {1, 0, 0, 0};
  const int16_t i3[3] = {1, 2, 3};
  std::vector<std::thread> producers;
  producers.push_back(until(1000, [&](uint64_t t) {  // head-pose thread, 1 kHz
    rec.AddHeadPose(v3, v4, t);
    rec.AddHeadImu(v3, v3, t);
    heads = t;
  }));
  producers.push_back(until(2000, [&](uint64_t t) {  // serial read thread, 250 Hz per hand
    // Even t goes to hand 1 and odd t to hand 2. With hands = 7, hand 1 gets 2, 4, 6 (7 / 2 = 3
    // lines) and hand 2 gets 1, 3, 5, 7 ((7 + 1) / 2 = 4 lines).
    rec.AddHandImu(1 + int(t % 2), i3, i3, t);
    rec.AddHandPose(1 + int(t % 2), v3, v4, t);
    hands = t;
  }));
  producers.push_back(until(33000, [&](uint64_t t) {  // image thread, camera rate
    rec.AddImage(t, int32_t(t), frame_.data(), 1280, 480);
    images = t;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  // Joining comes before Stop: a producer still running would count records that the stopped
  // recorder ignores, and the totals below would not match.
  for (auto& t : producers) t.join();
  rec.Stop();
  EXPECT_EQ(rec.Dropped(), 0u);

  // stoull stops at the first comma, so just the leading time of each line is compared. Count 3,
  // first 2 and step 2 expect 2, 4, 6; a lost, doubled or swapped record breaks the sequence.
  auto expectAll = [](const std::vector<std::string>& lines, uint64_t count, uint64_t first,
                      uint64_t step) {
    ASSERT_EQ(lines.size(), count);
    for (uint64_t i = 0; i < count; ++i)
      ASSERT_EQ(std::stoull(lines[i]), first + i * step) << i;  // once each, in order
  };
  const std::string f = rec.Folder();
  expectAll(Lines(f + "/head_6dof.txt"), heads, 1, 1);
  expectAll(Lines(f + "/imu0/imu_data.txt"), heads, 1, 1);
  expectAll(Lines(f + "/imu1/imu_data.txt"), hands / 2, 2, 2);  // even samples: left
  expectAll(Lines(f + "/imu2/imu_data.txt"), (hands + 1) / 2, 1, 2);
  EXPECT_EQ(Lines(f + "/controller_data.txt").size(), hands.load());
  expectAll(Lines(f + "/images.txt"), images, 1, 1);
}

TEST_F(Recorder, AFullRingDropsNewRecordsAndCountsThem) {
  DataSetHelper rec;
  ASSERT_TRUE(rec.Start());
  // Far more frames than the ring holds, faster than the writer encodes them.
  constexpr uint64_t kFrames = 400;
  for (uint64_t t = 1; t <= kFrames; ++t) rec.AddImage(t, int32_t(t), frame_.data(), 1280, 480);
  rec.Stop();
  const auto lines = Lines(rec.Folder() + "/images.txt");
  EXPECT_GT(rec.Dropped(), 0u);
  // Each frame is either written or counted as dropped, which holds only after Stop has let the
  // queued frames reach the disk. Gaps in the times are allowed, but their order must still rise.
  EXPECT_EQ(lines.size() + rec.Dropped(), kFrames);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_LT(std::stoull(lines[i - 1]), std::stoull(lines[i]));
  EXPECT_EQ(Entries(rec.Folder() + "/images").size(), lines.size());
}

// Requests 12 and 13 from a client, with the service's passes and IMU path feeding the recorder.
TEST_F(Recorder, ServiceRecordsEveryKindBetweenRequests12And13) {
  orvel::test::PutEngineCalibration(work_);
  ControllerService service(ControllerService::Options{0, false, false});
  ASSERT_TRUE(service.Initialize());
  test::TcpClient client("127.0.0.1", service.Port());
  ASSERT_TRUE(client.Connected());
  // A missing reply becomes a text that matches no expected body, so the comparison fails readably
  // instead of reading an empty result.
  auto ask = [&](uint32_t command) {
    auto reply = client.Request(command, command, "{}");
    return reply ? reply->body : std::string("<no reply>");
  };

  // No folder can be made where a file stands in the way: refused, not a success.
  { std::ofstream("offline_data") << "x"; }
  EXPECT_EQ(
      ask(12),
      R"({"action_result":"create offline data dir failed","code":-1,"type":"save_offline_data"})");
  ASSERT_EQ(unlink("offline_data"), 0);

  EXPECT_EQ(ask(12), R"({"action_result":"success","code":0,"type":"save_offline_data"})");
  auto* head = reinterpret_cast<ServiceHeadPose*>(service.Share().GetPointer(kShareTypeHeadPose));
  ServiceImageSlot* slot = ImageSlotAt(service.Share().GetPointer(kShareTypeImageInfo), 0);
  uint8_t* pixels = reinterpret_cast<uint8_t*>(slot) + kImagePixelOffset;
  for (uint64_t i = 1; i <= 20; ++i) {
    const uint64_t t = i * 4000000;
    // The begin and end calls bracket the fields so that a reader of the share can tell a
    // half-written record from a finished one. Each pass is called right after its record is
    // complete, giving one record per round.
    SeqWriteBegin(&head->seq);
    head->timestampNs = t;
    head->orientation[3] = 1;
    SeqWriteEnd(&head->seq);
    service.HeadPosePass();
    SeqWriteBegin(&slot->seq);
    slot->exposureStartNs = t;
    slot->exposureNs = 2000;
    slot->width = 1280;
    slot->height = 480;
    std::memset(pixels, int(i), 1280 * 480);
    SeqWriteEnd(&slot->seq);
    service.ImagePass();
    for (uint8_t hand : {1, 2}) {
      // The receiver-to-host offset is known (no receiver here: set for each sample).
      StatusStore(service.Status(), &ServiceSystemInfo::receiverToHostNs, uint64_t(1));
      TvrHandImuRawData s{};
      s.hand = hand;
      s.timestampNs = t;
      s.accel[2] = 2048;
      service.OnImuSample(&s);
    }
  }
  // The files are read as soon as this reply arrives, so the request must have finished and closed
  // them before it is answered.
  EXPECT_EQ(ask(13), R"({"action_result":"success","code":0,"type":"end_save_offline_data"})");
  const std::string f = service.Recorder().Folder();
  EXPECT_EQ(Lines(f + "/head_6dof.txt").size(), 20u);
  EXPECT_EQ(Lines(f + "/imu0/imu_data.txt").size(), 20u);
  EXPECT_EQ(Lines(f + "/imu1/imu_data.txt").size(), 20u);
  EXPECT_EQ(Lines(f + "/imu2/imu_data.txt").size(), 20u);
  EXPECT_EQ(Lines(f + "/images.txt").size(), 20u);
  // The first frame starts at 4000000 ns and is exposed for 2000 ns: 4000000 + 2000 / 2 = 4001000.
  EXPECT_EQ(Lines(f + "/images.txt").front(), "4001000");  // mid-exposure time
  EXPECT_EQ(Entries(f + "/images").size(), 20u);
  EXPECT_FALSE(Lines(f + "/controller_data.txt").empty());
}

}  // namespace
}  // namespace tamo
