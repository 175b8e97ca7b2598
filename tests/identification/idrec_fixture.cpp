// Helpers of the identification driver's tests.
#include "idrec_fixture.h"

#include <filesystem>

#include "tests/common/test_env.h"

namespace idrec_test {

std::unique_ptr<tamo_hand::IDRec> MakeIdRec() {
  return MakeIdRec(Scene().ledPoints, Scene().ledNormals);
}

std::unique_ptr<tamo_hand::IDRec> MakeIdRec(const std::vector<cv::Point3d> points[2],
                                            const std::vector<cv::Point3d> normals[2]) {
  static const std::string work = [] {
    const std::string dir = orvel::test::MakeTempSubdir("idrec");
    orvel::test::PutEngineCalibration(dir);
    return dir;
  }();
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(work);
  const auto& s = Scene();
  auto id = std::make_unique<tamo_hand::IDRec>(s.calib, points, normals, s.gravity);
  std::filesystem::current_path(home);
  return id;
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
