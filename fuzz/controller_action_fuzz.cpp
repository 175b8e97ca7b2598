// libFuzzer target: the JSON requests client processes hand the client library's action entry,
// checked and routed before anything is sent. The link to the service is never opened, so a
// request gets the library's own time-out reply at once.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_env.h"
#include "grip_manager/client_manager.h"
#include "grip_manager/tamo_controller_client.h"

namespace {
tamo::TamoControllerClient* gClient = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  auto& manager = tamo::ClientManager::Instance();
  manager.SetServicePort(1);
  gClient = manager.CreateClient("fuzz_action");
  if (!gClient) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Through the C-string entry as well as the string one: a request ends at its first NUL there.
  const std::string request(reinterpret_cast<const char*>(data), size);
  const std::string reply = gClient->Action(request);
  // Every reply is JSON the caller can read.
  if (nlohmann::json::parse(reply, nullptr, false).is_discarded()) std::abort();
  gClient->Action(request.c_str());
  return 0;
}
