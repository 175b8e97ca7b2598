// Creation, take-over and layout of the service shared memory.
#include "service/data_share_server.h"

#include <cstring>

#include "service_common/async_logger.h"

namespace tamo {

// Gives one running service at a time ownership of a named shared memory block. Initialize takes
// the lock first and maps and clears the block only once it holds it, so a second service cannot
// wipe memory in use. GetPointer and CopyTo then reach single shares through view_, which is null
// while closed.
DataShareServer::DataShareServer() = default;

DataShareServer::~DataShareServer() { Close(); }

bool DataShareServer::Initialize(const std::string& name,
                                 std::unique_ptr<orvel::platform::FileLock> heldLock) {
  Close();
  name_ = name;
  mapped_size_ = kServiceShareTotalSize;
  bool busy = false;
  std::string error;
  liveness_ =
      heldLock ? std::move(heldLock) : orvel::platform::FileLock::TryAcquire(name, &busy, &error);
  if (!liveness_) {
    if (busy) {
      LogPrintf("%s error:shared memory %s is held by another running service\n", "ctrl_svc",
                name.c_str());
    } else {
      LogPrintf("%s error:shared memory lock: %s\n", "ctrl_svc", error.c_str());
    }
    return false;
  }
  mapping_ = orvel::platform::SharedMemory::Map(
      name, mapped_size_, orvel::platform::SharedMemory::Mode::kCreateOrOpen, &error);
  if (!mapping_) {
    LogPrintf("%s error:shared memory: %s\n", "ctrl_svc", error.c_str());
    liveness_.reset();
    return false;
  }
  view_ = mapping_->As<uint8_t>();
  std::memset(view_, 0, mapped_size_);
  return true;
}

void DataShareServer::Close() {
  // The lock goes last, so no successor can acquire it and zero the block while this object still
  // has it mapped.
  view_ = nullptr;
  mapping_.reset();
  liveness_.reset();
}

uint8_t* DataShareServer::GetPointer(int32_t type) const {
  if (type < 0 || type >= kShareTypeCount || !view_) return nullptr;
  return view_ + kShareOffsets[size_t(type)];
}

void DataShareServer::CopyTo(int32_t type, const void* source, uint32_t length) {
  uint8_t* dst = GetPointer(type);
  if (!dst) return;
  // The limit is the share's size rounded up by AlignUp8; a longer source is cut there without
  // notice, keeping the next share intact.
  const uint64_t room = AlignUp8(kShareSizes[type]);
  SharedWriteBytes(dst, source, length <= room ? length : size_t(room));
}

}  // namespace tamo
