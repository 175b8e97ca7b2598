// Helpers of the identification driver's tests.
#include "idrec_fixture.h"

namespace idrec_test {

std::unique_ptr<tamo_hand::IDRec> MakeIdRec() {
  return MakeIdRec(Scene().ledPoints, Scene().ledNormals);
}

std::unique_ptr<tamo_hand::IDRec> MakeIdRec(const std::vector<cv::Point3d> points[2],
                                            const std::vector<cv::Point3d> normals[2]) {
  return BuildIdRec(Scene().calib, points, normals, Scene().gravity);
}

tamo_hand::BlobObservation Blob(float x, float y, int label, float size, int index) {
  tamo_hand::BlobObservation b;
  b.keyPoint = cv::KeyPoint(cv::Point2f(x, y), size);
  b.label = label;
  b.index = index;
  return b;
}

tamo_hand::TrackingFrame FourSlotFrame() {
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
    led.id = int(i) + 1;
    led.pixel = led.shiftedPixel = pixels[i];
    leds[led.id] = led;
  }
  return leds;
}

}  // namespace idrec_test
