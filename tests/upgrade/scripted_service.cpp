// A stand-in for the tracking service, started by the controller bridge in its place (it takes
// the service's name in a bin folder of its own): it holds the service's share and lock and
// listens on the service port, and then misbehaves in the way ORVEL_SCRIPTED_SERVICE names:
//   silent   accepts connections and never answers (a hung service);
//   endless  answers like a service whose receiver runs 1.0.0, accepts a firmware update and never
//            reports its end;
//   dies     as endless, but ends a moment after it accepted the update.
// It ends on SIGTERM or SIGINT, as the bridge asks it to.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "protocol/local_requests.h"
#include "protocol/packet_header.h"
#include "tests/manager/fake_service.h"

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

std::optional<std::string> Answer(const std::string& mode, const orvel::test::ReceivedPacket& p) {
  if (mode == "silent") return std::nullopt;
  const nlohmann::json request = nlohmann::json::parse(p.body, nullptr, false);
  const std::string type =
      request.is_object() && request.contains("type") && request["type"].is_string()
          ? request["type"].get<std::string>()
          : std::string();
  nlohmann::json reply = {{"type", type}, {"code", 0}, {"action_result", "success"}};
  if (type == "device_info") {
    // The receiver is behind any image; the controllers run something newer than all of them.
    reply["software_version"] = request.value("device_type", 0) == 0 ? "1.0.0" : "99.0.0";
  } else if (type == "update_firmware" && request.value("command", "") == "start" &&
             mode == "dies") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(3);
    }).detach();
  }
  return reply.dump();
}

}  // namespace

int main() {
  const char* env = std::getenv("ORVEL_SCRIPTED_SERVICE");
  const std::string mode = env ? env : "silent";
  if (mode != "silent" && mode != "endless" && mode != "dies") {
    std::fprintf(stderr, "scripted service: unknown mode %s\n", mode.c_str());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  orvel::test::FakeShare share;
  if (!share.ok()) {
    std::fprintf(stderr, "scripted service: the share is held by another service\n");
    return 255;
  }
  // Both controllers show as connected, as they were when the service was still well.
  *share.At(tamo::kShareTypeSystemInfo, offsetof(tamo::ServiceSystemInfo, leftConnected)) = 1;
  *share.At(tamo::kShareTypeSystemInfo, offsetof(tamo::ServiceSystemInfo, rightConnected)) = 1;
  orvel::test::FakeService service(
      tamo::kLocalSocketPort,
      [mode](const orvel::test::ReceivedPacket& p) { return Answer(mode, p); });
  if (!service.Listening()) {
    std::fprintf(stderr, "scripted service: port %d is taken\n", int(tamo::kLocalSocketPort));
    return 255;
  }
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
