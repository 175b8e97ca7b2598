// The server's log line writer, log folder and log housekeeping.
#include "lumoralinkserver/server_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "lumoralinkserver/runtime_links.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace fs = std::filesystem;

namespace {

// Counted in bytes and applied twice, to the message and then to the composed line, so a long
// prefix costs the message its tail. The newline comes on top.
constexpr size_t kMaxLineChars = 329;
// The first factor is 64-bit so the whole product is: 2,678,400 s becomes about 2.68e15 ns, far
// beyond a 32-bit int.
constexpr int64_t kExpiryNs = int64_t(31) * 24 * 3600 * 1'000'000'000;
constexpr size_t kMaxKeptLogs = 50;

// Borrowed, not owned: the mutex must outlive every log call that may load it.
std::atomic<std::mutex*> gLogMutex{nullptr};
std::mutex gPathMutex;
std::string gLogPath;

// Returns a copy, so the file work in WriteLine runs without holding gPathMutex.
std::string CurrentPath() {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return gLogPath;
}

// Opens and closes the file for each line, so a new path takes effect with the next line. A line
// whose file cannot be opened is dropped.
void WriteLine(const std::string& line) {
  std::string path = CurrentPath();
  std::string out = line + "\n";
  if (path.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return;
  }
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

}  // namespace

int ServerLogPrint(const char* level, const char* separator, const char* format,
                   const char* function, unsigned int line, const char* source, ...) {
  try {
    char buf[kMaxLineChars + 1];
    va_list args;
    va_start(args, source);
    // Longer text is cut to fit and still gives a positive result; only a negative one, a
    // formatting error, falls back to the raw format string.
    int n = std::vsnprintf(buf, sizeof(buf), format ? format : "", args);
    va_end(args);
    std::string message = n < 0 ? std::string(format ? format : "") : std::string(buf);
    message = std::string(orvel::platform::TruncateUtf8(message, kMaxLineChars));
    orvel::log::StripCarriageReturns(message);

    std::string text = orvel::log::ComposeLine(message, level, function, line, source);
    text = std::string(orvel::platform::TruncateUtf8(text, kMaxLineChars));

    // Loaded once, so the test and the lock see the same mutex. It is not recursive: code that
    // holds it must not log.
    std::mutex* m = gLogMutex.load();
    if (m) {
      std::lock_guard<std::mutex> lock(*m);
      WriteLine(text);
    } else {
      WriteLine(text);
    }
  } catch (...) {
    // A log line never ends the server.
  }
  return 0;
}

namespace orvel::server {

void SetServerLogMutex(std::mutex* mutex) { gLogMutex.store(mutex); }

void SetServerLogFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  gLogPath = path;
}

std::string MakeLocalTimeStamp() {
  time_t secs = time_t(platform::GetClock().WallNowNs() / 1'000'000'000);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y_%m_%d_%H_%M_%S", &tmv);
  return buf;
}

std::string GetLogFolderPath() {
  std::wstring userData;
  if (!GetUserDataPath(userData)) {
    SERVER_LOG_ERROR("Cannot Get LogFolderPath.");
    return {};
  }
  std::wstring folder = userData + L"Log";
  if (!MakeDirectory(folder)) return {};
  return platform::WideToUtf8(folder) + "/";
}

void DeleteOldLogFiles(const std::string& folder) {
  struct Kept {
    int64_t mtimeNs;
    fs::path path;
  };
  std::vector<Kept> kept;
  int64_t nowNs = platform::GetClock().WallNowNs();
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) continue;
    // 11 is "output_" (7) plus ".log" (4), so the two cannot overlap and size() - 4 cannot wrap.
    if (name.size() < 11 || name.rfind("output_", 0) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0)
      continue;
    auto ftime = fs::last_write_time(entry.path(), ec);
    // A file without a readable time is neither deleted nor counted towards the limit.
    if (ec) continue;
    int64_t mtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::file_clock::to_sys(ftime).time_since_epoch())
                          .count();
    if (nowNs - mtimeNs >= kExpiryNs) {
      fs::remove(entry.path(), ec);
      SERVER_LOG_INFO("Deleted old log (expired): %s", name.c_str());
    } else {
      kept.push_back({mtimeNs, entry.path()});
    }
  }
  // This return also keeps the unsigned subtraction below from wrapping. With 53 files left, the
  // loop removes indexes 0 to 2, the oldest three.
  if (kept.size() <= kMaxKeptLogs) return;
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // The path breaks ties, so files with equal times have a fixed order.
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.path < b.path;
  });
  for (size_t i = 0; i < kept.size() - kMaxKeptLogs; ++i) {
    fs::remove(kept[i].path, ec);
    std::string name = kept[i].path.filename().string();
    SERVER_LOG_INFO("Deleted old log (over limit): %s", name.c_str());
  }
}

}  // namespace orvel::server
