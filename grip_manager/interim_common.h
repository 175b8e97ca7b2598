// TEMPORARY stand-ins until the shared service code lands; removed at merge.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tamo {

#pragma pack(push, 1)
// Provides stderr logging, clock readings, command names and packet framing. A packet is a packed
// 24-byte header followed by its body, and the length field counts both. BuildPacket writes that
// form and SocketStreamParser finds it again in a byte stream, so both depend on the same header
// size and magic.
struct DataHeader {
  uint32_t magic;
  uint32_t length;
  uint16_t command;
  uint8_t reserved[6];
  uint64_t requestId;
};
#pragma pack(pop)
static_assert(sizeof(DataHeader) == 24);
constexpr uint32_t kPacketMagic = 0x000D0B18;

inline void LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
inline void SetLogFileInAppData(const std::wstring&) {}
inline uint64_t SteadyNowNs() { return (uint64_t)orvel::platform::GetClock().NowNs(); }
inline uint64_t SteadyNowMs() { return SteadyNowNs() / 1000000; }

inline std::string CommandName(int c) {
  static const char* names[] = {"",
                                "sdk_version",
                                "device_info",
                                "pair_controller",
                                "update_firmware",
                                "pause",
                                "resume",
                                "haptic_with_args",
                                "start_offline_test",
                                "stop_offline_test",
                                "query_pair_state",
                                "camera_parameter",
                                "save_offline_data",
                                "end_save_offline_data",
                                "start_imu_lost_analyze",
                                "stop_imu_lost_analyze"};
  // Codes 16 and 17 have no name and give "unknown", like those outside the lists.
  if (c >= 1 && c <= 15) return names[c];
  if (c == 18) return "enable_debug_log";
  if (c == 19) return "disable_debug_log";
  return "unknown";
}

inline std::vector<uint8_t> BuildPacket(uint16_t cmd, uint64_t id, const void* body, size_t len) {
  std::vector<uint8_t> out(len + 24, 0);
  DataHeader h{};
  h.magic = kPacketMagic;
  // Header included: a 5-byte body gives 29.
  h.length = (uint32_t)(len + 24);
  h.command = cmd;
  h.requestId = id;
  memcpy(out.data(), &h, 24);
  if (len) memcpy(out.data() + 24, body, len);
  return out;
}

class SocketStreamParser {
 public:
  using Handler = std::function<void(const DataHeader*, const char*, int)>;
  explicit SocketStreamParser(Handler h) : h_(std::move(h)) {}
  // Data may arrive in pieces of any size; an incomplete packet stays in buf_ for the next call.
  void Feed(const char* data, size_t n) {
    buf_.insert(buf_.end(), data, data + n);
    size_t pos = 0;
    while (buf_.size() - pos >= 24) {
      DataHeader h;
      memcpy(&h, buf_.data() + pos, 24);
      // Without a plausible header the search moves on one byte, so three stray bytes before a
      // packet take three steps. The 1 MiB limit keeps a corrupt length from holding back the
      // stream for long.
      if (h.magic != kPacketMagic || h.length < 24 || h.length > (1u << 20)) {
        ++pos;
        continue;
      }
      if (buf_.size() - pos < h.length) break;
      // The body pointer refers to buf_, so it is valid only during the call, and the handler must
      // not feed this parser.
      h_(&h, buf_.data() + pos + 24, 0);
      pos += h.length;
    }
    buf_.erase(buf_.begin(), buf_.begin() + pos);
  }

 private:
  Handler h_;
  std::vector<char> buf_;
};

}  // namespace tamo
