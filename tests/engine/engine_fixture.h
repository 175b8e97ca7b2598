// Helpers of the engine tests: a scriptable identifier in place of IDRec, calibrated samples,
// and an engine built on the test calibration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/vesk_tracker.h"
#include "sim/controller_motion.h"

namespace engine_test {

// ORVEL_TEST_DATA_DIR and ORVEL_SIM_ASSETS_DIR must be defined as string literals when the tests
// are compiled. The three paths below are concatenated onto kData, so they have to stay after it
// to be initialised from a finished string.
inline const std::string kData = ORVEL_TEST_DATA_DIR;
inline const std::string kSimAssets = ORVEL_SIM_ASSETS_DIR;
inline const std::string kHead = kData + "/head.yaml";
inline const std::string kLeft = kData + "/template_left_hand.yaml";
inline const std::string kRight = kData + "/template_right_hand.yaml";

// Fills the frame's results as its script says; the script runs on the camera road's thread.
class FakeIdentifier : public tamo_hand::HandIdentifier {
 public:
  using Script = std::function<void(std::vector<tamo_hand::HandFrameResult>&, double timeMs,
                                    std::vector<int>& statuses)>;
  // The call is counted before the script is looked at, so calls grows even when no script is set.
  // Without a script, results and statuses are left as they came in. The images and IMU samples
  // are ignored.
  void process(std::vector<tamo_hand::HandFrameResult>& results, double timeMs,
               const std::vector<cv::Mat>&, const std::vector<std::vector<tamo_hand::ImuFrame>>&,
               std::vector<int>& statuses) override {
    ++calls;
    if (script) script(results, timeMs, statuses);
  }
  // Matches the factory signature that VeskTracker takes, so its address can be handed to the
  // constructor. The calibration, LED tables and floats are dropped because the script supplies
  // the results.
  static std::shared_ptr<tamo_hand::HandIdentifier> Create(const tamo_hand::HandCalibConfig&,
                                                           const std::vector<cv::Point3d>[2],
                                                           const std::vector<cv::Point3d>[2],
                                                           const std::vector<float>&) {
    return std::make_shared<FakeIdentifier>();
  }
  Script script;
  int calls = 0;
};

// The cast is unchecked. It is valid only for a tracker whose identifier came from
// FakeIdentifier::Create, as MakeTracker arranges.
inline FakeIdentifier& Fake(tamo_hand::VeskTracker& t) {
  return static_cast<FakeIdentifier&>(t.Identifier());
}

inline std::unique_ptr<tamo_hand::VeskTracker> MakeTracker(const std::string& left = kLeft,
                                                           const std::string& right = kRight) {
  return std::make_unique<tamo_hand::VeskTracker>(kHead, left, right, &FakeIdentifier::Create);
}

// A calibrated sample.
inline tamo_hand::OriIMUData Sample(int hand, uint64_t timeNs, const Eigen::Vector3d& gyro,
                                    const Eigen::Vector3d& accel) {
  tamo_hand::OriIMUData s;
  // Both time fields get the same nanosecond stamp, so code reading either one sees the same
  // sample time.
  s.time = s.timeCopy = timeNs;
  s.hand = hand;
  s.calibrated = 1;
  for (int i = 0; i < 3; ++i) {
    s.gyro[i] = gyro[i];
    s.accel[i] = accel[i];
  }
  return s;
}

// A hand at rest, level: specific force (9.8, 0, 0).
inline tamo_hand::OriIMUData Rest(int hand, uint64_t timeNs, double gyroX = 0.0) {
  return Sample(hand, timeNs, Eigen::Vector3d(gyroX, 0, 0), Eigen::Vector3d(9.8, 0, 0));
}

// Four 640 x 480 images as the service makes them.
inline tamo_hand::OriImageData Frame(uint64_t timeNs) {
  tamo_hand::OriImageData f;
  f.time = timeNs;
  // cv::Mat::zeros runs once per pass, so each image owns its pixels and a test can draw into one
  // without changing the others.
  for (int i = 0; i < 4; ++i) f.images.push_back(cv::Mat::zeros(480, 640, CV_8UC1));
  return f;
}

// The order is position, then quaternion x, y, z, w. Eigen's own constructor takes w first, so the
// components are written out one by one.
inline tamo_hand::Pose7 Pose7Of(const orvel::sim::BodyState& s) {
  const auto& q = s.q_world_body;
  return {float(s.p_world.x()), float(s.p_world.y()), float(s.p_world.z()), float(q.x()),
          float(q.y()),         float(q.z()),         float(q.w())};
}

inline tamo_hand::Pose6DOF HeadOf(const orvel::sim::BodyState& s) {
  tamo_hand::Pose6DOF h;
  for (int i = 0; i < 3; ++i) h.position[i] = float(s.p_world[i]);
  h.orientation[0] = float(s.q_world_body.x());
  h.orientation[1] = float(s.q_world_body.y());
  h.orientation[2] = float(s.q_world_body.z());
  h.orientation[3] = float(s.q_world_body.w());
  return h;
}

}  // namespace engine_test
