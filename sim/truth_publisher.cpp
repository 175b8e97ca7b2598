/*
 * Samples the true poses of simulated bodies on a fixed time grid and appends them as text lines
 * to a growing file. HeadTruth and ControllerTruth wrap a shared motion object in a function from
 * host time to pose, so the publisher needs to know nothing about trajectories. PublishTruth
 * collects these bodies, opens the file and only then starts the thread, because the thread writes
 * through the stream that Open prepared. WriteUpTo takes no lock itself; once the thread runs, it
 * calls WriteUpTo with mutex_ held.
 */
#include "sim/truth_publisher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace orvel::sim {

TruthBody HeadTruth(std::shared_ptr<const Trajectory> trajectory, int64_t startNs) {
  return {"head", "the headset's left camera (x right, y down, z forward) in the room (y down)",
          [trajectory = std::move(trajectory), startNs](int64_t hostNs) {
            // With startNs at 1 s, host time 3.5 s maps to 2.5 s; a 2 s trajectory is then held at
            // 2.0, and times before the start give 0.
            const double t =
                std::clamp(double(hostNs - startNs) * 1e-9, 0.0, trajectory->Duration());
            const TrajectorySample s = trajectory->At(t);
            return TruthPose{s.p_world_cam, Eigen::Quaterniond(s.R_world_cam)};
          }};
}

TruthBody ControllerTruth(std::shared_ptr<const ControllerMotion> motion, int hand,
                          int64_t startNs) {
  return {hand == 1 ? "left" : "right",
          motion->Carried() ? "the controller's IMU body in the headset's room (y down)"
                            : "the controller's IMU body in the tracking engine's world (x up)",
          [motion = std::move(motion), hand, startNs](int64_t hostNs) {
            // Time is not clamped here, unlike for the head: a host time before startNs reaches
            // Hand as negative seconds.
            const BodyState s = motion->Hand(hand, double(hostNs - startNs) * 1e-9);
            return TruthPose{s.p_world, s.q_world_body};
          }};
}

TruthPublisher::TruthPublisher(std::string path, std::vector<TruthBody> bodies, int64_t startNs)
    : path_(std::move(path)), bodies_(std::move(bodies)), startNs_(startNs) {}

TruthPublisher::~TruthPublisher() { Stop(); }

bool TruthPublisher::Open(std::string* error) {
  out_.open(path_, std::ios::trunc);
  out_ << "# ground truth: BODY T_NS PX PY PZ QW QX QY QZ (CLOCK_MONOTONIC ns, metres)\n";
  for (const TruthBody& b : bodies_) out_ << "# " << b.name << ": " << b.frame << "\n";
  out_.flush();
  // Tested after the flush, so a failed open and a failed header write are both caught.
  if (!out_) {
    *error = "cannot write " + path_;
    return false;
  }
  return true;
}

void TruthPublisher::WriteUpTo(int64_t nowNs) {
  char line[256];
  // Stamps come from the grid, not from the wake-up time, so a late wake-up catches up without
  // drift: 12 ms after the start, the samples at 0, 5 and 10 ms are written and next_ is 3.
  for (; startNs_ + next_ * kPeriodNs <= nowNs; ++next_) {
    const int64_t t = startNs_ + next_ * kPeriodNs;
    for (const TruthBody& b : bodies_) {
      const TruthPose pose = b.at(t);
      const Eigen::Quaterniond q = pose.q.normalized();
      std::snprintf(line, sizeof(line), "%s %lld %.6f %.6f %.6f %.9f %.9f %.9f %.9f\n",
                    b.name.c_str(), static_cast<long long>(t), pose.p[0], pose.p[1], pose.p[2],
                    q.w(), q.x(), q.y(), q.z());
      out_ << line;
    }
  }
  out_.flush();
}

void TruthPublisher::Start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      WriteUpTo(platform::GetClock().NowNs());
      wake_.wait_for(lock, std::chrono::nanoseconds(kFlushNs), [this] { return stop_; });
    }
    // Picks up the samples that fell due between the last periodic write and the stop.
    WriteUpTo(platform::GetClock().NowNs());
  });
}

void TruthPublisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TruthPublisher> PublishTruth(const std::string& dir,
                                             std::shared_ptr<const Trajectory> head,
                                             std::shared_ptr<const ControllerMotion> controllers,
                                             int64_t startNs, std::string* error) {
  std::vector<TruthBody> bodies;
  if (head) bodies.push_back(HeadTruth(std::move(head), startNs));
  auto motion = controllers ? std::move(controllers) : std::make_shared<const ControllerMotion>();
  for (int hand : {1, 2}) bodies.push_back(ControllerTruth(motion, hand, startNs));
  auto publisher = std::make_unique<TruthPublisher>(dir + "/truth.txt", std::move(bodies), startNs);
  if (!publisher->Open(error)) return nullptr;
  publisher->Start();
  return publisher;
}

}  // namespace orvel::sim
