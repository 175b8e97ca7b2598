// Shared-memory side of the service connection.
#include "grip_manager/data_share_client.h"

#include <cstring>

#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "service_common/async_logger.h"

namespace tamo {

// Attaches to the service's shared memory and copies data in and out of fixed regions of it. Open
// has to succeed first: it checks the lock of the same name and maps the object. Read and Write
// then find a region through Pointer; while the share is closed they do nothing.
uint64_t RoundUp8(uint64_t size) { return AlignUp8(size); }

uint64_t DataShareClient::TotalSize() { return kServiceShareTotalSize; }

DataShareClient::DataShareClient() = default;

DataShareClient::~DataShareClient() { CloseShare(); }

bool DataShareClient::Open(const std::string& name) {
  name_ = name;
  viewSize_ = 0;
  // An earlier mapping goes before the checks, so a failed Open leaves the client closed.
  CloseShare();
  // The service holds this lock for as long as it runs; without it the object is a leftover.
  if (!orvel::platform::FileLock::IsHeld(name)) {
    LogPrintf("%s error:share %s has no running service\n", "cli_mgr", name.c_str());
    return false;
  }
  std::string error;
  auto mapping = orvel::platform::SharedMemory::Map(
      name, TotalSize(), orvel::platform::SharedMemory::Mode::kOpen, &error);
  if (!mapping) {
    LogPrintf("%s error:cannot map %s: %s\n", "cli_mgr", name.c_str(), error.c_str());
    return false;
  }
  mapping_ = std::move(mapping);
  view_ = static_cast<uint8_t*>(mapping_->Data());
  viewSize_ = mapping_->Size();
  open_ = true;
  return true;
}

void DataShareClient::CloseShare() {
  mapping_.reset();
  view_ = nullptr;
  open_ = false;
}

uint8_t* DataShareClient::Pointer(int type) const {
  if (type < 0 || type >= kShareTypeCount || !view_) return nullptr;
  return view_ + kShareOffsets[size_t(type)];
}

// For a bad type or a closed share dest stays untouched. The count must fit the type's region.
void DataShareClient::Read(int type, void* dest, size_t count) const {
  if (uint8_t* p = Pointer(type)) memcpy(dest, p, count);
}

void DataShareClient::Write(int type, const void* src, size_t count) const {
  if (uint8_t* p = Pointer(type)) memcpy(p, src, count);
}

}  // namespace tamo
