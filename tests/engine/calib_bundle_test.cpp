// Calibration bundle: the shipped test assets, every required key missing in turn, LED shift
// and hand-file reloads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/hand_calib_config.h"
#include "tests/common/test_env.h"

namespace {

using tamo_hand::HandCalibConfig;

// The three paths below are built from kData, so it has to stay first: globals of one source file
// are initialised in the order of their definitions.
const std::string kData = ORVEL_TEST_DATA_DIR;
const std::string kHead = kData + "/head.yaml";
const std::string kLeft = kData + "/template_left_hand.yaml";
const std::string kRight = kData + "/template_right_hand.yaml";

// The folder is made on the first call and shared by all later ones, so two tests using the same
// name would overwrite each other's file. The stream is closed on return, which makes the file
// complete before a caller loads it.
std::string Write(const std::string& name, const YAML::Node& node) {
  static const std::string dir = orvel::test::MakeTempSubdir("bundle");
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << node;
  return path;
}

// Text is written as it stands, for content that isn't valid YAML and so can't be produced from a
// node.
std::string WriteText(const std::string& name, const std::string& text) {
  static const std::string dir = orvel::test::MakeTempSubdir("bundle_text");
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return path;
}

TEST(HandCalibConfig, LoadsTestAssets) {
  const HandCalibConfig c(kHead, kLeft, kRight);
  // This has to be an ASSERT, since the loop below indexes both hands. Index 0 is the left hand
  // and index 1 the right one.
  ASSERT_EQ(c.ledModels.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    // The lists are flat, three floats for each LED, so 45 values are 15 LEDs.
    EXPECT_EQ(c.ledModels[h].size(), 45u);
    EXPECT_EQ(c.ledNormals[h].size(), 45u);
    // A hand file needs only 12 values for this matrix, as the length case in
    // EachRequiredKeyMissing shows, while 16 are held after loading.
    EXPECT_EQ(c.T_B_GP[h].size(), 16u);
    EXPECT_FLOAT_EQ(c.AccelT(h)[0], 1.0f);
    EXPECT_FLOAT_EQ(c.GyroK(h)[2], 1.0f);
  }
  // Positions are moved 0.9 mm inwards along their normals.
  const YAML::Node left = YAML::LoadFile(kLeft);
  // The raw values are read straight from the file, so the expected shift is computed
  // independently of the loader.
  const auto raw = left["gp"]["models"]["data"].as<std::vector<float>>();
  const auto nrm = left["gp"]["models_norm"]["data"].as<std::vector<float>>();
  for (size_t i = 0; i < raw.size(); ++i)
    EXPECT_FLOAT_EQ(c.ledModels[0][i], raw[i] - 0.0009f * nrm[i]);
  // The two hands mirror each other, so the right model differs from the left one.
  EXPECT_NE(c.ledModels[0], c.ledModels[1]);
}

// Each required key removed in turn: a clear error naming it, never a crash.
TEST(HandCalibConfig, EachRequiredKeyMissing) {
  // Each edit works on a freshly loaded document. The higher indices, such as cameras[3] and
  // camera2camera[2], check that the message names the entry at fault and not just the first one.
  // The last four cases keep the key but give it too few values or one that isn't a number.
  struct Case {
    const char* file;  // "head" or "hand"
    std::function<void(YAML::Node&)> edit;
    const char* expected;  // part of the error text
  } cases[] = {
      {"head", [](YAML::Node& n) { n.remove("cameras"); }, "cameras missing"},
      {"head", [](YAML::Node& n) { n.remove("camera2camera"); }, "camera2camera missing"},
      {"head", [](YAML::Node& n) { n["cameras"][0].remove("camera"); },
       "cameras[0].camera missing"},
      {"head", [](YAML::Node& n) { n["cameras"][1]["camera"].remove("intrinsics"); },
       "cameras[1].camera.intrinsics"},
      {"head", [](YAML::Node& n) { n["cameras"][0]["camera"]["intrinsics"].remove("data"); },
       "cameras[0].camera.intrinsics.data missing"},
      {"head", [](YAML::Node& n) { n["cameras"][2]["camera"]["distortion"].remove("parameters"); },
       "cameras[2].camera.distortion.parameters"},
      {"head", [](YAML::Node& n) { n["cameras"][3].remove("T_B_C"); }, "cameras[3].T_B_C missing"},
      {"head", [](YAML::Node& n) { n["camera2camera"][2]["camera"].remove("extrinsics"); },
       "camera2camera[2].camera.extrinsics"},
      {"head", [](YAML::Node& n) { n["cameras"][0]["T_B_C"]["data"] = "text"; },
       "T_B_C.data is not a list"},
      {"hand", [](YAML::Node& n) { n.remove("imu_intrinsics"); }, "imu_intrinsics missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["acc"].remove("T"); },
       "imu_intrinsics.acc.T missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["acc"].remove("K"); },
       "imu_intrinsics.acc.K missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["acc"].remove("B"); },
       "imu_intrinsics.acc.B missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"].remove("gyro"); },
       "imu_intrinsics.gyro missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["gyro"].remove("T"); },
       "imu_intrinsics.gyro.T missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["gyro"].remove("K"); },
       "imu_intrinsics.gyro.K missing"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["gyro"].remove("B"); },
       "imu_intrinsics.gyro.B missing"},
      {"hand", [](YAML::Node& n) { n["imu_extrinsics"].remove("T_B_GP"); },
       "imu_extrinsics.T_B_GP missing"},
      {"hand",
       [](YAML::Node& n) { n["imu_intrinsics"]["acc"]["K"]["data"] = std::vector<float>(8, 1.0f); },
       "acc.K.data holds 8 values, 9 needed"},
      {"hand",
       [](YAML::Node& n) {
         // One value less than needed, to find the exact limit of the length check.
         n["imu_intrinsics"]["gyro"]["B"]["data"] = std::vector<float>(2, 0.0f);
       },
       "gyro.B.data holds 2 values, 3 needed"},
      {"hand",
       [](YAML::Node& n) { n["imu_extrinsics"]["T_B_GP"]["data"] = std::vector<float>(11, 0.0f); },
       "T_B_GP.data holds 11 values, 12 needed"},
      {"hand", [](YAML::Node& n) { n["imu_intrinsics"]["acc"]["T"]["data"][4] = "x"; },
       "not a number"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const bool head = std::string(c.file) == "head";
    // Copies of a YAML::Node share their data, so a key removed from a shared document would also
    // be gone in the cases that follow. Loading the file again avoids that.
    YAML::Node node = YAML::LoadFile(head ? kHead : kLeft);
    c.edit(node);
    // The running number gives each case its own file, which stays in the folder for inspection
    // after a failure.
    const std::string path = Write("case" + std::to_string(i++) + ".yaml", node);
    HandCalibConfig bundle;
    std::string error;
    // Only one of the three files is the edited one; the other two are the intact assets, so the
    // error must come from the edit. Hand cases go in as the left hand.
    EXPECT_FALSE(
        HandCalibConfig::Load(bundle, head ? path : kHead, head ? kLeft : path, kRight, error))
        << c.expected;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // Three files are loaded together, so the message also has to say which of them is at fault.
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST(HandCalibConfig, UnreadableFiles) {
  std::string error;
  HandCalibConfig bundle;
  EXPECT_FALSE(HandCalibConfig::Load(bundle, kData + "/no_such_head.yaml", kLeft, kRight, error));
  EXPECT_NE(error.find("no_such_head.yaml: cannot be opened"), std::string::npos) << error;
  // The brackets don't match, so the parser fails before any key is looked up. Its wording belongs
  // to the YAML library, which is why only a non-empty error is expected.
  const std::string broken = WriteText("broken.yaml", "cameras: [ {camera: \n  - ]]\n");
  EXPECT_FALSE(HandCalibConfig::Load(bundle, broken, kLeft, kRight, error));
  EXPECT_FALSE(error.empty());
  // The constructor reports failure by an exception, while Load returns false and fills in the
  // error text. The broken file is passed as the right hand this time.
  EXPECT_THROW(HandCalibConfig(kHead, kLeft, broken), YAML::Exception);
}

TEST(HandCalibConfig, HandFileDetails) {
  // Two cameras and one camera2camera entry.
  YAML::Node rig = YAML::LoadFile(kHead);
  // The shorter lists are put together from entries of the original before they replace it, so the
  // remaining cameras keep their real values.
  YAML::Node cams(YAML::NodeType::Sequence), c2c(YAML::NodeType::Sequence);
  cams.push_back(rig["cameras"][0]);
  cams.push_back(rig["cameras"][1]);
  c2c.push_back(rig["camera2camera"][0]);
  rig["cameras"] = cams;
  rig["camera2camera"] = c2c;
  const std::string small = Write("two_cameras.yaml", rig);

  // One LED at (0.01, 0, 0) facing +x, and a K matrix with off-diagonal values.
  YAML::Node hand = YAML::LoadFile(kLeft);
  // The model and its normals must be shortened together, because each position is shifted along
  // the normal at the same index.
  hand["gp"]["models"]["data"] = std::vector<float>{0.01f, 0, 0};
  hand["gp"]["models_norm"]["data"] = std::vector<float>{1, 0, 0};
  // The diagonal is 2, 3, 4 and every other entry is 7. AccelK has to pick the values at 0, 4 and
  // 8 of the row-major list; taking the first three would give 2, 7, 7.
  hand["imu_intrinsics"]["acc"]["K"]["data"] = std::vector<float>{2, 7, 7, 7, 3, 7, 7, 7, 4};
  const std::string oneLed = Write("one_led.yaml", hand);

  const HandCalibConfig c(small, oneLed, kRight);
  EXPECT_EQ(c.cameraIntrinsics.size(), 2u);
  EXPECT_EQ(c.cameraDistortion.size(), 2u);
  EXPECT_EQ(c.T_B_C.size(), 2u);
  // The number of extrinsics follows the camera2camera list and isn't derived from the number of
  // cameras.
  EXPECT_EQ(c.cameraExtrinsics.size(), 1u);
  ASSERT_EQ(c.ledModels[0].size(), 3u);
  // 0.01 - 0.0009 * 1 = 0.0091, the shift along a normal that points to +x.
  EXPECT_FLOAT_EQ(c.ledModels[0][0], 0.0091f);
  EXPECT_EQ(c.AccelK(0)[0], 2.0f);
  EXPECT_EQ(c.AccelK(0)[1], 3.0f);
  EXPECT_EQ(c.AccelK(0)[2], 4.0f);

  // A hand file without LED data loads with empty LED lists.
  YAML::Node bare = YAML::LoadFile(kRight);
  bare.remove("gp");
  const std::string noLeds = Write("no_leds.yaml", bare);
  const HandCalibConfig d(kHead, kLeft, noLeds);
  // The reduced file was loaded as the right hand, hence index 1.
  EXPECT_TRUE(d.ledModels[1].empty());
  EXPECT_TRUE(d.ledNormals[1].empty());
}

TEST(HandCalibConfig, ReloadingHandFiles) {
  HandCalibConfig c(kHead, kLeft, kRight);
  // This copy is the state right after start-up, against which the reloads below are measured.
  const HandCalibConfig original = c;

  // A reload without LED data keeps the positions where they are: no second inward shift.
  YAML::Node bare = YAML::LoadFile(kLeft);
  bare.remove("gp");
  bare["imu_intrinsics"]["gyro"]["B"]["data"] = std::vector<float>{0.5f, 0.25f, -0.5f};
  const std::string noLeds = Write("reload_no_leds.yaml", bare);
  std::string error;
  // Repeating the reload makes a wrong shift add up: three rounds would move the LEDs by 2.7 mm in
  // all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.LoadHandFile(0, noLeds, error)) << error;
  EXPECT_EQ(c.ledModels[0], original.ledModels[0]);
  // 0.5 has an exact float form, so plain equality works. It also shows that the reload took
  // effect although the LED positions stayed the same.
  EXPECT_EQ(c.GyroB(0)[0], 0.5f);
  EXPECT_EQ(c.GyroB(1)[0], original.GyroB(1)[0]);  // the other hand untouched
  EXPECT_EQ(c.ledModels[1], original.ledModels[1]);

  // Reloading the full file gives the start-up positions again.
  ASSERT_TRUE(c.LoadHandFile(0, kLeft, error)) << error;
  EXPECT_EQ(c.ledModels[0], original.ledModels[0]);

  // A failing reload leaves the bundle as it was.
  YAML::Node broken = YAML::LoadFile(kLeft);
  // The file contains a valid new accelerometer bias as well as a missing gyro key. If values were
  // stored as they are read, the 9s could already be in the bundle when the failure is found.
  broken["imu_intrinsics"]["acc"]["B"]["data"] = std::vector<float>{9, 9, 9};
  broken["imu_intrinsics"]["gyro"].remove("K");
  const std::string bad = Write("reload_bad.yaml", broken);
  EXPECT_FALSE(c.LoadHandFile(0, bad, error));
  EXPECT_NE(error.find("imu_intrinsics.gyro.K missing"), std::string::npos) << error;
  EXPECT_EQ(c.AccelB(0)[0], original.AccelB(0)[0]);
  // The file is valid, so the refusal comes from the index: the hands are 0 and 1.
  EXPECT_FALSE(c.LoadHandFile(2, kLeft, error));
}

TEST(HandCalibConfig, CopyAndMove) {
  HandCalibConfig a(kHead, kLeft, kRight);
  // The targets are created empty and assigned afterwards, which runs the assignment operators and
  // not the copy and move constructors.
  HandCalibConfig copy;
  copy = a;
  EXPECT_EQ(copy.ledModels, a.ledModels);
  EXPECT_EQ(copy.imuIntrinsics[0], a.imuIntrinsics[0]);
  HandCalibConfig moved;
  moved = std::move(a);
  // The comparison uses copy because the move has emptied a.
  EXPECT_EQ(moved.ledModels, copy.ledModels);
  EXPECT_EQ(moved.cameraIntrinsics, copy.cameraIntrinsics);
  EXPECT_TRUE(a.ledModels.empty());  // NOLINT(bugprone-use-after-move): the move empties the source
  EXPECT_TRUE(a.cameraIntrinsics.empty());
  // Moving an object onto itself must keep its contents. std::vector makes no such promise for its
  // own move assignment, so the bundle's operator can't simply pass the operation on to its
  // members.
  moved = std::move(moved);
  EXPECT_EQ(moved.ledModels, copy.ledModels);
}

// The engine's components each keep a copy of the bundle. Reloading a hand or reassigning the
// original must leave the documents those copies hold alone.
TEST(HandCalibConfig, CopiesKeepTheirOwnDocuments) {
  // The LED list serves as the mark by which the tests below recognise which hand file a document
  // came from.
  const auto leds = [](const YAML::Node& hand) {
    return hand["gp"]["models"]["data"].as<std::vector<float>>();
  };
  const std::vector<float> leftLeds = leds(YAML::LoadFile(kLeft)),
                           rightLeds = leds(YAML::LoadFile(kRight));
  // If both files had the same LEDs, exchanged documents would go unnoticed and the checks below
  // would prove nothing.
  ASSERT_NE(leftLeds, rightLeds);

  HandCalibConfig original(kHead, kLeft, kRight);
  // Copying a YAML::Node yields another handle to the same data, and assigning to one handle can
  // change what the others see. The bundle therefore has to clone its documents when it is copied.
  const HandCalibConfig held = original;
  YAML::Node marked = YAML::LoadFile(kLeft);
  // The extra key changes nothing that is read as calibration; it only shows which bundle holds
  // the reloaded document.
  marked["marker"] = "reloaded";
  const std::string reload = Write("marked_left.yaml", marked);
  std::string error;
  ASSERT_TRUE(original.LoadHandFile(0, reload, error)) << error;
  EXPECT_TRUE(original.leftNode["marker"]);
  EXPECT_FALSE(held.leftNode["marker"]);

  // The hand files are exchanged, so after the assignment a document shared with held would show
  // the LEDs of the wrong hand.
  const HandCalibConfig swapped(kHead, kRight, kLeft);
  original = swapped;  // copy assignment
  EXPECT_EQ(leds(held.leftNode), leftLeds);
  EXPECT_EQ(leds(held.rightNode), rightLeds);
  original = HandCalibConfig(kHead, kRight, kLeft);  // move assignment
  EXPECT_EQ(leds(held.leftNode), leftLeds);
  EXPECT_EQ(leds(held.rightNode), rightLeds);
  // The temporary was built with the right-hand file in the left place, so this confirms that the
  // move assignment really replaced the document.
  EXPECT_EQ(leds(original.leftNode), rightLeds);
}

}  // namespace
