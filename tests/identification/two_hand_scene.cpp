// The identification driver beside the coding table, and rendered frames of both controllers,
// for the driver's tests and benchmarks.
#include "two_hand_scene.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "sim/led_spot_renderer.h"

namespace idrec_test {

using tamo_hand::QuatTransformation;

std::unique_ptr<tamo_hand::IDRec> BuildIdRec(const tamo_hand::HandCalibConfig& calib,
                                             const std::vector<cv::Point3d> points[2],
                                             const std::vector<cv::Point3d> normals[2],
                                             const std::vector<float>& gravity) {
  // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string
  // and dir holds the real folder name only after the call.
  std::string dir = (std::filesystem::temp_directory_path() / "orvel-idrec-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no scratch folder for the driver");
  const std::filesystem::path work(dir);
  std::filesystem::create_directories(work / "assets/hashs");
  std::filesystem::create_symlink(ORVEL_CODING_TABLE, work / "assets/hashs/coding_table.bin");
  // The current folder belongs to the whole process, so it is switched just around the constructor
  // and put back before the scratch folder is deleted.
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(work);
  auto id = std::make_unique<tamo_hand::IDRec>(calib, points, normals, gravity);
  std::filesystem::current_path(home);
  // remove_all deletes the symbolic link itself and does not follow it, so the coding table it
  // points to stays where it is.
  std::filesystem::remove_all(work);
  return id;
}

const engine_test::HandScene& Scene() {
  static const engine_test::HandScene scene;
  return scene;
}

namespace {

// Controller `hand` facing camera 0 at `depth`, shifted sideways by x, turned by a seeded tilt.
QuatTransformation Facing(int hand, double x, double depth, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Mostly the y axis: before normalising, x lies between 0.1 and 0.5 and z between -0.2 and 0.2.
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3 + 0.2 * u(gen), 1.0, 0.2 * u(gen)).normalized();
  // The right-hand factor acts first: a tilt of 0.10 to 0.40 rad in the model's own frame, then
  // the half turn about x that makes it face the camera.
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
  // The two declarators are evaluated in order, so the left pose takes its numbers from the
  // generator before the right one. Swapping them would change both poses for a given seed.
  const QuatTransformation left = Facing(1, -0.07, 0.42, gen), right = Facing(2, 0.07, 0.42, gen);
  for (int hand = 1; hand <= 2; ++hand) {
    engine_test::RenderOptions o;
    o.pixelNoise = 0.2;
    o.label = hand == 1 ? label0 : label1;
    // Strays are requested with the second hand only; asking for them in both passes would double
    // the number per camera.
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
      // Hands are appended in the order they were rendered, so entry i describes blob i of that
      // camera. Ids {5, 9} for the first hand and {3, 0} for the second give {0, 0, 1, -1}.
      for (int lid : s.truth[h].blobIds[size_t(c)]) s.hands[size_t(c)].push_back(lid == 0 ? -1 : h);
    }
  }
  return s;
}

void ProjectPredictions(tamo_hand::IDRec& id, TwoHands& s) {
  for (int h = 0; h < 2; ++h) {
    tamo_hand::TrackingFrame hf = engine_test::EmptyFrame(s.frame.time);
    hf.handNumber = h + 1;
    // Set once per hand from the inverse of the predicted pose; the inner loop changes only
    // cameraIndex and copies out that camera's slot.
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

cv::Mat SpotImage(const std::vector<cv::KeyPoint>& points, uint64_t seed) {
  std::vector<orvel::sim::Spot> spots;
  for (const auto& k : points) {
    orvel::sim::Spot spot;
    spot.pixel = cv::Point2d(k.pt.x, k.pt.y);
    spot.sigma = 1.2;
    spot.peak = 230.0;
    spots.push_back(spot);
  }
  return orvel::sim::RenderSpotImage(640, 480, spots, orvel::sim::SpotRenderOptions(), seed);
}

}  // namespace idrec_test
