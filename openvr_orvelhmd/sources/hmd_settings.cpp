// The headset's display and lens settings.
#include "sources/hmd_settings.h"

#include <string>

#include "sources/driver_log.h"
#include "sources/driver_properties.h"

namespace orvel::driver {
namespace {

// Reads the headset's numbers and lists from the settings service into two plain structures. A
// single number that cannot be read becomes 0, while a list overwrites only the values it
// supplies, so what the caller put there beforehand survives a missing or partial list.
// ReadDistortionSettings fills both structures, since some of its lists belong to the display and
// the rest to the lenses.
constexpr float kDegreesToRadians = 0.017453292f;

int32_t Int(const char* key) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const int32_t v = GetInt32Setting(kDriverSection, key, &e);
  // Whatever value came with an error is dropped, so a caller sees 0 both for a failed read and
  // for a stored 0.
  return e == vr::VRSettingsError_None ? v : 0;
}

float Float(const char* section, const char* key) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const float v = GetFloatSetting(section, key, &e);
  return e == vr::VRSettingsError_None ? v : 0.0f;
}

// A list setting read into `out`. `exact`: fewer values than `count` is a fault worth a line
// (the lists of up to two rotations and the single scale take what is there).
FloatListResult ReadList(const char* key, float* out, int count, bool exact) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const std::string text = GetStringSetting(kDriverSection, key, &e);
  // A missing or empty setting is not logged: `out` stays as it was and the result says 0 values
  // parsed.
  if (e != vr::VRSettingsError_None || text.empty()) return {};
  const FloatListResult r = ParseFloatList(text, out, count);
  // `parsed` is also the zero-based index of the failing element, so the message adds 1: "1,x,3,4"
  // stops with parsed 1 and names value 2.
  if (r.bad)
    DriverLog(
        "ORVEL_Lumora_R7 LOG: %s: value %d is not a finite number; it and the ones after it keep "
        "their earlier values\n",
        key, r.parsed + 1);
  else if (r.tooShort && exact)
    DriverLog("ORVEL_Lumora_R7 LOG: %s: %d of %d values; the others keep their earlier values\n",
              key, r.parsed, count);
  return r;
}

// Up to two angles in degrees into a left/right pair in radians; further values are ignored.
void ReadRotationPair(const char* key, float* left, float* right) {
  // A temporary pair, so that degrees never reach the caller's radian fields.
  float degrees[2] = {};
  const FloatListResult r = ReadList(key, degrees, 2, false);
  // The count decides what is written: "90" sets left to about 1.5708 and leaves right unchanged.
  // A bad second value still lets the first one through.
  if (r.parsed > 0) *left = degrees[0] * kDegreesToRadians;
  if (r.parsed > 1) *right = degrees[1] * kDegreesToRadians;
}

}  // namespace

HmdDisplaySettings ReadDisplaySettings() {
  HmdDisplaySettings s;
  // The one value here taken from the "steamvr" section instead of the driver's own.
  s.ipd = Float("steamvr", "ipd");
  s.displayVidOld = Int("displayVID_old");
  s.displayPidOld = Int("displayPID_old");
  s.displayVidNew = Int("displayVID_new");
  s.displayPidNew = Int("displayPID_new");
  s.windowX = Int("windowX");
  s.windowY = Int("windowY");
  s.windowWidth = Int("windowWidth");
  s.windowHeight = Int("windowHeight");
  s.renderWidth = Int("renderWidth");
  s.renderHeight = Int("renderHeight");
  s.secondsFromVsyncToPhotons = Float(kDriverSection, "secondsFromVsyncToPhotons");
  s.displayFrequency = Float(kDriverSection, "displayFrequency");
  return s;
}

void ReadDistortionSettings(HmdLensSettings* lens, HmdDisplaySettings* display) {
  // l and r are references into `lens`, so the reads below write straight to the caller's
  // structure. Both pointers must be valid.
  EyeDistortion& l = lens->eyes[0];
  EyeDistortion& r = lens->eyes[1];
  ReadList("hmdWarpParamL", l.hmdWarpParam, 4, true);
  ReadList("lensScreenCenterL", l.lensScreenCenter, 4, true);
  ReadList("scaleInL", l.scaleIn, 4, true);
  ReadList("chromaticAberrationL", l.chromaticAberration, 4, true);
  ReadList("projectionRawL", display->projectionRaw[0], 4, true);
  ReadList("hmdWarpParamR", r.hmdWarpParam, 4, true);
  ReadList("lensScreenCenterR", r.lensScreenCenter, 4, true);
  ReadRotationPair("lensScreenYRotate", &display->lensScreenYRotate[0],
                   &display->lensScreenYRotate[1]);
  // These angles go to the lens structure, unlike the pair above, which goes to the display
  // structure.
  ReadRotationPair("projectionRotate", &l.rotate, &r.rotate);
  ReadList("scaleInR", r.scaleIn, 4, true);
  // One float passed as an array of one. With a count of 1 a non-empty text gives either a value
  // or a bad element, never a short list.
  ReadList("scalePassCam", &lens->passThroughScale, 1, true);
  ReadList("chromaticAberrationR", r.chromaticAberration, 4, true);
  ReadList("projectionRawR", display->projectionRaw[1], 4, true);
}

}  // namespace orvel::driver
