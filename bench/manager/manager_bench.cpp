// Cost of submitting one side-by-side frame into the service's image ring, and the time from an
// action to its reply over the local socket (against an in-process echo peer on the service port).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "grip_manager/controller_manager.h"
#include "grip_manager/data_share_client.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "service_common/packet_framing.h"

namespace {

// Plays the service: owns the share and answers every request on 127.0.0.1:36888.
struct Peer {
  std::unique_ptr<orvel::platform::FileLock> lock =
      orvel::platform::FileLock::TryAcquire(tamo::kServiceShareName);
  std::unique_ptr<orvel::platform::SharedMemory> share = orvel::platform::SharedMemory::Map(
      tamo::kServiceShareName, tamo::kServiceShareTotalSize,
      orvel::platform::SharedMemory::Mode::kCreateOrOpen);
  int listenFd = -1;
  std::thread thread;

  Peer() {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tamo::kLocalSocketPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listenFd, 1) != 0) {
      fprintf(stderr, "port %d is busy\n", tamo::kLocalSocketPort);
      std::exit(1);
    }
    thread = std::thread([this] {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      tamo::PacketStreamParser parser([fd](const tamo::DataHeader* h, const uint8_t*, int32_t) {
        static const char kReply[] = R"({"action_result":"success","code":0,"type":"sdk_version"})";
        auto packet = tamo::BuildPacket(h->command, h->requestId, kReply, sizeof(kReply) - 1);
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      });
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) parser.Feed(buf, n, fd);
      close(fd);
    });
  }
};

Peer* gPeer = nullptr;
ZC::ControllerManager* gManager = nullptr;

void BM_SubmitShortFrameImage(benchmark::State& state) {
  orvel::platform::TestClock clock(10'000'000'000);
  orvel::platform::ScopedClock scoped(clock);
  auto* base = static_cast<uint8_t*>(gPeer->share->Data());
  auto* info = reinterpret_cast<tamo::ServiceSystemInfo*>(base + tamo::ShareOffset(tamo::kShareTypeSystemInfo));
  tamo::StatusStore(info, &tamo::ServiceSystemInfo::cameraToHostNs, uint64_t{10'000'000'000});
  std::vector<uint8_t> frame(1280 * 480, 0x40);
  uint32_t code = 0, fn = 0;
  for (auto _ : state) {
    // 30 frames a second: 267 time-code units and 33.3 ms apart.
    code = (code + 267) & 0xFFFF;
    clock.Advance(267 * 125000);
    frame[613122] = code >> 8;
    frame[613123] = code & 0xFF;
    benchmark::DoNotOptimize(gManager->SubmitShortFrameImage(0, frame.data(), 0, 64, 1280, 480, ++fn));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(BM_SubmitShortFrameImage);

void BM_ActionReplyLatency(benchmark::State& state) {
  const std::string request = R"({"type":"sdk_version"})";
  for (auto _ : state) benchmark::DoNotOptimize(gManager->Action(request));
}
BENCHMARK(BM_ActionReplyLatency)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Private names, so a running system is not disturbed.
  std::string dir = std::filesystem::temp_directory_path() / ("orvel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  setenv("ORVEL_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "_").c_str(), 1);

  Peer peer;
  gPeer = &peer;
  gManager = zc_get_controler_manager("controller_demo");
  if (!gManager->Initialize(nullptr, 0, 0, "")) return 1;
  // Wait until the library's link is up.
  while (gManager->Action(std::string(R"({"type":"sdk_version"})")).find("success") == std::string::npos) {
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orvel::platform::SharedMemory::Unlink(tamo::kServiceShareName);
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}
