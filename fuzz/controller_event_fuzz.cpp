// libFuzzer target: the events the controller manager sends the headset runtime's controller
// bridge, read as its event callback reads them.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "controller/zc_reply.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int length = size > size_t(INT_MAX) ? INT_MAX : int(size);
  const auto event = orvel::hmd::ReadBridgeEvent(reinterpret_cast<const char*>(data), length);
  // What is logged is JSON again; an update event is always logged.
  if (!event.logText.empty() && nlohmann::json::parse(event.logText, nullptr, false).is_discarded())
    std::abort();
  if (event.update && event.logText.empty()) std::abort();
  if (!event.update && (event.percent != 0 || event.over || event.succeeded)) std::abort();
  return 0;
}
