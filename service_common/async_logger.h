// The process's asynchronous file logger: callers format and queue, one detached writer thread
// appends the lines to the log file with a local-time prefix.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace tamo {

// One per process (Instance()); never destroyed, its writer never joined. Thread-safe: any thread
// may push; the lock is held only to insert, so a slow disk never blocks a caller. At most
// kMaxQueued lines wait; under overload the oldest are dropped and the newest kept.
class AsyncFileLogger {
 public:
  static constexpr size_t kMaxQueued = 8192;

  static AsyncFileLogger& Instance();

  // Queues one entry stamped with the current wall-clock time (100-ns ticks since 1970).
  void Push(const char* text, uint64_t length);

  // Makes the writer (re)open `path` for appending. An empty path means "debug.log" in the
  // current directory.
  void SetFile(const std::string& path);

  // Waits until every queued line has been written and the file flushed, or timeoutMs passed.
  // Used on a normal shutdown. Returns true when everything queued was written.
  bool Flush(int64_t timeoutMs);

  size_t QueuedCount();
  std::string FileName();

  AsyncFileLogger(const AsyncFileLogger&) = delete;
  AsyncFileLogger& operator=(const AsyncFileLogger&) = delete;

 private:
  AsyncFileLogger();
  ~AsyncFileLogger() = delete;
  void WriterLoop();

  std::mutex mutex_;
  std::condition_variable wake_;                       // the idle writer has work again
  std::condition_variable idle_;                       // the writer finished a step
  std::deque<std::pair<int64_t, std::string>> queue_;  // guarded by mutex_
  std::string fileName_;                               // guarded by mutex_
  FILE* file_ = nullptr;    // used by the writer; by Flush only while the writer is idle
  bool reopen_ = false;     // guarded by mutex_
  bool dirty_ = false;      // guarded by mutex_: written lines not yet flushed
  bool writing_ = false;    // guarded by mutex_: the writer holds an entry outside the lock
  bool sleeping_ = false;   // guarded by mutex_: the writer waits on wake_ and nobody woke it yet
  bool lingering_ = false;  // guarded by mutex_: the writer pauses briefly after its last line
  static constexpr int64_t kLingerMs = 2;
  static constexpr size_t kWakeWhileLingering = 1024;  // queued lines that cut the pause short
};

// printf-style entry: formats on the caller's thread and queues the text. Messages of any length
// are queued whole; a formatting error drops the message.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Selects `name` in the roaming application-data folder (the XDG state folder here) as the log
// file and empties it. Without that folder it prints "Error getting APPDATA path." and keeps the
// logger's current target.
void SetLogFileInAppData(std::wstring name);

// "%04d-%02d-%02d %02d:%02d:%02d %03lld " in local time for 100-ns ticks since 1970.
std::string FormatLogTimestamp(int64_t ticks);

}  // namespace tamo
