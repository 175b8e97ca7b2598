// Camera frame operations.
#include "camera/capture_frame.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::camera {

int32_t FrameNumber(const uint8_t* frame, int width, int height) {
  const uint8_t* p = frame + static_cast<size_t>(height - 1) * width * 2 + 4;
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | p[3];
  return static_cast<int32_t>(v);
}

uint16_t FrameTimeCode(const uint8_t* frame, int width, int height) {
  const uint8_t* p = frame + static_cast<size_t>(height - 1) * width * 2 + 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void InterleaveSideBySide(const uint8_t* frame, int width, int height, uint8_t* out) {
  const size_t w = static_cast<size_t>(width);
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = frame + static_cast<size_t>(r) * w * 2;
    uint8_t* o = out + static_cast<size_t>(r) * w * 2;
    for (size_t i = 0; i < w; ++i) {
      o[2 * i] = row[i];
      o[2 * i + 1] = row[w + i];
    }
  }
}

void SplitInterleaved(const uint8_t* pairs, int width, int height, uint8_t* left, uint8_t* right) {
  const size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) {
    left[i] = pairs[2 * i];
    right[i] = pairs[2 * i + 1];
  }
}

namespace {

// Groups [first, end) one at a time: the formula as it stands.
void Yuy2ToBgraGroups(const uint8_t* yuy2, uint8_t* bgra, size_t first, size_t end) {
  auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (size_t g = first; g < end; ++g) {
    const uint8_t* s = yuy2 + 4 * g;
    const int d = s[1] - 128, e = s[3] - 128;
    for (int k = 0; k < 2; ++k) {
      const int c = s[2 * k] - 16;
      uint8_t* o = bgra + 8 * g + 4 * k;
      o[0] = clamp((1164 * c + 2017 * d) / 1000);
      o[1] = clamp((1164 * c - 392 * d - 813 * e) / 1000);
      o[2] = clamp((1164 * c + 1596 * e) / 1000);
      o[3] = 255;
    }
  }
}

#if defined(__SSE2__)
// The same formula eight pixels at a time. The three sums are formed exactly in 32-bit lanes.
// A negative sum clamps to 0 whether its quotient is truncated or floored, so for every sum that
// matters the result is floor(sum / 1000), taken as trunc((sum + 0.5) * 0.001f): the sums stay
// below 2^20 in size, so sum + 0.5 is exact in a float, and its thousandth lies at least 0.0005
// from any integer while the float product is off by less than 0.0001. Saturating packs then
// clamp to 0..255. Every input is checked against the formula by the tests.
void Yuy2ToBgraGroupsSse2(const uint8_t* yuy2, uint8_t* bgra, size_t first, size_t end) {
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i half = _mm_set1_epi16(128);
  const __m128i zero = _mm_setzero_si128();
  const __m128i kY = _mm_set_epi16(0, 1164, 0, 1164, 0, 1164, 0, 1164);
  const __m128i kBlue = _mm_set_epi16(0, 2017, 0, 2017, 0, 2017, 0, 2017);
  const __m128i kGreen = _mm_set_epi16(-813, -392, -813, -392, -813, -392, -813, -392);
  const __m128i kRed = _mm_set_epi16(1596, 0, 1596, 0, 1596, 0, 1596, 0);
  const __m128 roundHalf = _mm_set1_ps(0.5f);
  const __m128 thousandth = _mm_set1_ps(0.001f);
  const __m128i alpha = _mm_set1_epi16(255);
  auto quotient = [&](__m128i sum) {
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), roundHalf), thousandth));
  };
  size_t g = first;
  for (; g + 4 <= end; g += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yuy2 + 4 * g));
    const __m128i c = _mm_sub_epi16(_mm_and_si128(in, lowBytes), sixteen);  // Y - 16, eight pixels
    const __m128i uv = _mm_sub_epi16(_mm_srli_epi16(in, 8), half);          // U V U V U V U V - 128
    // Each pixel's own U and V beside each other: U0 V0 U0 V0 U1 V1 U1 V1 (and 2, 3 above).
    const __m128i uvLow = _mm_unpacklo_epi32(uv, uv);
    const __m128i uvHigh = _mm_unpackhi_epi32(uv, uv);
    __m128i channel[3][2];
    for (int h = 0; h < 2; ++h) {
      const __m128i de = h == 0 ? uvLow : uvHigh;
      const __m128i luma =
          _mm_madd_epi16(h == 0 ? _mm_unpacklo_epi16(c, zero) : _mm_unpackhi_epi16(c, zero), kY);
      channel[0][h] = quotient(_mm_add_epi32(luma, _mm_madd_epi16(de, kBlue)));
      channel[1][h] = quotient(_mm_add_epi32(luma, _mm_madd_epi16(de, kGreen)));
      channel[2][h] = quotient(_mm_add_epi32(luma, _mm_madd_epi16(de, kRed)));
    }
    const __m128i blue = _mm_packs_epi32(channel[0][0], channel[0][1]);
    const __m128i green = _mm_packs_epi32(channel[1][0], channel[1][1]);
    const __m128i red = _mm_packs_epi32(channel[2][0], channel[2][1]);
    const __m128i blueRed = _mm_packus_epi16(blue, red);        // B0..B7 R0..R7, clamped
    const __m128i greenAlpha = _mm_packus_epi16(green, alpha);  // G0..G7 255 x 8
    const __m128i bg = _mm_unpacklo_epi8(blueRed, greenAlpha);  // B0 G0 B1 G1 ...
    const __m128i ra = _mm_unpackhi_epi8(blueRed, greenAlpha);  // R0 A R1 A ...
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra + 8 * g), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra + 8 * g + 16), _mm_unpackhi_epi16(bg, ra));
  }
  Yuy2ToBgraGroups(yuy2, bgra, g, end);
}
#endif

}  // namespace

void Yuy2ToBgra(const uint8_t* yuy2, int width, int height, uint8_t* bgra) {
  if (width <= 0 || height <= 0) return;
  const size_t groups = static_cast<size_t>(width) * height / 2;
#if defined(__SSE2__)
  auto convert = Yuy2ToBgraGroupsSse2;
#else
  auto convert = Yuy2ToBgraGroups;
#endif
  // A colour frame is several megabytes: stripes of it go to OpenCV's worker threads. Their pool
  // is not built for the thread sanitizer, which would take its hand-overs for races, so a build
  // checked by it converts on the calling thread.
  constexpr size_t kStripeGroups = 32 * 1024;
  const int stripes = static_cast<int>((groups + kStripeGroups - 1) / kStripeGroups);
#if defined(__SANITIZE_THREAD__)
  constexpr bool kSerial = true;
#else
  constexpr bool kSerial = false;
#endif
  if (stripes <= 1 || kSerial) {
    convert(yuy2, bgra, 0, groups);
    return;
  }
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    const size_t first = static_cast<size_t>(range.start) * kStripeGroups;
    const size_t end = std::min(groups, static_cast<size_t>(range.end) * kStripeGroups);
    convert(yuy2, bgra, first, end);
  });
}

}  // namespace orvel::camera
