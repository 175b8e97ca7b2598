// Per-frame cost of the camera path: frame receive (socket read and sample-buffer copy),
// stereo de-interleave and split or colour conversion, and the BGR copies, for both cameras.
// The stereo camera delivers 60 frames a second (16.7 ms budget), the colour camera 30 (33 ms).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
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
  std::vector<uint8_t> received(frame.size()), sample(frame.size()), bgra(w * h * 4), bgr(w * h * 3);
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

}  // namespace

BENCHMARK(BM_StereoFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
