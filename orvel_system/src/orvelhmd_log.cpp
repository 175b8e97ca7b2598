// Runtime library logging: line composition, the three sinks and the host text callback.
#include "orvelhmd_log.h"

#include <locale.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/utf.h"

namespace {

// A message or line keeps at most this many bytes (wide characters for the wide message).
constexpr size_t kMaxLineChars = 329;
// Formatting gives up beyond this size; the message is cut far below it anyway.
constexpr size_t kMaxFormatChars = 1 << 16;

std::atomic<std::mutex*> gLogMutex{nullptr};
std::atomic<FuncCallBack> gCallback{nullptr};
std::mutex gPathMutex;  // guards gLogPath only
std::string gLogPath;   // UTF-8; empty: console

std::string LogPath() {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return gLogPath;
}

void WriteConsole(const std::string& line) {
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Appends one line to the file; a file that cannot be opened loses the line.
void AppendToFile(const std::string& path, const std::string& line) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

// Delivers a finished UTF-8 line to the configured sink. Never throws.
void Deliver(const std::string& line) {
  try {
    std::mutex* m = gLogMutex.load();
    if (m) {
      std::unique_lock<std::mutex> lock(*m);
      std::string path = LogPath();
      if (path.empty()) {
        WriteConsole(line);
      } else {
        AppendToFile(path, line);
      }
      return;
    }
    FuncCallBack cb = gCallback.load();
    if (!cb) {
      WriteConsole(line);
      return;
    }
    // As UnityDebugLog hands text over: up to its first NUL.
    cb(line.c_str(), std::min(line.find('\0'), line.size()));
  } catch (...) {
    // A host mutex that cannot be locked (or memory exhaustion) drops the line.
  }
}

// Text arguments of the other width ("%ls" in a narrow format, "%s" in a wide one) are converted
// by the C library through the thread's locale; the library's text is UTF-8 whatever locale the
// host runs in, so formatting switches the calling thread to a UTF-8 locale for its duration.
class Utf8FormattingLocale {
 public:
  Utf8FormattingLocale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8FormattingLocale() {
    if (previous_) uselocale(previous_);
  }
  Utf8FormattingLocale(const Utf8FormattingLocale&) = delete;
  Utf8FormattingLocale& operator=(const Utf8FormattingLocale&) = delete;

 private:
  locale_t previous_ = locale_t(0);
};

// True when a printf format converts text of the other width ("%ls", "%lc", "%S", "%C"), which
// the C library converts through the thread's locale.
bool HasWideTextConversion(const char* format) {
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    p += std::strspn(p, "-+ #0'123456789.*$");
    bool wide = false;
    for (; *p != '\0' && std::strchr("hlLqjzt", *p) != nullptr; ++p) wide = wide || *p == 'l';
    if (*p == 'S' || *p == 'C' || (wide && (*p == 's' || *p == 'c'))) return true;
  }
  return false;
}

std::string FormatNarrow(const char* format, va_list args) {
  if (!format) return {};
  std::optional<Utf8FormattingLocale> utf8;
  if (HasWideTextConversion(format)) utf8.emplace();
  // Most lines fit on the stack; longer ones are formatted again at their size.
  char small[512];
  {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return format;  // unusable format: keep its text as it stands
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    if (size_t(n) >= kMaxFormatChars) return std::string(small, sizeof small - 1);
  }
  std::vector<char> buf(sizeof small);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n < 0) return format;  // unusable format: keep its text as it stands
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    if (size_t(n) >= kMaxFormatChars) {
      // Only the first bytes are kept anyway.
      return std::string(buf.data(), buf.size() - 1);
    }
    buf.resize(size_t(n) + 1);
  }
}

std::wstring FormatWide(const wchar_t* format, va_list args) {
  if (!format) return {};
  Utf8FormattingLocale utf8;
  // vswprintf does not report the needed size: grow until it fits.
  std::vector<wchar_t> buf(512);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n >= 0) return std::wstring(buf.data(), size_t(n));
    if (buf.size() >= kMaxFormatChars)
      return format;  // encoding error or huge: keep the format text
    buf.resize(buf.size() * 4);
  }
}

void StripCarriageReturnsW(std::wstring& text) { std::erase(text, L'\r'); }

std::string CutUtf8(const std::string& s, size_t maxBytes) {
  return std::string(orvel::platform::TruncateUtf8(s, maxBytes));
}

}  // namespace

namespace orvel::log {

std::string Timestamp() {
  int64_t ns = orvel::platform::GetClock().WallNowNs();
  time_t secs = time_t(ns / 1'000'000'000);
  int ms = int((ns % 1'000'000'000) / 1'000'000);
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  // The local date and time change once a second: each thread keeps the text of its last second.
  thread_local time_t cachedSecs = -1;
  thread_local char cached[48];
  if (secs != cachedSecs) {
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    std::snprintf(cached, sizeof(cached), "%4d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    cachedSecs = secs;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s.%03d", cached, ms);
  return buf;
}

std::string_view SourceBaseName(std::string_view path) {
  size_t pos = path.rfind('\\');
  if (pos == std::string_view::npos) pos = path.rfind('/');
  if (pos == std::string_view::npos) return path;
  return path.substr(pos + 1);
}

void StripCarriageReturns(std::string& text) { std::erase(text, '\r'); }

std::string ComposeLine(std::string_view message, const char* level, const char* function,
                        unsigned int line, const char* source) {
  std::string text = Timestamp();
  text.reserve(text.size() + message.size() + 64);
  text += '[';
  text += SourceBaseName(source ? source : "");
  text += ' ';
  text += function ? function : "";
  text += " L.";
  text += std::to_string(line);
  text += ']';
  text += level ? level : "";
  text += message;
  return text;
}

}  // namespace orvel::log

extern "C" void WriteLogLine(const char* level, const char* tag, const char* format,
                             const char* function, unsigned int line, const char* source, ...) {
  try {
    va_list args;
    va_start(args, source);
    std::string message = FormatNarrow(format, args);
    va_end(args);
    if (message.size() > kMaxLineChars) message = CutUtf8(message, kMaxLineChars);
    orvel::log::StripCarriageReturns(message);

    std::string text = orvel::log::ComposeLine(message, level, function, line, source);
    if (text.size() > kMaxLineChars) text = CutUtf8(text, kMaxLineChars);
    Deliver(text);
  } catch (...) {
    // Logging never fails its caller.
  }
}

extern "C" void WriteLogLineW(const wchar_t* level, const wchar_t* tag, const wchar_t* format,
                              const char* function, unsigned int line, const char* source, ...) {
  try {
    va_list args;
    va_start(args, source);
    std::wstring message = FormatWide(format, args);
    va_end(args);
    if (message.size() > kMaxLineChars) message.resize(kMaxLineChars);
    StripCarriageReturnsW(message);

    using orvel::platform::Utf8ToWide;
    using orvel::platform::WideToUtf8;
    std::string file(orvel::log::SourceBaseName(source ? source : ""));
    std::string func = function ? function : "";
    std::string text = orvel::log::Timestamp();
    text += '[';
    text += CutUtf8(file, 255);
    text += ' ';
    text += CutUtf8(func, 255);
    text += ",L.";
    text += std::to_string(line);
    text += "][";
    text += WideToUtf8(level ? level : L"");
    text += WideToUtf8(tag ? tag : L"");
    text += ']';
    text += WideToUtf8(message);
    Deliver(text);
  } catch (...) {
  }
}

void olSetLogMutex(std::mutex* mutex) { gLogMutex.store(mutex); }

void olSetLogFilePath(std::wstring path) {
  std::string utf8 = orvel::platform::WideToUtf8(path);
  std::lock_guard<std::mutex> lock(gPathMutex);
  gLogPath = std::move(utf8);
}

extern "C" void RegisterDebugCallback(FuncCallBack callback) {
  gCallback.store(callback);
  UnityDebugLog("callbackInstance was registered");
}

bool UnityDebugLog(const char* text) {
  FuncCallBack cb = gCallback.load();
  if (!cb || !text) return false;
  cb(text, std::char_traits<char>::length(text));
  return true;
}

bool UnityDebugLog(std::string text) {
  FuncCallBack cb = gCallback.load();
  if (!cb) return false;
  size_t len = text.find('\0');
  if (len == std::string::npos) len = text.size();
  cb(text.c_str(), len);
  return true;
}

bool UnityDebugLog(char c) {
  const char text[2] = {c, '\0'};
  FuncCallBack cb = gCallback.load();
  if (!cb) return false;
  cb(text, 1);
  return true;
}

bool UnityDebugLog(const std::wstring& text) {
  return UnityDebugLog(orvel::platform::WideToUtf8(text));
}

bool UnityDebugLog(wchar_t c) { return UnityDebugLog(std::wstring(1, c)); }

bool UnityDebugLog(const wchar_t* text) {
  if (!text || !gCallback.load()) return false;
  return UnityDebugLog(orvel::platform::WideToUtf8(text));
}

bool sendUnityDebugLog(std::stringstream& stream) {
  std::string text = stream.str();
  FuncCallBack cb = gCallback.load();
  if (!cb) return false;
  cb(text.c_str(), text.size());
  return true;
}
