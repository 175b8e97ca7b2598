// Helpers of the identification driver's tests: an IDRec built from the test calibration in a
// working folder holding the coding table, a recording blob detector, and blob builders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/id_rec.h"
#include "two_hand_scene.h"

namespace idrec_test {

// An IDRec built from the test calibration, in a working folder with the engine's assets.
std::unique_ptr<tamo_hand::IDRec> MakeIdRec();
// The same with other LED models (15 points and normals per hand).
std::unique_ptr<tamo_hand::IDRec> MakeIdRec(const std::vector<cv::Point3d> points[2],
                                            const std::vector<cv::Point3d> normals[2]);

// A blob detector that reports, per call, the key points its script returns for the camera and
// window image, and records the calls.
class ScriptedDetector : public tamo_hand::LedBlobDetector {
 public:
  struct Call {
    int camera;
    cv::Size size;
  };
  using Script = std::function<std::vector<cv::KeyPoint>(int camera, const cv::Mat& window)>;
  void Detect(int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints) override {
    calls.push_back({camera, image.size()});
    keypoints = script ? script(camera, image) : std::vector<cv::KeyPoint>{};
  }
  void SetReferenceSizes(const std::vector<float>& s) override { sizes = s; }
  Script script;
  std::vector<Call> calls;
  std::vector<float> sizes;
};

tamo_hand::BlobObservation Blob(float x, float y, int label, float size = 5.0f, int index = 0);

// A two-camera frame (four image slots, blank) with per-hand per-camera maps and predictions.
tamo_hand::TrackingFrame FourSlotFrame();

// A projected-LED map with one LED per pixel, ids 1, 2, ...
std::map<int, tamo_hand::ProjectedLed> Leds(const std::vector<cv::Point2f>& pixels);

}  // namespace idrec_test
