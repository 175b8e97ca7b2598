// Frame number, parity, time code, stereo de-interleave and colour conversion on known pixels.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "camera/capture_frame.h"
#include "sim/camera_device.h"

using namespace orvel::camera;
using orvel::sim::PatternStereoSource;

namespace {

std::vector<uint8_t> StereoFrame(int w, int h, uint32_t n, uint16_t timeCode) {
  std::vector<uint8_t> left(static_cast<size_t>(w) * h), right(left.size());
  PatternStereoSource().Render(n, 0, w, h, left.data(), right.data());
  return orvel::sim::BuildStereoFrame(left.data(), right.data(), w, h, n, timeCode);
}

}  // namespace

TEST(CaptureFrame, FrameNumberParityAndTimeCode) {
  struct Case {
    uint32_t raw;
    int parity;
  };
  for (const Case& c : {Case{0x00000005, 1}, Case{0x00000004, 0}, Case{0xFFFFFFFF, 0},
                        Case{0x80000001, 0}, Case{0x7FFFFFFF, 1}}) {
    const auto f = StereoFrame(16, 4, c.raw, 0xBEEF);
    EXPECT_EQ(static_cast<uint32_t>(FrameNumber(f.data(), 16, 4)), c.raw);
    EXPECT_EQ(FrameParity(FrameNumber(f.data(), 16, 4)), c.parity) << std::hex << c.raw;
    EXPECT_EQ(FrameTimeCode(f.data(), 16, 4), 0xBEEF);
  }
  // Where they sit: bytes 2..7 of the last row of a 640-wide frame (row of 1280 bytes).
  const auto f = StereoFrame(640, 480, 0x01020304, 0xA1B2);
  const size_t last = 479u * 1280u;
  EXPECT_EQ(f[last + 2], 0xA1);
  EXPECT_EQ(f[last + 3], 0xB2);
  EXPECT_EQ(f[last + 4], 0x01);
  EXPECT_EQ(f[last + 7], 0x04);
  EXPECT_EQ(last + 2, 613122u);  // the offset at which the controller side reads the time code
}

TEST(CaptureFrame, SideBySideDeinterleaveKeepsRightImageInPlace) {
  const int w = 64, h = 8;
  for (uint32_t n : {6u, 7u}) {
    const auto frame = StereoFrame(w, h, n, 0);
    std::vector<uint8_t> pairs(frame.size()), left(static_cast<size_t>(w) * h), right(left.size());
    InterleaveSideBySide(frame.data(), w, h, pairs.data());
    SplitInterleaved(pairs.data(), w, h, left.data(), right.data());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (y == h - 1 && x < 8) continue;  // time code and frame number
        ASSERT_EQ(left[y * w + x], PatternStereoSource::Left(x, y, n)) << x << "," << y;
        ASSERT_EQ(right[y * w + x], PatternStereoSource::Right(x, y, n)) << x << "," << y;
      }
    }
  }
}

TEST(CaptureFrame, Yuy2ToBgraIntegerFormula) {
  struct Case {
    uint8_t yuy2[4];
    uint8_t b, g, r;
  };
  const Case cases[] = {{{16, 128, 16, 128}, 0, 0, 0},
                        {{235, 128, 235, 128}, 254, 254, 254},
                        {{255, 128, 255, 128}, 255, 255, 255},
                        {{81, 90, 81, 240}, 0, 0, 254}};
  for (const auto& c : cases) {
    uint8_t bgra[8];
    Yuy2ToBgra(c.yuy2, 2, 1, bgra);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(bgra[4 * k], c.b);
      EXPECT_EQ(bgra[4 * k + 1], c.g);
      EXPECT_EQ(bgra[4 * k + 2], c.r);
      EXPECT_EQ(bgra[4 * k + 3], 255);
    }
  }
  // Close to OpenCV's own YUY2 conversion on a real image (the coefficients differ slightly).
  const int w = 64, h = 16;
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  orvel::sim::PatternColourSource().Render(0, 0, w, h, bgr.data());
  auto yuy2 = orvel::sim::BgrToYuy2(bgr.data(), w, h);
  std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 4);
  Yuy2ToBgra(yuy2.data(), w, h, ours.data());
  cv::Mat reference;
  cv::cvtColor(cv::Mat(h, w, CV_8UC2, yuy2.data()), reference, cv::COLOR_YUV2BGRA_YUY2);
  cv::Mat diff;
  cv::absdiff(cv::Mat(h, w, CV_8UC4, ours.data()), reference, diff);
  double maxDiff;
  cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 3.0);
}
