// The simulated headset's scripted changes: parsing, values over time, stereo stalls, and
// temperatures that the HID decoding reads back.
#include "sim/hid_script.h"

#include <gtest/gtest.h>

#include "hid/hid_report.h"

using orvel::sim::HidSample;
using orvel::sim::HidScript;

// Tests the text script that changes simulated headset values over time, from parsing to what the
// HID decoder reads back. Parse stores timed changes, and Apply then overlays those in force at a
// given time on a sample the caller supplies. Stereo stalls and battery levels are not part of the
// sample and are asked for separately. Temperatures pass through a whole-number thermistor count,
// so they are compared with a tolerance.
TEST(HidScript, ChangesHoldFromTheirTimeOn) {
  HidScript script;
  std::string error;
  // The lines are deliberately not in time order, so the outcome has to follow the times and not
  // the order of lines.
  ASSERT_TRUE(
      script.Parse("# take it off, heat up, stall\n"
                   "2.0 worn 0\n"
                   "5 worn 1   # back on\n"
                   "1 temperature 80\n"
                   "3 volume-up 1\n"
                   "3.5 volume-up 0\n"
                   "4 stereo-stall 0.5\n",
                   &error))
      << error;
  // Each query starts from a new, worn sample, so results do not depend on earlier queries, and
  // worn at 1.9 shows that nothing has been changed yet.
  auto at = [&](double t) {
    HidSample s;
    s.worn = true;
    script.Apply(t, s);
    return s;
  };
  EXPECT_TRUE(at(1.9).worn);
  // A change counts from its exact time on: 2.0 already has the new value.
  EXPECT_FALSE(at(2.0).worn);
  EXPECT_TRUE(at(5.1).worn);
  EXPECT_TRUE(at(3.2).volumeUp);
  EXPECT_FALSE(at(3.6).volumeUp);
  // Before its first change a field keeps the value the caller's sample had.
  EXPECT_EQ(at(0.5).thermistor[2], HidSample{}.thermistor[2]);
  EXPECT_NEAR(orvel::hid::ThermistorCountToCelsius(at(1.0).thermistor[2]), 80.0, 0.3);
  EXPECT_FALSE(script.StereoStalled(3.99));
  EXPECT_TRUE(script.StereoStalled(4.2));
  // The stall covers 4 up to but not including 4 + 0.5 = 4.5 seconds.
  EXPECT_FALSE(script.StereoStalled(4.5));
}

TEST(HidScript, MalformedLinesAreNamed) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 worn", "line 1: expected SECONDS FIELD VALUE"},
      {"\n1 shoes 1", "line 2: unknown field \"shoes\""},
      {"1 worn 2", "line 1: worn takes 0 or 1"},
      {"1 stereo-stall 0", "line 1: stereo-stall takes a positive duration"},
      {"x worn 1", "line 1: expected SECONDS FIELD VALUE"},
      {"1 worn 1 extra", "line 1: expected SECONDS FIELD VALUE"},
      {"-1 worn 1", "line 1: expected SECONDS FIELD VALUE"},
      {"1 thermal-status 65536", "line 1: thermal-status takes a whole number from 0 to 65535"},
      {"1 battery-left 4.5", "line 1: battery-left takes a whole number from 0 to 127"},
      {"1 battery-right -1", "line 1: battery-right takes a whole number from 0 to 127"},
  };
  for (const auto& c : cases) {
    HidScript script;
    std::string error;
    EXPECT_FALSE(script.Parse(c.text, &error)) << c.text;
    // The whole text is compared, so rewording a message in the parser means changing this table
    // too.
    EXPECT_EQ(error, c.message) << c.text;
  }
}

TEST(HidScript, DisplayTemperaturesRoundTrip) {
  // The conversion to a whole count loses a fraction of a degree, hence the 0.3 tolerance.
  for (double celsius : {25.0, 69.9, 70.0, 75.0, 90.0})
    EXPECT_NEAR(orvel::hid::ThermistorCountToCelsius(orvel::sim::ThermistorCountFor(celsius)),
                celsius, 0.3)
        << celsius;
}

// The demonstration's timeline repeats every minute; the status word reaches the HID report and
// the batteries stay scripted across the repetition.
TEST(HidScript, NoticeTimelineRepeatsStatusAndBatteries) {
  const HidScript script = orvel::sim::NoticeTimeline();
  ASSERT_FALSE(script.Empty());
  ASSERT_TRUE(script.HasBattery());
  // Offsets of 0, 1 and 10 full minutes must give the same answers, which shows that the timeline
  // repeats and does not stop after one pass.
  for (double cycle : {0.0, 60.0, 600.0}) {
    auto at = [&](double t) {
      HidSample s;
      script.Apply(cycle + t, s);
      return s;
    };
    EXPECT_EQ(at(9).status, 0x0400) << cycle;
    EXPECT_EQ(at(15).status, 4) << cycle;
    EXPECT_EQ(at(33).status, 0x0800) << cycle;
    // The status has to return to 0 between notices, not just move from one to the next.
    EXPECT_EQ(at(37).status, 0) << cycle;
    // The button is still down at 5.1 and released by 5.2, so the press ends between these two
    // times.
    EXPECT_TRUE(at(5.1).passthrough) << cycle;
    EXPECT_FALSE(at(5.2).passthrough) << cycle;
    EXPECT_FALSE(at(50).worn) << cycle;
    EXPECT_TRUE(at(58).worn) << cycle;
    // The second argument selects the battery. At 39 seconds they read 8 and 90, so lowering one
    // leaves the other alone.
    EXPECT_EQ(script.Battery(cycle + 39, 1), 8) << cycle;
    EXPECT_EQ(script.Battery(cycle + 39, 2), 90) << cycle;
    EXPECT_EQ(script.Battery(cycle + 48, 2), 3) << cycle;
    // The level is back at 90 before the minute ends, and the next pass starts from there.
    EXPECT_EQ(script.Battery(cycle + 59, 1), 90) << cycle;
    // The status word is what the report carries at bytes 28 and 29.
    sShmHIDPackData decoded{};
    // Status 0x0700 is written low byte first, as 00 at byte 28 and 07 at byte 29, and must decode
    // to the same number.
    ASSERT_TRUE(orvel::hid::DecodeReport(orvel::sim::EncodeHidReport(at(29), 2), 2, &decoded));
    EXPECT_EQ(decoded.thermalStatus, 0x0700u) << cycle;
  }
}
