// Helpers of the identification driver's tests.
#include "idrec_fixture.h"

#include <filesystem>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/common/test_env.h"

namespace idrec_test {

const engine_test::HandScene& Scene() {
  static const engine_test::HandScene scene;
  return scene;
}

std::unique_ptr<tamo_hand::IDRec> MakeIdRec() { return MakeIdRec(Scene().ledPoints, Scene().ledNormals); }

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

void SpotDetector::Detect(int, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints) {
  cv::SimpleBlobDetector::Params p;
  p.filterByColor = true;
  p.blobColor = 255;
  p.minThreshold = 60;
  p.maxThreshold = 250;
  p.thresholdStep = 20;
  p.minArea = 2;
  p.maxArea = 400;
  p.filterByCircularity = false;
  p.filterByConvexity = false;
  p.filterByInertia = false;
  p.minDistBetweenBlobs = 3;
  cv::SimpleBlobDetector::create(p)->detect(image, keypoints);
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

void DrawSpots(cv::Mat& image, const std::vector<cv::KeyPoint>& points) {
  for (const auto& k : points) {
    const int r = 4;
    for (int y = int(k.pt.y) - r; y <= int(k.pt.y) + r; ++y) {
      for (int x = int(k.pt.x) - r; x <= int(k.pt.x) + r; ++x) {
        if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) continue;
        const double d2 = (x - k.pt.x) * (x - k.pt.x) + (y - k.pt.y) * (y - k.pt.y);
        const int v = int(230.0 * std::exp(-d2 / (2.0 * 1.5 * 1.5)));
        image.at<uint8_t>(y, x) = uint8_t(std::max<int>(image.at<uint8_t>(y, x), v));
      }
    }
  }
}

}  // namespace idrec_test
