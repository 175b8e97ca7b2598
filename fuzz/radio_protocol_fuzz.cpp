// libFuzzer target: the radio receiver's serial stream: frame reassembly and every receive
// handler behind it (IMU, input, device version and serial number, pairing, clock
// synchronisation, statistics, debug output). The input is the serial byte stream, cut into
// reads of sizes taken from its first bytes; its very first byte may start a request whose reply
// handler then waits for a frame (loss analysis, pairing, pause). Frames the protocol sends go
// nowhere; it runs on the test clock.
#include <cstdint>
#include <cstring>

#include "fuzz_env.h"
#include "platform/clock.h"
#include "service/radio/dongle_timer_service.h"
#include "service/radio/firmware_protocol.h"
#include "service_common/async_logger.h"

namespace {

volatile uint64_t gSink;

uint64_t Sum(const void* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<const uint8_t*>(p)[i];
  return s;
}

class FuzzProtocol final : public tamo::FirmwareProtocol {
 public:
  explicit FuzzProtocol(tamo::DongleTimerService& timers) : FirmwareProtocol(timers) {
    SetImuCallback([](tamo::TvrHandImuRawData* s) { gSink = gSink + Sum(s, sizeof *s); });
    SetInputDataCallback([](ZC::TvrHandDeviceRawData* r) { gSink = gSink + Sum(r, sizeof *r); });
    SetTimestampOffsetCallback(
        [](uint64_t a, uint64_t b, uint64_t c) { gSink = gSink + a + b + c; });
    SetConnectionStateCallback([](ZC::DeviceType d, bool c) { gSink = gSink + d + c; });
    SetDeviceInfoCallback([](ZC::DeviceType, tamo::TvrDeviceInfo& info) {
      gSink = gSink + Sum(&info, sizeof info) +
              strnlen(info.software_version, sizeof info.software_version) +
              strnlen(info.sn, sizeof info.sn);
    });
    SetPairResultCallback([](bool l, bool r) { gSink = gSink + l + r; });
  }

 protected:
  bool SendFrame(const uint8_t* frame, uint32_t length) override {
    gSink = gSink + Sum(frame, length);
    return true;
  }
  bool LinkIsOpen() const override { return true; }
};

orvel::platform::TestClock gClock;
FuzzProtocol* gProtocol = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  orvel::platform::SetClock(&gClock);
  // Both live as long as the process: the protocol's worker and timers keep running.
  auto* timers = new tamo::DongleTimerService();
  gProtocol = new FuzzProtocol(*timers);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  const uint8_t first = in.Byte();
  switch (first) {
    case 0xF0:
      gProtocol->StartImuLostAnalyze();
      break;
    case 0xF1: {
      float right = 0, left = 0;
      gProtocol->StopImuLostAnalyze(&right, &left);
      break;
    }
    case 0xF2:
      gProtocol->QueryPairStatus();
      break;
    case 0xF3:
      gProtocol->Pause();
      break;
    case 0xF4:
      gProtocol->Resume();
      break;
    default:
      break;
  }
  const size_t cutCount = first % 4;
  const std::string_view cuts = in.Take(cutCount);
  const std::string_view stream = in.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    size_t n = cutCount && i < 63 ? size_t(uint8_t(cuts[i % cutCount])) + 1 : stream.size() - at;
    if (n > stream.size() - at) n = stream.size() - at;
    gProtocol->OnUartData(bytes + at, uint32_t(n));
    at += n;
  }
  // Whatever the samples said, the protocol's own view stays readable.
  tamo::TvrHandImuRawData sample;
  gSink = gSink + gProtocol->NewestImuSample(1, &sample) + gProtocol->ImuTimeMs(2) +
          gProtocol->ReceiverToHostOffset();
  const tamo::TvrDeviceInfo info = gProtocol->GetDeviceInfo(int(first % 5));
  gSink = gSink + Sum(&info, sizeof info);
  // The log lines of this input are written and freed before the next one, so that the leak
  // check sees no memory held over from it.
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
