// The server's log: its line writer, the log mutex it shares with the runtime library, the log
// folder with its housekeeping, and the log file's name.
#pragma once

#include <mutex>
#include <string>

// Writes one line "<time>[<file> <function> L.<line>]<level><message>" to the log file, or to
// standard output while no log file is set. Returns 0.
int ServerLogPrint(const char* level, const char* separator, const char* format,
                   const char* function, unsigned int line, const char* source, ...)
    __attribute__((format(printf, 3, 7)));

#define SERVER_LOG(level, fmt, ...) \
  ServerLogPrint(level, "-", fmt, __func__, __LINE__, __FILE__ __VA_OPT__(, ) __VA_ARGS__)
#define SERVER_LOG_INFO(fmt, ...) SERVER_LOG("[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SERVER_LOG_ERROR(fmt, ...) SERVER_LOG("[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace orvel::server {

// The mutex that serialises every log line of the process (handed to the runtime library too).
// Must be set before ServerLogPrint is used from several threads; null: lines are unserialised.
void SetServerLogMutex(std::mutex* mutex);
// The log file (UTF-8 path); empty: standard output.
void SetServerLogFilePath(const std::string& path);

// Local time as "%Y_%m_%d_%H_%M_%S" (the log file's name part).
std::string MakeLocalTimeStamp();

// <user-data folder>Log/ created if missing; empty when there is no user-data folder or the
// folder cannot be made ("Cannot Get LogFolderPath." when the user-data folder is unknown).
std::string GetLogFolderPath();

// Deletes "output_*.log" files of the folder that are 31 days old or older, then, of the rest,
// the oldest beyond 50.
void DeleteOldLogFiles(const std::string& folder);

}  // namespace orvel::server
