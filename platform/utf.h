// UTF-8 <-> UTF-32 (wchar_t) conversion that never throws on bad input.
#pragma once

#include <string>
#include <string_view>

namespace orvel::platform {

// Invalid sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view s);
// Code points that cannot be encoded (surrogates, > 0x10FFFF) become U+FFFD.
std::string WideToUtf8(std::wstring_view s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not cut a UTF-8 sequence.
std::string_view TruncateUtf8(std::string_view s, size_t maxBytes);

}  // namespace orvel::platform
