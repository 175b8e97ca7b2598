// Headset settings: read rules, the stored text, and what an unreadable or invalid object does.
#include "lumoralinkserver/hmd_property.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumoralinkserver/server_log.h"
#include "tests/common/test_env.h"

using orvel::server::GetHmdProperty;
using orvel::server::GetHmdSettings;
using orvel::server::HmdSettings;
using orvel::server::SaveHmdProperty;

namespace {

// Checks how headset settings are read from and written to a property store, using one held in
// memory. A test places text in the store and calls GetHmdProperty, then compares the process-wide
// settings, the text written back and the log. An accepted object is normalised and saved again,
// while a rejected or unreadable one leaves the settings as they were and is overwritten with
// them. The fixture resets the settings before and after each test because they outlive it.
class MemoryStore final : public orvel::server::PropertyStore {
 public:
  int Read(char* buffer, int capacity) override {
    ++reads;
    lastCapacity = capacity;
    if (!readable) return 0;
    // The copy is cut at the capacity, and neither a terminating zero nor the length is passed
    // back, so ending the text is up to the caller.
    std::memcpy(buffer, stored.data(), std::min<size_t>(stored.size(), size_t(capacity)));
    return 1;
  }
  int Write(const char* text, int length) override {
    // Recorded before the writable check, so a refused write appears in writes while stored keeps
    // its old text.
    writes.emplace_back(text, size_t(length));
    if (!writable) return 0;
    stored.assign(text, size_t(length));
    return 1;
  }
  std::string stored;
  bool readable = true;
  bool writable = true;
  int reads = 0;
  int lastCapacity = 0;
  std::vector<std::string> writes;
};

// The upper margin is the float nearest to 0.15 printed as a double, hence the long tail of
// digits. The comparison is on the exact text, so key order and spacing count too.
const char* kDefaultText =
    R"({"audiopreview":false,"chapNumPolygon":100,"chapPlayAreaSize":170,"heightLowerMargin":0.0,)"
    R"("heightUpperMargin":0.15000000596046448,"heuristicSuppressionEnable":true,"htmode":1,)"
    R"("isChaperoneInitNeeded":true,"lux":3,"relocalizationEnable":false,"userheight":170})";

// Leaves out the closing brace so that a caller can append optional keys before ending the object.
// Values are passed as raw text, which allows a wrong type such as 1 for audiopreview. The fixed
// htmode of 2 and the false isChaperoneInitNeeded differ from the defaults, so a test can tell
// that they were really read.
std::string Required(const std::string& lux, const std::string& height, const std::string& area,
                     const std::string& polygons, const std::string& preview = "true") {
  return R"({"lux":)" + lux + R"(,"htmode":2,"userheight":)" + height + R"(,"chapPlayAreaSize":)" +
         area + R"(,"chapNumPolygon":)" + polygons + R"(,"audiopreview":)" + preview +
         R"(,"isChaperoneInitNeeded":false)";
}

class HmdPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvel::server::SetHmdSettings(HmdSettings{});
    orvel::server::SetPropertyStore(&store_);
    logPath_ = orvel::test::MakeTempSubdir("property") + "/server.log";
    orvel::server::SetServerLogFilePath(logPath_);
  }
  void TearDown() override {
    orvel::server::SetPropertyStore(nullptr);
    orvel::server::SetServerLogFilePath("");
    orvel::server::SetHmdSettings(HmdSettings{});
  }
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  MemoryStore store_;
  std::string logPath_;
};

TEST_F(HmdPropertyTest, DefaultsAreStoredCompactWithSortedKeys) {
  EXPECT_TRUE(SaveHmdProperty());
  EXPECT_EQ(store_.stored, kDefaultText);
  store_.writable = false;
  EXPECT_FALSE(SaveHmdProperty());
}

TEST_F(HmdPropertyTest, ReadRulesNormaliseAndSaveBack) {
  struct Case {
    std::string text;
    int lux, height, area, polygons;
  };
  // The numbers after each text are the expected results. A rejected value becomes the default,
  // not the nearest limit: an area of 129 or 201 gives 170, while 130 and 200 are kept. A polygon
  // count of 4 is kept, but 3 and 8 become 100, and a lux of 0 becomes 3.
  const std::vector<Case> cases = {
      {Required("0", "180", "129", "8") + "}", 3, 180, 170, 100},
      {Required("5", "255", "201", "4") + "}", 5, 255, 170, 4},
      {Required("1", "0", "130", "3") + "}", 1, 0, 130, 100},
      {Required("2", "256", "200", "4") + "}", 2, 170, 200, 4},  // does not fit the record byte
      {Required("2", "-1", "150", "4") + "}", 2, 170, 150, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this reset a row would start from the values the previous one left behind.
    orvel::server::SetHmdSettings(HmdSettings{});
    store_.stored = c.text;
    ASSERT_TRUE(GetHmdProperty());
    HmdSettings s = GetHmdSettings();
    EXPECT_EQ(s.luminance, c.lux);
    EXPECT_EQ(s.htmode, 2);
    EXPECT_EQ(s.userHeight, c.height);
    EXPECT_EQ(s.chapPlayAreaSize, c.area);
    EXPECT_EQ(s.chapNumPolygon, c.polygons);
    EXPECT_TRUE(s.audioPreview);
    EXPECT_FALSE(s.isChaperoneInitNeeded);
    // The stored object now carries the normalised values and all eleven keys.
    EXPECT_EQ(store_.stored, orvel::server::HmdPropertyText(s));
  }
}

TEST_F(HmdPropertyTest, OptionalKeysAreUsedOnlyWhenValid) {
  HmdSettings before;
  // Differs from the default of 0.15, so the check below can tell a kept setting from one reset to
  // its default.
  before.heightUpperMargin = 0.2f;
  orvel::server::SetHmdSettings(before);
  store_.stored = Required("3", "170", "170", "100") +
                  R"(,"heightUpperMargin":1.5,"heightLowerMargin":0.25,)"
                  R"("heuristicSuppressionEnable":false,"relocalizationEnable":true})";
  ASSERT_TRUE(GetHmdProperty());
  HmdSettings s = GetHmdSettings();
  EXPECT_FLOAT_EQ(s.heightUpperMargin, 0.2f);  // outside 0..1: ignored
  EXPECT_FLOAT_EQ(s.heightLowerMargin, 0.25f);
  EXPECT_FALSE(s.heuristicSuppressionEnable);
  EXPECT_TRUE(s.relocalizationEnable);
}

TEST_F(HmdPropertyTest, InvalidObjectKeepsSettingsAndRewritesThem) {
  // A wrong type rejects the whole object even for an optional key, unlike an optional number out
  // of range, which is only skipped.
  const std::vector<std::string> invalid = {
      Required("3", "170", "170", "100", "1") + "}",  // audiopreview not a boolean
      Required("3", "170", "170", "100") + R"(,"relocalizationEnable":0})",
      R"({"lux":3})",  // required keys missing
      "{\"lux\":",     // not JSON
      "",
  };
  HmdSettings before;
  // Not the default of 170, so the rewrite is shown to carry the current settings and not fresh
  // ones.
  before.userHeight = 165;
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    orvel::server::SetHmdSettings(before);
    store_.stored = text;
    // Cleared for each text so that the count of one below covers this read alone.
    store_.writes.clear();
    EXPECT_FALSE(GetHmdProperty());
    EXPECT_EQ(GetHmdSettings().userHeight, 165);
    ASSERT_EQ(store_.writes.size(), 1u);
    EXPECT_EQ(store_.writes[0], orvel::server::HmdPropertyText(before));
  }
  EXPECT_NE(Log().find("[ERROR]HMD Property Error."), std::string::npos) << Log();
}

TEST_F(HmdPropertyTest, UnreadableStoreIsRewrittenAndLongTextEndsInsideTheBuffer) {
  store_.readable = false;
  EXPECT_FALSE(GetHmdProperty());
  // The settings are still the defaults from SetUp, so the rewrite after the failed read produces
  // exactly the default text.
  EXPECT_EQ(store_.stored, kDefaultText);

  // A stored text longer than the buffer: read one byte short, so the parser sees a terminated
  // (and here cut, so invalid) text.
  store_.readable = true;
  // The 600 spaces push the closing brace beyond the 511 bytes that are read.
  store_.stored = Required("3", "170", "170", "100") + "," + std::string(600, ' ') + "}";
  EXPECT_FALSE(GetHmdProperty());
  EXPECT_EQ(store_.lastCapacity, 511);

  // With both directions failing, the read falls through to the rewrite, and the failure of that
  // save is logged as well.
  store_.writable = false;
  store_.readable = false;
  EXPECT_FALSE(GetHmdProperty());
  EXPECT_NE(Log().find("Failed to SaveHmdProperty"), std::string::npos);
}

}  // namespace
