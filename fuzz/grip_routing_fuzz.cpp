// libFuzzer target: the client library's receive side: the byte stream from the service cut into
// packets and routed, replies to the client whose id they carry and events to every client's
// callback. Two clients exist; the link to the service is never opened, so no request is waiting
// for its reply.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "grip_manager/client_manager.h"
#include "grip_manager/tamo_controller_client.h"
#include "service_common/async_logger.h"

namespace {

std::atomic<uint64_t> gSink{0};

void OnEvent(ZC::ControllerEvent event, const char* data, int length) {
  if (length < 0 || (length > 0 && !data)) std::abort();
  const std::string text(data, size_t(length));
  gSink += uint64_t(event) + text.size() + (length ? uint8_t(text.back()) : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  auto& manager = tamo::ClientManager::Instance();
  manager.SetServicePort(1);
  for (const char* name : {"fuzz_left", "fuzz_right"}) {
    tamo::TamoControllerClient* client = manager.CreateClient(name);
    if (!client) std::abort();
    // Without a running service the link does not open; the callback is installed regardless.
    client->Initialize(OnEvent, 0, 0, nullptr);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As on the socket, a packet the input leaves unfinished is completed by the next one.
  tamo::ClientManager::Instance().OnServiceBytes(reinterpret_cast<const char*>(data), size);
  // The log lines of this input are written and freed before the next one, so that the leak
  // check sees no memory held over from it.
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
