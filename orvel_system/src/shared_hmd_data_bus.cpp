// The headset data bus on POSIX shared memory, a robust process-shared mutex and a creator lock.
#include "shared_hmd_data_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/file_lock.h"
#include "platform/named_mutex.h"
#include "platform/names.h"
#include "platform/shared_memory.h"

namespace {

struct RegionInfo {
  const char* name;
  int w, h, z;
  int32_t memorySize;
};

constexpr RegionInfo kRegions[SharedHMDDataBus::kRegionCount] = {
    {"orvelhmd_mmap_left", 640, 480, 1, 307200},   {"orvelhmd_mmap_right", 640, 480, 1, 307200},
    {"orvelhmd_mmap_rgb", 1632, 1225, 4, 7999488}, {"orvelhmd_mmap_hmddata", 1, 1, 52, 4096},
    {"orvelhmd_mmap_vrdriver", 1, 1, 944, 4096},   {"orvelhmd_mmap_zc_system", 1, 1, 8, 4096},
};

constexpr const char* kMutexName = "OrvelHMD_SharedMem_Mutex";
constexpr const char* kCreatorLockName = "orvelhmd_bus";

// Where the system keeps POSIX shared memory objects.
constexpr const char* kShmFolder = "/dev/shm";

// Called by the creator, which holds the creator lock, before it maps a region. A region left by
// an earlier creator of this user with mode 0600 is taken over as it is. One that another account
// owns, or that other accounts may open (and so may have mapped already), is removed so that a
// fresh private one is made in its place. False when such a region cannot be removed.
bool RemoveForeignRegion(const char* name, bool* removed) {
  *removed = false;
  auto objName = orvel::platform::ShmObjectName(name);
  if (!objName) return false;
  struct stat st {};
  if (lstat((std::string(kShmFolder) + *objName).c_str(), &st) != 0) return true;  // none there
  bool trusted = S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
  if (trusted) return true;
  if (!orvel::platform::SharedMemory::Unlink(name)) return false;
  *removed = true;
  return true;
}

}  // namespace

struct SharedHMDDataBus::Handles {
  std::unique_ptr<orvel::platform::SharedMemory> region[kRegionCount];
  std::unique_ptr<orvel::platform::NamedMutex> mutex;
  std::unique_ptr<orvel::platform::FileLock> creatorLock;  // held by the creator only

  bool AnyRegion() const {
    for (const auto& r : region)
      if (r) return true;
    return false;
  }

  void CloseAll() {
    for (int i = 0; i < kRegionCount; ++i) {
      if (!region[i]) continue;
      region[i]->Close();
      region[i].reset();
      if (creatorLock) orvel::platform::SharedMemory::Unlink(kRegions[i].name);
    }
    creatorLock.reset();
    mutex.reset();
  }
};

SharedHMDDataBus::SharedHMDDataBus() : handles_(std::make_shared<Handles>()) {
  for (int i = 0; i < kRegionCount; ++i) memorySize_[i] = kRegions[i].memorySize;
}

SharedHMDDataBus::~SharedHMDDataBus() { Close(); }

SharedHMDDataBus::SharedHMDDataBus(const SharedHMDDataBus& other) : handles_(other.handles_) {
  std::memcpy(memorySize_, other.memorySize_, sizeof(memorySize_));
}

SharedHMDDataBus& SharedHMDDataBus::operator=(const SharedHMDDataBus& other) {
  if (this != &other) {
    handles_ = other.handles_;
    std::memcpy(memorySize_, other.memorySize_, sizeof(memorySize_));
  }
  return *this;
}

int SharedHMDDataBus::AdjustAlignment(int value, uint64_t alignment) {
  if (value <= 0) return 0;
  return int((uint64_t(value) + alignment - 1) & ~(alignment - 1));
}

bool SharedHMDDataBus::Initialize(bool create) {
  if (!handles_) handles_ = std::make_shared<Handles>();
  Handles& h = *handles_;
  if (h.AnyRegion()) return false;

  if (create) {
    // Only one creator at a time; it keeps the lock until Close (or until it dies).
    h.creatorLock = orvel::platform::FileLock::TryAcquire(kCreatorLockName);
    if (!h.creatorLock) {
      Close();
      return false;
    }
  } else if (!orvel::platform::FileLock::IsHeld(kCreatorLockName)) {
    // Nobody serves the bus: regions that may still exist belong to a creator that has gone.
    Close();
    return false;
  }

  if (!h.mutex) {
    h.mutex = orvel::platform::NamedMutex::Open(kMutexName, true);
    if (!h.mutex) {
      Close();
      return false;
    }
  }

  using Mode = orvel::platform::SharedMemory::Mode;
  for (int i = 0; i < kRegionCount; ++i) {
    const RegionInfo& r = kRegions[i];
    size_t size = size_t(AdjustAlignment(r.w * r.h * r.z, 4));
    bool mustBeNew = false;
    if (create && !RemoveForeignRegion(r.name, &mustBeNew)) {
      Close();
      return false;
    }
    bool created = false;
    h.region[i] = orvel::platform::SharedMemory::Map(
        r.name, size, create ? Mode::kCreateOrOpen : Mode::kOpen, nullptr, &created);
    // A removed region that reappears before we could make our own is somebody else's again.
    if (h.region[i] && mustBeNew && !created) h.region[i].reset();  // not ours to remove
    if (!h.region[i]) {
      Close();
      return false;
    }
    if (create) std::memset(h.region[i]->Data(), 0, size);
  }
  return true;
}

void SharedHMDDataBus::Close() {
  if (handles_) handles_->CloseAll();
}

unsigned char* SharedHMDDataBus::GetData(eShmParam param) {
  if (!handles_ || !handles_->region[param]) return nullptr;
  return static_cast<unsigned char*>(handles_->region[param]->Data());
}

int SharedHMDDataBus::GetSizeW(eShmParam param) { return kRegions[param].w; }
int SharedHMDDataBus::GetSizeH(eShmParam param) { return kRegions[param].h; }
int SharedHMDDataBus::GetSizeZ(eShmParam param) { return kRegions[param].z; }
int SharedHMDDataBus::GetMemorySize(eShmParam param) { return memorySize_[param]; }

sShmHIDPackData* SharedHMDDataBus::ByteToHIDPackDataPtr(unsigned char* data) {
  return reinterpret_cast<sShmHIDPackData*>(data);
}
sShmOpenVRDriver* SharedHMDDataBus::ByteToOpenVRDriverDataPtr(unsigned char* data) {
  return reinterpret_cast<sShmOpenVRDriver*>(data);
}
sShmZCCtrlSystem* SharedHMDDataBus::ByteToZCSystemDataPtr(unsigned char* data) {
  return reinterpret_cast<sShmZCCtrlSystem*>(data);
}

bool SharedHMDDataBus::Mutex(unsigned long milliseconds) {
  if (!handles_ || !handles_->mutex) return true;
  return orvel::platform::NamedMutex::Acquired(handles_->mutex->Lock(int64_t(milliseconds)));
}

void SharedHMDDataBus::MutexRelease() {
  if (handles_ && handles_->mutex) handles_->mutex->Unlock();
}
