// Scripted worn, button, temperature and camera-stall changes of the simulated headset.
#include "sim/hid_script.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace orvel::sim {
namespace {

// Turns a text timeline into time-ordered changes and answers what holds at a given device time.
// Parse checks every line against the field tables and sorts the result; Apply, Battery and
// StereoStalled then map the time through Local and scan the list from its start. Nothing is
// remembered between queries, so times may be asked in any order. A new field needs its name here,
// its value rule in Parse and a reader among the queries.
const char* const kFields[] = {"worn",          "volume-up",       "volume-down",    "passthrough",
                               "temperature",   "imu-temperature", "thermal-status", "battery-left",
                               "battery-right", "stereo-stall"};

// Fields that take a whole number up to a limit.
int WholeLimit(const std::string& field) {
  // This limit is what lets Apply narrow the value to the 16-bit status word without loss. Fields
  // without a whole-number limit get -1.
  if (field == "thermal-status") return 65535;
  if (field == "battery-left" || field == "battery-right") return 127;
  return -1;
}

// Has to exceed the timeline's last change, at 57 s, since a change at or past the period would
// not be reached.
constexpr double kNoticeTimelinePeriod = 60.0;
// A pass-through press is 0.15 s: long enough for the server's full pass-through, short of its
// half mode.
constexpr const char* kNoticeTimeline = R"(# The headset's driver notices, once a minute.
0 worn 1
0 passthrough 0
0 thermal-status 0
0 battery-left 90
0 battery-right 90
5 passthrough 1
5.15 passthrough 0
8 thermal-status 1024     # stage 4 while pass-through shows: pass-through heat notice
12 passthrough 1
12.15 passthrough 0
14 thermal-status 4       # panel level 4: thermal notice
18 passthrough 1          # pressed while hot: the headset's own notice
18.15 passthrough 0
22 thermal-status 3
24 thermal-status 2       # cooled from level 4
28 thermal-status 1792    # stage 7
32 thermal-status 2048    # stage 8
36 thermal-status 0
38 battery-left 8         # left controller low
41 battery-left 4         # left controller very low
42 worn 0                 # taken off: out of range from about 52 s
44 battery-right 9        # right controller low
47 battery-right 3        # right controller very low
50 battery-left 90
50 battery-right 90
57 worn 1
)";

bool IsFlag(const std::string& field) {
  return field == "worn" || field == "volume-up" || field == "volume-down" ||
         field == "passthrough";
}

}  // namespace

uint16_t ThermistorCountFor(double celsius) {
  // The inverse of the headset's divider (39 k over a 100 k, B 4250 thermistor) on 1.8 V.
  const double x = 1.0 / (celsius + 273.5) - 1.0 / 298.15;
  // r is the thermistor's resistance relative to 100 k and q its ratio to the 39 k resistor. At 25
  // degrees q is about 2.52 and the count about 2932; warmer means less resistance and a lower
  // count.
  const double r = std::exp(4250.0 * x);
  const double q = r * 100000.0 / 39000.0;
  const double v = 1.8 * q / (1.0 + q);
  // The end counts 0 and 4095 are kept out because they have no temperature: converting back would
  // take the logarithm of zero or divide by zero.
  return static_cast<uint16_t>(std::clamp(std::lround(v * 4095.0 / 1.8), 1L, 4094L));
}

bool HidScript::Parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  // Changes gather in a local list and replace the script's own only at the end, so a failed parse
  // leaves the earlier script in force.
  std::vector<Change> changes;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Without a "#" find gives npos and the whole line stays. A line holding only a comment
    // becomes blank and is skipped below, but still counts in the line numbers.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    Change c;
    std::string extra;
    if (!(words >> c.at)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank
      *error = "line " + std::to_string(number) + ": expected SECONDS FIELD VALUE";
      return false;
    }
    // Reading a further word must fail, so a fourth word is an error rather than being ignored.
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
    const int limit = WholeLimit(c.field);
    // The comparison with floor refuses fractions: battery-left 12.5 fails, 12 passes. A limit of
    // -1 skips the check.
    if (limit >= 0 && (c.value < 0 || c.value > limit || c.value != std::floor(c.value))) {
      *error = "line " + std::to_string(number) + ": " + c.field +
               " takes a whole number from 0 to " + std::to_string(limit);
      return false;
    }
    if (c.field == "stereo-stall" && c.value <= 0) {
      *error = "line " + std::to_string(number) + ": stereo-stall takes a positive duration";
      return false;
    }
    changes.push_back(c);
  }
  // Lines may come in any order, but Apply and Battery stop at the first later change and so need
  // them sorted. The stable sort keeps text order at equal times, so the lower line wins.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  changes_ = std::move(changes);
  return true;
}

// With a period of 60, 61 s counts as 1 s. A negative time stays negative and comes before every
// change.
double HidScript::Local(double t) const { return period_ > 0 ? std::fmod(t, period_) : t; }

// Replays the changes up to t, later ones overwriting earlier ones. Fields without a change by
// then keep what the caller put in the sample; battery and stall lines match no branch here.
void HidScript::Apply(double t, HidSample& s) const {
  t = Local(t);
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
    else if (c.field == "thermal-status")
      s.status = static_cast<uint16_t>(c.value);
  }
}

int HidScript::Battery(double t, int hand) const {
  t = Local(t);
  // Any hand other than 1 is taken as the right one.
  const char* field = hand == 1 ? "battery-left" : "battery-right";
  int level = -1;
  for (const Change& c : changes_) {
    if (c.at > t) break;
    if (c.field == field) level = static_cast<int>(c.value);
  }
  return level;
}

// Looks at the whole script whatever the time, so it can be true while Battery still returns -1.
bool HidScript::HasBattery() const {
  return std::any_of(changes_.begin(), changes_.end(), [](const Change& c) {
    return c.field == "battery-left" || c.field == "battery-right";
  });
}

HidScript NoticeTimeline() {
  HidScript script;
  std::string error;
  // The result is not checked, so the built-in text must keep to Parse's form: one bad line would
  // leave the script empty.
  script.Parse(kNoticeTimeline, &error);
  script.SetPeriod(kNoticeTimelinePeriod);
  return script;
}

bool HidScript::StereoStalled(double t) const {
  t = Local(t);
  // The end is exclusive: a stall of 2 s at 10 covers 10.0 but not 12.0. Overlapping stalls add up
  // to their union. In a repeating script a stall stops at the period's end: 10 s from 55 with a
  // period of 60 lasts 5 s.
  for (const Change& c : changes_)
    if (c.field == "stereo-stall" && t >= c.at && t < c.at + c.value) return true;
  return false;
}

}  // namespace orvel::sim
