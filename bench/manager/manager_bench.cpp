// Cost of submitting one side-by-side frame into the service's image ring, and the round trip of
// a request through the library against an in-process peer playing the service. The round trip
// is printed beside two baselines measured in the same run, since absolute times on a shared
// machine drift:
//   raw   the same request packet sent on a socket of its own to the same peer and its reply read
//         back directly (target: the library's p50 at most 1.5x this);
//   echo  a bare TCP echo of the same number of bytes on the loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "grip_manager/client_manager.h"
#include "grip_manager/controller_manager.h"
#include "grip_manager/data_share_client.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "service_common/packet_framing.h"

namespace {

const std::string kRequest = R"({"type":"sdk_version"})";

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening socket on a free loopback port, one thread per accepted connection.
struct Listener {
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;

  template <class Serve>
  explicit Listener(Serve serve) {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd, 4) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      std::fprintf(stderr, "cannot listen on the loopback\n");
      std::exit(1);
    }
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this, serve] {
      for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        NoDelay(fd);
        std::thread(serve, fd).detach();
      }
    });
    acceptor.detach();
  }
};

// Plays the service: answers every request packet at once.
void ServeRequests(int fd) {
  tamo::PacketStreamParser parser([fd](const tamo::DataHeader* h, const uint8_t*, int32_t) {
    static const char kReply[] = R"({"action_result":"success","code":0,"type":"sdk_version"})";
    auto packet = tamo::BuildPacket(h->command, h->requestId, kReply, sizeof(kReply) - 1);
    send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  });
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) parser.Feed(buf, n, fd);
  close(fd);
}

void ServeEcho(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) send(fd, buf, size_t(n), MSG_NOSIGNAL);
  close(fd);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "cannot connect to port %d\n", port);
    std::exit(1);
  }
  NoDelay(fd);
  return fd;
}

bool RecvAll(int fd, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

struct Rig {
  std::unique_ptr<orvel::platform::FileLock> lock;
  std::unique_ptr<orvel::platform::SharedMemory> share;
  Listener* service = nullptr;
  Listener* echo = nullptr;
  ZC::ControllerManager* manager = nullptr;
};
Rig* gRig = nullptr;

void BM_SubmitShortFrameImage(benchmark::State& state) {
  orvel::platform::TestClock clock(10'000'000'000);
  orvel::platform::ScopedClock scoped(clock);
  auto* base = static_cast<uint8_t*>(gRig->share->Data());
  auto* info = reinterpret_cast<tamo::ServiceSystemInfo*>(
      base + tamo::ShareOffset(tamo::kShareTypeSystemInfo));
  tamo::StatusStore(info, &tamo::ServiceSystemInfo::cameraToHostNs, uint64_t{10'000'000'000});
  std::vector<uint8_t> frame(1280 * 480, 0x40);
  uint32_t code = 0, fn = 0;
  for (auto _ : state) {
    // 30 frames a second: 267 time-code units and 33.3 ms apart.
    code = (code + 267) & 0xFFFF;
    clock.Advance(267 * 125000);
    frame[613122] = code >> 8;
    frame[613123] = code & 0xFF;
    benchmark::DoNotOptimize(
        gRig->manager->SubmitShortFrameImage(0, frame.data(), 0, 64, 1280, 480, ++fn));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(BM_SubmitShortFrameImage);

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Every iteration runs one library request (the timed figure), one raw request and one echo, so
// the three see the same machine at the same moments.
void BM_ActionReplyLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int raw = Connect(gRig->service->port);
  const int echo = Connect(gRig->echo->port);
  const std::vector<char> packet = tamo::BuildPacket(1, 0x7777, kRequest.data(), kRequest.size());
  std::vector<char> reply(4096);
  std::vector<double> ours, direct, echoed;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string answer = gRig->manager->Action(kRequest);
    auto t1 = Clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(us / 1e6);
    ours.push_back(us);
    if (answer.find("success") == std::string::npos) state.SkipWithError("no reply");

    state.PauseTiming();
    t0 = Clock::now();
    send(raw, packet.data(), packet.size(), MSG_NOSIGNAL);
    tamo::DataHeader header{};
    bool ok = RecvAll(raw, reinterpret_cast<char*>(&header), sizeof(header)) &&
              header.length >= sizeof(header) && header.length - sizeof(header) <= reply.size() &&
              RecvAll(raw, reply.data(), header.length - sizeof(header));
    t1 = Clock::now();
    direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    t0 = Clock::now();
    send(echo, packet.data(), packet.size(), MSG_NOSIGNAL);
    ok = RecvAll(echo, reply.data(), packet.size()) && ok;
    t1 = Clock::now();
    echoed.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (!ok) state.SkipWithError("raw request or echo failed");
    state.ResumeTiming();
  }
  close(raw);
  close(echo);
  state.counters["p50_us"] = Percentile(ours, 0.5);
  state.counters["p99_us"] = Percentile(ours, 0.99);
  state.counters["raw_p50_us"] = Percentile(direct, 0.5);
  state.counters["raw_p99_us"] = Percentile(direct, 0.99);
  state.counters["echo_p50_us"] = Percentile(echoed, 0.5);
  state.counters["vs_raw"] = Percentile(ours, 0.5) / Percentile(direct, 0.5);
  state.counters["vs_echo"] = Percentile(ours, 0.5) / Percentile(echoed, 0.5);
}
BENCHMARK(BM_ActionReplyLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Private names, so a running system is not disturbed.
  std::string dir =
      std::filesystem::temp_directory_path() / ("orvel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  setenv("ORVEL_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "_").c_str(), 1);

  Rig rig;
  rig.lock = orvel::platform::FileLock::TryAcquire(tamo::kServiceShareName);
  rig.share =
      orvel::platform::SharedMemory::Map(tamo::kServiceShareName, tamo::kServiceShareTotalSize,
                                         orvel::platform::SharedMemory::Mode::kCreateOrOpen);
  Listener service(ServeRequests), echo(ServeEcho);
  rig.service = &service;
  rig.echo = &echo;
  gRig = &rig;
  tamo::ClientManager::Instance().SetServicePort(service.port);
  rig.manager = zc_get_controler_manager("controller_demo");
  if (!rig.manager->Initialize(nullptr, 0, 0, "")) return 1;
  // Wait until the library's link is up.
  while (rig.manager->Action(kRequest).find("success") == std::string::npos) {
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orvel::platform::SharedMemory::Unlink(tamo::kServiceShareName);
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}
