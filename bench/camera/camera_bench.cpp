// Per-frame cost of the camera path: frame receive (socket read and sample-buffer copy),
// stereo de-interleave and split or colour conversion, and the BGR copies, for both cameras.
// The stereo camera delivers 60 frames a second (16.7 ms budget), the colour camera 30 (33 ms).
// The conversions on their own are printed beside baselines measured in the same run, since
// absolute times on a shared machine drift: colour conversion beside OpenCV's
// cvtColor(YUV2BGRA_YUY2) and a memcpy of the converted frame (target: at most 2x cvtColor),
// stereo de-interleave beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/bx_capture_device.h"
#include "camera/capture_frame.h"
#include "sim/camera_device.h"

namespace {

// Frame bytes through a Unix stream socket, as the simulated camera delivers them.
void ReceiveThroughSocket(const std::vector<uint8_t>& frame, std::vector<uint8_t>& into) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = send(fds[0], frame.data() + sent, frame.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = recv(fds[1], into.data() + got, into.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

void BM_StereoFrame(benchmark::State& state) {
  const int w = 640, h = 480;
  std::vector<uint8_t> l(w * h), r(w * h);
  orvel::sim::PatternStereoSource().Render(4, 0, w, h, l.data(), r.data());
  const auto frame = orvel::sim::BuildStereoFrame(l.data(), r.data(), w, h, 4, 0);
  std::vector<uint8_t> received(frame.size()), pairs(frame.size()), left(w * h), right(w * h),
      bgr(w * h * 3);
  OLHMD::BXSampleGrabberCB grabber;
  const bool withSocket = state.range(0) != 0;
  for (auto _ : state) {
    if (withSocket) ReceiveThroughSocket(frame, received);
    grabber.SampleCB(withSocket ? received.data() : frame.data(), frame.size());
    // What GetImage and PreStoreCamData do with a taken frame.
    orvel::camera::InterleaveSideBySide(frame.data(), w, h, pairs.data());
    orvel::camera::SplitInterleaved(pairs.data(), w, h, left.data(), right.data());
    for (int i = 0; i < w * h; ++i) bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = left[i];
    benchmark::DoNotOptimize(bgr.data());
    // Free the sample buffer for the next frame, as GetImage does.
    grabber.TakeFrame(0, [](const uint8_t*, size_t) { return true; });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ColourFrame(benchmark::State& state) {
  const int w = 1632, h = 1224;
  std::vector<uint8_t> src(w * h * 3);
  orvel::sim::PatternColourSource().Render(0, 0, w, h, src.data());
  const auto frame = orvel::sim::BgrToYuy2(src.data(), w, h);
  std::vector<uint8_t> received(frame.size()), sample(frame.size()), bgra(w * h * 4),
      bgr(w * h * 3);
  const bool withSocket = state.range(0) != 0;
  for (auto _ : state) {
    if (withSocket) ReceiveThroughSocket(frame, received);
    std::memcpy(sample.data(), withSocket ? received.data() : frame.data(), frame.size());
    orvel::camera::Yuy2ToBgra(sample.data(), w, h, bgra.data());
    for (int i = 0; i < w * h; ++i) std::memcpy(&bgr[3 * i], &bgra[4 * i], 3);
    benchmark::DoNotOptimize(bgr.data());
  }
  state.SetItemsProcessed(state.iterations());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every iteration times `ours` and then each baseline, so all of them meet the machine in the
// same state. The iteration time is ours; the counters hold the median of each in microseconds
// and ours over each baseline.
void Compare(benchmark::State& state, const std::function<void()>& ours,
             const std::vector<std::pair<std::string, std::function<void()>>>& baselines) {
  using Clock = std::chrono::steady_clock;
  auto time = [](const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  std::vector<double> mine;
  std::vector<std::vector<double>> theirs(baselines.size());
  for (auto _ : state) {
    const double us = time(ours);
    state.SetIterationTime(us / 1e6);
    mine.push_back(us);
    for (size_t i = 0; i < baselines.size(); ++i) theirs[i].push_back(time(baselines[i].second));
  }
  const double m = Median(mine);
  state.counters["us"] = m;
  for (size_t i = 0; i < baselines.size(); ++i) {
    const double b = Median(theirs[i]);
    state.counters[baselines[i].first + "_us"] = b;
    state.counters["vs_" + baselines[i].first] = b > 0 ? m / b : 0;
  }
}

void BM_Yuy2ToBgra(benchmark::State& state) {
  const int w = 1632, h = 1224;
  std::vector<uint8_t> src(w * h * 3);
  orvel::sim::PatternColourSource().Render(0, 0, w, h, src.data());
  const auto frame = orvel::sim::BgrToYuy2(src.data(), w, h);
  std::vector<uint8_t> bgra(w * h * 4), other(w * h * 4), copy(w * h * 4);
  cv::Mat in(h, w, CV_8UC2, const_cast<uint8_t*>(frame.data())), out(h, w, CV_8UC4, other.data());
  Compare(state,
          [&] {
            orvel::camera::Yuy2ToBgra(frame.data(), w, h, bgra.data());
            benchmark::DoNotOptimize(bgra.data());
          },
          {{"cvtColor",
            [&] {
              cv::cvtColor(in, out, cv::COLOR_YUV2BGRA_YUY2);
              benchmark::DoNotOptimize(other.data());
            }},
           {"memcpy", [&] {
              std::memcpy(copy.data(), bgra.data(), copy.size());
              benchmark::DoNotOptimize(copy.data());
            }}});
}

void BM_StereoDeinterleave(benchmark::State& state) {
  const int w = 640, h = 480;
  std::vector<uint8_t> l(w * h), r(w * h);
  orvel::sim::PatternStereoSource().Render(4, 0, w, h, l.data(), r.data());
  const auto frame = orvel::sim::BuildStereoFrame(l.data(), r.data(), w, h, 4, 0);
  std::vector<uint8_t> pairs(frame.size()), left(w * h), right(w * h), copy(frame.size());
  Compare(state,
          [&] {
            orvel::camera::InterleaveSideBySide(frame.data(), w, h, pairs.data());
            orvel::camera::SplitInterleaved(pairs.data(), w, h, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
          },
          {{"memcpy", [&] {
              std::memcpy(copy.data(), frame.data(), copy.size());
              benchmark::DoNotOptimize(copy.data());
            }}});
}

}  // namespace

BENCHMARK(BM_StereoFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Yuy2ToBgra)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StereoDeinterleave)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_MAIN();
