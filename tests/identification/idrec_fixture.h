// Helpers of the identification driver's tests: an IDRec built from the test calibration in a
// working folder holding the coding table, a recording blob detector, and blob builders.
#pragma once

#include <functional>
#include <limits>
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

// An optimiser that records its calls and keeps the newest frame time as the driver's own does.
class SpyOptimizer : public tamo_hand::HandOptimizer {
 public:
  struct Call {
    bool restart = false;
    double time = 0.0;
    tamo_hand::PoseVec7 pose;  // the frame state's pose 2
    int camera = 0;
    size_t ids = 0, keyPoints = 0, imu = 0;  // of the frame's camera; IMU since the newest frame
  };
  void Restart(const tamo_hand::TrackingFrame& f) override {
    Record(true, f);
    frames = 1;
    latest = f.time;
  }
  bool Optimize(tamo_hand::TrackingFrame& f, const std::vector<tamo_hand::ImuFrame>&) override {
    Record(false, f);
    ++frames;
    latest = f.time;
    return accept;
  }
  bool PropagateImu(tamo_hand::HandState&, const tamo_hand::HandState&,
                    const std::vector<tamo_hand::ImuFrame>&, std::vector<float>&, int&) override {
    return true;
  }
  int FrameCount() const override { return frames; }
  double LatestFrameTime() const override {
    return frames > 0 ? latest : -std::numeric_limits<double>::infinity();
  }
  bool CopyLatestFrame(tamo_hand::HandState&) const override { return false; }

  std::vector<Call> calls;
  bool accept = true;
  int frames = 0;
  double latest = 0.0;

 private:
  void Record(bool restart, const tamo_hand::TrackingFrame& f) {
    Call call{restart, f.time, f.state.pose, f.cameraIndex, 0, 0, f.state.imuSincePrevious.size()};
    const size_t c = size_t(f.cameraIndex);
    if (f.cameraIndex >= 0 && c < f.ledIds.size()) call.ids = f.ledIds[c].size();
    if (f.cameraIndex >= 0 && c < f.handKeypoints.size())
      call.keyPoints = f.handKeypoints[c].size();
    calls.push_back(call);
  }
};

// Samples of a controller at rest from t0 to t1 (milliseconds) at 1 kHz.
std::vector<tamo_hand::ImuFrame> RestingImu(int hand, double t0, double t1);

tamo_hand::BlobObservation Blob(float x, float y, int label, float size = 5.0f, int index = 0);

// A two-camera frame (four image slots, blank) with per-hand per-camera maps and predictions.
tamo_hand::TrackingFrame FourSlotFrame();

// A projected-LED map with one LED per pixel, ids 1, 2, ...
std::map<int, tamo_hand::ProjectedLed> Leds(const std::vector<cv::Point2f>& pixels);

}  // namespace idrec_test
