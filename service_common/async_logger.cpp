// Asynchronous file logger and its printf-style entry.
#include "service_common/async_logger.h"

#include <cstdarg>
#include <ctime>
#include <iostream>
#include <thread>

#include "platform/clock.h"
#include "platform/folders.h"
#include "service_common/service_utils.h"

namespace tamo {

AsyncFileLogger& AsyncFileLogger::Instance() {
  // Leaked on purpose: the detached writer may still run while static objects are destroyed.
  static AsyncFileLogger* logger = new AsyncFileLogger();
  return *logger;
}

AsyncFileLogger::AsyncFileLogger() {
  std::thread([this] { WriterLoop(); }).detach();
}

void AsyncFileLogger::Push(const char* text, uint64_t length) {
  const int64_t ticks = orvel::platform::GetClock().WallNowNs() / 100;
  std::string line(text, length);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() > kMaxQueued - 1) queue_.pop_front();
    queue_.emplace_back(ticks, std::move(line));
    // A writer that is busy, already woken or lingering after its last line takes this line on
    // its way: only the first line after it fell idle wakes it, or a queue filling up while it
    // lingers.
    wake = sleeping_ || (lingering_ && queue_.size() == kWakeWhileLingering);
    sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

void AsyncFileLogger::SetFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileName_ = path;
    reopen_ = true;
    sleeping_ = false;
  }
  wake_.notify_one();
}

bool AsyncFileLogger::Flush(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!queue_.empty()) wake_.notify_one();  // a lingering writer need not finish its pause first
  bool drained = idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return queue_.empty() && !writing_ && !reopen_; });
  if (drained && file_) std::fflush(file_);
  return drained;
}

size_t AsyncFileLogger::QueuedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::string AsyncFileLogger::FileName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileName_;
}

void AsyncFileLogger::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool lingered = false;  // the queue has stayed empty through one pause since the last line
  for (;;) {
    if (reopen_) {
      // Opening may block (a slow disk, a pipe); callers keep queueing meanwhile.
      const std::string name = fileName_.empty() ? std::string("debug.log") : fileName_;
      reopen_ = false;
      writing_ = true;
      FILE* old = file_;
      file_ = nullptr;
      lock.unlock();
      if (old) std::fclose(old);
      FILE* opened = std::fopen(name.c_str(), "ab");
      lock.lock();
      file_ = opened;
      writing_ = false;
      idle_.notify_all();
      continue;
    }
    if (queue_.empty()) {
      // Idle: hand what the stream buffer holds to the file, so a burst is on disk when it ends.
      if (file_ && dirty_) {
        dirty_ = false;
        std::fflush(file_);
      }
      idle_.notify_all();
      if (!lingered) {
        // Lines tend to come in runs (a request and its reply, an event and its handling): wait a
        // little for the next one on a timer of our own instead of having every caller wake us.
        lingered = true;
        lingering_ = true;
        wake_.wait_for(lock, std::chrono::milliseconds(kLingerMs));
        lingering_ = false;
        continue;
      }
      sleeping_ = true;
      wake_.wait(lock);
      continue;
    }
    lingered = false;
    auto entry = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    FILE* file = file_;
    lock.unlock();
    if (file) {
      const std::string prefix = FormatLogTimestamp(entry.first);
      std::fwrite(prefix.data(), 1, prefix.size(), file);
      std::fwrite(entry.second.data(), 1, entry.second.size(), file);
    }
    lock.lock();
    writing_ = false;
    dirty_ = dirty_ || file != nullptr;
  }
}

void LogPrintf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (size_t(needed) < sizeof(buffer)) {
    va_end(again);
    AsyncFileLogger::Instance().Push(buffer, uint64_t(needed));
    return;
  }
  std::string text(size_t(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  AsyncFileLogger::Instance().Push(text.data(), uint64_t(needed));
}

void SetLogFileInAppData(std::wstring name) {
  const std::string folder = orvel::platform::StateDir();
  if (folder.empty() || !orvel::platform::MakeDirs(folder)) {
    std::cout << "Error getting APPDATA path." << std::endl;
    // The line above does not say which folder was tried.
    std::cerr << "log folder \"" << folder << "\" (XDG_STATE_HOME, else ~/.local/state) could not "
              << "be created; " << WideToUtf8(name) << " is not written" << std::endl;
    return;
  }
  std::cout << folder << std::endl;
  const std::string path = folder + "/" + WideToUtf8(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fclose(f);
  AsyncFileLogger::Instance().SetFile(path);
}

std::string FormatLogTimestamp(int64_t ticks) {
  const time_t seconds = time_t(ticks / 10000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  const long long millis = (ticks / 10000) % 1000;
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d %03lld ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

}  // namespace tamo
