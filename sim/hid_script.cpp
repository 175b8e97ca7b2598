// Scripted worn, button, temperature and camera-stall changes of the simulated headset.
#include "sim/hid_script.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace orvel::sim {
namespace {

const char* const kFields[] = {"worn",        "volume-up",       "volume-down", "passthrough",
                               "temperature", "imu-temperature", "stereo-stall"};

bool IsFlag(const std::string& field) {
  return field == "worn" || field == "volume-up" || field == "volume-down" ||
         field == "passthrough";
}

}  // namespace

uint16_t ThermistorCountFor(double celsius) {
  // The inverse of the headset's divider (39 k over a 100 k, B 4250 thermistor) on 1.8 V.
  const double x = 1.0 / (celsius + 273.5) - 1.0 / 298.15;
  const double r = std::exp(4250.0 * x);
  const double q = r * 100000.0 / 39000.0;
  const double v = 1.8 * q / (1.0 + q);
  return static_cast<uint16_t>(std::clamp(std::lround(v * 4095.0 / 1.8), 1L, 4094L));
}

bool HidScript::Parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::vector<Change> changes;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    Change c;
    std::string extra;
    if (!(words >> c.at)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank
      *error = "line " + std::to_string(number) + ": expected SECONDS FIELD VALUE";
      return false;
    }
    if (!(words >> c.field >> c.value) || (words >> extra) || !std::isfinite(c.at) ||
        !std::isfinite(c.value) || c.at < 0) {
      *error = "line " + std::to_string(number) + ": expected SECONDS FIELD VALUE";
      return false;
    }
    if (std::find(std::begin(kFields), std::end(kFields), c.field) == std::end(kFields)) {
      *error = "line " + std::to_string(number) + ": unknown field \"" + c.field + "\"";
      return false;
    }
    if (IsFlag(c.field) && c.value != 0 && c.value != 1) {
      *error = "line " + std::to_string(number) + ": " + c.field + " takes 0 or 1";
      return false;
    }
    if (c.field == "stereo-stall" && c.value <= 0) {
      *error = "line " + std::to_string(number) + ": stereo-stall takes a positive duration";
      return false;
    }
    changes.push_back(c);
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  changes_ = std::move(changes);
  return true;
}

void HidScript::Apply(double t, HidSample& s) const {
  for (const Change& c : changes_) {
    if (c.at > t) break;
    const bool on = c.value != 0;
    if (c.field == "worn")
      s.worn = on;
    else if (c.field == "volume-up")
      s.volumeUp = on;
    else if (c.field == "volume-down")
      s.volumeDown = on;
    else if (c.field == "passthrough")
      s.passthrough = on;
    else if (c.field == "temperature")
      s.thermistor[2] = ThermistorCountFor(c.value);
    else if (c.field == "imu-temperature")
      s.imuTemperature = static_cast<float>(c.value);
  }
}

bool HidScript::StereoStalled(double t) const {
  for (const Change& c : changes_)
    if (c.field == "stereo-stall" && t >= c.at && t < c.at + c.value) return true;
  return false;
}

}  // namespace orvel::sim
