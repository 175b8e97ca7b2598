// UTF-8 <-> UTF-32 conversion without exceptions.
#include "platform/utf.h"

namespace orvel::platform {
namespace {
// Replaces each byte that starts no valid sequence when decoding, and each value that cannot be
// encoded.
constexpr char32_t kReplacement = 0xFFFD;

bool Valid(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// The lead byte takes the top bits and each continuation byte six more: U+20AC becomes E2 82 AC.
void Append(std::string& out, char32_t cp) {
  if (!Valid(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Length of the valid sequence starting at s[i] (0 if invalid), and its code point.
size_t Decode(std::string_view s, size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // C0 and C1 could only begin overlong forms, so starting at C2 spares this length the later
    // check.
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + len - 1]; a sequence cut off by the end is
  // invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && v < 0x800) || (len == 4 && v < 0x10000) || !Valid(v)) return 0;
  *cp = v;
  return len;
}
}  // namespace

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  // Enough for any input, since each byte yields at most one wide character.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = Decode(s, i, &cp);
    if (len == 0) {
      out += wchar_t(kReplacement);
      // Skips one byte only, so valid text after a broken lead survives: E2 41 gives U+FFFD, then
      // 'A'.
      ++i;
    } else {
      out += wchar_t(cp);
      i += len;
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t w : s) Append(out, char32_t(static_cast<uint32_t>(w)));
  return out;
}

// The result views the caller's bytes and is valid only as long as they are.
std::string_view TruncateUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is the first byte dropped. For 61 E2 82 AC and maxBytes 3, end steps from 3 to 1,
  // leaving 61.
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace orvel::platform
