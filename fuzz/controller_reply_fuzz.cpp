// libFuzzer target: the controller manager's JSON replies as the headset runtime's controller
// bridge reads them: the time-out reply, the version of a device and an action's result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/zc_reply.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  volatile bool timeout = orvel::hmd::IsTimeoutReply(reply);
  (void)timeout;
  int32_t triplet[3] = {-1, -1, -1};
  if (orvel::hmd::VersionFromReply(reply, triplet)) {
    for (int32_t v : triplet)
      if (v < 0) std::abort();  // numbers are runs of digits, the missing ones 0
  }
  volatile size_t n = orvel::hmd::ActionResultOf(reply).size();
  (void)n;
  return 0;
}
