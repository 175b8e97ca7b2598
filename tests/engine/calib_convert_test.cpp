// Calibration conversion: golden head.yaml, failure cases, and the bundle reading its output.
#include "service/calib_convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hand_calib_config.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;
using tamo::CalibConvert;

const std::string kData = ORVEL_TEST_DATA_DIR;

// Binary mode keeps the bytes unchanged for the byte-by-byte comparisons. A file that can't be
// opened gives an empty string and no error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Any earlier content is replaced, and the file is closed on return, so the converter sees the
// complete text.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// head.yaml in tests/data was written by hand from the documented layout.
TEST(CalibConvert, GoldenHeadYamlInWorkingDirectory) {
  const std::string dir = orvel::test::MakeTempSubdir("convert");
  fs::copy_file(kData + "/orvelhmd_conf.json", dir + "/orvelhmd_conf.json");
  // Convert takes no paths: it reads orvelhmd_conf.json and writes head.yaml in the working
  // directory. The test therefore has to run inside its own folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  testing::internal::CaptureStdout();
  const bool first = CalibConvert().Convert();
  const std::string printed = testing::internal::GetCapturedStdout();
  // The first result is read before the second run overwrites the file.
  const std::string once = ReadAll(dir + "/head.yaml");
  const bool second = CalibConvert().Convert();
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // because a failing ASSERT leaves the function at once and later tests would then run in this
  // folder.
  fs::current_path(previous);

  ASSERT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(printed, "YAML file generated successfully.\n");
  EXPECT_EQ(once, ReadAll(kData + "/head.yaml"));
  EXPECT_EQ(ReadAll(dir + "/head.yaml"), once);  // byte-identical on every run
  // No temporary file may be left behind after success.
  EXPECT_FALSE(fs::exists(dir + "/head.yaml.tmp"));
}

TEST(CalibConvert, ReadsCameraMatrixElements) {
  const std::string dir = orvel::test::MakeTempSubdir("elements");
  // The left matrix counts from 1 to 9, so each output value reveals the element it was taken
  // from. The right one stops after six elements, the fewest that still include index 5.
  WriteAll(dir + "/in.json",
           R"({"LeftCameraInstric": {"data": [1, 2, 3, 4, 5, 6, 7, 8, 9]},
               "LeftCameraDistortion": {"data": [0.1, 0.2, 0.3, 0.4, 0.5]},
               "RightCameraInstric": {"data": [11, 0, 13, 0, 15, 16]},
               "RightCameraDistortion": {"data": [-0.1, -0.2, -0.3, -0.4]}})");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CalibConvert::ConvertFile(dir + "/in.json", dir + "/head.yaml"));
  // The captured text is dropped, but the call is needed to give stdout back to the test run.
  testing::internal::GetCapturedStdout();
  const YAML::Node head = YAML::LoadFile(dir + "/head.yaml");
  // The output order is elements 0, 4, 2 and 5 of the row-major matrix, that is fx, fy, cx, cy: 1,
  // 5, 3, 6.
  EXPECT_EQ(head["cameras"][0]["camera"]["intrinsics"]["data"].as<std::vector<double>>(),
            (std::vector<double>{1, 5, 3, 6}));
  EXPECT_EQ(head["cameras"][1]["camera"]["intrinsics"]["data"].as<std::vector<double>>(),
            (std::vector<double>{11, 15, 13, 16}));
  EXPECT_EQ(
      head["cameras"][0]["camera"]["distortion"]["parameters"]["data"].as<std::vector<double>>(),
      (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  // The input describes two cameras only. The other two are still written, with zeros, so that the
  // file holds a full set of four.
  for (int i : {2, 3}) {
    EXPECT_EQ(head["cameras"][i]["camera"]["intrinsics"]["data"].as<std::vector<double>>(),
              (std::vector<double>{0, 0, 0, 0}));
    // The scalar is compared as text, so "0.0" would fail although it is the same number.
    EXPECT_EQ(head["cameras"][i]["camera"]["distortion_limit"].Scalar(), "0");
  }
  // The label is text as well: read as a number, 01 would lose its leading zero.
  EXPECT_EQ(head["camera2camera"][0]["camera"]["label"].Scalar(), "01");
}

TEST(CalibConvert, UnusableInputLeavesHeadYamlUntouched) {
  const std::string dir = orvel::test::MakeTempSubdir("bad");
  const std::string good = ReadAll(kData + "/orvelhmd_conf.json");
  // The short matrix has five elements and lacks index 5, one less than the six accepted above.
  // The largest float is about 3.4e38, so 1e39 and -1e300 are valid doubles in the JSON but don't
  // fit.
  struct Case {
    const char* name;
    std::string json;  // empty: no input file at all
  } cases[] = {
      {"missing file", ""},
      {"not JSON", "{\"LeftCameraInstric\": {\"data\": [1, 2"},
      {"not an object", "[1, 2, 3]"},
      {"key missing", R"({"LeftCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                          "LeftCameraDistortion": {"data": [0,0,0,0]},
                          "RightCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]}})"},
      {"short matrix", R"({"LeftCameraInstric": {"data": [1,0,2,0,3]},
                           "LeftCameraDistortion": {"data": [0,0,0,0]},
                           "RightCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                           "RightCameraDistortion": {"data": [0,0,0,0]}})"},
      {"short distortion", R"({"LeftCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                               "LeftCameraDistortion": {"data": [0,0,0]},
                               "RightCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                               "RightCameraDistortion": {"data": [0,0,0,0]}})"},
      {"not numbers", R"({"LeftCameraInstric": {"data": ["a",0,2,0,3,4,0,0,1]},
                          "LeftCameraDistortion": {"data": [0,0,0,0]},
                          "RightCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                          "RightCameraDistortion": {"data": [0,0,0,0]}})"},
      // The engine reads these as floats: a value no float holds would make it refuse the file.
      {"intrinsic beyond float", R"({"LeftCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                          "LeftCameraDistortion": {"data": [0,0,0,0]},
                          "RightCameraInstric": {"data": [1,0,2,0,1e39,4,0,0,1]},
                          "RightCameraDistortion": {"data": [0,0,0,0]}})"},
      {"distortion beyond float", R"({"LeftCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                          "LeftCameraDistortion": {"data": [0,0,-1e300,0]},
                          "RightCameraInstric": {"data": [1,0,2,0,3,4,0,0,1]},
                          "RightCameraDistortion": {"data": [0,0,0,0]}})"},
  };
  for (const auto& c : cases) {
    const std::string in = dir + "/orvelhmd_conf.json";
    // The input of the previous case has to go first, or the missing-file case could find an older
    // one whenever the order of the cases changes.
    fs::remove(in);
    if (!c.json.empty()) WriteAll(in, c.json);
    // The old content is written again for each case, so damage done by one of them can't affect
    // the next.
    WriteAll(dir + "/head.yaml", "older head.yaml\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CalibConvert::ConvertFile(in, dir + "/head.yaml")) << c.name;
    // The success line must not be printed when the conversion fails.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(ReadAll(dir + "/head.yaml"), "older head.yaml\n") << c.name;
  }
  EXPECT_FALSE(good.empty());
}

// A head.yaml that cannot be written is a failure, not a success.
TEST(CalibConvert, UnwritableOutputIsReportedAsFailure) {
  const std::string dir = orvel::test::MakeTempSubdir("unwritable");
  testing::internal::CaptureStdout();
  // The parent folders don't exist, and the converter is expected to fail and not to create them.
  EXPECT_FALSE(
      CalibConvert::ConvertFile(kData + "/orvelhmd_conf.json", dir + "/no/such/folder/head.yaml"));
  fs::create_directory(dir + "/head.yaml");  // a folder in the way
  EXPECT_FALSE(CalibConvert::ConvertFile(kData + "/orvelhmd_conf.json", dir + "/head.yaml"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The folder must survive, and no temporary file may remain beside it after the failed attempt.
  EXPECT_TRUE(fs::is_directory(dir + "/head.yaml"));
  EXPECT_FALSE(fs::exists(dir + "/head.yaml.tmp"));
}

TEST(CalibConvert, OutputLoadsAsCameraRig) {
  tamo_hand::HandCalibConfig bundle;
  std::string error;
  // The file loaded here is the golden head.yaml. GoldenHeadYamlInWorkingDirectory shows that the
  // converter's output is identical to it, so together the two tests cover the way from the
  // converter to the engine.
  ASSERT_TRUE(tamo_hand::HandCalibConfig::Load(bundle, kData + "/head.yaml",
                                               kData + "/template_left_hand.yaml",
                                               kData + "/template_right_hand.yaml", error))
      << error;
  EXPECT_EQ(bundle.cameraIntrinsics.size(), 4u);
  EXPECT_EQ(bundle.cameraDistortion.size(), 4u);
  EXPECT_EQ(bundle.T_B_C.size(), 4u);
  EXPECT_EQ(bundle.cameraExtrinsics.size(), 3u);
  EXPECT_FLOAT_EQ(bundle.cameraIntrinsics[0][0], 278.4915f);
  // Index 7 is row 1, column 3 of a row-major matrix with four columns, the y part of the
  // translation. The first two cameras sit at -0.038 and 0.038, and their distance of 0.076
  // returns as the x translation of the first extrinsic, index 3.
  EXPECT_FLOAT_EQ(bundle.T_B_C[0][7], -0.038f);
  EXPECT_FLOAT_EQ(bundle.T_B_C[1][7], 0.038f);
  EXPECT_FLOAT_EQ(bundle.cameraExtrinsics[0][3], 0.076f);
}

}  // namespace
