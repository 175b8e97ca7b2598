// The simulated headset's scripted changes: parsing, values over time, stereo stalls, and
// temperatures that the HID decoding reads back.
#include "sim/hid_script.h"

#include <gtest/gtest.h>

#include "hid/hid_report.h"

using orvel::sim::HidSample;
using orvel::sim::HidScript;

TEST(HidScript, ChangesHoldFromTheirTimeOn) {
  HidScript script;
  std::string error;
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
  auto at = [&](double t) {
    HidSample s;
    s.worn = true;
    script.Apply(t, s);
    return s;
  };
  EXPECT_TRUE(at(1.9).worn);
  EXPECT_FALSE(at(2.0).worn);
  EXPECT_TRUE(at(5.1).worn);
  EXPECT_TRUE(at(3.2).volumeUp);
  EXPECT_FALSE(at(3.6).volumeUp);
  EXPECT_EQ(at(0.5).thermistor[2], HidSample{}.thermistor[2]);
  EXPECT_NEAR(orvel::hid::ThermistorCountToCelsius(at(1.0).thermistor[2]), 80.0, 0.3);
  EXPECT_FALSE(script.StereoStalled(3.99));
  EXPECT_TRUE(script.StereoStalled(4.2));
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
  };
  for (const auto& c : cases) {
    HidScript script;
    std::string error;
    EXPECT_FALSE(script.Parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

TEST(HidScript, DisplayTemperaturesRoundTrip) {
  for (double celsius : {25.0, 69.9, 70.0, 75.0, 90.0})
    EXPECT_NEAR(orvel::hid::ThermistorCountToCelsius(orvel::sim::ThermistorCountFor(celsius)),
                celsius, 0.3)
        << celsius;
}
