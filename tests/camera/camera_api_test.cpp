// Camera objects and the bx / bxRGB exports against the simulated cameras.
#include "camera/camera_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "camera/orvelhmd_cam.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"

using orvel::sim::PatternStereoSource;
using orvel::sim::SimCameraDevice;

namespace {

class CameraApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("cam");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(dir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir_, *sysfs_});
  }
  void TearDown() override {
    bxClose();
    bxRGBClose();
    for (auto& d : devices_) d->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  SimCameraDevice& Add(SimCameraDevice::Options o) {
    devices_.push_back(std::make_unique<SimCameraDevice>(std::move(o)));
    std::string error;
    EXPECT_TRUE(devices_.back()->Start(*context_, &error)) << error;
    return *devices_.back();
  }
  // Polls until a frame of the wanted parity arrives; its frame number from the last row.
  static bool NextFrameOfParity(int parity) {
    for (int i = 0; i < 100; ++i) {
      if (bxPreStoreCamData() == parity) {
        // PreStoreCamData returns 0 also when no frame came: check the slot was written.
        if (parity == 1) return true;
        const uint8_t* left = bxGetCamImagePointer(0, 1);
        if (left && left[1] != 0) return true;
      }
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  std::vector<std::unique_ptr<SimCameraDevice>> devices_;
};

TEST_F(CameraApiTest, ExportsWithoutObject) {
  uint8_t buffer[16] = {};
  EXPECT_EQ(bxCamStatus(), 1);
  EXPECT_EQ(bxVideoTransfer(7), 7);  // the argument
  EXPECT_EQ(bxPreStoreCamData(), 0);
  EXPECT_EQ(bxGetCamImagePointer(0, 1), nullptr);
  EXPECT_EQ(bxGetImageWidth(), 0);
  EXPECT_EQ(bxGetBufferSize(), 0);
  EXPECT_EQ(bxGetIsVideoTransfer(), 0);
  EXPECT_FALSE(bxGetCalibrationBuildID(reinterpret_cast<char*>(buffer), 16));
  EXPECT_EQ(bxGetStereoBaseline(), 0.0);
  EXPECT_FALSE(bxOrvelHMDCalibParamSaveFromFile("x.json"));
  EXPECT_EQ(bxOrvelHMDCamObject(), nullptr);
  EXPECT_FALSE(bxRGBVideoTransfer(1));
  EXPECT_EQ(bxRGBGetCamImageBGRAPointer(), nullptr);
  EXPECT_EQ(bxRGBGetFocalLengthScale(), 0.0f);
  bxGetCamImage(buffer, 0, 1);
  bxGetCamDistCoeffs(0, reinterpret_cast<float*>(buffer));
  EXPECT_EQ(bxClose(), 1);
}

TEST_F(CameraApiTest, StereoFramesReachSlotsByParity) {
  Add({});
  ASSERT_EQ(bxOpen(0, 0), 1);
  EXPECT_EQ(bxCamStatus(), 0);
  EXPECT_EQ(bxGetImageRate(), -1);
  EXPECT_EQ(bxGetPixelSize(), 1);
  EXPECT_EQ(bxGetBufferSize(), 640 * 480);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  EXPECT_EQ(bxGetImageRate(), 60);
  EXPECT_EQ(bxGetIsVideoTransfer(), 1);

  std::vector<uint8_t> left(640 * 480), right(left.size());
  std::vector<uint8_t> leftOdd(640 * 480), rightOdd(left.size());
  int seen[2] = {0, 0};
  for (int i = 0; i < 200 && (seen[0] < 2 || seen[1] < 2); ++i) {
    const int parity = bxPreStoreCamData();
    if (parity == 1) {
      bxGetCamImage(leftOdd.data(), 2, 1);
      bxGetCamImage(rightOdd.data(), 3, 1);
      ++seen[1];
    } else {
      bxGetCamImage(left.data(), 0, 1);
      bxGetCamImage(right.data(), 1, 1);
      if (left[100] != 0 || left[1] != 0) ++seen[0];
    }
  }
  ASSERT_GE(seen[0], 1);
  ASSERT_GE(seen[1], 1);
  // Parity-0 frames: pattern values; parity-1: inverted. Frame number and time code excluded.
  for (int y = 0; y < 480; y += 7) {
    for (int x = 0; x < 640; x += 5) {
      if (y == 479 && x < 8) continue;
      ASSERT_EQ(left[y * 640 + x], PatternStereoSource::Left(x, y, 0));
      ASSERT_EQ(right[y * 640 + x], PatternStereoSource::Right(x, y, 0));
      ASSERT_EQ(leftOdd[y * 640 + x], PatternStereoSource::Left(x, y, 1));
      ASSERT_EQ(rightOdd[y * 640 + x], PatternStereoSource::Right(x, y, 1));
    }
  }
  // Undistorted slots of parity-1 frames are never written, and undistortion is off.
  const uint8_t* undistorted = bxGetCamImagePointer(2, 0);
  ASSERT_NE(undistorted, nullptr);
  EXPECT_EQ(*std::max_element(undistorted, undistorted + 640 * 480), 0);
  EXPECT_EQ(*std::max_element(bxGetCamImagePointer(0, 0), bxGetCamImagePointer(0, 0) + 640 * 480),
            0);

  // Grey to BGR against OpenCV.
  std::vector<uint8_t> bgr(640 * 480 * 3);
  bxGetCamImageBGR(bgr.data(), 0, 1);
  cv::Mat reference;
  cv::cvtColor(cv::Mat(480, 640, CV_8UC1, bxGetCamImagePointer(0, 1)), reference,
               cv::COLOR_GRAY2BGR);
  EXPECT_EQ(std::memcmp(bgr.data(), reference.data, bgr.size()), 0);

  // Indices outside 0..3 are refused.
  std::vector<uint8_t> probe(640 * 480, 0xAA);
  for (int index : {-1, 4, 7, 100}) {
    EXPECT_EQ(bxGetCamImagePointer(index, 1), nullptr);
    EXPECT_EQ(bxGetCamImagePointer(index, 0), nullptr);
    bxGetCamImage(probe.data(), index, 1);
    bxGetCamImageBGR(probe.data(), index, 0);
  }
  EXPECT_EQ(probe[0], 0xAA);

  EXPECT_EQ(bxVideoTransfer(0), 1);
  EXPECT_EQ(bxGetIsVideoTransfer(), 0);
  EXPECT_EQ(bxVideoTransfer(1), 0);  // a stream can be started again
  // Starting a running stream keeps it, at once: no retries against the camera's own lock.
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  EXPECT_EQ(bxVideoTransfer(1), 0);
  EXPECT_EQ(clock.SleepCount(), 0);
  EXPECT_EQ(bxGetIsVideoTransfer(), 1);
}

// Renders frame 0 only once the rendering of frame 1 has begun (or 10 s have passed), and says
// whether it had to wait that long.
class RenderAheadProbe final : public orvel::sim::StereoImageSource {
 public:
  void Render(uint32_t n, int64_t, int w, int h, uint8_t* left, uint8_t* right) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (n == 1) {
      secondStarted_ = true;
      wake_.notify_all();
    }
    if (n == 0) {
      overlapped_ = wake_.wait_for(lock, std::chrono::seconds(10), [&] { return secondStarted_; });
      firstDone_ = true;
    }
    std::memset(left, 1 + n % 2, static_cast<size_t>(w) * h);
    std::memset(right, 1 + n % 2, static_cast<size_t>(w) * h);
  }
  bool FirstDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstDone_;
  }
  bool Overlapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlapped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool secondStarted_ = false, firstDone_ = false, overlapped_ = false;
};

// The simulated camera renders the next frame while the one before is still being rendered or
// waits for its moment: a render slower than the frame period does not halve the frame rate.
TEST_F(CameraApiTest, SimulatedCameraRendersTheNextFrameWhileTheOneBeforeIsUnderWay) {
  auto probe = std::make_shared<RenderAheadProbe>();
  SimCameraDevice::Options o;
  o.stereoSource = probe;
  Add(o);
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  ASSERT_TRUE(orvel::test::WaitFor([&] { return probe->FirstDone(); }, 30000));
  EXPECT_TRUE(probe->Overlapped());
  // The frames still come in their order: the first of each parity is frame 0 and frame 1.
  int seen[2] = {0, 0};
  for (int i = 0; i < 200 && (seen[0] < 1 || seen[1] < 1); ++i) {
    const int parity = bxPreStoreCamData();
    if (parity == 1) {
      EXPECT_EQ(bxGetCamImagePointer(2, 1)[100], 2);
      ++seen[1];
    } else if (bxGetCamImagePointer(0, 1)[100] != 0) {
      EXPECT_EQ(bxGetCamImagePointer(0, 1)[100], 1);
      ++seen[0];
    }
  }
  EXPECT_GE(seen[0], 1);
  EXPECT_GE(seen[1], 1);
}

// Frame 0 takes `delay` to render, the others nothing; each frame's pixels hold its number.
class SlowFirstFrame final : public orvel::sim::StereoImageSource {
 public:
  explicit SlowFirstFrame(std::chrono::milliseconds delay) : delay_(delay) {}
  void Render(uint32_t n, int64_t, int w, int h, uint8_t* left, uint8_t* right) override {
    if (n == 0) {
      std::this_thread::sleep_for(delay_);
      firstDone_ = true;
    }
    std::memset(left, static_cast<int>(1 + n % 200), static_cast<size_t>(w) * h);
    std::memset(right, static_cast<int>(1 + n % 200), static_cast<size_t>(w) * h);
  }
  bool FirstDone() const { return firstDone_; }

 private:
  const std::chrono::milliseconds delay_;
  std::atomic<bool> firstDone_{false};
};

// A frame that missed its slot by more than a period (its scene would be older than any
// exposure) is dropped; the frames after it come.
TEST_F(CameraApiTest, SimulatedCameraDropsAFrameThatMissedItsSlot) {
  SimCameraDevice::Options o;
  o.stereoSource = std::make_shared<SlowFirstFrame>(std::chrono::milliseconds(300));
  Add(o);
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  int first = 0;
  for (int i = 0; i < 400 && first == 0; ++i)
    if (bxPreStoreCamData() == 0) first = bxGetCamImagePointer(0, 1)[100];
  ASSERT_NE(first, 0) << "no head-tracking frame came";
  EXPECT_GT(first, 1) << "frame 0 was sent after all";
  EXPECT_EQ(first % 2, 1) << "an even frame number";
}

// A frame given up for missing its slot does not hold back the frames rendered beside it: the
// controllers' frames come while the first head-tracking frame is still being rendered.
TEST_F(CameraApiTest, SimulatedCameraSendsTheNextFramesWhileALateOneIsStillRendering) {
  auto source = std::make_shared<SlowFirstFrame>(std::chrono::seconds(2));
  SimCameraDevice::Options o;
  o.stereoSource = source;
  Add(o);
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  int odd = 0;
  for (int i = 0; i < 400 && odd == 0; ++i)
    if (bxPreStoreCamData() == 1) odd = bxGetCamImagePointer(2, 1)[100];
  ASSERT_NE(odd, 0) << "no controller frame came";
  EXPECT_FALSE(source->FirstDone()) << "the controllers' frames waited for frame 0";
}

TEST_F(CameraApiTest, SecondProcessStyleOpenerOfRunningCameraFails) {
  Add({});
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  // Another camera object on the same headset camera (as a second process would be).
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  OrvelHMDCam other(BxStereoSideBySide, 0);
  other.Open();
  testing::internal::CaptureStdout();
  EXPECT_EQ(other.VideoTransfer(true), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Global\\LumoraCam_VID7C3A_PIDA018 is already in use"), std::string::npos);
  EXPECT_EQ(clock.NowNs() - 1'000'000'000, 40LL * 500'000'000);  // 40 attempts, 500 ms apart
}

TEST_F(CameraApiTest, StartFallsBackToBridgeIdsThroughInjectedClock) {
  SimCameraDevice::Options bridge;
  bridge.vendorId = 0x05A9;
  bridge.productId = 0x0583;
  Add(bridge);
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  // Twenty failed attempts on the headset ids first.
  EXPECT_GE(clock.NowNs() - 1'000'000'000, 20LL * 500'000'000);
  EXPECT_EQ(bxOrvelHMDCamObject()->VendorId(), 0x05A9);
  EXPECT_EQ(bxGetIsVideoTransfer(), 1);
}

TEST_F(CameraApiTest, ColourFramesAsBgraAndBgr) {
  SimCameraDevice::Options o;
  o.kind = SimCameraDevice::Kind::kColour;
  Add(o);
  ASSERT_EQ(bxRGBOpen(), 1);
  EXPECT_EQ(bxRGBGetPixelSize(), 4);
  EXPECT_EQ(bxRGBGetBufferSize(), 1632 * 1224 * 4);
  ASSERT_TRUE(bxRGBVideoTransfer(1));
  EXPECT_EQ(bxRGBGetImageRate(), 30);
  const uint8_t* raw = nullptr;
  bool got = false;
  for (int i = 0; i < 50 && !got; ++i) {
    bxRGBPreStoreCamData();
    raw = bxOrvelHMDCamRGBObject()->Slot(4);
    got = raw && raw[3] == 255;
  }
  ASSERT_TRUE(got);
  // Each bar's colour survives the YUY2 round trip closely.
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * 204 + 100;
    uint8_t expected[3];
    orvel::sim::PatternColourSource::Bar(x, 1632, expected);
    const uint8_t* px = raw + (600 * 1632 + x) * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], expected[c], 4) << "bar " << bar;
  }
  std::vector<uint8_t> bgra(1632 * 1224 * 4), bgr(1632 * 1224 * 3);
  bxRGBGetCamImageBGRA(bgra.data(), 1);
  EXPECT_EQ(std::memcmp(bgra.data(), raw, bgra.size()), 0);
  bxRGBGetCamImageBGR(bgr.data(), 1);
  cv::Mat reference;
  cv::cvtColor(cv::Mat(1224, 1632, CV_8UC4, bgra.data()), reference, cv::COLOR_BGRA2BGR);
  EXPECT_EQ(std::memcmp(bgr.data(), reference.data, bgr.size()), 0);
  EXPECT_FALSE(bxRGBVideoTransfer(0));
  EXPECT_EQ(bxRGBGetIsVideoTransfer(), 0);
}

TEST_F(CameraApiTest, CalibrationAccessors) {
  // A calibration in the working folder with a 64 mm baseline.
  OLHMD::OrvelHMDSetting s;
  s.CalibrationID = "LL test";
  s.LeftCameraInstric = (cv::Mat_<double>(3, 3) << 250, 0, 321, 0, 251, 239, 0, 0, 1);
  s.RightCameraDistortion = (cv::Mat_<double>(1, 4) << -0.1, 0.02, 0.003, -0.004);
  s.R2 = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 0, -1, 0, 1, 0);
  s.P1 = (cv::Mat_<double>(3, 4) << 250, 0, 320, 0, 0, 250, 240, 0, 0, 0, 1, 0);
  s.P2 = (cv::Mat_<double>(3, 4) << 250, 0, 320, -16000, 0, 250, 240, 0, 0, 0, 1, 0);
  s.SetFocalLength = 0.8f;
  s.FPLeft = 1.5f;
  s.FPRight = 1.6f;
  ASSERT_TRUE(s.WriteConfig(true));
  GlobalOrvelHMDSetting().InitValue();  // not read yet: the next open reads it
  ASSERT_EQ(bxOpen(0, 0), 1);
  EXPECT_NEAR(bxGetStereoBaseline(), 0.064, 1e-9);
  EXPECT_FLOAT_EQ(bxGetFocalLengthScale(), 0.8f);
  EXPECT_FLOAT_EQ(bxGetCamRealFocalLength(0), 1.5f);
  EXPECT_FLOAT_EQ(bxGetCamRealFocalLength(1), 1.6f);
  EXPECT_EQ(bxGetCamRealFocalLength(2), 0.0f);
  float k[9], d[4], r[9];
  bxGetCamCameraMatrix(0, k);
  EXPECT_FLOAT_EQ(k[0], 250);
  EXPECT_FLOAT_EQ(k[2], 321);
  EXPECT_FLOAT_EQ(k[4], 251);
  bxGetCamDistCoeffs(1, d);
  EXPECT_FLOAT_EQ(d[3], -0.004f);
  bxGetCamRMatrix(1, r);
  EXPECT_FLOAT_EQ(r[5], -1);
  EXPECT_FLOAT_EQ(r[7], 1);
  char id[16];
  EXPECT_FALSE(bxGetCalibrationBuildID(id, 7));  // "LL test" and its terminator need 8
  EXPECT_TRUE(bxGetCalibrationBuildID(id, 8));
  EXPECT_STREQ(id, "LL test");

  // The default identifier: 15 characters need a capacity of 16.
  GlobalOrvelHMDSetting().InitValue();
  std::remove("orvelhmd_conf.json");
  ASSERT_EQ(bxOpen(0, 0), 1);
  EXPECT_FALSE(bxGetCalibrationBuildID(id, 15));
  EXPECT_TRUE(bxGetCalibrationBuildID(id, 16));
  EXPECT_STREQ(id, "Unknown Version");
  // Saving writes the camera's settings to the working folder.
  bxOrvelHMDCalibParamSave();
  OLHMD::OrvelHMDSetting back;
  EXPECT_TRUE(back.ReadConfig(true));
}

TEST_F(CameraApiTest, UndistortedStereoSlots) {
  Add({});
  ASSERT_EQ(bxOpen(0, 1), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    if (bxPreStoreCamData() != 0) continue;
    const uint8_t* raw = bxGetCamImagePointer(0, 1);
    got = raw[100] != 0;
  }
  ASSERT_TRUE(got);
  auto* cam = bxOrvelHMDCamObject();
  cv::Mat m1, m2, expected;
  cam->Settings()->GetUndistortionMatrix(bx_left, m1, m2, false);
  cv::remap(cv::Mat(480, 640, CV_8UC1, bxGetCamImagePointer(0, 1)), expected, m1, m2,
            cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  EXPECT_EQ(std::memcmp(expected.data, bxGetCamImagePointer(0, 0), 640 * 480), 0);
}

}  // namespace
