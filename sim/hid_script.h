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
// Celsius of the display thermistor), imu-temperature (degrees Celsius), thermal-status (the
// headset's status word, 0 to 65535: low byte the panel's thermal level, second byte the
// headset's stage), battery-left or battery-right (a controller's battery level, 0 to 127, not
// charging) or stereo-stall (VALUE: seconds without stereo frames from SECONDS on). A value holds
// from its time until the next line for the same field; before its first line a field keeps what
// the motion (or the controller's own input script) gives.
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
  // The scripted battery level of a controller (1 left, 2 right) at device time t; -1 before the
  // first battery line of that hand.
  int Battery(double t, int hand) const;
  bool HasBattery() const;
  bool Empty() const { return changes_.empty(); }
  // With a period above 0 the script plays over and over: device time counts modulo the period.
  void SetPeriod(double seconds) { period_ = seconds; }

 private:
  double Local(double t) const;

  std::vector<Change> changes_;  // in time order
  double period_ = 0;
};

// The demonstration's timeline of headset and controller changes, a minute long and played over
// and over, so that every notice of the headset's driver shows once a minute: pass-through on and
// the headset's stage 4 (the pass-through heat notice), the panel's thermal level 4, a
// pass-through press while hot (the headset's own notice), cooling to level 2, stages 7 and 8,
// each controller's battery dropping to the two low bands, and the headset taken off for 15 s
// (the driver reports it out of range after 10 s).
HidScript NoticeTimeline();

// The raw count of the display's thermistor converter that reads as `celsius`.
uint16_t ThermistorCountFor(double celsius);

}  // namespace orvel::sim
