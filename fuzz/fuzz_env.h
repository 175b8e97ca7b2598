// What every fuzz target shares: a private folder tree and object names for the process, and a
// reader that takes typed values off the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::fuzz {

// Once per process (later calls return at once): a temporary folder, removed at exit, becomes the
// working directory and holds HOME, the XDG folders and an empty sysfs root; shared-memory names
// get a prefix of this process. Call it from LLVMFuzzerInitialize with its arguments: paths on
// the command line (corpus folders, inputs, artifact prefix) are made absolute first, and the
// artifacts of findings go to the folder the fuzzer was started in unless told otherwise.
void SetUpProcess(int* argc, char*** argv);
// The process's temporary folder.
const std::string& Dir();
// Replaces the file with these bytes; aborts when it cannot (the target would test nothing).
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
void WriteFile(const std::string& path, std::string_view text);

// Takes values off the front of the input; past the end it yields zeros and empty pieces.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return size_ ? (--size_, *data_++) : 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  // Up to n bytes.
  std::string_view Take(size_t n) {
    if (n > size_) n = size_;
    std::string_view piece(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return piece;
  }
  std::string_view Rest() { return Take(size_); }
  const uint8_t* Data() const { return data_; }
  size_t Left() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace orvel::fuzz
