// Comma-separated lists of decimal numbers, as the driver's lens settings hold them.
#pragma once

#include <string_view>

namespace orvel::driver {

// What ParseFloatList made of a list.
struct FloatListResult {
  int parsed = 0;         // values written to the front of the destination
  bool tooShort = false;  // the list ended before `count` values
  bool bad = false;       // element `parsed` is not a finite float number
};

// Up to `count` comma-separated numbers of `text` into `out`. Elements are split at every comma
// without trimming; each is read as a float after leading white space, and text after the number
// is ignored ("12abc" is 12). Reading stops at the first element that is not a number or not a
// finite float; the values before it are written, the rest of `out` keeps what it held. An
// empty text writes nothing and is not short.
FloatListResult ParseFloatList(std::string_view text, float* out, int count);

}  // namespace orvel::driver
