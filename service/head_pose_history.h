// Headset poses of the recent past, readable at any instant by exact match or linear
// interpolation: one store fed by the head-pose thread, one side for IMU samples and one for
// camera images.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tamo {

struct HeadPoseSample {
  float position[3] = {0, 0, 0};
  float orientation[4] = {0, 0, 0, 1};  // x, y, z, w
  float spare[6] = {0, 0, 0, 0, 0, 0};
  float marker = 0.0f;
  float acceleration[3] = {0, 0, 0};  // m/s^2, engine axes
  float angularRate[3] = {0, 0, 0};
  uint64_t timeNs = 0;
};

// A ring of 2^exponent nodes (32 to 4096) in time order from the start: node i is the identity
// pose at time i. The cursor is the oldest node.
struct HeadPoseRing {
  explicit HeadPoseRing(int exponent);
  size_t Size() const { return nodes.size(); }
  const HeadPoseSample& Oldest(size_t i) const { return nodes[(cursor + i) % nodes.size()]; }
  void Overwrite(const HeadPoseSample& s);  // replaces the oldest node and advances the cursor

  std::vector<HeadPoseSample> nodes;
  size_t cursor = 0;
};

// Threads: Push runs on the head-pose thread; LookupForImu on the IMU thread; LookupForImage on
// the image thread. Each side's queue is a bounded deque under its own short lock (pushing never
// waits for a consumer's lookup); each ring is touched only by its consumer.
class HeadPoseHistory {
 public:
  static constexpr size_t kQueueLimit = 1024;

  HeadPoseHistory();

  // 0 stored, -1 rejected (same time as the previous record).
  int32_t Push(const HeadPoseSample& sample);
  int32_t LookupForImu(uint64_t timeNs, HeadPoseSample* out);
  int32_t LookupForImage(uint64_t timeNs, HeadPoseSample* out);
  // 1 exact, 2 interpolated, -1 outside the ring or not found. out always holds a pose on
  // return: the match, the interpolation, the nearer end of the ring, or else the newest record.
  static int32_t Lookup(const HeadPoseRing& ring, uint64_t timeNs, HeadPoseSample* out);

  size_t QueuedForImu() const;
  size_t QueuedForImage() const;

 private:
  struct Side {
    explicit Side(int exponent) : ring(exponent) {}
    mutable std::mutex mutex;
    std::deque<HeadPoseSample> queue;  // guarded by mutex
    HeadPoseRing ring;                 // consumer only
  };
  int32_t DrainAndLookup(Side& side, uint64_t timeNs, HeadPoseSample* out);
  static void Enqueue(Side& side, const HeadPoseSample& sample);

  Side imu_{6};
  Side image_{7};
  std::mutex push_mutex_;
  uint64_t last_time_ = 0;     // guarded by push_mutex_
  uint32_t repeat_count_ = 0;  // guarded by push_mutex_
};

}  // namespace tamo
