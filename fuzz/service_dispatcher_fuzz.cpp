// libFuzzer target: the service's JSON command dispatcher. The first input byte picks the request
// number (1..20; 0 and 21..23 have no handler), the rest is the body.
// The service runs without radio link and worker threads, on the test clock, so that requests
// that wait for the receiver return at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_env.h"
#include "platform/clock.h"
#include "protocol/local_requests.h"
#include "protocol/packet_header.h"
#include "service/controller_service.h"
#include "service_common/async_logger.h"

namespace {

orvel::platform::TestClock gClock;
tamo::ControllerService* gService = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  orvel::platform::SetClock(&gClock);
  // The service starts its tracking engine from the calibration in its working folder.
  for (const char* name : {"head.yaml", "template_left_hand.yaml", "template_right_hand.yaml"}) {
    std::filesystem::copy_file(std::string(ORVEL_FUZZ_DATA_DIR) + "/" + name, name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // And the LED coding table of its identification.
  std::filesystem::create_directories("assets/hashs");
  std::filesystem::copy_file(ORVEL_FUZZ_CODING_TABLE, "assets/hashs/coding_table.bin",
                             std::filesystem::copy_options::overwrite_existing);
  // Never destroyed: the process ends when the fuzzer is done.
  gService = new tamo::ControllerService(tamo::ControllerService::Options{0, false, false});
  if (!gService->Initialize()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  const uint8_t pick = in.Byte();
  const uint16_t command = pick % 24;
  const std::string_view body = in.Rest();
  tamo::DataHeader header{};
  header.magic = tamo::kPacketMagic;
  header.length = uint32_t(tamo::kPacketHeaderSize + body.size());
  header.command = command | (pick >= 128 ? 0x10000u : 0u);  // high bits are ignored
  header.requestId = 42;
  gService->OnDataReceiver(-1, header, reinterpret_cast<const uint8_t*>(body.data()));
  // The log lines of this input are written and freed before the next one, so that the leak
  // check sees no memory held over from it.
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
