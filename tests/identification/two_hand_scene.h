// Rendered frames of both controllers in front of the headset for the identification driver's
// tests and benchmarks: the blobs with their true hands, the predicted LED maps, spot images and
// a stand-in spot detector.
#pragma once

#include <cstdint>
#include <vector>

#include "core/id_rec.h"
#include "tests/engine/hand_scene_fixture.h"

namespace idrec_test {

// The test calibration's scene (cameras, LED models), loaded once per process.
const engine_test::HandScene& Scene();

struct TwoHands {
  tamo_hand::TrackingFrame frame = engine_test::EmptyFrame(1000.0);
  engine_test::RenderTruth truth[2];
  std::vector<std::vector<int>> hands;  // per camera and blob: hand index, -1 for a stray
};

// Left and right controller side by side facing camera 0 at about 0.42 m, seeded tilts; blobs
// with classes label0 / label1, `strays` stray blobs per camera (class 6), 0.2 px noise, and the
// prediction off the truth by `offset` metres and `angleDeg` degrees.
TwoHands RenderTwo(uint64_t seed, int label0, int label1, int strays, double offset = 0.003,
                   double angleDeg = 1.5);

// The predicted maps as the frame step makes them: each hand's LED model through its predicted
// pose, projected by the driver into each camera; both recent-pose flags set.
void ProjectPredictions(tamo_hand::IDRec& id, TwoHands& s);

// Draws a bright spot per key point into the image.
void DrawSpots(cv::Mat& image, const std::vector<cv::KeyPoint>& points);

// Bright spots found by OpenCV's simple blob detector (a stand-in for the engine's detector).
class SpotDetector : public tamo_hand::LedBlobDetector {
 public:
  void Detect(int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints) override;
  void SetReferenceSizes(const std::vector<float>&) override {}
};

}  // namespace idrec_test
