// The capture device against an in-process fake capture queue.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera/bx_capture_device.h"
#include "sim/camera_device.h"
#include "tests/camera/fake_video.h"

using camtest::FakeCamera;
using camtest::kYuyv;

namespace {

// Drives the capture device through a fake camera and fake video nodes, checking format choice,
// the lock on the headset camera, frame delivery and the helpers that match paths and name the
// lock. Each fixture test starts with a new camera offering 640x480 YUYV at 60 frames per second
// under the headset ids. A test creates and starts a device, pushes samples into the camera, and
// takes them out with GetImage, whose parity result tells which of the two buffers was filled.
class CaptureDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_ = std::make_shared<FakeCamera>();
    cam_->formats = {{kYuyv, 640, 480, 1, 60}};
    nodes_.Add("video0", 0x7C3A, 0xA018);
  }
  std::vector<uint8_t> Frame(uint32_t n, int w = 640, int h = 480) {
    std::vector<uint8_t> l(static_cast<size_t>(w) * h), r(l.size());
    // Both eyes are rendered at time 0 and packed into one stereo frame; the 77 is the time code
    // that LastTimeCode returns later.
    orvel::sim::PatternStereoSource().Render(n, 0, w, h, l.data(), r.data());
    return orvel::sim::BuildStereoFrame(l.data(), r.data(), w, h, n, 77);
  }
  camtest::FakeVideoNodes nodes_;
  std::shared_ptr<FakeCamera> cam_;
};

TEST_F(CaptureDeviceTest, LastMatchingYuy2FormatWins) {
  struct Case {
    std::vector<VideoFormat> formats;
    int result, rate;
  };
  // The last YUYV entry of 640x480 decides: 60 followed by 30 gives 30. A frame interval of
  // 1001/60000 s is 59.94 frames per second, cut to 59. Entries of another size or encoding are
  // passed over, and with no match the result is 1 and rate and state stay 0.
  const Case cases[] = {
      {{{kYuyv, 640, 480, 1, 60}, {kYuyv, 640, 480, 1, 30}}, 0, 30},
      {{{kYuyv, 640, 480, 1001, 60000}}, 0, 59},
      {{{kYuyv, 1280, 480, 1, 60},
        {0x47504A4D /* MJPG */, 640, 480, 1, 90},
        {kYuyv, 640, 480, 1, 60}},
       0,
       60},
      {{{kYuyv, 1280, 720, 1, 60}}, 1, 0},
  };
  for (const auto& c : cases) {
    cam_->formats = c.formats;
    // The device dies at the end of each pass; the next one asks for the same ids and could not
    // open them while the lock was still held.
    BxCaptureDevice device(BxStereoSideBySide, camtest::OpenerFor(cam_));
    EXPECT_EQ(device.CreateDevice(0x7C3A, 0xA018, 640, 480), c.result);
    EXPECT_EQ(device.FrameRate(), c.rate);
    EXPECT_EQ(device.State(), c.result == 0 ? 2 : 0);
  }
}

TEST_F(CaptureDeviceTest, SecondOpenerRefusedWithLockName) {
  BxCaptureDevice first(BxStereoSideBySide, camtest::OpenerFor(cam_));
  ASSERT_EQ(first.CreateDevice(0x7C3A, 0xA018, 640, 480), 0);
  BxCaptureDevice second(BxStereoSideBySide, camtest::OpenerFor(cam_));
  // Capturing has to begin before the refused call, since that call prints the message with the
  // lock name.
  testing::internal::CaptureStdout();
  EXPECT_EQ(second.CreateDevice(0x7C3A, 0xA018, 640, 480), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR]Global\\LumoraCam_VID7C3A_PIDA018 is already in use"),
            std::string::npos)
      << out;
  EXPECT_EQ(second.State(), 0);
  // Released with the first device: the camera can be taken again.
  first.DeleteDevice();
  // The object refused above is used again, so a failed CreateDevice must leave it able to retry.
  EXPECT_EQ(second.CreateDevice(0x7C3A, 0xA018, 640, 480), 0);
}

TEST_F(CaptureDeviceTest, CameraHeldByAnotherProcessIsRefused) {
  BxCaptureDevice holder(BxStereoSideBySide, camtest::OpenerFor(cam_));
  ASSERT_EQ(holder.CreateDevice(0x7C3A, 0xA018, 640, 480), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BxCaptureDevice other(BxStereoSideBySide, camtest::OpenerFor(cam_));
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status: 0 when refused with 1. _exit also keeps the child from running
    // on into the rest of the test program.
    _exit(other.CreateDevice(0x7C3A, 0xA018, 640, 480) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that crashed from one that reported a result.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CaptureDeviceTest, BridgeFallbackIdsTakeNoLock) {
  nodes_.Add("video4", 0x05A9, 0x0583);
  BxCaptureDevice a(BxStereoSideBySide, camtest::OpenerFor(cam_));
  BxCaptureDevice b(BxStereoSideBySide, camtest::OpenerFor(cam_));
  EXPECT_EQ(a.CreateDevice(0x05A9, 0x0583, 640, 480), 0);
  // Succeeds while a is still open, where a second opener of the headset ids would be refused.
  EXPECT_EQ(b.CreateDevice(0x05A9, 0x0583, 640, 480), 0);
  BxCaptureDevice absent(BxStereoSideBySide, camtest::OpenerFor(cam_));
  EXPECT_EQ(absent.CreateDevice(0x05A9, 0x0584, 640, 480), 1);  // no such node
}

TEST_F(CaptureDeviceTest, ParityRoutesFramesAndUntakenFrameBlocksNewer) {
  BxCaptureDevice device(BxStereoSideBySide, camtest::OpenerFor(cam_));
  std::vector<uint8_t> a(640 * 480 * 2, 0), b(a.size(), 0);
  int parity = -1;
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 1);  // not running
  ASSERT_EQ(device.CreateDevice(0x7C3A, 0xA018, 640, 480), 0);
  ASSERT_EQ(device.Start(), 0);
  EXPECT_EQ(device.Start(), 0);  // already running

  ASSERT_TRUE(cam_->Push(Frame(5)));
  // Push returns true even for the dropped frame, so the loss shows only when the second GetImage
  // finds nothing.
  ASSERT_TRUE(cam_->Push(Frame(6)));  // dropped: frame 5 not taken yet
  ASSERT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 0);
  // Parity is the frame number modulo 2: frame 5 gives 1 and fills the second buffer, frame 4
  // below gives 0 and fills the first.
  EXPECT_EQ(parity, 1);
  EXPECT_EQ(b[1], orvel::sim::PatternStereoSource::Right(0, 0, 5));
  EXPECT_EQ(a[1], 0);  // first buffer untouched
  EXPECT_EQ(device.LastTimeCode(), 77);
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 1);  // nothing queued

  ASSERT_TRUE(cam_->Push(Frame(4)));
  ASSERT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 0);
  EXPECT_EQ(parity, 0);
  // Pixels take two bytes with the right image in the odd one, so pixel 10 of row 0 is at byte 21.
  EXPECT_EQ(a[2 * 10 + 1], orvel::sim::PatternStereoSource::Right(10, 0, 4));
  EXPECT_EQ(device.SampleSize(), 640 * 480 * 2);
}

TEST_F(CaptureDeviceTest, MalformedSamplesAreDropped) {
  BxCaptureDevice device(BxStereoSideBySide, camtest::OpenerFor(cam_));
  ASSERT_EQ(device.CreateDevice(0x7C3A, 0xA018, 640, 480), 0);
  ASSERT_EQ(device.Start(), 0);
  // The 0xEE filling would reveal a bad sample copied into either buffer, whichever parity it was
  // taken for.
  std::vector<uint8_t> a(640 * 480 * 2, 0xEE), b(a.size(), 0xEE);
  int parity = 0;
  // Larger than the sample buffer: never stored.
  testing::internal::CaptureStdout();
  // One byte past the limit is the smallest sample that is too large.
  cam_->Push(std::vector<uint8_t>(OLHMD::BXSampleGrabberCB::kBufferSize + 1, 1));
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 1);
  // Shorter than the format: taken off the queue but not copied.
  cam_->Push(std::vector<uint8_t>(1000, 1));
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 1);
  // One more byte than the format.
  cam_->Push(std::vector<uint8_t>(640 * 480 * 2 + 1, 1));
  // The size must match exactly: 640 * 480 * 2 is 614400 bytes, and 614401 is refused just as 1000
  // is.
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a[0], 0xEE);
  EXPECT_EQ(b[0], 0xEE);
  // The stream goes on.
  cam_->Push(Frame(2));
  // An untaken sample blocks newer ones, so frame 2 arriving shows that the malformed ones left
  // nothing waiting.
  EXPECT_EQ(device.GetImage(a.data(), b.data(), 0, &parity), 0);
}

TEST(CapturePaths, DevicePathMatchesIdTokens) {
  struct Case {
    const char* path;
    bool match;
  };
  // Both ids must stand in the same segment between # signs, after lower-case prefixes; the digits
  // 7c3a match 0x7C3A. An empty id matches nothing.
  const Case cases[] = {
      {"\\\\?\\usb#vid_7c3a&pid_a018&mi_00#6&1234#{guid}", true},
      {"usb#VID_7C3A&PID_A018#x", false},  // upper-case prefixes are not read
      {"usb#vid_7c3a#pid_a018", false},    // ids in different segments
      {"usb#vid_7c3a&pid_a017", false},
      {"usb#vid_&pid_a018", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DevicePathMatches(c.path, 0x7C3A, 0xA018), c.match) << c.path;
  // The name has upper-case hex digits and lacks the "Global\" that the refusal message puts
  // before it.
  EXPECT_EQ(CameraLockName(0x7C3A, 0xA018), "LumoraCam_VID7C3A_PIDA018");
}

}  // namespace
