// libFuzzer target: the stream parser of the local command socket. The input is the TCP byte
// stream, cut into reads of sizes taken from its first bytes; every packet handed on must be
// whole and within the limits, and the result must not depend on where the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "protocol/packet_header.h"
#include "service_common/async_logger.h"
#include "service_common/packet_framing.h"

namespace {

struct Seen {
  uint32_t command;
  uint64_t requestId;
  std::string body;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Run(const uint8_t* stream, size_t size, const uint8_t* cuts, size_t cutCount) {
  std::vector<Seen> seen;
  tamo::PacketStreamParser parser([&](const tamo::DataHeader* h, const uint8_t* body,
                                      int32_t socket) {
    if (socket != 7 || h->magic != tamo::kPacketMagic || h->length < tamo::kPacketHeaderSize ||
        h->length > tamo::kMaxPacketLength) {
      std::abort();
    }
    // Every body byte is read: a packet cut short shows as a read past the buffer.
    seen.push_back(
        {h->command, h->requestId,
         std::string(reinterpret_cast<const char*>(body), h->length - tamo::kPacketHeaderSize)});
  });
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    // At most 64 pieces: the parser logs every read, and that is not what is tested here.
    size_t n = cutCount && i < 63 ? size_t(cuts[i % cutCount]) + 1 : size - at;
    if (n > size - at) n = size - at;
    parser.Feed(stream + at, n, 7);
    at += n;
  }
  if (parser.Buffered() > size) std::abort();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  const size_t cutCount = in.Byte() % 8;
  const std::string_view cuts = in.Take(cutCount);
  const std::string_view stream = in.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  const auto whole = Run(bytes, stream.size(), nullptr, 0);
  const auto pieces =
      Run(bytes, stream.size(), reinterpret_cast<const uint8_t*>(cuts.data()), cuts.size());
  if (whole != pieces) std::abort();
  // A packet built from the first one's fields parses back to the same packet.
  if (!whole.empty()) {
    const Seen& first = whole.front();
    const auto packet =
        tamo::BuildPacket(first.command, first.requestId, first.body.data(), first.body.size());
    const auto again =
        Run(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), nullptr, 0);
    if (again.size() != 1 || !(again.front() == first)) std::abort();
  }
  // The log lines of this input are written and freed before the next one, so that the leak
  // check sees no memory held over from it.
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
