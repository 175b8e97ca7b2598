// libFuzzer target: what a capture peer sends to the head-pose sync link, read as the link reads
// it (headers checked against the table before any payload byte), the rows of a capture's raw
// file as a fetch reads them back, and the peer's "host[:port]" setting.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "grip_manager/head_pose_sync.h"

namespace hps = tamo::hps;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the reader (0 the link, 1 the rows, 2 the peer); the rest is its input.
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  ++data;
  --size;
  if (reader == 2) {
    const auto peer = hps::ParsePeer(std::string(reinterpret_cast<const char*>(data), size));
    if (peer && peer->host.empty()) std::abort();
    return 0;
  }
  if (reader == 0) {
    size_t at = 0;
    while (size - at >= hps::kHeaderSize) {
      uint8_t bytes[hps::kHeaderSize];
      std::memcpy(bytes, data + at, sizeof bytes);
      const hps::MessageHeader h = hps::DecodeHeader(bytes);
      if (!hps::AcceptPeerHeader(h)) break;  // the link ends here
      if (h.length > 16) std::abort();       // no accepted message is longer than 16 bytes
      at += hps::kHeaderSize;
      if (size - at < h.length) break;  // a short read ends the link too
      at += h.length;
    }
    return 0;
  }
  // Rows as fgets gives them: at most 511 characters each.
  size_t at = 0;
  while (at < size) {
    char line[512];
    size_t n = 0;
    while (at < size && n < sizeof line - 1) {
      const char c = char(data[at++]);
      line[n++] = c;
      if (c == '\n') break;
    }
    line[n] = '\0';
    uint64_t stamps[2];
    float values[7];
    bool wrongFieldCount = false;
    hps::ParseDatasetRow(line, stamps, values, &wrongFieldCount);
  }
  return 0;
}
