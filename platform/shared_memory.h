// Named shared memory (POSIX shm, mode 0600) in place of named file mappings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform {

// One mapping of a named object. Not copyable; the mapping lives until the object is destroyed
// or Close() is called. The mapped bytes may be shared by any number of threads and processes;
// the object itself is not synchronised (one owner thread opens and closes it).
class SharedMemory {
 public:
  enum class Mode {
    kOpen,          // the object must exist, with at least `size` bytes
    kCreateOrOpen,  // create it if missing; grow it to `size` if shorter
  };

  // Maps "/<ORVEL_SHM_PREFIX><name>". Returns nullptr and sets `error` on failure; a stale
  // object shorter than `size` fails cleanly in kOpen mode instead of faulting later.
  // In kCreateOrOpen mode `created` (if given) tells whether the object was new.
  static std::unique_ptr<SharedMemory> Map(std::string_view name, size_t size, Mode mode,
                                           std::string* error = nullptr, bool* created = nullptr);

  // Removes the name; existing mappings stay valid. Returns false if it did not exist.
  static bool Unlink(std::string_view name);
  static bool Exists(std::string_view name);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* Data() const { return data_; }
  template <class T>
  T* As() const {
    return static_cast<T*>(data_);
  }
  size_t Size() const { return size_; }
  const std::string& Name() const { return name_; }
  void Close();

 private:
  SharedMemory(std::string name, void* data, size_t size)
      : name_(std::move(name)), data_(data), size_(size) {}
  std::string name_;
  void* data_;
  size_t size_;
};

}  // namespace orvel::platform
