// The headset's display and lens settings from the runtime's settings service.
#pragma once

#include <cstdint>

#include "sources/direct_mode_component.h"
#include "sources/float_list.h"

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

// The display settings ("steamvr"/"ipd" and the "driver_orvelhmd" numbers).
HmdDisplaySettings ReadDisplaySettings();

// The thirteen lens and projection lists, in the driver's order; a short or bad list keeps the
// earlier values for what it lacks and logs one line.
void ReadDistortionSettings(HmdLensSettings* lens, HmdDisplaySettings* display);

}  // namespace orvel::driver
