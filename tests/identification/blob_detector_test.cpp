// The LED blob detector: the adaptive holder's crop, shape table and dim-blob rule, the ladder's
// repeatability and discard rules, input checks, and centroid accuracy on rendered spots.
#include "detect/blob_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>
#include <random>

#include "sim/led_spot_renderer.h"

namespace {

using tamo_hand::AdaptiveBlobDetector;

cv::Mat SpotImage(int w, int h, std::vector<orvel::sim::Spot> spots, double noise = 0.0,
                  double background = 5.0, uint64_t seed = 1) {
  orvel::sim::SpotRenderOptions o;
  o.noiseSigma = noise;
  o.background = background;
  return orvel::sim::RenderSpotImage(w, h, spots, o, seed);
}

orvel::sim::Spot At(double x, double y, double sigma = 1.5, double peak = 200) {
  return orvel::sim::Spot{cv::Point2d(x, y), sigma, peak};
}

TEST(AdaptiveBlobDetector, DarkInputLeavesOutputsAndReferenceSizeUntouched) {
  AdaptiveBlobDetector d;
  d.SetReferenceSizes({5.0f, 6.0f});
  std::vector<cv::KeyPoint> kps{cv::KeyPoint(1, 2, 3)};
  d.Detect(1, cv::Mat(40, 40, CV_8UC1, cv::Scalar(20)), kps);
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_EQ(kps[0].pt, cv::Point2f(1, 2));
  EXPECT_EQ(d.ReferenceSize(1), 6.0f);
  EXPECT_EQ(d.ReferenceSize(0), 5.0f);
}

TEST(AdaptiveBlobDetector, CornerBlobsAreFoundWithTheCropClippedToTheImage) {
  AdaptiveBlobDetector d;
  for (const cv::Point2d c : {cv::Point2d(2, 2), cv::Point2d(37, 37), cv::Point2d(2, 37)}) {
    std::vector<cv::KeyPoint> kps;
    d.SetReferenceSizes({0.0f});
    d.Detect(0, SpotImage(40, 40, {At(c.x, c.y)}), kps);
    ASSERT_EQ(kps.size(), 1u) << c;
    EXPECT_NEAR(kps[0].pt.x, c.x, 0.3);
    EXPECT_NEAR(kps[0].pt.y, c.y, 0.3);
  }
}

// Shape thresholds by reference size; the small-blob path enlarges the crop and maps back.
TEST(AdaptiveBlobDetector, ReferenceSizeTable) {
  const cv::Mat image = SpotImage(60, 60, {At(30.3, 27.6, 1.2, 220)});
  struct Case {
    float reference, circularity, convexity;
  } cases[] = {{8.46f, 0.4f, 0.35f},
               {-1.0f, 0.5f, 0.5f},
               {15.0f, 0.2f, 0.2f},
               {30.0f, 0.1f, 0.1f},
               {5.0f, 0.5f, 0.5f}};
  std::vector<cv::KeyPoint> plain;
  for (const Case& c : cases) {
    AdaptiveBlobDetector d;
    d.SetReferenceSizes({0, 0, c.reference});
    std::vector<cv::KeyPoint> kps;
    d.Detect(2, image, kps);
    EXPECT_NEAR(d.Params().minCircularity, c.circularity, 1e-5) << c.reference;
    EXPECT_NEAR(d.Params().minConvexity, c.convexity, 1e-5) << c.reference;
    if (c.reference == 5.0f) plain = kps;
  }
  AdaptiveBlobDetector d;
  d.SetReferenceSizes({0, 0, 8.46f});
  std::vector<cv::KeyPoint> kps;
  d.Detect(2, image, kps);  // leaves minConvexity at 0.35
  d.SetReferenceSizes({0, 0, 2.0f});
  d.Detect(2, image, kps);
  EXPECT_NEAR(d.Params().minConvexity, 0.35f, 1e-6);  // kept from the previous call
  ASSERT_EQ(kps.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_NEAR(kps[0].pt.x, 30.3, 0.1);  // no quarter-pixel shift from the enlargement
  EXPECT_NEAR(kps[0].pt.y, 27.6, 0.1);
  EXPECT_NEAR(kps[0].size, plain[0].size, 0.35 * plain[0].size);  // halved back
  EXPECT_EQ(d.ReferenceSize(2), kps[0].size);
}

TEST(AdaptiveBlobDetector, DimBlobsGetSizeOneAndEmptyDetectionsReferenceMinusOne) {
  AdaptiveBlobDetector d;
  std::vector<cv::KeyPoint> kps;
  d.Detect(0, SpotImage(40, 40, {At(20, 20, 2.5, 42), At(8, 8, 1.5, 200)}, 0.0, 0.0), kps);
  ASSERT_EQ(kps.size(), 2u);
  const cv::KeyPoint& dim = cv::norm(kps[0].pt - cv::Point2f(20, 20)) < 1 ? kps[0] : kps[1];
  const cv::KeyPoint& lit = &dim == &kps[0] ? kps[1] : kps[0];
  EXPECT_EQ(dim.size, 1.0f);
  EXPECT_GT(lit.size, 1.0f);
  EXPECT_GT(d.ReferenceSize(0), dim.size);  // taken before the dim rule
  // A bright spot filling a quarter of the image but too large: no key point, reference -1.
  cv::Mat big(200, 200, CV_8UC1, cv::Scalar(0));
  cv::circle(big, {100, 100}, 56, cv::Scalar(200), cv::FILLED);  // area above 8000 even eroded
  d.Detect(0, big, kps);
  EXPECT_TRUE(kps.empty());
  EXPECT_EQ(d.ReferenceSize(0), -1.0f);
  cv::Mat ok(200, 200, CV_8UC1, cv::Scalar(0));
  cv::circle(ok, {100, 100}, 45, cv::Scalar(200), cv::FILLED);
  d.Detect(0, ok, kps);
  EXPECT_EQ(kps.size(), 1u);
}

TEST(TamoBlobDetector, InputChecks) {
  blob::TAMO_BlobDetector det(AdaptiveBlobDetector().Params());
  cv::SimpleBlobDetector::Params p = AdaptiveBlobDetector().Params();
  std::vector<cv::KeyPoint> kps;
  std::vector<double> peaks;
  try {
    det.detect(p, cv::Mat(20, 20, CV_16UC1, cv::Scalar(3000)), kps, peaks);
    FAIL() << "16-bit input accepted";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsUnsupportedFormat);
    EXPECT_EQ(e.err, "Blob detector only supports 8-bit images!");
  }
  AdaptiveBlobDetector adaptive;
  EXPECT_THROW(adaptive.Detect(0, cv::Mat(20, 20, CV_16UC1, cv::Scalar(3000)), kps), cv::Exception);
  p.minRepeatability = 0;
  try {
    det.detect(p, cv::Mat(20, 20, CV_8UC1), kps, peaks);
    FAIL() << "minRepeatability 0 accepted";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert);
    EXPECT_EQ(e.err, "params.minRepeatability != 0");
  }
  cv::Mat colour;
  cv::cvtColor(SpotImage(40, 40, {At(20.4, 18.7)}), colour, cv::COLOR_GRAY2BGR);
  det.detect(AdaptiveBlobDetector().Params(), colour, kps, peaks);
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_NEAR(kps[0].pt.x, 20.4, 0.2);
  EXPECT_EQ(peaks.size(), 1u);
}

// One binary image is not enough; above 50 the plain and the eroded image of one threshold are.
TEST(TamoBlobDetector, RepeatabilityCountsPlainAndErodedImages) {
  cv::Mat disc(40, 40, CV_8UC1, cv::Scalar(0));
  cv::circle(disc, {20, 20}, 5, cv::Scalar(200), cv::FILLED);
  cv::SimpleBlobDetector::Params p = AdaptiveBlobDetector().Params();
  blob::TAMO_BlobDetector det(p);
  std::vector<cv::KeyPoint> kps;
  std::vector<double> peaks;
  p.minThreshold = 40, p.maxThreshold = 45;  // one image at 40
  det.detect(p, disc, kps, peaks);
  EXPECT_TRUE(kps.empty());
  p.minThreshold = 60, p.maxThreshold = 65;  // plain and eroded at 60
  det.detect(p, disc, kps, peaks);
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_EQ(peaks.back(), 60.0);
}

// A view into a binary image is searched in place: its blobs come out exactly as in the whole
// image, in the whole image's coordinates, and a view of dark pixels has none.
TEST(TamoBlobDetector, ViewGivesTheWholeImagesBlobs) {
  cv::Mat binary(60, 80, CV_8UC1, cv::Scalar(0));
  cv::circle(binary, {10, 12}, 3, cv::Scalar(255), cv::FILLED);
  cv::ellipse(binary, {52, 31}, {5, 3}, 20.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED);
  cv::circle(binary, {79, 59}, 4, cv::Scalar(255), cv::FILLED);  // cut by the image corner
  blob::TAMO_BlobDetector det(AdaptiveBlobDetector().Params());
  std::vector<blob::BlobCenter> whole, part;
  det.findBlobs(100, binary, whole);
  ASSERT_EQ(whole.size(), 3u);
  for (const cv::Rect& view : {cv::Rect(44, 25, 17, 13), cv::Rect(70, 50, 10, 10)}) {
    det.findBlobs(100, binary(view), part);
    ASSERT_EQ(part.size(), 1u);
    const auto same = std::find_if(whole.begin(), whole.end(), [&](const blob::BlobCenter& c) {
      return c.location == part[0].location && c.radius == part[0].radius &&
             c.confidence == part[0].confidence;
    });
    EXPECT_NE(same, whole.end()) << view;
  }
  det.findBlobs(100, binary(cv::Rect(25, 25, 10, 10)), part);
  EXPECT_TRUE(part.empty());
}

// Centres injected per threshold: a near centre of a higher threshold 1.5 px from the group's
// middle member discards the group; at 1.0 px it joins.
class ScriptedDetector : public blob::TAMO_BlobDetector {
 public:
  ScriptedDetector(const cv::SimpleBlobDetector::Params& p, std::map<int, cv::Point2d> byThreshold)
      : TAMO_BlobDetector(p), script_(std::move(byThreshold)) {}
  void findBlobs(double threshold, cv::InputArray,
                 std::vector<blob::BlobCenter>& centers) override {
    centers.clear();
    auto it = script_.find(int(threshold));
    if (it == script_.end()) return;
    blob::BlobCenter c;
    c.location = it->second;
    c.radius = 3.0;
    centers.push_back(c);
  }

 private:
  std::map<int, cv::Point2d> script_;
};

TEST(TamoBlobDetector, HigherThresholdCentreBeyondOnePointTwoPixelsDiscardsTheGroup) {
  cv::SimpleBlobDetector::Params p = AdaptiveBlobDetector().Params();
  p.maxThreshold = 45;  // plain passes at 10, 20, 30, 40
  std::vector<cv::KeyPoint> kps;
  std::vector<double> peaks;
  const cv::Mat image(30, 30, CV_8UC1, cv::Scalar(0));
  ScriptedDetector far(p, {{10, {10, 10}}, {20, {10, 10}}, {30, {11.5, 10}}, {40, {11.5, 10}}});
  far.detect(p, image, kps, peaks);
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_FLOAT_EQ(kps[0].pt.x, 11.5f);  // the first group is gone, the new one stands
  EXPECT_EQ(peaks[0], 40.0);
  ScriptedDetector near(p, {{10, {10, 10}}, {20, {10, 10}}, {30, {11.0, 10}}, {40, {11.0, 10}}});
  near.detect(p, image, kps, peaks);
  ASSERT_EQ(kps.size(), 1u);
  EXPECT_FLOAT_EQ(kps[0].pt.x, 10.5f);
}

// Rendered spots against their truth: σ 0.7 to 3 px, peak 80 to 255, noise σ 2.
TEST(AdaptiveBlobDetectorAccuracy, CentroidErrorOnRenderedSpots) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  double sumAll = 0, worstAll = 0;
  int countAll = 0, missed = 0;
  for (double sigma : {0.7, 1.0, 1.5, 2.0, 3.0}) {
    double sum = 0, worst = 0;
    int count = 0;
    for (double peak : {80.0, 150.0, 255.0}) {
      for (int k = 0; k < 20; ++k) {
        const cv::Point2d truth(24 + frac(rng), 24 + frac(rng));
        const cv::Mat image =
            SpotImage(48, 48, {At(truth.x, truth.y, sigma, peak)}, 2.0, 10.0, rng());
        AdaptiveBlobDetector d;
        std::vector<cv::KeyPoint> kps;
        d.Detect(0, image, kps);
        double best = INFINITY;
        for (const cv::KeyPoint& kp : kps)
          best = std::min(best, cv::norm(cv::Point2d(kp.pt) - truth));
        if (best > 1.5) {
          ++missed;
          continue;
        }
        sum += best, worst = std::max(worst, best), ++count;
      }
    }
    std::printf("[ blobs ] sigma %.1f px: mean centroid error %.3f px, max %.3f px (%d spots)\n",
                sigma, sum / count, worst, count);
    sumAll += sum, worstAll = std::max(worstAll, worst), countAll += count;
  }
  std::printf("[ blobs ] all: mean %.3f px, max %.3f px, missed %d of %d\n", sumAll / countAll,
              worstAll, missed, countAll + missed);
  EXPECT_EQ(missed, 0);
  EXPECT_LT(sumAll / countAll, 0.1);
  EXPECT_LT(worstAll, 0.35);
}

}  // namespace
