// The stereo and colour camera threads against the simulated cameras of this process, the
// head-tracking thread and the head-data thread on doubles: the parity split, a stalled camera,
// no controller, the stopped colour stream, the reset request, image times and non-finite poses.
#include "lumoralinkserver/head_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_api.h"
#include "controller/zc_controller.h"
#include "lumoralinkserver/bridge_holder.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/head_tracking.h"
#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"
#include "tests/manager/fake_controller_manager.h"

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
using orvel::sim::PatternStereoSource;
using orvel::sim::SimCameraDevice;
using orvel::test::FakeControllerManager;
using orvel::test::WaitFor;
namespace srv = orvel::server;

namespace {

FakeControllerManager* gManager = nullptr;
ZC::ControllerManager* ManagerFactory(const char*) { return gManager; }

// Waits until value() has not changed for stableMs (real time); false after timeoutMs.
bool WaitStable(const std::function<int64_t()>& value, int stableMs, int timeoutMs) {
  int64_t last = value();
  int stableFor = 0;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    usleep(10000);
    const int64_t now = value();
    stableFor = now == last ? stableFor + 10 : 0;
    last = now;
    if (stableFor >= stableMs) return true;
  }
  return false;
}

// Records what the head-tracking and head-data threads hand over.
class RecordingTracking final : public srv::HeadTracking {
 public:
  int Open(OrvelHMDCam*) override { return opened.exchange(1) == 0 ? 1 : 1; }
  int Close() override { return closed.exchange(1) == 0 ? 1 : 1; }
  void ResetPose() override { ++resets; }
  void UploadStereoImages(double time, const uint8_t* left, const uint8_t*) override {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(time);
    nows.push_back(orvel::platform::GetClock().NowNs());
    firstPixels.push_back(left[1]);
  }
  void UploadIMUAccelBias(const float*) override {}
  void UploadIMUData(double, const float*, const float*, bool) override {}
  void GetPose(float*) override {}
  void GetRotQuaternion(float*) override {}
  void GetPosition(float*) override {}
  int64_t GetTimeStamp_ns() override { return 123456789; }
  bool ValidateTrackinQuality() override { return true; }
  void SetHeuristicSuppressionEnable(bool) override {}
  void SetRelocalizationEnable(bool) override {}

  size_t Uploads() {
    std::lock_guard<std::mutex> lock(mutex);
    return times.size();
  }

  std::atomic<int> opened{0}, closed{0}, resets{0};
  std::mutex mutex;
  std::vector<double> times;
  std::vector<int64_t> nows;
  std::vector<uint8_t> firstPixels;
};

// A bus with a driver record in SteamVR mode, a bridge on a scripted manager in the holder,
// simulated cameras on a fake sysfs, a log file; the worker under test runs on its own thread.
class HeadThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("heads");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(dir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir_, *sysfs_});
    ASSERT_EQ(olSHMReaderOpen(true), 1);
    bus_ = olSHMReader_GetInstance();
    record_ = bus_->ByteToOpenVRDriverDataPtr(bus_->GetData(eShmVrDriver));
    std::memset(record_, 0, sizeof *record_);
    AtomicStore(record_->runState, uint8_t(kRunStateSteamVR));
    logPath_ = dir_ + "/server.log";
    srv::SetServerLogFilePath(logPath_);
    srv::SetHeadTracking(&tracking_);
    srv::stereoPairReady.store(0);
    srv::slamResetRequest.store(0);
  }
  void TearDown() override {
    Stop();
    srv::GetBridgeHolder().Take();
    bridge_.reset();
    ZCController_SetManagerFactory(nullptr);
    bxClose();
    bxRGBClose();
    for (auto& d : devices_) d->Stop();
    srv::SetHeadTracking(nullptr);
    srv::SetServerLogFilePath("");
    olSHMReaderClose();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  SimCameraDevice& AddCamera(SimCameraDevice::Options o) {
    devices_.push_back(std::make_unique<SimCameraDevice>(std::move(o)));
    std::string error;
    EXPECT_TRUE(devices_.back()->Start(*context_, &error)) << error;
    return *devices_.back();
  }
  // A bridge on the scripted manager in the holder (set up on a test clock of its own: its
  // attach waits; the system clock is in use afterwards).
  void AttachBridge() {
    gManager = &manager_;
    manager_.keepFirstRow = true;
    ZCController_SetManagerFactory(&ManagerFactory);
    bridge_ = std::make_shared<ZCController>();
    orvel::platform::TestClock clock;
    orvel::platform::ScopedClock scoped(clock);
    ASSERT_TRUE(bridge_->Initialize(0, 0, true));
    srv::GetBridgeHolder().Set(bridge_);
  }
  void Start(void (*thread)(sShmOpenVRDriver*)) { worker_ = std::thread(thread, record_); }
  void Stop() {
    AtomicStore(record_->runState, uint8_t(kRunStateStopped));
    if (worker_.joinable()) worker_.join();
  }
  int CountLog(const std::string& needle) {
    std::ifstream in(logPath_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  size_t Frames() {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    return manager_.frameNumbers.size();
  }
  int HeadSubmits() {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    return manager_.headSubmits;
  }
  uint8_t* Region(eShmParam p) { return bus_->GetData(p); }

  std::string dir_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  std::vector<std::unique_ptr<SimCameraDevice>> devices_;
  SharedHMDDataBus* bus_ = nullptr;
  sShmOpenVRDriver* record_ = nullptr;
  std::string logPath_;
  RecordingTracking tracking_;
  FakeControllerManager manager_;
  std::shared_ptr<ZCController> bridge_;
  std::thread worker_;
};

// Parity-0 pairs reach regions 0 and 1, parity-1 pairs the bridge side by side, numbered 1, 2, ...
// A stalled camera publishes nothing; without a connected controller nothing reaches the bridge
// and the count stays.
TEST_F(HeadThreadsTest, StereoParitySplitStallAndNoController) {
  SimCameraDevice& camera = AddCamera({});
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  AttachBridge();
  AtomicStore(record_->connectedRight, uint8_t(1));
  Start(srv::StereoCameraComputeThread);

  ASSERT_TRUE(WaitFor([&] { return Frames() >= 3 && srv::stereoPairReady.load() == 1; }, 10000));
  {
    std::lock_guard<std::mutex> lock(srv::stereoImageMutex);
    const uint8_t* left = Region(eShmLeft);
    const uint8_t* right = Region(eShmRight);
    for (int x : {0, 1, 100, 639}) {
      EXPECT_EQ(left[x], PatternStereoSource::Left(x, 0, 0)) << x;
      EXPECT_EQ(right[640 + x], PatternStereoSource::Right(x, 1, 0)) << x;
    }
  }
  {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    EXPECT_EQ(manager_.frameWidth, 1280u);
    EXPECT_EQ(manager_.frameHeight, 480u);
    for (size_t i = 0; i < manager_.frameNumbers.size(); ++i)
      EXPECT_EQ(manager_.frameNumbers[i], i + 1);
    ASSERT_EQ(manager_.firstRow.size(), 1280u);
    for (int x : {0, 7, 639}) {
      EXPECT_EQ(manager_.firstRow[x], PatternStereoSource::Left(x, 0, 1)) << x;
      EXPECT_EQ(manager_.firstRow[640 + x], PatternStereoSource::Right(x, 0, 1)) << x;
    }
  }

  // Stalled for longer than the capture time-out: no pair is offered, no image handed on.
  // Frames already sent may still be on their way: the camera has stopped, they are taken.
  camera.SetStalled(true);
  ASSERT_TRUE(WaitStable([&] { return camera.FramesSent(); }, 500, 20000));
  ASSERT_TRUE(WaitStable([&] { return int64_t(Frames()); }, 500, 20000));
  srv::stereoPairReady.store(0);
  const size_t framesBefore = Frames();
  usleep(800000);
  EXPECT_EQ(srv::stereoPairReady.load(), 0);
  EXPECT_EQ(Frames(), framesBefore);
  camera.SetStalled(false);
  ASSERT_TRUE(
      WaitFor([&] { return Frames() > framesBefore && srv::stereoPairReady.load(); }, 5000));

  // No controller connected: the pairs still reach the bus, nothing reaches the bridge.
  AtomicStore(record_->connectedRight, uint8_t(0));
  usleep(50000);
  const uint32_t count = srv::stereoImageCount.load();
  const size_t frames = Frames();
  srv::stereoPairReady.store(0);
  ASSERT_TRUE(WaitFor([&] { return srv::stereoPairReady.load() == 1; }, 5000));
  usleep(100000);
  EXPECT_EQ(srv::stereoImageCount.load(), count);
  EXPECT_EQ(Frames(), frames);
}

// Frames bump the counter byte of region 2 only when new; once the stream stops the whole
// region reads zero and the busy flag is down.
TEST_F(HeadThreadsTest, ColourRegionZeroAfterTheStreamStops) {
  SimCameraDevice::Options o;
  o.kind = SimCameraDevice::Kind::kColour;
  SimCameraDevice& camera = AddCamera(o);
  ASSERT_EQ(bxRGBOpen(), 1);
  Start(srv::RGBCameraComputeThread);
  ASSERT_TRUE(WaitFor(
      [&] { return CountLog("Start RGBCamera Compute Thread - hmd_staus[1]") == 1; }, 5000));
  ASSERT_TRUE(bxRGBVideoTransfer(1));
  const size_t size = static_cast<size_t>(bus_->GetMemorySize(eShmRgb));
  const size_t counter = size - 4 * 1632;
  uint8_t* region = Region(eShmRgb);
  ASSERT_TRUE(WaitFor([&] { return AtomicLoad(region[counter]) >= 2; }, 10000));
  {
    std::lock_guard<std::mutex> lock(srv::rgbMutex);
    EXPECT_TRUE(srv::rgbStreamBusy);
  }

  // A stall leaves the counter where it was.
  camera.SetStalled(true);
  ASSERT_TRUE(WaitStable([&] { return camera.FramesSent(); }, 500, 20000));
  ASSERT_TRUE(WaitStable([&] { return int64_t(AtomicLoad(region[counter])); }, 1000, 20000));
  const uint8_t stalledAt = AtomicLoad(region[counter]);
  usleep(700000);
  EXPECT_EQ(AtomicLoad(region[counter]), stalledAt);
  camera.SetStalled(false);

  ASSERT_FALSE(bxRGBVideoTransfer(0));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(srv::rgbMutex);
        return !srv::rgbStreamBusy;
      },
      5000));
  size_t nonZero = 0;
  for (size_t i = 0; i < size; ++i) nonZero += region[i] != 0;
  EXPECT_EQ(nonZero, 0u);
}

// A reset asked for while no pair waits is carried out at a following pass; each pair is copied
// whole and carries the time of its own upload.
TEST_F(HeadThreadsTest, TrackingResetAndImageTimes) {
  ASSERT_EQ(bxOpen(0, 0), 1);  // the image size; no stream needed
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  const int64_t start = clock.NowNs();
  Start(srv::VSLAMComputeThread);
  // The line follows the opening on the worker's thread.
  ASSERT_TRUE(WaitFor([&] { return CountLog("VSLAM System Initialized.") == 1; }, 5000));
  EXPECT_EQ(tracking_.opened.load(), 1);
  srv::slamResetRequest.store(1);
  ASSERT_TRUE(WaitFor([&] { return srv::slamResetRequest.load() == 0; }, 5000));
  EXPECT_EQ(tracking_.resets.load(), 1);
  EXPECT_EQ(tracking_.Uploads(), 0u);

  // Pairs published by hand, as the stereo thread does.
  for (uint8_t n = 1; n <= 3; ++n) {
    {
      std::lock_guard<std::mutex> lock(srv::stereoImageMutex);
      Region(eShmLeft)[1] = n;
      srv::stereoPairReady.store(1);
    }
    ASSERT_TRUE(WaitFor([&] { return tracking_.Uploads() == n; }, 5000));
  }
  Stop();
  EXPECT_EQ(tracking_.closed.load(), 1);
  std::lock_guard<std::mutex> lock(tracking_.mutex);
  // Each pair carries the time of its own upload since the thread started, so that the
  // difference between two pairs is the interval between them.
  ASSERT_EQ(tracking_.times.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(tracking_.times[i], (tracking_.nows[i] - start) * 1e-9, 1e-12) << i;
  EXPECT_EQ(tracking_.firstPixels, (std::vector<uint8_t>{1, 2, 3}));
}

// A non-finite pose costs one error line per pass and no submission until it is finite again;
// without a connected controller nothing is submitted.
TEST_F(HeadThreadsTest, HeadDataSkipsNonFinitePosesAndNeedsAController) {
  AttachBridge();  // on a clock of its own, restored to the system clock afterwards
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  {
    std::lock_guard<std::mutex> lock(srv::headDataMutex);
    srv::headData = ZCHeadTrackingData{};
    srv::headData.position[1] = std::nanf("");
    srv::headData.quaternion[3] = 1.0f;
  }
  AtomicStore(record_->connectedLeft, uint8_t(1));
  Start(srv::HeadDataSubmitThread);
  ASSERT_TRUE(WaitFor(
      [&] { return CountLog("skip HeadDataSubmit: non-finite pose detected") >= 3; }, 5000));
  EXPECT_EQ(HeadSubmits(), 0);
  {
    std::lock_guard<std::mutex> lock(srv::headDataMutex);
    srv::headData.position[1] = 1.7f;
  }
  ASSERT_TRUE(WaitFor([&] { return HeadSubmits() >= 3; }, 5000));
  {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    EXPECT_FLOAT_EQ(manager_.lastHeadPosition[1], 1.7f);
    EXPECT_EQ(manager_.lastHeadQuaternion[3], 1.0f);
    EXPECT_EQ(manager_.lastHeadTimeNs, 123456789u);
  }
  AtomicStore(record_->connectedLeft, uint8_t(0));
  const int64_t sleeps = clock.SleepCount();
  ASSERT_TRUE(WaitFor([&] { return clock.SleepCount() > sleeps + 2; }, 5000));
  const int submits = HeadSubmits();
  ASSERT_TRUE(WaitFor([&] { return clock.SleepCount() > sleeps + 20; }, 5000));
  EXPECT_EQ(HeadSubmits(), submits);
  Stop();  // before the clock goes
}

}  // namespace
