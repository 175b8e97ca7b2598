// The ground truth of a simulator run, published while it runs: one line per body every period,
// "BODY T_NS PX PY PZ QW QX QY QZ" (host CLOCK_MONOTONIC ns, metres, body axes into the body's
// world frame), appended to a text file that readers may follow as it grows.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller_motion.h"
#include "sim/trajectory.h"

namespace orvel::sim {

struct TruthPose {
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};

struct TruthBody {
  std::string name;   // "head", "left", "right"
  std::string frame;  // what the pose is of and in, for the file's header
  std::function<TruthPose(int64_t hostNs)> at;
};

// The headset's left camera on `trajectory` started at `startNs`, resting at its ends as the
// simulated HID stream and stereo camera do.
TruthBody HeadTruth(std::shared_ptr<const Trajectory> trajectory, int64_t startNs);
// Controller `hand` (1 left, 2 right) of `motion` started at `startNs`, as the radio receiver
// plays it.
TruthBody ControllerTruth(std::shared_ptr<const ControllerMotion> motion, int hand,
                          int64_t startNs);

class TruthPublisher {
 public:
  static constexpr int64_t kPeriodNs = 5'000'000;  // 200 samples a second per body
  static constexpr int64_t kFlushNs = 50'000'000;

  // Samples at startNs + k * kPeriodNs.
  TruthPublisher(std::string path, std::vector<TruthBody> bodies, int64_t startNs);
  ~TruthPublisher();
  TruthPublisher(const TruthPublisher&) = delete;
  TruthPublisher& operator=(const TruthPublisher&) = delete;

  // Creates the file with its header. False with a message when it cannot be written.
  bool Open(std::string* error);
  // Appends every sample up to `nowNs` not written yet and flushes.
  void WriteUpTo(int64_t nowNs);
  // Writes on a thread of its own, every kFlushNs of the process clock, until Stop.
  void Start();
  void Stop();

 private:
  std::string path_;
  std::vector<TruthBody> bodies_;
  int64_t startNs_;
  int64_t next_ = 0;  // index of the next sample
  std::ofstream out_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

// What orvel-sim publishes in `dir`/truth.txt from `startNs` on: the head on `head` (when there is
// one) and both controllers on `controllers` (the radio receiver's default motion when null). Null
// with a message when the file cannot be written.
std::unique_ptr<TruthPublisher> PublishTruth(const std::string& dir,
                                             std::shared_ptr<const Trajectory> head,
                                             std::shared_ptr<const ControllerMotion> controllers,
                                             int64_t startNs, std::string* error);

}  // namespace orvel::sim
