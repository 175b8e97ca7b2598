// libFuzzer target: what the firmware update reads from outside: the CRC in an image's file name,
// the receiver's and the controllers' 0x100F replies (bitmaps, verification, acknowledgements) on
// the serial stream, and boot-loader commands as the receiver reads them. Input: controller byte,
// u16 packet count of the announced image, name length and name, then the serial stream. Frames
// the protocol sends go nowhere; it runs on the test clock.
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "platform/clock.h"
#include "protocol/firmware_update_messages.h"
#include "service/radio/dongle_timer_service.h"
#include "service/radio/firmware_protocol.h"
#include "service_common/async_logger.h"

namespace {

volatile uint64_t gSink;

class FuzzProtocol final : public tamo::FirmwareProtocol {
 public:
  explicit FuzzProtocol(tamo::DongleTimerService& timers) : FirmwareProtocol(timers) {}

 protected:
  bool SendFrame(const uint8_t*, uint32_t length) override {
    gSink = gSink + length;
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
  auto* timers = new tamo::DongleTimerService();
  gProtocol = new FuzzProtocol(*timers);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = tamo::fwupdate;
  orvel::fuzz::Input in(data, size);
  const int controller = 1 + (in.Byte() & 1);
  const uint32_t packets = uint32_t(in.U16()) + 1;
  const std::string name(in.Take(in.Byte()));
  const std::string_view stream = in.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());

  if (auto crc = fw::NameCrc(name)) gSink = gSink + *crc;

  // A controller update in progress: its bitmap is allocated, replies may fill it.
  gProtocol->EnterUpdateMode(controller);
  gProtocol->SendUpgradePackageInfo(controller, packets * fw::kPacketSize, 0);
  gProtocol->OnUartData(bytes, uint32_t(stream.size()));
  gSink = gSink + gProtocol->IsAllPacketsReceived(packets) +
          gProtocol->GetMissingPackets(packets).size() + gProtocol->VerifyResult() +
          gProtocol->ReadyReceived();

  // The same bytes as one reply frame and as a boot-loader command.
  const fw::UpgradeReply reply = fw::ParseUpgradeReply(bytes, stream.size());
  for (size_t i = 0; i < reply.bitmapLength; ++i) gSink = gSink + reply.bitmap[i];
  if (auto command = fw::ParseBootCommand(bytes, stream.size()))
    for (size_t i = 0; i < command->bodyLength; ++i) gSink = gSink + command->body[i];
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
