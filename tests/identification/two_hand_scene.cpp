// Rendered frames of both controllers for the identification driver's tests and benchmarks.
#include "two_hand_scene.h"

#include <cmath>
#include <opencv2/features2d.hpp>
#include <random>

namespace idrec_test {

using tamo_hand::QuatTransformation;

const engine_test::HandScene& Scene() {
  static const engine_test::HandScene scene;
  return scene;
}

namespace {

// Controller `hand` facing camera 0 at `depth`, shifted sideways by x, turned by a seeded tilt.
QuatTransformation Facing(int hand, double x, double depth, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3 + 0.2 * u(gen), 1.0, 0.2 * u(gen)).normalized();
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(0.25 + 0.15 * u(gen), axis));
  const QuatTransformation T_C_GP(
      q, Eigen::Vector3d(x + 0.01 * u(gen), 0.02 * u(gen), depth + 0.05 * u(gen)));
  return Scene().HandFromCameraPose(hand, 0, {}, T_C_GP);
}

}  // namespace

TwoHands RenderTwo(uint64_t seed, int label0, int label1, int strays, double offset,
                   double angleDeg) {
  std::mt19937_64 gen(seed);
  TwoHands s;
  const QuatTransformation left = Facing(1, -0.07, 0.42, gen), right = Facing(2, 0.07, 0.42, gen);
  for (int hand = 1; hand <= 2; ++hand) {
    engine_test::RenderOptions o;
    o.pixelNoise = 0.2;
    o.label = hand == 1 ? label0 : label1;
    o.strays = hand == 2 ? strays : 0;
    o.predictionOffset = offset;
    o.predictionAngleDeg = angleDeg;
    o.seed = seed;
    s.truth[hand - 1] =
        engine_test::RenderHand(Scene(), s.frame, hand, {}, hand == 1 ? left : right, o);
  }
  s.hands.resize(2);
  for (int c = 0; c < 2; ++c) {
    for (int h = 0; h < 2; ++h) {
      for (int lid : s.truth[h].blobIds[size_t(c)]) s.hands[size_t(c)].push_back(lid == 0 ? -1 : h);
    }
  }
  return s;
}

void ProjectPredictions(tamo_hand::IDRec& id, TwoHands& s) {
  for (int h = 0; h < 2; ++h) {
    tamo_hand::TrackingFrame hf = engine_test::EmptyFrame(s.frame.time);
    hf.handNumber = h + 1;
    hf.state.cameraInHand = tamo_hand::TransformationToPoseVec7(s.truth[h].predicted[0].Inverse());
    for (int c = 0; c < 2; ++c) {
      hf.cameraIndex = c;
      id.ProjectHandModel(hf);
      s.frame.pair.projectedLeds[h][size_t(c)] = hf.predictedLeds[size_t(c)];
      s.frame.pair.predictedPose[h][size_t(c)] = hf.cameraFromModel[size_t(c)];
    }
  }
  s.frame.pair.recentPose[0] = s.frame.pair.recentPose[1] = true;
}

void DrawSpots(cv::Mat& image, const std::vector<cv::KeyPoint>& points) {
  constexpr int kRadius = 4;
  constexpr double kSigma = 1.5;
  for (const auto& k : points) {
    for (int y = int(k.pt.y) - kRadius; y <= int(k.pt.y) + kRadius; ++y) {
      for (int x = int(k.pt.x) - kRadius; x <= int(k.pt.x) + kRadius; ++x) {
        if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) continue;
        const double d2 = (x - k.pt.x) * (x - k.pt.x) + (y - k.pt.y) * (y - k.pt.y);
        const int v = int(230.0 * std::exp(-d2 / (2.0 * kSigma * kSigma)));
        image.at<uint8_t>(y, x) = uint8_t(std::max<int>(image.at<uint8_t>(y, x), v));
      }
    }
  }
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

}  // namespace idrec_test
