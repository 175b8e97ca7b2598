// A second process on the data bus that watches the reconnect-cable request of the driver record,
// as the companion application does. Linked against liborvelhmd.so.
//
//   upgrade_peer watch-reconnect   prints "ready" once the bus is open, "seen 1" when the request
//                                  is raised, "seen 0" when it falls again, then exits 0;
//                                  exit 2 when the bus does not open, 3 after 60 s without both.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/cli_args.h"
#include "shm_accessor_api.h"

namespace {
const orvel::platform::CliTable kCli{
    "upgrade_peer",
    "watch-reconnect",
    "A second process on the data bus that watches the reconnect-cable request of the driver\n"
    "record.",
    {},
    1,
    1,
    "exit status: 0 seen raised and fallen, 2 the bus did not open (or a refused argument), 3 not\n"
    "both within 60 s"};
}  // namespace
int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  if (args.Positionals()[0] != "watch-reconnect")
    return args.Refuse("unknown command \"" + args.Positionals()[0] + "\"");
  if (olSHMReaderOpen(false) != 1) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool raised = false;
  while (std::chrono::steady_clock::now() < deadline) {
    uint8_t value = olGetReconnectCableRequest();
    if (!raised && value == 1) {
      raised = true;
      std::printf("seen 1\n");
      std::fflush(stdout);
    } else if (raised && value == 0) {
      std::printf("seen 0\n");
      std::fflush(stdout);
      olSHMReaderClose();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  olSHMReaderClose();
  return 3;
}
