// Calibration settings: document format, validation, fall-back order, undistortion maps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

#include "orvelhmd_setting.h"
#include "platform/folders.h"
#include "tests/common/test_env.h"

using OLHMD::OrvelHMDSetting;

namespace {

// Checks how OrvelHMDSetting turns a calibration into a JSON document and back, and what it does
// when a document is broken or absent. Document() builds a valid text from default values, the
// tests alter it as ordered JSON, WriteFile() puts it on disk, and ReadConfig() is then judged by
// its result, IsReadFinished() and the field values. Two places matter: the current directory,
// which SetUp() points at a new folder for each test, and the documents folder, which the fixture
// does not empty. A test that needs the documents copy gone must therefore delete it itself.
class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("work");
    // The current directory belongs to the whole process, and the working copy of the document is
    // looked up relative to it. A failed ASSERT here keeps the test body from running in some
    // other folder.
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the caller reads it. Parent folders are not created.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A document with a distinctive calibration id and left focal length.
  static std::string Document(const std::string& id, double fx) {
    OrvelHMDSetting s;
    s.CalibrationID = id;
    s.LeftCameraInstric.at<double>(0, 0) = fx;
    // 700 differs from the default of 612, so a test can tell whether the colour keys were taken
    // from the document or left alone.
    s.RGBCameraInstric.at<double>(0, 0) = 700;
    return s.ToJson();
  }
  static std::string DocumentsFile() {
    return orvel::platform::DocumentsDir() + "/LumoraLink/orvelhmd_conf.json";
  }
  std::string work_;
};

TEST_F(SettingTest, FreshObjectWritesDefaultsInKeyOrder) {
  OrvelHMDSetting s;
  EXPECT_FALSE(s.IsReadFinished());
  ASSERT_TRUE(s.WriteConfig(true));
  std::ifstream in(work_ + "/orvelhmd_conf.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ordered_json keeps the keys in file order; the plain json type would sort them by name and
  // hide a changed order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"DeviceID",
                                             "CalibrationID",
                                             "PixelSizeW",
                                             "PixelSizeH",
                                             "LeftCameraInstric",
                                             "RightCameraInstric",
                                             "LeftCameraDistortion",
                                             "RightCameraDistortion",
                                             "R1",
                                             "R2",
                                             "P1",
                                             "P2",
                                             "T",
                                             "SetFocalLength",
                                             "FPLeft",
                                             "FPRight",
                                             "RGBCameraInstric",
                                             "RGBCameraDistortion",
                                             "RGBSetFocalLength"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(doc["CalibrationID"], "Unknown Version");
  EXPECT_EQ(doc["PixelSizeW"].get<double>(), 640.0);
  EXPECT_EQ(doc["PixelSizeH"].get<double>(), 480.0);
  EXPECT_EQ(doc["T"]["type_id"], "opencv-matrix");
  EXPECT_EQ(doc["T"]["dt"], "d");
  EXPECT_EQ(doc["T"]["data"], nlohmann::json::parse("[-80.0, 0.0, 0.0]"));
  EXPECT_NEAR(doc["RGBSetFocalLength"].get<double>(), 0.5, 1e-6);
  // And it reads back.
  OrvelHMDSetting back;
  EXPECT_TRUE(back.ReadConfig(true));
  EXPECT_EQ(back.CalibrationID, "Unknown Version");
}

// Each broken text is tried twice with the same object: first with no other source, then with a
// valid documents copy beside it. The broken file stays in the working folder for the second read,
// so success there proves that a bad document is passed over and does not end the search.
TEST_F(SettingTest, IncompleteOrMisshapenDocumentsCountAsNotRead) {
  const std::string valid = Document("good", 250);
  // Each case alters its own copy of this parsed document, so the changes do not add up from case
  // to case.
  auto doc = nlohmann::ordered_json::parse(valid);
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"only CalibrationID", R"({"CalibrationID":"x"})"});
  cases.push_back({"no CalibrationID", [&] {
                     auto d = doc;
                     d.erase("CalibrationID");
                     return d.dump();
                   }()});
  cases.push_back({"K of 100x100", [&] {
                     auto d = doc;
                     d["LeftCameraInstric"]["rows"] = 100;
                     d["LeftCameraInstric"]["cols"] = 100;
                     // 10000 values match the declared 100x100, so the shape itself is the only
                     // thing wrong with this matrix.
                     d["LeftCameraInstric"]["data"] = std::vector<double>(10000, 1.0);
                     return d.dump();
                   }()});
  cases.push_back({"D of 5", [&] {
                     auto d = doc;
                     d["RightCameraDistortion"]["cols"] = 5;
                     d["RightCameraDistortion"]["data"] = std::vector<double>(5, 0.0);
                     return d.dump();
                   }()});
  cases.push_back({"P as 3x3", [&] {
                     auto d = doc;
                     // R1 is a well-formed 3x3 matrix, while a projection matrix is 3x4.
                     d["P2"] = d["R1"];
                     return d.dump();
                   }()});
  cases.push_back({"T as a number", [&] {
                     auto d = doc;
                     d["T"] = 3;
                     return d.dump();
                   }()});
  cases.push_back({"K value beyond float", [&] {
                     auto d = doc;
                     // Element 4 is row 1, column 1, the vertical focal length. 1e39 is a finite
                     // double but lies above the largest float, about 3.4e38.
                     d["LeftCameraInstric"]["data"][4] = 1e39;
                     return d.dump();
                   }()});
  // Declared shapes are checked before OpenCV sizes a matrix from them: these would ask for
  // 800 MB and 80 GB.
  cases.push_back({"K declared 10000x10000", [&] {
                     auto d = doc;
                     // Only the declared shape grows, the data stays as it was. At 8 bytes a
                     // value, 10000 x 10000 is the 800 MB named above.
                     d["LeftCameraInstric"]["rows"] = 10000;
                     d["LeftCameraInstric"]["cols"] = 10000;
                     return d.dump();
                   }()});
  cases.push_back({"R declared 100000x100000", [&] {
                     auto d = doc;
                     d["R1"]["rows"] = 100000;
                     d["R1"]["cols"] = 100000;
                     return d.dump();
                   }()});
  cases.push_back({"not JSON", "{\"CalibrationID\": "});
  cases.push_back({"empty", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(work_ + "/orvelhmd_conf.json", c.text);
    // The previous round left a valid copy here, which would make the read below succeed. In the
    // first round there may be no file, so the result is ignored.
    std::remove(DocumentsFile().c_str());
    OrvelHMDSetting s;
    EXPECT_FALSE(s.ReadConfig(true));
    EXPECT_FALSE(s.IsReadFinished());
    EXPECT_EQ(s.CalibrationID, "Unknown Version");  // defaults stay
    // A matrix of a refused document must not stay behind in the object, which the 100x100 case
    // would show.
    EXPECT_EQ(s.LeftCameraInstric.size(), cv::Size(3, 3));
    // The next source is used: the documents folder's copy.
    WriteFile(DocumentsFile(), valid);
    EXPECT_TRUE(s.ReadConfig(true));
    EXPECT_EQ(s.CalibrationID, "good");
  }
}

TEST_F(SettingTest, SourcesAndColourKeys) {
  OrvelHMDSetting probe;  // creates the documents folder
  WriteFile(DocumentsFile(), Document("documents", 230));
  WriteFile(work_ + "/orvelhmd_conf.json", Document("working", 260));
  OrvelHMDSetting s;
  ASSERT_TRUE(s.ReadConfig(true));
  EXPECT_EQ(s.CalibrationID, "working");  // the working folder wins
  EXPECT_EQ(s.LeftCameraInstric.at<double>(0, 0), 260);
  EXPECT_EQ(s.RGBCameraInstric.at<double>(0, 0), 612);  // colour keys not read here
  ASSERT_TRUE(s.ReadConfigFromFile(work_ + "/orvelhmd_conf.json"));
  EXPECT_EQ(s.RGBCameraInstric.at<double>(0, 0), 700);  // but here
  EXPECT_FALSE(s.ReadConfigFromFile(work_ + "/missing.json"));
  // A failed read clears the flag even though the read before it succeeded.
  EXPECT_FALSE(s.IsReadFinished());
  // T stored as a 3x1 vector (as the stereo calibration writes it) is accepted as it is.
  auto doc = nlohmann::ordered_json::parse(Document("column", 240));
  // Only the declared shape changes; the three values stay as they are.
  doc["T"]["rows"] = 3;
  doc["T"]["cols"] = 1;
  WriteFile(work_ + "/orvelhmd_conf.json", doc.dump());
  ASSERT_TRUE(s.ReadConfig(true));
  EXPECT_EQ(s.T.rows, 3);
  // A scalar beyond float's range reads as absent instead of an undefined conversion.
  doc["FPLeft"] = 1e39;
  // The key after the unusable one must still be read, and with its sign. Unlike a matrix element
  // beyond float's range, a scalar of this kind does not make the whole document fail.
  doc["FPRight"] = -2.5;
  WriteFile(work_ + "/orvelhmd_conf.json", doc.dump());
  ASSERT_TRUE(s.ReadConfig(true));
  EXPECT_EQ(s.FPLeft, 0.0f);
  EXPECT_EQ(s.FPRight, -2.5f);
  // Nothing anywhere: false, defaults.
  std::remove((work_ + "/orvelhmd_conf.json").c_str());
  std::remove(DocumentsFile().c_str());
  OrvelHMDSetting none;
  EXPECT_FALSE(none.ReadConfig(true));
}

// Assigning a cv::Mat copies only its header and shares the data, so member-wise assignment ties
// both objects to the same values. The copy constructor has to clone the matrices to avoid that.
// The default P1(0,0) of 1 shows which of the two happened.
TEST_F(SettingTest, CopyIsDeepAssignmentShares) {
  OrvelHMDSetting a;
  OrvelHMDSetting copy(a);
  copy.P1.at<double>(0, 0) = 9;
  EXPECT_EQ(a.P1.at<double>(0, 0), 1);
  OrvelHMDSetting assigned;
  assigned = a;
  assigned.P1.at<double>(0, 0) = 7;
  EXPECT_EQ(a.P1.at<double>(0, 0), 7);
}

TEST_F(SettingTest, UndistortionMapsUseReducedFocalLength) {
  OrvelHMDSetting s;
  s.P1 = (cv::Mat_<double>(3, 4) << 250, 0, 320, 0, 0, 250, 240, 0, 0, 0, 1, 0);
  s.P2 = (cv::Mat_<double>(3, 4) << 250, 0, 320, -16000, 0, 250, 240, 0, 0, 0, 1, 0);
  cv::Mat m1, m2;
  s.GetUndistortionMatrix(bx_left, m1, m2, false);
  ASSERT_EQ(m1.size(), cv::Size(640, 480));
  ASSERT_EQ(m1.type(), CV_32FC1);
  cv::Mat r1, r2;
  // The expected focal length is 0.9 x 250 = 225, while the principal point stays at 320, 240. The
  // maps must equal OpenCV's own for this matrix exactly, hence the norm of 0.
  const cv::Mat p = (cv::Mat_<double>(3, 4) << 225, 0, 320, 0, 0, 225, 240, 0, 0, 0, 1, 0);
  cv::fisheye::initUndistortRectifyMap(s.LeftCameraInstric, s.LeftCameraDistortion, s.R1, p,
                                       cv::Size(640, 480), CV_32FC1, r1, r2);
  EXPECT_EQ(cv::norm(m1, r1, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(m2, r2, cv::NORM_INF), 0.0);
  // Colour: f = 0.5 / 1.92 x 1632 = 425, principal point at the centre.
  s.GetUndistortionMatrix(bx_left, m1, m2, true);
  EXPECT_EQ(m1.size(), cv::Size(1632, 1224));
  // The centre pixel maps to the colour camera's principal point.
  EXPECT_NEAR(m1.at<float>(612, 816), 816.0f, 0.5f);
  // m1 holds the source x and m2 the source y. at() takes the row first: row 612 of 1224 and
  // column 816 of 1632 are the middle.
  EXPECT_NEAR(m2.at<float>(612, 816), 612.0f, 0.5f);
}

}  // namespace
