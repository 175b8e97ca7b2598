// The simulated LED spots: the per-axis sums give the supersampled Gaussian, and the cheap table
// noise of live frames has the statistics and the rounding of the standard normal noise.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "sim/led_spot_renderer.h"

namespace {

using orvel::sim::Spot;
using orvel::sim::SpotRenderOptions;

TEST(SpotRenderer, SupersampledSpotsAreTheSumOverEverySubSample) {
  for (const Spot spot : {Spot{{20.3, 17.8}, 0.8, 180.0}, Spot{{1.1, 30.6}, 1.7, 90.0}}) {
    cv::Mat canvas(40, 40, CV_32FC1, cv::Scalar(0));
    orvel::sim::AccumulateSpots(canvas, {spot}, 4);
    const double inv2s2 = 1.0 / (2 * spot.sigma * spot.sigma);
    for (int y = 0; y < canvas.rows; ++y) {
      for (int x = 0; x < canvas.cols; ++x) {
        double sum = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) {
            const double dx = x - 0.5 + (sx + 0.5) / 4 - spot.pixel.x;
            const double dy = y - 0.5 + (sy + 0.5) / 4 - spot.pixel.y;
            sum += std::exp(-(dx * dx + dy * dy) * inv2s2);
          }
        // Drawn out to 4 sigma + 1 pixel, on whole pixels.
        const double reach = 4 * spot.sigma + 1;
        const bool drawn =
            x >= std::floor(spot.pixel.x - reach) && x <= std::ceil(spot.pixel.x + reach) &&
            y >= std::floor(spot.pixel.y - reach) && y <= std::ceil(spot.pixel.y + reach);
        const double expected = drawn ? spot.peak * sum / 16 : 0.0;
        EXPECT_NEAR(canvas.at<float>(y, x), expected, 1e-3) << x << "," << y;
      }
    }
  }
}

TEST(SpotRenderer, TableNoiseHasTheNormalNoisesStatisticsAndRounding) {
  const std::vector<Spot> spots{{{100.4, 80.6}, 1.2, 200.0}, {{5.0, 5.0}, 2.0, 300.0}};
  SpotRenderOptions plain, table;
  table.tableNoise = true;
  for (SpotRenderOptions* o : {&plain, &table}) {
    SCOPED_TRACE(o->tableNoise ? "table" : "standard");
    const cv::Mat image = orvel::sim::RenderSpotImage(320, 240, {}, *o, 7);
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    EXPECT_NEAR(mean[0], o->background, 0.05);
    EXPECT_NEAR(deviation[0], o->noiseSigma, 0.05);
  }
  // Seeded: the same image again, another one for another seed.
  const cv::Mat a = orvel::sim::RenderSpotImage(320, 240, spots, table, 7);
  EXPECT_EQ(cv::norm(a, orvel::sim::RenderSpotImage(320, 240, spots, table, 7), cv::NORM_L1), 0);
  EXPECT_GT(cv::norm(a, orvel::sim::RenderSpotImage(320, 240, spots, table, 8), cv::NORM_L1), 0);
  // Without noise both round and clamp alike (a saturated spot included).
  plain.noiseSigma = table.noiseSigma = 0;
  EXPECT_EQ(cv::norm(orvel::sim::RenderSpotImage(320, 240, spots, plain, 7),
                     orvel::sim::RenderSpotImage(320, 240, spots, table, 7), cv::NORM_L1),
            0);
}

}  // namespace
