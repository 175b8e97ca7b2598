// The user's headset settings: loaded from the stored property object at the start of every run
// and written back whenever one changes. One lock guards the values and the store.
#pragma once

#include <functional>
#include <string>

namespace orvel::server {

struct HmdSettings {
  int luminance = 3;
  int htmode = 1;
  int userHeight = 170;        // centimetres
  int chapPlayAreaSize = 170;  // centimetres
  int chapNumPolygon = 100;
  bool audioPreview = false;
  bool isChaperoneInitNeeded = true;
  float heightUpperMargin = 0.15f;  // metres
  float heightLowerMargin = 0.0f;   // metres
  bool heuristicSuppressionEnable = true;
  bool relocalizationEnable = false;
};

// Where the property object is kept (the runtime library's settings file by default).
class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  // Copies at most `capacity` bytes without a terminator; 1 on success.
  virtual int Read(char* buffer, int capacity) = 0;
  // Stores `length` bytes; 1 on success.
  virtual int Write(const char* text, int length) = 0;
};
// Tests install their own store; nullptr restores the runtime library's.
void SetPropertyStore(PropertyStore* store);

// A copy of the current settings, and a replacement of them (neither saves).
HmdSettings GetHmdSettings();
void SetHmdSettings(const HmdSettings& settings);
// Luminance 3 and htmode 1, as every open sets them.
void ResetHmdSettingsForRun();

// Loads, normalises and saves back the stored object; false when it could not be read or was
// invalid (the settings then stay as they were and are saved as they are).
bool GetHmdProperty();
// Writes the current settings as the stored object; true when the store accepted it.
bool SaveHmdProperty();
// Changes the settings and saves them in one step under the settings lock; true when saved.
bool ChangeAndSaveHmdSettings(const std::function<void(HmdSettings&)>& change);
// The stored text for `settings`: compact, keys in ascending byte order.
std::string HmdPropertyText(const HmdSettings& settings);

}  // namespace orvel::server
