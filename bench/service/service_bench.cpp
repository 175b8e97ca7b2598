// Round-trip latency and request rate of the command socket over loopback, with 1 and 8 clients.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "service/controller_service.h"
#include "tests/service/tcp_client.h"

namespace {

// One service for the whole run, on a free port, without a receiver or worker threads: only the
// socket thread and the dispatcher are measured.
tamo::ControllerService& Service() {
  static tamo::ControllerService* service = [] {
    static char dir[] = "/tmp/bench-service-XXXXXX";
    mkdtemp(dir);
    setenv("XDG_STATE_HOME", dir, 1);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    const std::string prefix = "bench" + std::to_string(getpid()) + "_";
    setenv("ORVEL_SHM_PREFIX", prefix.c_str(), 1);
    auto* s = new tamo::ControllerService(tamo::ControllerService::Options{0, false, false});
    if (!s->Initialize()) abort();
    return s;
  }();
  return *service;
}

// Each benchmark thread is one client: request camera_parameter, wait for its reply.
void BM_RequestRoundTrip(benchmark::State& state) {
  tamo::test::TcpClient client("127.0.0.1", Service().Port());
  if (!client.Connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  uint64_t id = uint64_t(state.thread_index()) << 32;
  for (auto _ : state) {
    auto reply = client.Request(11, ++id, "{}");
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The service never unlinks its share; a benchmark run must not leave 40 MB behind.
  orvel::platform::SharedMemory::Unlink(tamo::kServiceShareName);
  return 0;
}
