// The shipped controller-region detector on rendered two-controller frames (still and slow
// trajectories, with stray spots): recall and false regions, measured and printed.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/id_rec.h"
#include "detect/handle_detector.h"
#include "detect_fixture.h"
#include "tests/identification/two_hand_scene.h"

namespace {

using namespace tamo_hand;
using orvel::test::detect::kAssetModel;
using orvel::test::detect::Scene;
using orvel::test::detect::SceneFrame;

struct Tally {
  int controllers = 0, found = 0, regions = 0, falseRegions = 0, frames = 0, overlapFrames = 0;
  int blobs = 0, matched = 0, classed = 0;  // blobs of found controllers, inside the inner image
  double errorSum = 0, errorMax = 0;
};

bool Inside(const HandleRegion& r, const cv::Point2d& p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// A controller with at least 3 visible blobs in a camera counts as found when a region of score
// 0.5 or more holds at least 3 of them; a region that holds no controller blob is false.
Tally Measure(double rate, bool headMoves, int frames, double step) {
  Scene scene(rate, headMoves);
  const HandCalibConfig& c = scene.Calibration();
  std::vector<cv::Point3d> points[2], normals[2];
  auto built = idrec_test::BuildIdRec(c, points, normals, {9.8f, 0, 0});
  IDRec& rec = *built;
  rec.SetRegionDetector(std::make_shared<ModelRegionDetector>(),
                        InitHandleDet(kAssetModel.c_str()));
  EXPECT_EQ(rec.DetectorStatus(), 1);
  Tally t;
  for (int k = 0; k < frames; ++k) {
    const SceneFrame s = scene.Render(step * k, 1000 + k, 3);
    TrackingFrame f(0.0, s.images, 0);
    rec.DetectRegions(f);
    ++t.frames;
    t.overlapFrames += f.regionsOverlap;
    for (int cam = 0; cam < 2; ++cam) {
      for (const HandleRegion& r : f.pair.regions[cam]) {
        ++t.regions;
        bool holds = false;
        for (const auto& spot : s.truth) holds |= spot.camera == cam && Inside(r, spot.spot.pixel);
        t.falseRegions += !holds;
      }
      for (int hand = 1; hand <= 2; ++hand) {
        std::vector<cv::Point2d> blobs;
        for (const auto& spot : s.truth)
          if (spot.camera == cam && spot.hand == hand) blobs.push_back(spot.spot.pixel);
        if (blobs.size() < 3) continue;
        ++t.controllers;
        bool found = false;
        for (const HandleRegion& r : f.pair.regions[cam]) {
          if (r.score < 0.5f) continue;
          int in = 0;
          for (const cv::Point2d& p : blobs) in += Inside(r, p);
          found |= in >= 3;
        }
        t.found += found;
        if (!found) continue;
        for (const cv::Point2d& p : blobs) {
          if (p.x < 6 || p.x > 634 || p.y < 6 || p.y > 474) continue;
          ++t.blobs;
          const BlobObservation* hit = nullptr;
          double best = 1.0;
          for (const BlobObservation& o : f.pair.observations[cam]) {
            const double d = cv::norm(cv::Point2d(o.keyPoint.pt) - p);
            if (d < best) best = d, hit = &o;
          }
          if (!hit) continue;
          ++t.matched, t.errorSum += best, t.errorMax = std::max(t.errorMax, best);
          t.classed += hit->label == 4 || hit->label == 5;
        }
      }
    }
  }
  return t;
}

// Under the thread sanitizer every hand-over in OpenCV's thread pool goes through its race
// reporting (suppressed, but slow): a shorter run there.
#if defined(__SANITIZE_THREAD__)
constexpr int kFrameDivisor = 6;
#else
constexpr int kFrameDivisor = 1;
#endif

TEST(ShippedDetector, FindsTheSimulatedControllers) {
  struct Case {
    const char* name;
    double rate;
    bool headMoves;
    int frames;
    double step;
  } cases[] = {{"still", 0.0, false, 20, 0.5}, {"slow", 1.0, true, 120, 0.25}};
  for (const Case& c : cases) {
    const Tally t = Measure(c.rate, c.headMoves, c.frames / kFrameDivisor, c.step * kFrameDivisor);
    const double recall = t.controllers ? double(t.found) / t.controllers : 0.0;
    std::printf(
        "[ shipped ] %-5s: %d frames, recall %.3f (%d of %d controllers with >= 3 visible "
        "blobs), %d regions, %d false\n",
        c.name, t.frames, recall, t.found, t.controllers, t.regions, t.falseRegions);
    std::printf(
        "[ shipped ] %-5s: %d of %d blobs of found controllers within 1 px (mean %.3f px, "
        "max %.3f px), %d classed 4 or 5; %d frames with overlapping regions\n",
        c.name, t.matched, t.blobs, t.errorSum / std::max(1, t.matched), t.errorMax, t.classed,
        t.overlapFrames);
    EXPECT_GT(t.controllers, 0);
    // First measured: recall 1.000 (still) and 0.978 (slow); 0 and 5 false regions.
    EXPECT_GE(recall, 0.95) << c.name;
    EXPECT_LE(t.falseRegions, t.frames / 10) << c.name;
    EXPECT_GE(t.matched, t.blobs * 95 / 100) << c.name;
    EXPECT_LT(t.errorSum / std::max(1, t.matched), 0.15) << c.name;
  }
}

}  // namespace
