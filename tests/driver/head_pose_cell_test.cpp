// The head-pose hand-over between the driver's threads: a reader racing a writer that stores as
// fast as it can only ever takes samples exactly as they were stored.
#include "sources/head_pose_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace orvel::driver {
namespace {

// Sample k: a rotation by an angle that grows with k about a tilted axis, a translation and an
// angular velocity derived from k, and k as its time. Every element differs from sample to sample.
HeadPoseSample MakeSample(uint64_t k) {
  const double a = double(k % 100'000) * 1e-4 + 0.1;
  const double ax = 0.48, ay = 0.6, az = 0.64;  // unit length
  const double c = std::cos(a), s = std::sin(a), t = 1.0 - c;
  const double r[3][3] = {{t * ax * ax + c, t * ax * ay - s * az, t * ax * az + s * ay},
                          {t * ax * ay + s * az, t * ay * ay + c, t * ay * az - s * ax},
                          {t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c}};
  HeadPoseSample out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.pose[i * 4 + j] = float(r[i][j]);
    out.pose[i * 4 + 3] = float(double(k) * 1e-3 + i);
    out.angularVelocity[i] = float(a * (i + 1));
  }
  out.timeNs = int64_t(k);
  return out;
}

bool Orthonormal(const float m[12]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k) dot += double(m[i * 4 + k]) * double(m[j * 4 + k]);
      if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-5) return false;
    }
  return true;
}

TEST(HeadPoseCellTest, ReaderOnlyTakesStoredSamples) {
  HeadPoseCell cell;
  cell.Store(MakeSample(1));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stored{0};
  std::thread writer([&] {
    for (uint64_t k = 2; !stop.load(std::memory_order_relaxed); ++k) {
      cell.Store(MakeSample(k));
      stored.store(k, std::memory_order_relaxed);
    }
  });
  // At least kReads reads, and on until the reader has seen the writer move often enough: on a
  // busy machine the writer may get the processor only now and then (the cap ends a run whose
  // writer never got it; the check below then says so).
  constexpr int64_t kReads = 2'000'000, kCap = 400'000'000;
  int64_t mismatches = 0, notRotations = 0, distinct = 0;
  uint64_t last = 0;
  for (int64_t n = 0; (n < kReads || distinct <= 100) && n < kCap; ++n) {
    if (n % 65536 == 65535) std::this_thread::yield();
    const HeadPoseSample got = cell.Load();
    const HeadPoseSample want = MakeSample(uint64_t(got.timeNs));
    if (std::memcmp(got.pose, want.pose, sizeof want.pose) != 0 ||
        std::memcmp(got.angularVelocity, want.angularVelocity, sizeof want.angularVelocity) != 0)
      ++mismatches;
    if (!Orthonormal(got.pose)) ++notRotations;
    if (uint64_t(got.timeNs) < last) ++mismatches;  // one writer: samples never go back in time
    if (uint64_t(got.timeNs) != last) ++distinct;
    last = uint64_t(got.timeNs);
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(notRotations, 0);
  // The race really happened: the reader saw the writer move many times.
  EXPECT_GT(distinct, 100) << "stores: " << stored.load();
}

// Two writers (the shared-memory thread and the render thread) never interleave their stores.
TEST(HeadPoseCellTest, TwoWritersStoreWholeSamples) {
  HeadPoseCell cell;
  cell.Store(MakeSample(0));
  std::atomic<bool> stop{false};
  auto write = [&](uint64_t first) {
    for (uint64_t k = first; !stop.load(std::memory_order_relaxed); k += 2)
      cell.Store(MakeSample(k));
  };
  std::thread a(write, 1), b(write, 2);
  int mismatches = 0;
  for (int n = 0; n < 500'000; ++n) {
    const HeadPoseSample got = cell.Load();
    const HeadPoseSample want = MakeSample(uint64_t(got.timeNs));
    if (std::memcmp(got.pose, want.pose, sizeof want.pose) != 0 ||
        std::memcmp(got.angularVelocity, want.angularVelocity, sizeof want.angularVelocity) != 0) {
      ++mismatches;
    }
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvel::driver
