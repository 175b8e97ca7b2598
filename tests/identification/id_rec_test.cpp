// The identification driver's construction: member defaults, cameras, LED models, assets, and
// calibrations the engine refuses.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cfloat>
#include <filesystem>
#include <fstream>

#include "core/engine_log.h"
#include "core/vesk_api.h"
#include "idrec_fixture.h"
#include "tests/common/test_env.h"

namespace {

using namespace tamo_hand;
using idrec_test::MakeIdRec;
using idrec_test::Scene;

// Builds one driver and checks it before any frame is processed, so every value here comes from
// the constructor or from the calibration handed to it. ASSERT is used for the sizes that later
// lines index by, since an EXPECT would carry on into an out-of-range read.
TEST(IdRecConstruction, DefaultsCamerasAndModels) {
  auto id = MakeIdRec();
  // The inner rectangle keeps a 5-pixel margin on each side of the 640 x 480 image: 5 + 630 = 635
  // and 5 + 470 = 475.
  EXPECT_EQ(id->innerRect_, cv::Rect(5, 5, 630, 470));
  EXPECT_EQ(id->fullRect_, cv::Rect(0, 0, 640, 480));
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(id->restart[h]);
    EXPECT_TRUE(id->imuUnreliable[h]);
    EXPECT_EQ(id->referenceCamera[h], -1);
    EXPECT_EQ(id->missCounts[h], 0);
    // Before a first identification the time is DBL_MAX, not 0, so it must not be used as a real
    // timestamp.
    EXPECT_EQ(id->lastIdentificationTime[h], DBL_MAX);
    EXPECT_TRUE(id->replayQueues[h].empty());
    EXPECT_TRUE(id->threePointQueues[h].empty());
    EXPECT_FALSE(id->lost[h]);
    EXPECT_EQ(id->optimizers[h].FrameCount(), 0);
  }
  EXPECT_FALSE(id->blobViewFlag || id->regionViewFlag || id->classificationViewFlag ||
               id->threePointViewFlag);
  EXPECT_FALSE(id->projectionOption || id->classificationOption);
  QuatTransformation relation(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3));
  EXPECT_FALSE(id->HandsRelation(&relation)) << "hands not close";
  EXPECT_EQ(id->missLimit, 0);
  EXPECT_EQ(id->initFrameMinimum, 2);
  EXPECT_FLOAT_EQ(id->minViewAngle, 70.0f);
  EXPECT_EQ(id->gravity_, Scene().gravity);

  // One camera per intrinsics entry, named by its decimal index; the four slots of head.yaml.
  ASSERT_EQ(id->cameraGroup->cameras.size(), Scene().calib.cameraIntrinsics.size());
  ASSERT_EQ(id->cameraGroup->cameras.size(), 4u);
  // std::to_string promotes the uint8_t to int, so index 2 gives "camera2" and not a control
  // character.
  for (uint8_t c = 0; c < 4; ++c)
    EXPECT_EQ(id->cameraGroup->GetCamera(c)->CameraName(), "camera" + std::to_string(c));
  EXPECT_EQ(id->cameraToCamera.size(), Scene().calib.cameraExtrinsics.size());
  EXPECT_EQ(id->cameraMounts.size(), 4u);
  EXPECT_EQ(id->gripExtrinsics.size(), 2u);

  // Two LED models, left first, with the grip extrinsic as a re-orthonormalised matrix.
  ASSERT_EQ(id->ledModels.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    EXPECT_EQ(id->ledModels[h]->ledPoints, Scene().ledPoints[h]);
    EXPECT_EQ(id->ledModels[h]->ledNormals, Scene().ledNormals[h]);
    // The grip matrix needs a tolerance because re-orthonormalising changes its last digits, while
    // the points and normals above must match exactly.
    EXPECT_TRUE(id->ledModels[h]->grip.isApprox(Scene().T_B_GP[h].Matrix(), 1e-6));
  }
  // The models are held through pointers, so equality here means the identifier works on the
  // driver's own objects, not on equal copies.
  EXPECT_EQ(id->identifier->models, id->ledModels);
  EXPECT_EQ(id->identifier->cameraGroup, id->cameraGroup);
  EXPECT_EQ(id->refiner->LedCount(), 15);
  EXPECT_TRUE(id->oneHandRecovery && id->twoHandRecovery && id->monoRecovery);

  // No detector model in the working folder: status 0, and construction went on.
  EXPECT_EQ(id->DetectorStatus(), 0);
  // An empty frame regains nothing.
  HandRecoveryResult r;
  EXPECT_FALSE(id->oneHandRecovery->RecoverOneHand(TrackingFrame(), r, {5, 5}));
  std::vector<HandRecoveryResult> two;
  // The result list starts empty and must come back with one entry per hand even when nothing is
  // found; callers tell failure by the valid flag, not by the size.
  id->twoHandRecovery->RecoverTwoHands(two, TrackingFrame(), {5, 5});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two[0].valid || two[1].valid);
}

TEST(IdRecConstructionDeathTest, MissingCodingTableEndsTheProcess) {
  // The threadsafe style starts the test program again for the child process, so the child does
  // not inherit a half-copied set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string empty = orvel::test::MakeTempSubdir("no-assets");
  EXPECT_EXIT(
      {
        std::filesystem::current_path(empty);
        const auto& s = Scene();
        IDRec id(s.calib, s.ledPoints, s.ledNormals, s.gravity);
      },
      testing::ExitedWithCode(254), "");
}

// The log callback is a plain function with no user data, so its lines have to be gathered in a
// global.
std::vector<std::string> gLog;
void Collect(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  // Cuts a message to 511 characters plus the terminator, so text searched for in the log has to
  // appear before that point.
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  gLog.emplace_back(line);
}

// Writes the test left-hand file with its last `drop` LEDs (points and normals) removed.
std::string LeftHandWithout(const std::string& dir, int dropPoints, int dropNormals) {
  YAML::Node hand = YAML::LoadFile(std::string(ORVEL_TEST_DATA_DIR) + "/template_left_hand.yaml");
  for (auto [key, drop] :
       {std::pair<const char*, int>{"models", dropPoints}, {"models_norm", dropNormals}}) {
    // A YAML::Node is a handle to shared data, so the assignments to m below change the hand that
    // is written out.
    YAML::Node m = hand["gp"][key];
    auto data = m["data"].as<std::vector<double>>();
    // Three doubles make one LED: dropping 1 of 15 leaves 45 - 3 = 42 values and 14 rows. The drop
    // must not exceed the LED count, or the unsigned subtraction wraps.
    data.resize(data.size() - size_t(3 * drop));
    m["rows"] = int(data.size() / 3);
    m["data"] = data;
  }
  const std::string path = dir + "/left.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned. Each call overwrites the previous left.yaml.
  std::ofstream(path) << hand;
  return path;
}

TEST(IdRecConstruction, EngineRefusesLedModelsOtherThanFifteenPerHand) {
  const std::string work = orvel::test::MakeTempSubdir("refuse");
  orvel::test::PutEngineCalibration(work);
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(work);
  SetLogFunction(&Collect);
  const std::string data = ORVEL_TEST_DATA_DIR;
  struct Case {
    int dropPoints, dropNormals;
    const char* says;
  } cases[] = {{1, 1, "left hand has 14 LED points and 14 normals"},
               {0, 1, "left hand has 15 LED points and 14 normals"}};
  for (const auto& c : cases) {
    // Without this the second case would still hold the first refusal and fail the one-line check.
    gLog.clear();
    EXPECT_EQ(vesk_Init(work + "/head.yaml", LeftHandWithout(work, c.dropPoints, c.dropNormals),
                        work + "/template_right_hand.yaml"),
              -1);
    EXPECT_EQ(getStatus(1), TrackNoImu);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_NE(gLog[0].find("vesk error:LED model refused: "), std::string::npos) << gLog[0];
    EXPECT_NE(gLog[0].find(c.says), std::string::npos) << gLog[0];
  }
  // The full calibration starts the engine with the real identification driver.
  EXPECT_EQ(vesk_Init(work + "/head.yaml", work + "/template_left_hand.yaml",
                      work + "/template_right_hand.yaml"),
            0);
  EXPECT_EQ(vesk_UnInit(), 0);
  SetLogFunction(nullptr);
  std::filesystem::current_path(home);
}

}  // namespace
