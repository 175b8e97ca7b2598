// Runtime library logging: the two line writers, their sinks and the host text callback.
//
// Every module of the library logs through WriteLogLine / WriteLogLineW, normally via the
// OL_LOG_* macros below, which fill in the calling function, line and source file. Outside text
// (device replies, paths, JSON) is always passed as an argument to "%s", never as the format.
//
// Where a line goes:
//  - a log mutex was handed over (olSetLogMutex): under that mutex, appended to the log file
//    (olSetLogFilePath), or written to standard output when the path is empty;
//  - otherwise: to the host callback (RegisterDebugCallback) as UTF-8, or standard output.
// A logging call never throws and never fails its caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "orvelhmd_export.h"

// Host text callback: the text (valid only during the call) and its length in bytes.
typedef void (*FuncCallBack)(const char* message, uint64_t size);

extern "C" {
LL_EXPORT void WriteLogLine(const char* level, const char* tag, const char* format,
                            const char* function, unsigned int line, const char* source, ...)
    __attribute__((format(printf, 3, 7)));
// The wide writer's format is a wide printf format: use %ls for wide and %s for UTF-8 text.
LL_EXPORT void WriteLogLineW(const wchar_t* level, const wchar_t* tag, const wchar_t* format,
                             const char* function, unsigned int line, const char* source, ...);
LL_EXPORT void RegisterDebugCallback(FuncCallBack callback);
}

// Host configuration; set once at start-up, before other threads log.
LL_EXPORT void olSetLogMutex(std::mutex* mutex);
LL_EXPORT void olSetLogFilePath(std::wstring path);

// Text to the host callback; true when a callback was registered and has been called.
LL_EXPORT bool UnityDebugLog(const char* text);
LL_EXPORT bool UnityDebugLog(std::string text);
LL_EXPORT bool UnityDebugLog(char c);
LL_EXPORT bool UnityDebugLog(const std::wstring& text);
LL_EXPORT bool UnityDebugLog(wchar_t c);
LL_EXPORT bool UnityDebugLog(const wchar_t* text);
LL_EXPORT bool sendUnityDebugLog(std::stringstream& stream);

#define OL_LOG(level, fmt, ...) \
  WriteLogLine(level, "-", fmt, __func__, __LINE__, __FILE__ __VA_OPT__(, ) __VA_ARGS__)
// As OL_LOG, for a line that names the operation it belongs to rather than the calling function
// (the upgrade programmers log under their export's name).
#define OL_LOG_AS(level, function, fmt, ...) \
  WriteLogLine(level, "-", fmt, function, __LINE__, __FILE__ __VA_OPT__(, ) __VA_ARGS__)
#define OL_LOG_INFO(fmt, ...) OL_LOG("[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define OL_LOG_ERROR(fmt, ...) OL_LOG("[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define OL_LOGW(level, fmt, ...) \
  WriteLogLineW(level, L"-", fmt, __func__, __LINE__, __FILE__ __VA_OPT__(, ) __VA_ARGS__)

namespace orvel::log {
// Pieces of the writers, exposed for the server's own line writer and for tests.
// Local time of the (injectable) clock as "YYYY-MM-DD hh:mm:ss.mmm".
LL_EXPORT std::string Timestamp();
// The part of a source path after its last backslash, else after its last slash.
LL_EXPORT std::string_view SourceBaseName(std::string_view path);
// Removes every carriage return.
LL_EXPORT void StripCarriageReturns(std::string& text);
// One whole line: timestamp, "[file function L.line]", the level and the message.
LL_EXPORT std::string ComposeLine(std::string_view message, const char* level, const char* function,
                                  unsigned int line, const char* source);
}  // namespace orvel::log
