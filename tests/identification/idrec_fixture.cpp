// Helpers of the identification driver's tests.
#include "idrec_fixture.h"

namespace idrec_test {

// Passes the scene's own LED models to the overload below, so both ways of building a driver share
// one calibration and gravity.
std::unique_ptr<tamo_hand::IDRec> MakeIdRec() {
  return MakeIdRec(Scene().ledPoints, Scene().ledNormals);
}

// The array parameters are really pointers: each must point to two vectors, with the left hand at
// index 0.
std::unique_ptr<tamo_hand::IDRec> MakeIdRec(const std::vector<cv::Point3d> points[2],
                                            const std::vector<cv::Point3d> normals[2]) {
  return BuildIdRec(Scene().calib, points, normals, Scene().gravity);
}

std::vector<tamo_hand::ImuFrame> RestingImu(int hand, double t0, double t1) {
  std::vector<tamo_hand::ImuFrame> out;
  // The small tolerance keeps the sample at t1 despite rounding: 0 to 5 gives six samples. If t1
  // lies before t0 the list is empty.
  for (double t = t0; t <= t1 + 1e-9; t += 1.0) {
    tamo_hand::ImuFrame f;
    f.hand = hand;
    f.time = t;
    f.accel = {9.8f, 0.0f, 0.0f};
    out.push_back(f);
  }
  return out;
}

tamo_hand::BlobObservation Blob(float x, float y, int label, float size, int index) {
  tamo_hand::BlobObservation b;
  b.keyPoint = cv::KeyPoint(cv::Point2f(x, y), size);
  b.label = label;
  b.index = index;
  return b;
}

tamo_hand::TrackingFrame FourSlotFrame() {
  // The four entries share one pixel buffer, because copying a cv::Mat copies only its header;
  // drawing into one would show in all.
  std::vector<cv::Mat> images(4, cv::Mat::zeros(480, 640, CV_8UC1));
  tamo_hand::TrackingFrame f(0.0, images, 0);
  for (int h = 0; h < 2; ++h) {
    f.pair.predictedPose[h].assign(4, tamo_hand::PoseVec7{0, 0, 0.5f, 1, 0, 0, 0});
  }
  return f;
}

std::map<int, tamo_hand::ProjectedLed> Leds(const std::vector<cv::Point2f>& pixels) {
  std::map<int, tamo_hand::ProjectedLed> leds;
  for (size_t i = 0; i < pixels.size(); ++i) {
    tamo_hand::ProjectedLed led;
    // LED ids start at 1, so pixels[0] becomes LED 1.
    led.id = int(i) + 1;
    led.pixel = led.shiftedPixel = pixels[i];
    leds[led.id] = led;
  }
  return leds;
}

}  // namespace idrec_test
