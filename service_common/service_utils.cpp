// Host time, sleeps, checksum, folders and text conversion of the service utilities.
#include "service_common/service_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "platform/utf.h"

namespace tamo {

int64_t NowMilliseconds() { return orvel::platform::GetClock().NowNs() / 1000000; }

int64_t NowNanoseconds() { return orvel::platform::GetClock().NowNs(); }

void SleepMilliseconds(int64_t ms) {
  if (ms > 0) orvel::platform::GetClock().SleepMs(ms);
}

// The deadline is fixed up front and the clock read again after each sleep, so an early wake-up
// sleeps only the remainder. Zero or negative values return at once.
void SleepMicroseconds(int64_t us) {
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowNs() + us * 1000;
  for (int64_t now = clock.NowNs(); now < deadline; now = clock.NowNs()) {
    clock.SleepNs(deadline - now);
  }
}

// Bytes 0x12 and 0x34 give 0x26; a length of 0 gives 0.
uint8_t XorChecksum(const uint8_t* data, uint16_t length) {
  uint8_t x = 0;
  for (uint16_t i = 0; i < length; ++i) x ^= data[i];
  return x;
}

bool FileExists(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. A file the process may
  // not read counts as absent.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a too small buffer is retried, doubling from 4096 bytes to at most 2 MiB; other errors
    // yield an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
  std::string dir(buf.data());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool CreateDirectoryIfMissing(const char* path) {
  if (path == nullptr) return false;
  if (FileExists(path)) return true;
  return ::mkdir(path, 0755) == 0;
}

std::string WideToUtf8(const std::wstring& text) { return orvel::platform::WideToUtf8(text); }

std::wstring Utf8ToWide(const std::string& text) { return orvel::platform::Utf8ToWide(text); }

// Only value is cut to its low 33 bits, so the sum may exceed them: base 10 and value 2^33 + 5
// give 15.
uint64_t AddTimeCode33(uint64_t base, uint64_t value) {
  return base + (value & ((uint64_t(1) << 33) - 1));
}

}  // namespace tamo
