// Head-pose history: bounded queues per side, time-ordered rings, binary search with
// interpolation.
#include "service/head_pose_history.h"

#include <algorithm>

#include "service_common/async_logger.h"

namespace tamo {

// Keeps recent head poses and answers what the pose was at a given time. Push gives each new
// sample to two independent sides, one for IMU and one for image lookups, so neither consumer
// takes samples from the other. A lookup moves its side's queue into that side's ring and searches
// there. The ring has 32 to 4096 nodes, seeded with rising times so that the search order holds
// before real samples fill it.
HeadPoseRing::HeadPoseRing(int exponent) {
  const int e = std::clamp(exponent, 5, 12);
  nodes.resize(size_t(1) << e);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].timeNs = i;
}

void HeadPoseRing::Overwrite(const HeadPoseSample& s) {
  nodes[cursor] = s;
  cursor = (cursor + 1) % nodes.size();
}

HeadPoseHistory::HeadPoseHistory() = default;

void HeadPoseHistory::Enqueue(Side& side, const HeadPoseSample& sample) {
  std::lock_guard<std::mutex> lock(side.mutex);
  side.queue.push_back(sample);
  // The bound keeps memory constant when a consumer stops; the trim is under the side's lock.
  while (side.queue.size() >= kQueueLimit) side.queue.pop_front();
}

int32_t HeadPoseHistory::Push(const HeadPoseSample& sample) {
  {
    std::lock_guard<std::mutex> lock(push_mutex_);
    // Only a repeat of the immediately preceding timestamp is dropped. The log line appears for
    // repeat 1, 5001, 10001 and so on, to keep a stuck source from flooding it.
    if (sample.timeNs == last_time_) {
      if (repeat_count_++ % 5000 == 0) {
        LogPrintf("%s info:ALIGN:6dof-pose data TS repeat: %lu,err_cnt=%u\n\n", "align_ts",
                  (unsigned long)sample.timeNs, repeat_count_);
      }
      return -1;
    }
    last_time_ = sample.timeNs;
  }
  Enqueue(imu_, sample);
  Enqueue(image_, sample);
  return 0;
}

int32_t HeadPoseHistory::DrainAndLookup(Side& side, uint64_t timeNs, HeadPoseSample* out) {
  std::deque<HeadPoseSample> drained;
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    // Swapping keeps the lock short, so Push is not held up by the search. The ring itself is used
    // without a lock, so each side must be queried by one thread at a time.
    drained.swap(side.queue);
  }
  for (const HeadPoseSample& s : drained) side.ring.Overwrite(s);
  return Lookup(side.ring, timeNs, out);
}

int32_t HeadPoseHistory::LookupForImu(uint64_t timeNs, HeadPoseSample* out) {
  return DrainAndLookup(imu_, timeNs, out);
}

int32_t HeadPoseHistory::LookupForImage(uint64_t timeNs, HeadPoseSample* out) {
  return DrainAndLookup(image_, timeNs, out);
}

// Returns 1 for an exact match, 2 for an interpolated pose, and -1 when t is outside the ring,
// with the nearest end in out.
int32_t HeadPoseHistory::Lookup(const HeadPoseRing& ring, uint64_t t, HeadPoseSample* out) {
  const size_t n = ring.Size();
  const HeadPoseSample& oldest = ring.Oldest(0);
  const HeadPoseSample& newest = ring.Oldest(n - 1);
  // Callers do not look at the result: whatever happens below, out holds a usable pose.
  *out = newest;
  if (t < oldest.timeNs) {
    *out = oldest;
    return -1;
  }
  if (t > newest.timeNs) return -1;
  int64_t lo = 0, hi = int64_t(n) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const HeadPoseSample& a = ring.Oldest(size_t(mid));
    if (t < a.timeNs) {
      hi = mid - 1;
    } else if (t == a.timeNs) {
      *out = a;
      return 1;
    } else if (size_t(mid) + 1 < n && t < ring.Oldest(size_t(mid) + 1).timeNs) {
      const HeadPoseSample& b = ring.Oldest(size_t(mid) + 1);
      // The nearer sample weighs more: for a at 100, b at 200 and t = 125, wa is 0.75 and wb 0.25.
      // The branch condition puts t strictly between the two, so the divisor is not zero.
      const double wa = double(b.timeNs - t) / double(b.timeNs - a.timeNs);
      const double wb = double(t - a.timeNs) / double(b.timeNs - a.timeNs);
      HeadPoseSample r = a;
      r.timeNs = uint64_t(double(a.timeNs) * wa + double(b.timeNs) * wb);
      auto mix = [&](const float* x, const float* y, float* z, int count) {
        for (int i = 0; i < count; ++i) z[i] = float(x[i] * wa + y[i] * wb);
      };
      mix(a.position, b.position, r.position, 3);
      mix(a.orientation, b.orientation, r.orientation, 4);
      mix(a.spare, b.spare, r.spare, 6);
      mix(a.acceleration, b.acceleration, r.acceleration, 3);
      mix(a.angularRate, b.angularRate, r.angularRate, 3);
      *out = r;
      return 2;
    } else {
      lo = mid + 1;
    }
  }
  // Reached only if the times in the ring are not in ascending order; out then still holds the
  // newest sample.
  LogPrintf("%s debug:%s\n\n", "tws_ll", "ALIGN:BinSearch Never Run Here,assert(0)");
  return -1;
}

size_t HeadPoseHistory::QueuedForImu() const {
  std::lock_guard<std::mutex> lock(imu_.mutex);
  return imu_.queue.size();
}

size_t HeadPoseHistory::QueuedForImage() const {
  std::lock_guard<std::mutex> lock(image_.mutex);
  return image_.queue.size();
}

}  // namespace tamo
