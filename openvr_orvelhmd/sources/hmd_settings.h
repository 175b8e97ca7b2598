// The headset's display and lens settings from the runtime's settings service.
#pragma once

#include <cstdint>
#include <string_view>

#include "sources/direct_mode_component.h"

namespace orvel::driver {

constexpr const char* kDriverSection = "driver_orvelhmd";

// Display geometry, identity, timing and projection. Settings that are missing read as 0.
struct HmdDisplaySettings {
  float ipd = 0;
  int32_t displayVidOld = 0, displayPidOld = 0, displayVidNew = 0, displayPidNew = 0;
  int32_t windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;
  int32_t renderWidth = 0, renderHeight = 0;
  float secondsFromVsyncToPhotons = 0, displayFrequency = 0;
  float projectionRaw[2][4] = {};   // per eye: left, right, top, bottom tangents
  float lensScreenYRotate[2] = {};  // radians, left then right; kept, not drawn
};

// The lens settings for the compositor: both eyes' distortion constants (starting from the
// compositor's defaults) and the pass-through scale.
struct HmdLensSettings {
  EyeDistortion eyes[2];
  float passThroughScale = 1.0f;
};

// What ParseFloatList made of a list.
struct FloatListResult {
  int parsed = 0;       // values written to the front of the destination
  bool short_ = false;  // the list ended before `count` values
  bool bad = false;     // element `parsed` is not a finite float number
};

// Up to `count` comma-separated numbers of `text` into `out`. Elements are split at every comma
// without trimming; each is read as a float after leading white space, and text after the number
// is ignored ("12abc" is 12). Reading stops at the first element that is not a number or not a
// finite float; the values before it are written, the rest of `out` keeps what it held. An
// empty text writes nothing and is not short.
FloatListResult ParseFloatList(std::string_view text, float* out, int count);

// The display settings ("steamvr"/"ipd" and the "driver_orvelhmd" numbers).
HmdDisplaySettings ReadDisplaySettings();

// The thirteen lens and projection lists, in the driver's order; a short or bad list keeps the
// earlier values for what it lacks and logs one line.
void ReadDistortionSettings(HmdLensSettings* lens, HmdDisplaySettings* display);

}  // namespace orvel::driver
