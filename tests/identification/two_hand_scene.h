// Helpers of the identification driver's tests and benchmarks: the driver built beside the
// shipped coding table, and rendered frames of both controllers in front of the headset (the
// blobs with their true hands, the predicted LED maps, spot images).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/id_rec.h"
#include "tests/engine/hand_scene_fixture.h"

namespace idrec_test {

// An IDRec built in a scratch working folder whose assets/hashs links the shipped coding table
// (the driver reads its table from the working folder); the folder is removed afterwards.
std::unique_ptr<tamo_hand::IDRec> BuildIdRec(const tamo_hand::HandCalibConfig& calib,
                                             const std::vector<cv::Point3d> points[2],
                                             const std::vector<cv::Point3d> normals[2],
                                             const std::vector<float>& gravity);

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

// A camera image of the given key points as the headset's cameras see LEDs: Gaussian spots on a
// noisy dark background (the simulator's spot renderer), seeded.
cv::Mat SpotImage(const std::vector<cv::KeyPoint>& points, uint64_t seed);

}  // namespace idrec_test
