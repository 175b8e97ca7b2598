// Typed access to the service's shared memory "controler_service_share" (opened, never created).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/service_share.h"

namespace orvel::platform {
class SharedMemory;
}

namespace tamo {

// Rounds a share type's size up to a multiple of 8 (the layout's alignment rule).
uint64_t RoundUp8(uint64_t size);

// Opened by ClientManager::Initialize from a host thread; afterwards the mapping is read and
// written without locks by any thread (the service does the same on its side). The mapping stays
// valid until CloseShare, also across a restart of the service, which keeps the same object.
class DataShareClient {
 public:
  DataShareClient();
  ~DataShareClient();
  DataShareClient(const DataShareClient&) = delete;
  DataShareClient& operator=(const DataShareClient&) = delete;

  // Maps the existing object; false when it is missing, too short, or no running service holds
  // it (a stale object left by a crashed service is not attached to).
  bool Open(const std::string& name);
  void CloseShare();
  bool IsOpen() const { return open_; }

  // Address of the type's region; null for a type outside 0..13 or while closed.
  uint8_t* Pointer(int type) const;
  void Read(int type, void* dest, size_t count) const;
  void Write(int type, const void* src, size_t count) const;

  uint64_t Offset(int type) const { return kShareOffsets[size_t(type)]; }
  static uint64_t TotalSize();

 private:
  std::unique_ptr<orvel::platform::SharedMemory> mapping_;
  uint8_t* view_ = nullptr;
  std::string name_;
  size_t viewSize_ = 0;
  bool open_ = false;
};

}  // namespace tamo
