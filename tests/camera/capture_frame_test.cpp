// Frame number, parity, time code, stereo de-interleave and colour conversion on known pixels.
#include "camera/capture_frame.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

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
}

// Every input: each (Y, U, V) of 2^24 against the formula written out here, through whole frames
// (one row per U, V pair with every Y) and through odd sizes whose last groups take the short path.
TEST(CaptureFrame, Yuy2ToBgraMatchesTheFormulaOnEveryInput) {
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  auto check = [&](const std::vector<uint8_t>& yuy2, const std::vector<uint8_t>& bgra,
                   size_t groups) {
    size_t bad = 0;
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* s = &yuy2[4 * g];
      const int d = s[1] - 128, e = s[3] - 128;
      for (int k = 0; k < 2; ++k) {
        const int c = s[2 * k] - 16;
        const uint8_t* o = &bgra[8 * g + 4 * k];
        const bool same = o[0] == clamp((1164 * c + 2017 * d) / 1000) &&
                          o[1] == clamp((1164 * c - 392 * d - 813 * e) / 1000) &&
                          o[2] == clamp((1164 * c + 1596 * e) / 1000) && o[3] == 255;
        if (!same && bad++ < 5)
          ADD_FAILURE() << "Y " << int(s[2 * k]) << " U " << int(s[1]) << " V " << int(s[3])
                        << " gives " << int(o[0]) << " " << int(o[1]) << " " << int(o[2]) << " "
                        << int(o[3]);
      }
    }
    return bad;
  };
  // Rows of 256 pixels: Y runs 0..255 along the row, the row number is U * 256 + V.
  const int w = 256, h = 65536;
  std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
  for (size_t row = 0; row < size_t(h); ++row) {
    for (size_t g = 0; g < size_t(w) / 2; ++g) {
      uint8_t* s = &yuy2[row * w * 2 + 4 * g];
      s[0] = uint8_t(2 * g);
      s[1] = uint8_t(row >> 8);
      s[2] = uint8_t(2 * g + 1);
      s[3] = uint8_t(row);
    }
  }
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4, 0);
  Yuy2ToBgra(yuy2.data(), w, h, bgra.data());
  EXPECT_EQ(check(yuy2, bgra, size_t(w) * h / 2), 0u);

  // Sizes that leave groups over at the end, and an odd width (its last pixel is not converted).
  const std::pair<int, int> sizes[] = {{2, 1}, {6, 1}, {14, 3}, {34, 5}, {7, 3}, {1632, 17}};
  for (const auto& [sw, sh] : sizes) {
    const size_t groups = size_t(sw) * sh / 2;
    std::vector<uint8_t> in(groups * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t((i * 2654435761u) >> 13);
    std::vector<uint8_t> out(groups * 8 + 8, 0xAB);
    Yuy2ToBgra(in.data(), sw, sh, out.data());
    EXPECT_EQ(check(in, out, groups), 0u) << sw << "x" << sh;
    for (size_t i = groups * 8; i < out.size(); ++i)
      EXPECT_EQ(out[i], 0xAB) << "written past the end";
  }
}

TEST(CaptureFrame, Yuy2ToBgraIsCloseToOpenCv) {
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
