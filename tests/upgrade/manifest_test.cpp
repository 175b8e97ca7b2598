// Firmware manifest reading, image names confined to the firmware folder, CRC-32 checks and the
// version-text helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/test_env.h"
#include "upgrade/orvelhmd_fwdl.h"

namespace fs = std::filesystem;
using namespace orvel::upgrade;

namespace {

// Writes small manifests and image files into a temporary firmware folder and checks what the
// readers make of them, then checks the version-text helpers on plain strings. The fixture makes
// that folder the working directory, because the manifest path and the image names are relative to
// it. Each Manifest call replaces the whole file, and the next library call reads it afresh, so
// one test can step through many documents.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs in a fresh working folder with a "hmd_firmwares" folder.
class FirmwareFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = orvel::test::MakeTempSubdir("fw");
    fs::current_path(dir_);
    fs::create_directories("hmd_firmwares");
  }
  // The working directory belongs to the whole process, so it must be put back for the tests that
  // follow.
  void TearDown() override { fs::current_path(old_); }
  void Manifest(const std::string& json) { WriteFile("hmd_firmwares/version.json", json); }
  fs::path old_;
  std::string dir_;
};

TEST_F(FirmwareFolderTest, ManifestKeepsStringMembersOnly) {
  Manifest(R"({"MCU_VER":"12","MCU_CRC32":17,"mode":"TestOK","nested":{"a":"b"},"T":"\u00e9"})");
  FirmwareManifest m = ReadFirmwareManifest(kManifestPath);
  // The number and the nested object are dropped without the rest of the document being refused.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["MCU_VER"], L"12");
  EXPECT_EQ(m["mode"], L"TestOK");
  EXPECT_EQ(m["T"], L"\x00e9");
  EXPECT_EQ(m.count("MCU_CRC32"), 0u);
}

TEST_F(FirmwareFolderTest, MalformedManifestsAreEmpty) {
  const char* docs[] = {R"({"a":"1",})", "[]", R"(["x"])", "\"text\"", "7", "true", ""};
  for (const char* doc : docs) {
    Manifest(doc);
    testing::internal::CaptureStdout();
    FirmwareManifest m = ReadFirmwareManifest(kManifestPath);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m.empty()) << doc;
    // Three outcomes: an empty array is silent, broken JSON reports a byte position, and valid
    // JSON that is no object gives a plain error. The comma picks out the one malformed document
    // here, so a valid array with a comma would land in the wrong branch.
    if (std::string(doc) == "[]")
      EXPECT_EQ(out, "");
    else if (std::string(doc).find(',') != std::string::npos || !*doc)
      EXPECT_EQ(out.rfind("JSON parse error at byte ", 0), 0u) << doc << out;
    else
      EXPECT_EQ(out.rfind("Error: ", 0), 0u) << doc << out;
  }
  fs::remove("hmd_firmwares/version.json");
  EXPECT_TRUE(ReadFirmwareManifest(kManifestPath).empty());
}

TEST_F(FirmwareFolderTest, ImageNamesStayInsideTheFirmwareFolder) {
  struct Case {
    const char* head;
    const char* ver;
    const char* foot;
    const wchar_t* expected;
  };
  // The values pass through JSON as well: the literal with four backslashes puts two in the file,
  // which decode to the single backslash under test.
  const Case cases[] = {
      {"mcu_", "1.2", ".bin", L"./hmd_firmwares/mcu_1.2.bin"},
      {"../../etc/", "passwd", "", L""},
      {"", "..", "", L""},
      {"a\\\\b", "1", ".bin", L""},
      {"/abs", "1", ".bin", L""},
  };
  for (const Case& c : cases) {
    // The values are pasted in unescaped, so a case has to supply text that is already valid
    // inside a JSON string.
    Manifest(std::string("{\"X_HEAD\":\"") + c.head + "\",\"X_VER\":\"" + c.ver +
             "\",\"X_FOOT\":\"" + c.foot + "\"}");
    EXPECT_EQ(MakeFirmwareFileName("X_HEAD", "X_VER", "X_FOOT"), c.expected) << c.head;
  }
  // A missing part gives an empty name, not a name made of the remaining two.
  Manifest(R"({"X_HEAD":"a","X_VER":"1"})");
  EXPECT_EQ(MakeFirmwareFileName("X_HEAD", "X_VER", "X_FOOT"), L"");
  Manifest("{\"X_HEAD\":\"" + std::string(1100, 'a') + "\",\"X_VER\":\"1\",\"X_FOOT\":\".b\"}");
  EXPECT_EQ(MakeFirmwareFileName("X_HEAD", "X_VER", "X_FOOT"), L"");
}

TEST_F(FirmwareFolderTest, CrcChecks) {
  WriteFile("hmd_firmwares/img.bin", "123456789");
  const std::wstring img = L"./hmd_firmwares/img.bin";
  // This is the standard CRC-32 check value for the nine digits.
  EXPECT_EQ(FileCRC32(img), 0xCBF43926u);
  EXPECT_EQ(FileCRC32(L"./hmd_firmwares/none.bin"), 0u);

  struct Case {
    const wchar_t* crc;  // nullptr: no member
    const wchar_t* path;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, L"./hmd_firmwares/none.bin", true},  // not checked
      {L"CBF43926", img.c_str(), true},
      {L"0xcbf43926", img.c_str(), true},
      {L"  0XCBF43926zz", img.c_str(), true},
      {L"CBF43927", img.c_str(), false},
      {L"CBF43926", L"./hmd_firmwares/none.bin", false},
      {L"", L"./hmd_firmwares/none.bin", false},  // no digits: not a check that passes
      {L"zz", L"./hmd_firmwares/none.bin", false},
      {L"0", L"./hmd_firmwares/none.bin", false},  // a missing image never passes
  };
  for (const Case& c : cases) {
    FirmwareManifest m;
    // The member is added only when given, which keeps absent apart from empty: no member skips
    // the check, while an empty text fails it.
    if (c.crc) m["P_CRC32"] = c.crc;
    EXPECT_EQ(VerifyFirmwareCRC32(c.path, m, "P_CRC32"), c.ok) << (c.crc ? "crc" : "none");
  }
  uint32_t v = 0;
  // Nine F digits after the 1 need more than 32 bits; the text is still accepted and gives
  // 0xFFFFFFFF.
  EXPECT_TRUE(ParseCrcText(L"1FFFFFFFFF", v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(VersionTextTest, Helpers) {
  struct Triple {
    const wchar_t* text;
    int a, b, c;
  };
  // Runs of digits count wherever they stand, missing ones are 0 and a fourth is ignored. A number
  // too big for int becomes 0 without disturbing those after it.
  const Triple triples[] = {{L"v2 rev10", 2, 10, 0},
                            {L"1.2.3.4", 1, 2, 3},
                            {L"", 0, 0, 0},
                            {L"99999999999.1.2", 0, 1, 2}};
  for (const Triple& t : triples) {
    VersionTriple v = ParseVersionTriple(t.text);
    EXPECT_EQ(v.major, t.a);
    EXPECT_EQ(v.minor, t.b);
    EXPECT_EQ(v.patch, t.c);
  }
  EXPECT_EQ(FormatVersionChange(L"ZCHMD Rf", {1, 0, 3}, {1, 0, 4}), L"ZCHMD Rf 1.0.3 -> 1.0.4");
  // The text ends at the blank and the dashes go, but the zero in 02 stays.
  EXPECT_EQ(VersionFirstToken(L"1-02-3 build"), L"1023");
  EXPECT_EQ(VersionFirstToken(L""), L"");
  EXPECT_EQ(RemoveDots(L"1.0.2"), L"102");
  EXPECT_TRUE(IsInstalledOlder(MakeVersionPair(3, 4)));
  // A comparison by subtraction would go wrong here: the difference wraps to -1 in 32 bits and
  // would make the installed version look older.
  EXPECT_FALSE(IsInstalledOlder(MakeVersionPair(INT32_MAX, INT32_MIN)));
  EXPECT_FALSE(IsInstalledOlder(MakeVersionPair(-1, -2)));
}

}  // namespace
