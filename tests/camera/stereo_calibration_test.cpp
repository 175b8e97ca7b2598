// Stereo chessboard calibration through the bxCalib exports, on boards rendered through the
// simulated rig (ground truth known), with the headset flash on the simulated MCU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>

#include "camera/calib_api.h"
#include "camera/camera_api.h"
#include "camera/stereo_calibrator.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "sim/camera_device.h"
#include "sim/chessboard_source.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/sim_mcu.h"
#include "sim/stereo_rig.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;
using orvel::sim::BoardPose;
using orvel::sim::ChessboardOptions;
using orvel::sim::ChessboardStereoSource;

// Calibrates a simulated stereo rig from chessboard views and compares the result with the rig's
// known geometry. Views reach the calibrator as rendered image files, as exact projected corners
// or as live camera frames; the solve then writes its document to the headset flash and, on
// request, to a file. The rig, the board poses and the rendered images are shared by the suite,
// whereas the flash model, the fake sysfs and the working folder are new for each test.
// Initialize() has to come before views are added, and a solve needs ten pairs.
constexpr uint32_t kCalibrationArea = 0xFF1000;
// Two more than the ten pairs a solve needs. It is also the index of the extra pose with the
// hidden right side, because the ordinary poses take 0 to 11.
constexpr int kViews = 12;

class StereoCalibrationTest : public ::testing::Test {
 protected:
  // One rig, its poses and their rendered files for the whole suite.
  static void SetUpTestSuite() {
    orvel::sim::RigOptions options;
    options.mildDistortion = true;
    // Held through a plain pointer so that TearDownTestSuite() decides when the rig is released,
    // not the destruction of statics at exit.
    rig_ = new std::shared_ptr<const orvel::sim::StereoRig>(
        std::make_shared<orvel::sim::StereoRig>(options));
    auto poses = ChessboardStereoSource::ScriptedPoses(*rig_, ChessboardOptions{}, kViews, 7);
    // A copy of pose 0 that only the left camera sees. Appended last, it stays out of the loops
    // that run over the first kViews poses.
    BoardPose hidden = poses[0];
    hidden.rightHidden = true;
    poses.push_back(hidden);
    source_ = new ChessboardStereoSource(*rig_, ChessboardOptions{}, poses);
    images_ = new std::string(orvel::test::MakeTempSubdir("boards"));
  }
  static void TearDownTestSuite() {
    delete source_;
    delete rig_;
    delete images_;
  }
  // The files of view i, rendered at first use.
  static std::string LeftPath(size_t i) { return PairPath(i, false); }
  static std::string RightPath(size_t i) { return PairPath(i, true); }
  // The left file stands for the pair: both sides are written together, so asking for RightPath(3)
  // first also creates l3.png, and a later LeftPath(3) renders nothing.
  static std::string PairPath(size_t i, bool rightSide) {
    const std::string left = *images_ + "/l" + std::to_string(i) + ".png";
    const std::string right = *images_ + "/r" + std::to_string(i) + ".png";
    if (!fs::exists(left)) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
      // string.
      EXPECT_TRUE(source_->WritePair(source_->Poses()[i], i, left, right));
    }
    return rightSide ? right : left;
  }
  static const orvel::sim::StereoRig& Rig() { return **rig_; }

  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("calib");
    // The calibrator's output folders and the calibration file have relative names, so they land
    // in this test's own folder and the checks that they are absent start from an empty place.
    ASSERT_EQ(chdir(work_.c_str()), 0);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(work_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    pty_ = std::make_unique<orvel::sim::PtyDevice>(mcu_);
    std::string error;
    ASSERT_TRUE(pty_->Start(&error)) << error;
    // Ties the ttyACM0 entry to the slave end of the pseudo terminal, so that opening the
    // headset's port reaches mcu_.
    sysfs_->AddNode("tty", "ttyACM0", pty_->SlavePath(), 0x7C3A, 0x9FED);
  }
  // The exports keep state for the whole process, so the calibrator and the camera are closed
  // while the simulated devices still answer. Only then are the devices stopped and the sysfs root
  // taken out of the environment.
  void TearDown() override {
    bxCalibClose();
    bxClose();
    for (auto& d : cameras_) d->Stop();
    pty_->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    // The global setting outlives the fixture. Without this, a calibration loaded in one test
    // would still be there in the next.
    GlobalOrvelHMDSetting().InitValue();
  }
  // Erased flash reads 0xFF, and a stored JSON document starts with a brace, so the first byte is
  // enough to tell them apart.
  bool FlashUntouched() { return mcu_.ReadFlash(kCalibrationArea, 1)[0] == 0xFF; }
  std::string FlashText() {
    const auto bytes = mcu_.ReadFlash(kCalibrationArea, 8192);
    std::string text(bytes.begin(), bytes.end());
    // The byte 0xFF does not occur in UTF-8 text, so the first one marks the end of the document.
    // Erased flash gives an empty string; with no 0xFF in the 8192 bytes, find() returns npos and
    // the whole text is kept.
    return text.substr(0, text.find('\xFF'));
  }
  // Describes the board with the same default options the source renders with. If the two
  // differed, no board would be found or the scale would be wrong, since the square size in
  // millimetres sets the unit of T.
  static StereoCalibrator* Initialize() {
    const ChessboardOptions b;
    return bxCalibInitialize(640, 480, b.columns, b.rows, b.squareMm);
  }

  std::string work_;
  // Declared before pty_, which is built on it, so that the model is destroyed after the device
  // serving it.
  orvel::sim::McuModel mcu_;
  std::unique_ptr<orvel::sim::PtyDevice> pty_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::vector<std::unique_ptr<orvel::sim::SimCameraDevice>> cameras_;
  static std::shared_ptr<const orvel::sim::StereoRig>* rig_;
  static ChessboardStereoSource* source_;
  static std::string* images_;
};

std::shared_ptr<const orvel::sim::StereoRig>* StereoCalibrationTest::rig_ = nullptr;
ChessboardStereoSource* StereoCalibrationTest::source_ = nullptr;
std::string* StereoCalibrationTest::images_ = nullptr;

// Runs the whole path from image files to a second process. A result of 3 from the find call means
// the board was found on both sides, and 1 means on the left only. The third argument asks for the
// images to be saved, the fourth allows one-sided views.
TEST_F(StereoCalibrationTest, RenderedBoardsRecoverTheRigAndAreStored) {
  StereoCalibrator* calibrator = Initialize();
  ASSERT_NE(calibrator, nullptr);
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(bxCalibFindChessFromFile(LeftPath(i).c_str(), RightPath(i).c_str(), i == 0, 0), 3)
        << "view " << i;
  }
  // The first accepted pair, saved, as number 1.
  EXPECT_TRUE(fs::exists("output_img/output_l_1.png"));
  EXPECT_TRUE(fs::exists("output_img/output_r_1.png"));
  EXPECT_TRUE(fs::exists("chessboard_corners/output_l_1.png"));
  EXPECT_TRUE(fs::exists("chessboard_corners/output_r_1.png"));
  // Only the first call asked for saving, so the second view must leave no files.
  EXPECT_FALSE(fs::exists("output_img/output_l_2.png"));

  // Nine views: refused without calibrating.
  EXPECT_EQ(bxCalibGetImageCount(), 9);
  // The file is requested here, so its absence below shows that the refusal comes before anything
  // is written.
  EXPECT_FALSE(bxCalibSolveStereoParameter(1, 0.7f));
  EXPECT_TRUE(FlashUntouched());
  EXPECT_FALSE(fs::exists(kCalibrationFileName));

  // The tenth view is enough.
  ASSERT_EQ(bxCalibFindChessFromFile(LeftPath(9).c_str(), RightPath(9).c_str(), 0, 0), 3);
  testing::internal::CaptureStdout();
  const bool solved = bxCalibSolveStereoParameter(1, 0.65f);
  // Fetched before the ASSERT, because an early return would leave the capture active and
  // GoogleTest allows only one per stream at a time.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(solved) << log;
  EXPECT_NE(log.find("rectified row offset"), std::string::npos) << log;

  // Recovered against the truth.
  for (int cam = 0; cam < 2; ++cam) {
    const cv::Mat& K = calibrator->CameraMatrix(cam);
    const cv::Mat& Kt = Rig().K(cam);
    const cv::Mat& D = calibrator->Distortion(cam);
    const cv::Mat& Dt = Rig().D(cam);
    std::printf(
        "camera %d: RMS %.3f px; f %.2f %.2f (true %.1f) c %.2f %.2f (true %.1f %.1f) "
        "k %.4f %.4f %.4f %.4f (true %.4f %.4f %.4f %.4f)\n",
        cam, cam == 0 ? calibrator->RmsLeft() : calibrator->RmsRight(), K.at<double>(0, 0),
        K.at<double>(1, 1), Kt.at<double>(0, 0), K.at<double>(0, 2), K.at<double>(1, 2),
        Kt.at<double>(0, 2), Kt.at<double>(1, 2), D.at<double>(0), D.at<double>(1), D.at<double>(2),
        D.at<double>(3), Dt.at<double>(0), Dt.at<double>(1), Dt.at<double>(2), Dt.at<double>(3));
    EXPECT_NEAR(K.at<double>(0, 0), Kt.at<double>(0, 0), 2.4);  // 1 %
    EXPECT_NEAR(K.at<double>(1, 1), Kt.at<double>(1, 1), 2.4);
    EXPECT_NEAR(K.at<double>(0, 2), Kt.at<double>(0, 2), 2.0);
    EXPECT_NEAR(K.at<double>(1, 2), Kt.at<double>(1, 2), 2.0);
    // Distortion as the image displacement it causes at 60 degrees off the axis.
    const double theta = 60 * M_PI / 180;
    // OpenCV's fisheye model, theta * (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8), in
    // Horner form. Single coefficients can differ noticeably and still make up for each other, so
    // the curve is compared and not each k.
    auto thetaD = [theta](const cv::Mat& k) {
      const double t2 = theta * theta;
      return theta *
             (1 + t2 * (k.at<double>(0) +
                        t2 * (k.at<double>(1) + t2 * (k.at<double>(2) + t2 * k.at<double>(3)))));
    };
    // Both sides use the true focal length, so an error in the recovered one, already checked
    // above, is not counted again. The limit is one pixel.
    EXPECT_NEAR(thetaD(D) * Kt.at<double>(0, 0), thetaD(Dt) * Kt.at<double>(0, 0), 1.0);
  }
  const double baselineMm = cv::norm(calibrator->T());
  std::printf(
      "stereo RMS %.3f px; baseline %.3f mm (true %.1f); rectified rows mean %.4f max "
      "%.4f px\n",
      calibrator->RmsStereo(), baselineMm, Rig().Options().baselineMm, calibrator->Epipolar().mean,
      calibrator->Epipolar().max);
  EXPECT_NEAR(baselineMm, 64.0, 0.5);
  // For a small angle a between two rotations this norm is about 1.41 x a, so 2e-3 allows roughly
  // 0.08 degrees.
  EXPECT_NEAR(cv::norm(calibrator->R(), Rig().R()), 0.0, 2e-3);
  EXPECT_LT(calibrator->Epipolar().mean, 0.2);

  // Stored in the flash and in the file, as the document the cameras read.
  OLHMD::OrvelHMDSetting stored;
  ASSERT_TRUE(stored.FromJson(FlashText(), false));
  EXPECT_EQ(stored.DeviceID, "Lumora R7");
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(stored.CalibrationID.rfind("LL ", 0), 0u);
  EXPECT_EQ(stored.CalibrationID.size(), 23u);
  EXPECT_FLOAT_EQ(stored.SetFocalLength, 0.65f);
  // Pixels are scaled by 1.92 / 640 = 0.003, so a focal length of 240 px is stored as 0.72.
  EXPECT_NEAR(stored.FPLeft, calibrator->CameraMatrix(0).at<double>(0, 0) * 1.92 / 640, 1e-4);
  // The document holds R * T and not T itself. The rotation keeps the length, so the baseline is
  // the same for both. A difference of exactly 0 also shows that the doubles survive the trip
  // through JSON text.
  EXPECT_EQ(cv::norm(stored.T, calibrator->R() * calibrator->T()), 0.0);
  OLHMD::OrvelHMDSetting file;
  ASSERT_TRUE(file.ReadConfigFromFile(kCalibrationFileName));
  // Comparing the two texts covers each field that is written, without listing them.
  EXPECT_EQ(file.ToJson(), stored.ToJson());

  // A new process opening the stereo camera reads the calibration from the flash and measures
  // the rig's baseline.
  const std::string elsewhere = orvel::test::MakeTempSubdir("peer");
  orvel::test::Child peer =
      orvel::test::StartChild(orvel::test::TestProgram("calibration_peer"), {}, {}, elsewhere);
  ASSERT_EQ(orvel::test::WaitChild(peer), 0) << peer.Err();
  double baseline = 0;
  char id[64] = {};
  // The id contains a space, so it is read up to the end of the line. The limit of 63 leaves room
  // for the terminator in id[64].
  ASSERT_EQ(std::sscanf(peer.Out().c_str(), "%lf %63[^\n]", &baseline, id), 2) << peer.Out();
  std::printf("bxGetStereoBaseline in a new process: %.5f m (%s)\n", baseline, id);
  EXPECT_NEAR(baseline, 0.064, 0.0005);
  EXPECT_EQ(std::string(id), stored.CalibrationID);
}

// A one-sided view returns 0 and leaves no trace unless the fourth argument allows it. Once
// allowed, it counts as a view and adds left corners only.
TEST_F(StereoCalibrationTest, LeftOnlyViewFeedsOnlyTheLeftCalibration) {
  StereoCalibrator* calibrator = Initialize();
  const std::string left = LeftPath(kViews), right = RightPath(kViews);  // right lens blind
  // Without one-sided views, nothing is kept and nothing saved.
  EXPECT_EQ(bxCalibFindChessFromFile(left.c_str(), right.c_str(), 1, 0), 0);
  EXPECT_EQ(bxCalibGetImageCount(), 0);
  EXPECT_FALSE(fs::exists("chessboard_corners"));
  EXPECT_FALSE(fs::exists("output_img"));

  EXPECT_EQ(bxCalibFindChessFromFile(left.c_str(), right.c_str(), 1, 1), 1);
  EXPECT_EQ(bxCalibGetImageCount(), 1);
  ASSERT_EQ(calibrator->LeftCorners().size(), 1u);
  EXPECT_EQ(calibrator->LeftCorners()[0].size(), 35u);
  // The right list gets an empty entry, so index i means the same view in both lists. Code that
  // walks the pairs has to skip such entries.
  EXPECT_TRUE(calibrator->RightCorners()[0].empty());
  // A one-sided view draws its corners but saves no raw pair.
  EXPECT_TRUE(fs::exists("chessboard_corners/output_l_1.png"));
  EXPECT_TRUE(fs::exists("chessboard_corners/output_r_1.png"));
  EXPECT_FALSE(fs::exists("output_img"));

  // Ten pairs more: the left camera is calibrated from eleven views, the pair from ten.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(bxCalibFindChessFromFile(LeftPath(i).c_str(), RightPath(i).c_str(), 0, 1), 3);
  ASSERT_TRUE(bxCalibSolveStereoParameter(0, 0.7f));
  EXPECT_FALSE(fs::exists(kCalibrationFileName));
  EXPECT_NEAR(cv::norm(calibrator->T()), 64.0, 0.5);
}

TEST_F(StereoCalibrationTest, BadInputTakesNothing) {
  // Without a calibrator.
  EXPECT_EQ(bxCalibFindChess(1, 1), 0);
  EXPECT_EQ(bxCalibFindChessFromFile(LeftPath(0).c_str(), RightPath(0).c_str(), 1, 1), 0);
  EXPECT_FALSE(bxCalibSolveStereoParameter(1, 0.7f));
  // -1 means there is no calibrator, while 0 means one without views, as checked further down.
  // This relies on TearDown() closing the calibrator of the test before.
  EXPECT_EQ(bxCalibGetImageCount(), -1);

  Initialize();
  // Files of another size, that do not decode or do not exist, and a missing stereo camera.
  cv::imwrite("small.png", cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)));
  // Starts with the real PNG signature, so the file is recognised as PNG and fails only when its
  // contents are decoded.
  std::ofstream("garbage.png", std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
  // A named string, because the table keeps its c_str() pointer; the pointer of a temporary would
  // dangle by the time the loop runs.
  const std::string good = LeftPath(1);
  const struct {
    const char* left;
    const char* right;
  } cases[] = {{"small.png", good.c_str()},
               {good.c_str(), "small.png"},
               {"garbage.png", good.c_str()},
               {good.c_str(), "missing.png"},
               {nullptr, good.c_str()}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(bxCalibFindChessFromFile(c.left, c.right, 1, 1), 0)
        << (c.left ? c.left : "null") << " " << (c.right ? c.right : "null");
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.left != nullptr) {
      // Exactly one line for each refused file pair. The null path is left out of this check and
      // only has to return 0.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(bxCalibFindChess(1, 1), 0);
  // The calibrator exists now, so the 0 has another cause than at the top of the test, and the
  // message has to name it.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("stereo camera"), std::string::npos);
  EXPECT_EQ(bxCalibGetImageCount(), 0);
  EXPECT_FALSE(fs::exists("chessboard_corners"));
  EXPECT_FALSE(fs::exists("output_img"));
}

// Corner sets that calibrate badly: refused, and nothing reaches the flash or the file.
TEST_F(StereoCalibrationTest, NoisyCornersOrDegeneratePosesAreRefused) {
  std::mt19937 random(3);
  // Three pixels of deviation on each axis, added to corners that are otherwise exact. The fixed
  // seed above repeats the same sequence on each run.
  std::normal_distribution<float> noise(0.0f, 3.0f);
  StereoCalibrator* noisy = Initialize();
  for (size_t i = 0; i < 12; ++i) {
    const BoardPose& pose = source_->Poses()[i % kViews];
    auto l = source_->TrueCorners(0, pose), r = source_->TrueCorners(1, pose);
    // Iterates over pointers so that l and r themselves are changed; a list of the vectors would
    // hold copies.
    for (auto* set : {&l, &r}) {
      for (auto& p : *set) p += cv::Point2f(noise(random), noise(random));
    }
    // Bad corners are not noticed when they are added. The refusal has to come from the solve.
    ASSERT_EQ(noisy->AddView(l, r, false), 3);
  }
  EXPECT_FALSE(bxCalibSolveStereoParameter(1, 0.7f));
  std::printf("noisy corners: RMS %.2f %.2f %.2f px\n", noisy->RmsLeft(), noisy->RmsRight(),
              noisy->RmsStereo());

  // Boards seen edge-on: every view's corners on one image row.
  StereoCalibrator* degenerate = Initialize();
  for (int i = 0; i < 12; ++i) {
    const BoardPose& pose = source_->Poses()[i % kViews];
    auto l = source_->TrueCorners(0, pose), r = source_->TrueCorners(1, pose);
    for (auto* set : {&l, &r}) {
      // The first corner is assigned its own value, so the reference row does not move during the
      // loop. Corners on a single line no longer determine the pose of the board.
      for (auto& p : *set) p.y = (*set)[0].y;
    }
    ASSERT_EQ(degenerate->AddView(l, r, false), 3);
  }
  EXPECT_FALSE(bxCalibSolveStereoParameter(1, 0.7f));

  // Checked once after both solves, so it covers the two refusals together.
  EXPECT_TRUE(FlashUntouched());
  EXPECT_FALSE(fs::exists(kCalibrationFileName));
}

// A calibration that the headset flash does not take is not reported as stored; the file asked
// for is still written, so the result is not lost.
TEST_F(StereoCalibrationTest, FailedFlashWriteIsReportedAsFailure) {
  StereoCalibrator* calibrator = Initialize();
  for (size_t i = 0; i < kViews; ++i) {
    const BoardPose& pose = source_->Poses()[i];
    // Exact corners make the calibration itself succeed, which leaves the missing headset as the
    // only reason for the false below.
    ASSERT_EQ(
        calibrator->AddView(source_->TrueCorners(0, pose), source_->TrueCorners(1, pose), false),
        3);
  }
  sysfs_->RemoveNode("tty", "ttyACM0");  // the headset is unplugged
  testing::internal::CaptureStdout();
  EXPECT_FALSE(bxCalibSolveStereoParameter(1, 0.7f));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("not stored in the headset flash"), std::string::npos) << log;
  // Read straight from the model and not through the port, so this works although the node is
  // gone.
  EXPECT_TRUE(FlashUntouched());
  OLHMD::OrvelHMDSetting file;
  ASSERT_TRUE(file.ReadConfigFromFile(kCalibrationFileName));
  EXPECT_EQ(file.DeviceID, "Lumora R7");
}

// The rectified row offsets of corner pairs: small under the true rectification, large when the
// pair is rectified with a rotation the rig does not have.
TEST_F(StereoCalibrationTest, EpipolarFiguresMeasureRowOffsets) {
  std::vector<std::vector<cv::Point2f>> left, right;
  for (int i = 0; i < 4; ++i) {
    left.push_back(source_->TrueCorners(0, source_->Poses()[i]));
    right.push_back(source_->TrueCorners(1, source_->Poses()[i]));
  }
  // Adds a fifth left view whose right side stays empty. The count below must remain 4 x 35 = 140
  // and not become 175.
  left.push_back(left[0]);
  right.emplace_back();  // a one-sided view is skipped
  const cv::Mat K[2] = {Rig().K(0), Rig().K(1)}, D[2] = {Rig().D(0), Rig().D(1)};
  const auto good = StereoCalibrator::MeasureEpipolar(left, right, K, D, Rig().R1(), Rig().R2(),
                                                      Rig().P1(), Rig().P2());
  EXPECT_EQ(good.pairs, 4 * 35);
  EXPECT_LT(good.max, 0.01);

  // Rectified as if the right camera were rolled by one degree more.
  cv::Mat roll;
  // A rotation vector along z with the length of one degree in radians, that is, a roll about the
  // viewing axis.
  cv::Rodrigues(cv::Vec3d(0, 0, M_PI / 180), roll);
  cv::Mat R1, R2, P1, P2, Q;
  cv::fisheye::stereoRectify(K[0], D[0], K[1], D[1], cv::Size(640, 480), roll * Rig().R(),
                             Rig().T(), R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                             cv::Size(640, 480), 0.0, 1.0);
  const auto skewed = StereoCalibrator::MeasureEpipolar(left, right, K, D, R1, R2, P1, P2);
  std::printf(
      "rectified row offsets: true rig mean %.4f max %.4f px; skewed mean %.3f max %.3f px\n",
      good.mean, good.max, skewed.mean, skewed.max);
  // One degree of roll shifts a point 100 px off the centre by about 1.7 px, so a mean above 1 px
  // is expected across the image.
  EXPECT_GT(skewed.mean, 1.0);

  // A rig whose cameras are turned 4 degrees against each other: the solve logs its figures and
  // accepts on the reprojection limits alone.
  orvel::sim::RigOptions turned = Rig().Options();
  turned.relativeRotationDeg = 4.0;
  // No poses are needed, because TrueCorners() is given the pose by its caller.
  const ChessboardStereoSource turnedSource(std::make_shared<orvel::sim::StereoRig>(turned),
                                            ChessboardOptions{}, {});
  StereoCalibrator* calibrator = Initialize();
  for (size_t i = 0; i < kViews; ++i) {
    const BoardPose& pose = source_->Poses()[i];
    ASSERT_EQ(calibrator->AddView(turnedSource.TrueCorners(0, pose),
                                  turnedSource.TrueCorners(1, pose), false),
              3);
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bxCalibSolveStereoParameter(0, 0.7f));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("rectified row offset mean"), std::string::npos) << log;
  // Compared with the turned rig and not with the shared one, whose rotation differs.
  EXPECT_NEAR(cv::norm(calibrator->R(), turnedSource.Rig().R()), 0.0, 1e-3);
}

// The board shown live through the simulated stereo camera, calibrated through the exports.
TEST_F(StereoCalibrationTest, LiveSimulatedCameraCalibratesItsRig) {
  orvel::sim::SimCameraDevice::Options options;
  // Only the first kViews poses are shown. The last one in the shared source hides the right side
  // and could not give a pair.
  options.stereoSource = std::make_shared<ChessboardStereoSource>(
      *rig_, ChessboardOptions{},
      std::vector<BoardPose>(source_->Poses().begin(), source_->Poses().begin() + kViews));
  cameras_.push_back(std::make_unique<orvel::sim::SimCameraDevice>(options));
  // Uses the fixture's sysfs, so the camera is registered under the same root as the headset's tty
  // node.
  orvel::sim::SimContext context{work_, *sysfs_};
  std::string error;
  ASSERT_TRUE(cameras_.back()->Start(context, &error)) << error;

  Initialize();
  EXPECT_EQ(bxCalibFindChess(0, 0), 0);  // the camera is not open yet
  // The two exports report success differently: bxOpen() with 1, bxVideoTransfer() with 0.
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);
  // A poll may bring no new view, so its result is ignored and the count ends the loop. The limit
  // of 400 turns a stalled camera into a failed ASSERT below and not an endless wait.
  for (int polls = 0; polls < 400 && bxCalibGetImageCount() < 12; ++polls) bxCalibFindChess(0, 0);
  ASSERT_EQ(bxCalibGetImageCount(), 12);
  ASSERT_TRUE(bxCalibSolveStereoParameter(0, 0.7f));

  OLHMD::OrvelHMDSetting stored;
  // The solve was called with 0 for the file, yet the flash holds the document: that argument
  // governs only the file.
  ASSERT_TRUE(stored.FromJson(FlashText(), false));
  // P2(0,3) is the focal length times the baseline in millimetres, with a negative sign in the
  // usual layout. With -16000 and 250 this gives 64 mm, or 0.064 m after the factor 1e-3.
  const double baseline = std::fabs(stored.P2.at<double>(0, 3) / stored.P1.at<double>(0, 0)) * 1e-3;
  std::printf("live calibration: baseline %.5f m (true %.3f)\n", baseline, Rig().BaselineM());
  EXPECT_NEAR(baseline, 0.064, 0.0005);
}

}  // namespace
