// Head-pose sync link: the cost of a push on the submitting thread while the writer is busy, and
// the upload rate of a fetch over loopback; each beside a same-run baseline (a locked deque push;
// the same number of bytes written to a bare local socket).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "grip_manager/head_pose_sync.h"

namespace {

namespace hps = tamo::hps;

// A capture peer on an ephemeral loopback port.
class Peer {
 public:
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    fd_ = ::accept(listen_, nullptr, nullptr);
    return fd_ >= 0 && Receive() == hps::kHello;
  }
  void Send(uint16_t type, uint32_t length) {
    uint8_t b[20 + 16] = {'T', 'D', 'R', '1', 3, 0};
    std::memcpy(b + 6, &type, 2);
    std::memcpy(b + 8, &length, 4);
    ::send(fd_, b, 20 + length, MSG_NOSIGNAL);
  }
  // The type of the next message (its payload skipped), 0 when the link closed.
  uint16_t Receive() {
    uint8_t h[20];
    if (!Read(h, 20)) return 0;
    uint16_t type;
    uint32_t length;
    std::memcpy(&type, h + 6, 2);
    std::memcpy(&length, h + 8, 4);
    uint8_t payload[64];
    return length <= sizeof payload && Read(payload, length) ? type : 0;
  }
  void Sync() {
    Send(hps::kTimeSyncRequest, 8);
    while (Receive() != hps::kTimeSyncReply) {
    }
  }

 private:
  bool Read(uint8_t* out, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= size_t(n);
    }
    return true;
  }
  int listen_ = -1, fd_ = -1;
  uint16_t port_ = 0;
};

hps::Options OptionsFor(const Peer& peer, const std::string& root) {
  hps::Options o;
  o.peer = {"127.0.0.1", peer.port()};
  o.captureRoot = root;
  o.maxQueued = 1 << 20;
  o.maxSamplesPerCapture = 100'000'000;
  return o;
}

std::string Root() {
  return (std::filesystem::temp_directory_path() / ("orvel-bench-hps-" + std::to_string(getpid())))
      .string();
}

void BM_PushSampleWhileRecording(benchmark::State& state) {
  Peer peer;
  const std::string root = Root();
  hps::HeadPoseSyncLink link(OptionsFor(peer, root));
  if (!peer.Accept()) {
    state.SkipWithError("the link did not connect");
    return;
  }
  peer.Send(hps::kCaptureStart, 8);
  peer.Sync();
  const float p[3] = {0.1f, 1.7f, 0.2f}, q[4] = {0, 0, 0, 1};
  uint64_t t = 0;
  for (auto _ : state) link.PushSample(p, q, ++t);
  peer.Send(hps::kCaptureStop, 4);
  while (peer.Receive() != hps::kCaptureStopped) {
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PushSampleWhileRecording);

void BM_BaselineLockedDequePush(benchmark::State& state) {
  std::mutex m;
  std::deque<hps::Sample> q;
  hps::Sample s{};
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(m);
    q.push_back(s);
    if (q.size() > 8192) q.clear();
  }
}
BENCHMARK(BM_BaselineLockedDequePush);

constexpr int kUploadSamples = 20000;

// Samples per second of a fetch: the capture's rows read back and sent as type 12 messages.
void BM_UploadRate(benchmark::State& state) {
  Peer peer;
  const std::string root = Root();
  hps::HeadPoseSyncLink link(OptionsFor(peer, root));
  if (!peer.Accept()) {
    state.SkipWithError("the link did not connect");
    return;
  }
  const float p[3] = {0.1f, 1.7f, 0.2f}, q[4] = {0, 0, 0, 1};
  for (auto _ : state) {
    state.PauseTiming();
    peer.Send(hps::kCaptureStart, 8);
    peer.Sync();
    for (int i = 1; i <= kUploadSamples; ++i) link.PushSample(p, q, uint64_t(i));
    peer.Send(hps::kCaptureStop, 4);
    while (peer.Receive() != hps::kCaptureStopped) {
    }
    state.ResumeTiming();
    peer.Send(hps::kFetchDataset, 8);
    while (peer.Receive() != hps::kDatasetEnd) {
    }
  }
  state.counters["samples/s"] =
      benchmark::Counter(double(kUploadSamples) * state.iterations(), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_UploadRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes (20-byte header and 44-byte payload per sample) through a bare local socket.
void BM_BaselineBareSocketRate(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread sink([&] {
    uint8_t b[65536];
    while (::recv(fds[1], b, sizeof b, 0) > 0) {
    }
  });
  uint8_t message[64] = {};
  for (auto _ : state)
    for (int i = 0; i < kUploadSamples; ++i) ::send(fds[0], message, sizeof message, MSG_NOSIGNAL);
  state.counters["samples/s"] =
      benchmark::Counter(double(kUploadSamples) * state.iterations(), benchmark::Counter::kIsRate);
  ::shutdown(fds[0], SHUT_RDWR);
  sink.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BaselineBareSocketRate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
