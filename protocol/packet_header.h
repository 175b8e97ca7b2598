// Header of every packet on the local command socket (service and client library).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/local_requests.h"

namespace tamo {

inline constexpr uint32_t kPacketMagic = 0x000D0B18;
inline constexpr uint32_t kPacketHeaderSize = 24;
inline constexpr uint16_t kLocalSocketPort = 36888;

#pragma pack(push, 1)
struct DataHeader {
  uint32_t magic;      // kPacketMagic
  uint32_t length;     // whole packet, header included
  uint32_t command;    // request 1..20 or event 257/258; the service reads the low 16 bits
  uint32_t reserved;   // 0
  uint64_t requestId;  // chosen by the client, echoed in the reply; 0 in events
};
#pragma pack(pop)

static_assert(sizeof(DataHeader) == kPacketHeaderSize);
static_assert(offsetof(DataHeader, length) == 4);
static_assert(offsetof(DataHeader, command) == 8);
static_assert(offsetof(DataHeader, reserved) == 12);
static_assert(offsetof(DataHeader, requestId) == 16);

}  // namespace tamo
