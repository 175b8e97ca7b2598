// Comma-separated lists of decimal numbers.
#include "sources/float_list.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace orvel::driver {
namespace {

// One element: optional white space, an optional sign, a number; what follows is ignored.
bool ParseElement(std::string_view item, float* value) {
  size_t i = 0;
  while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i]))) ++i;
  // from_chars accepts a minus sign but not a plus, so "+1.5" needs its sign stepped over.
  if (i < item.size() && item[i] == '+') ++i;
  const char* first = item.data() + i;
  float v = 0.0f;
  const auto [ptr, ec] = std::from_chars(first, item.data() + item.size(), v);
  // from_chars also reads "inf" and "nan", which the finite test turns away. On failure *value is
  // left alone.
  if (ec != std::errc() || ptr == first || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

FloatListResult ParseFloatList(std::string_view text, float* out, int count) {
  FloatListResult r;
  if (text.empty()) return r;
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    // For "1,2" and a count of 3, pos is 4 after the second value, past the size of 3, so the list
    // is short. "1,2," leaves pos equal to the size: an empty third element, which is bad, not
    // short.
    if (pos > text.size()) {
      r.tooShort = true;
      return r;
    }
    const size_t end = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    float v = 0.0f;
    if (!ParseElement(item, &v)) {
      r.bad = true;
      return r;
    }
    out[i] = v;
    r.parsed = i + 1;
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
  }
  return r;
}

}  // namespace orvel::driver
