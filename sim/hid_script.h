// Scripted changes of the simulated headset over time: worn state, buttons and temperatures of
// the HID samples, and stalls of the stereo camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hid_device.h"

namespace orvel::sim {

// Text form, one change a line, "#" starts a comment:
//   SECONDS FIELD VALUE
// FIELD is worn, volume-up, volume-down, passthrough (VALUE 0 or 1), temperature (degrees
// Celsius of the display thermistor), imu-temperature (degrees Celsius) or stereo-stall (VALUE:
// seconds without stereo frames from SECONDS on). A value holds from its time until the next
// line for the same field; before its first line a field keeps what the motion gives.
class HidScript {
 public:
  struct Change {
    double at = 0;  // seconds of device time
    std::string field;
    double value = 0;
  };

  // False (with a message naming the line) for text that is not of the form above.
  bool Parse(const std::string& text, std::string* error);
  // The sample at device time t (seconds) with the script's values applied.
  void Apply(double t, HidSample& sample) const;
  // True while a stereo-stall covers device time t.
  bool StereoStalled(double t) const;
  bool Empty() const { return changes_.empty(); }

 private:
  std::vector<Change> changes_;  // in time order
};

// The raw count of the display's thermistor converter that reads as `celsius`.
uint16_t ThermistorCountFor(double celsius);

}  // namespace orvel::sim
