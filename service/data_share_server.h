// Owner of "controler_service_share": creates (or takes over) and zero-fills the mapping and
// hands out pointers to its shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "protocol/service_share.h"

namespace tamo {

// Opened and closed by the service's main thread; the mapped bytes are shared with every thread
// of the service and with the client library's process (see protocol/service_share.h for the
// access rules). While it is open the server holds the liveness lock
// <runtime dir>/<prefix><name>.lock, by which a client tells a live service from a stale object.
// The object is never unlinked, so a client attached across a restart keeps a valid mapping.
class DataShareServer {
 public:
  DataShareServer();
  ~DataShareServer();
  DataShareServer(const DataShareServer&) = delete;
  DataShareServer& operator=(const DataShareServer&) = delete;

  // Creates or takes over the mapping and fills it with zeros. False (with a log line) when the
  // name is unusable, another live service holds it, or the memory cannot be allocated.
  // `heldLock` is the liveness lock of `name` when the caller has taken it already.
  bool Initialize(const std::string& name,
                  std::unique_ptr<orvel::platform::FileLock> heldLock = nullptr);
  void Close();
  bool IsOpen() const { return view_ != nullptr; }

  // Base of share `type` (0..13); nullptr for any other type or while closed.
  uint8_t* GetPointer(int32_t type) const;
  void CopyTo(int32_t type, const void* source, uint32_t length);

  uint64_t Offset(int32_t type) const { return kShareOffsets.at(size_t(type)); }
  uint64_t TotalSize() const { return kServiceShareTotalSize; }

 private:
  std::unique_ptr<orvel::platform::SharedMemory> mapping_;
  std::unique_ptr<orvel::platform::FileLock> liveness_;
  uint8_t* view_ = nullptr;
  std::string name_;
  uint64_t mapped_size_ = 0;
};

}  // namespace tamo
