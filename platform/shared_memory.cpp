// POSIX shm backend of named shared memory.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace orvel::platform {
namespace {
void SetError(std::string* error, const std::string& what) {
  if (error) *error = what;
}
// Takes the error number as an argument because posix_fallocate returns its error and does not set
// errno.
std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }
}  // namespace

// Opens or creates the object, checks its owner, then its size, and maps it last. The owner check
// comes before any growing, so another user's object is never resized.
std::unique_ptr<SharedMemory> SharedMemory::Map(std::string_view name, size_t size, Mode mode,
                                                std::string* error, bool* created) {
  if (created) *created = false;
  auto objName = ShmObjectName(name, error);
  if (!objName) return nullptr;
  // mmap refuses a length of zero.
  if (size == 0) {
    SetError(error, "shared memory '" + *objName + "': size 0");
    return nullptr;
  }
  int fd = -1;
  bool isNew = false;
  if (mode == Mode::kCreateOrOpen) {
    // O_EXCL makes creation succeed for one process only, which is how `created` is known. The
    // others get EEXIST and open the existing object; if its name is removed between the two
    // calls, the second open fails and so does Map.
    fd = shm_open(objName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      isNew = true;
    } else if (errno == EEXIST) {
      fd = shm_open(objName->c_str(), O_RDWR | O_CLOEXEC, 0600);
    }
  } else {
    fd = shm_open(objName->c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    SetError(error, Errno("shm_open " + *objName, errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetError(error, Errno("fstat " + *objName, errno));
    close(fd);
    return nullptr;
  }
  // Another account could have placed an object of this name, open to all, before us: its
  // content and its other users cannot be trusted, so it is never used.
  if (st.st_uid != geteuid()) {
    SetError(error, "shared memory " + *objName + " belongs to another user (uid " +
                        std::to_string(st.st_uid) + ")");
    close(fd);
    return nullptr;
  }
  // A new object has 0 bytes, so it always takes the allocation path, and a kOpen caller that
  // arrives before the allocation gets the size error. A longer object keeps its length; only its
  // first `size` bytes are mapped.
  if (size_t(st.st_size) < size) {
    if (mode == Mode::kOpen) {
      SetError(error, "shared memory " + *objName + " holds " + std::to_string(st.st_size) +
                          " bytes, expected " + std::to_string(size));
      close(fd);
      return nullptr;
    }
    // posix_fallocate reserves the pages, so a full /dev/shm is an error here, not a SIGBUS later.
    int rc = posix_fallocate(fd, 0, off_t(size));
    if (rc != 0) {
      SetError(error, Errno("allocate " + *objName, rc));
      close(fd);
      // Removes the name only if this call created it; an object that existed before may be in use
      // elsewhere.
      if (isNew) shm_unlink(objName->c_str());
      return nullptr;
    }
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved at once, since close may change errno. The mapping stays valid without the descriptor.
  int mapErr = errno;
  close(fd);
  if (data == MAP_FAILED) {
    SetError(error, Errno("mmap " + *objName, mapErr));
    return nullptr;
  }
  if (created) *created = isNew;
  return std::unique_ptr<SharedMemory>(new SharedMemory(*objName, data, size));
}

bool SharedMemory::Unlink(std::string_view name) {
  auto objName = ShmObjectName(name);
  return objName && shm_unlink(objName->c_str()) == 0;
}

// Also false when the name is invalid or the object cannot be opened for reading.
bool SharedMemory::Exists(std::string_view name) {
  auto objName = ShmObjectName(name);
  if (!objName) return false;
  int fd = shm_open(objName->c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

SharedMemory::~SharedMemory() { Close(); }

// Can be called again, as the destructor does after an explicit Close. Pointers taken from Data()
// or As() are invalid afterwards.
void SharedMemory::Close() {
  if (data_) {
    munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace orvel::platform
