// Engine object, API and records: record defaults, copies and moves; the API's calling order and
// refusals; the IMU road's and the camera road's edge cases against a scripted identifier.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/engine_log.h"
#include "core/vesk_api.h"
#include "tests/common/test_env.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace engine_test;
using namespace tamo_hand;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kT0 = 1000000 * kMs;  // 1000 s of host time

// ---- records ----

TEST(TrackingRecords, DefaultsCopiesAndMoves) {
  const HandFrameResult plain;
  EXPECT_EQ(plain.time, -1.0);
  EXPECT_EQ(plain.hand, 0);
  EXPECT_TRUE(plain.ledMarks.empty());
  const HandFrameResult made(2, 1234.5);
  EXPECT_EQ(made.hand, 2);
  EXPECT_EQ(made.time, 1234.5);
  ASSERT_EQ(made.ledMarks.size(), 4u);
  for (const auto& l : made.ledMarks) EXPECT_EQ(l, std::vector<uint8_t>(15, 0));
  EXPECT_EQ(made.trackedPose, kIdentityPose7);
  EXPECT_EQ(made.velocity, std::vector<float>(3, 0.0f));
  EXPECT_EQ(made.referenceCamera, -1);
  EXPECT_EQ(made.oneTrackedMarker, -1);

  EXPECT_TRUE(HandState().cameraListsA.empty());
  EXPECT_TRUE(HandState().cameraListsB.empty());
  const HandState timed(5.0, 1);
  EXPECT_EQ(timed.cameraListsA.size(), 4u);
  EXPECT_EQ(timed.cameraListsB.size(), 4u);
  EXPECT_EQ(timed.error, FLT_MAX);
  EXPECT_EQ(timed.pose, (PoseVec7{0, 0, 0, 1, 0, 0, 0}));

  std::vector<cv::Mat> images(4, cv::Mat::zeros(480, 640, CV_8UC1));
  TrackingFrame frame(7.0, images, 1);
  for (size_t n :
       {frame.handKeypoints.size(), frame.undistortedPoints.size(),
        frame.handNormalizedPoints.size(), frame.cameraUsed.size(), frame.cameraErrors2.size(),
        frame.cameraPoses3.size(), frame.ledIds.size(), frame.predictedLeds.size(),
        frame.cameraScales.size(), frame.cameraGroups.size(), frame.pair.observations.size(),
        frame.pair.regions.size(), frame.pair.projectedLeds[1].size()}) {
    EXPECT_EQ(n, 4u);
  }
  EXPECT_EQ(frame.pair.handDistances, std::vector<double>(2, DBL_MAX));
  EXPECT_EQ(frame.cameraScales[0], (std::vector<float>{1, 1, 0, 0}));
  EXPECT_EQ(frame.state.hand, 1);

  BlobObservation blob;
  EXPECT_EQ(blob.label, 6);
  EXPECT_EQ(blob.ledId, -1);
  HandRecoveryResult recovery;
  EXPECT_EQ(recovery.hand, -1);
  EXPECT_EQ(recovery.cameraErrors, std::vector<float>(4, FLT_MAX));
  EXPECT_FALSE(recovery.valid);

  // Deep copy: changing the copy leaves the original.
  frame.handKeypoints[2].emplace_back(1.0f, 2.0f, 3.0f);
  TrackingFrame copy = frame;
  copy.handKeypoints[2].clear();
  EXPECT_EQ(frame.handKeypoints[2].size(), 1u);
  HandFrameResult r2 = made;
  r2.ledMarks[0][0] = 9;
  EXPECT_EQ(made.ledMarks[0][0], 0);

  // Moves: containers emptied, scalars kept.
  TrackingFrame moved(std::move(frame));
  EXPECT_EQ(moved.handKeypoints[2].size(), 1u);
  EXPECT_TRUE(frame.handKeypoints.empty());
  EXPECT_TRUE(frame.images.empty());
  EXPECT_EQ(frame.time, 7.0);
  EXPECT_EQ(frame.handNumber, 1);
  HandState source(9.0, 2), target;
  target = std::move(source);
  EXPECT_EQ(target.hand, 2);
  EXPECT_TRUE(source.pose.empty());
  EXPECT_TRUE(source.errors.empty());
  EXPECT_EQ(source.time, 9.0);
}

// ---- API ----

void Silent(const char*, ...) {}

// The engine's host log lines, kept for the test that reads them.
std::string g_hostLog;
void KeepHostLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_hostLog += line;
}

TEST(EngineApi, CallingOrderAndRefusals) {
  SetLogFunction(&Silent);
  // The engine's identification reads its coding table below the working folder.
  const auto home = std::filesystem::current_path();
  const std::string work = orvel::test::MakeTempSubdir("engine-api");
  orvel::test::PutEngineCalibration(work);
  std::filesystem::current_path(work);
  Vesk_Pose out;
  OriIMUData imu = Rest(1, kT0);
  EXPECT_EQ(OnIMUFrame_Update(out, Pose6DOF{}, imu), 0);  // no engine
  EXPECT_EQ(getStatus(1), TrackNoImu);

  // A calibration that cannot be read throws and leaves no engine; a later start succeeds.
  EXPECT_ANY_THROW(vesk_Init(kHead, kData + "/missing.yaml", kRight));
  EXPECT_EQ(OnIMUFrame_Update(out, Pose6DOF{}, imu), 0);
  ASSERT_EQ(vesk_Init(kHead, kLeft, kRight), 0);
  // A second start keeps the first engine and says why in the log.
  g_hostLog.clear();
  SetLogFunction(&KeepHostLog);
  EXPECT_EQ(vesk_Init(kHead, kData + "/missing.yaml", kRight), 0);
  SetLogFunction(&Silent);
  EXPECT_NE(g_hostLog.find("exists already"), std::string::npos) << g_hostLog;
  EXPECT_NE(g_hostLog.find("missing.yaml"), std::string::npos) << g_hostLog;

  // Hand 0: nothing done, out exactly as built.
  Vesk_Pose untouched;
  untouched.time = 42.0;
  imu.hand = 0;
  EXPECT_EQ(OnIMUFrame_Update(untouched, Pose6DOF{}, imu), 0);
  EXPECT_EQ(untouched.time, 42.0);
  EXPECT_EQ(untouched.status, 2);
  for (int hand : {0, 3, -1}) EXPECT_EQ(getStatus(hand), TrackNoImu);

  // calib_Imu with identity T, unit K, zero B returns the counts, and only once.
  OriIMUData raw;
  raw.hand = 2;
  raw.gyroRaw[0] = 100;
  raw.accelRaw[2] = -4096;
  calib_Imu(raw);
  EXPECT_EQ(raw.gyro[0], 100.0);
  EXPECT_EQ(raw.accel[2], -4096.0);
  EXPECT_EQ(raw.calibrated, 1);
  raw.gyroRaw[0] = 5;
  calib_Imu(raw);
  EXPECT_EQ(raw.gyro[0], 100.0);

  EXPECT_EQ(SetDebugMask(0x7FFFFFFF), 0);
  EXPECT_EQ(ReportTimeConsumed(), 0);
  EXPECT_EQ(vesk_UnInit(), 0);
  EXPECT_EQ(getStatus(1), TrackNoImu);
  EXPECT_EQ(vesk_UnInit(), 0);
  std::filesystem::current_path(home);
  SetLogFunction(nullptr);
}

// ---- IMU road ----

TEST(ImuRoad, HistoryFillsAtTheSeventyFifthSampleAndGapsReset) {
  auto t = MakeTracker();
  Vesk_Pose out;
  uint64_t time = kT0;
  for (int i = 1; i <= 74; ++i) {
    time += 4 * kMs;
    ASSERT_EQ(t->OnImuFrame(out, Pose6DOF{}, Rest(1, time)), 2) << i;
    ASSERT_EQ(t->Status(1), TrackImuOnly) << i;
  }
  time += 4 * kMs;
  EXPECT_EQ(t->OnImuFrame(out, Pose6DOF{}, Rest(1, time)), 4);
  EXPECT_EQ(t->Status(1), TrackSearching);
  EXPECT_EQ(out.status, TrackSearching);
  EXPECT_EQ(t->Status(2), TrackNoImu);

  struct Case {
    uint64_t gapNs;
    int code;
  } cases[] = {{100 * kMs, 4}, {100100000, 1}};
  for (const Case& c : cases) {
    time += c.gapNs;
    EXPECT_EQ(t->OnImuFrame(out, Pose6DOF{}, Rest(1, time)), c.code) << c.gapNs;
  }
  EXPECT_EQ(t->Status(1), TrackSearching);
  EXPECT_EQ(t->SampleCount(0), 0u);
  time += 4 * kMs;
  EXPECT_EQ(t->OnImuFrame(out, Pose6DOF{}, Rest(1, time)), 2);  // history starts again
  EXPECT_EQ(t->Status(1), TrackImuOnly);
}

TEST(ImuRoad, BadSamplesAreDroppedWithoutEffect) {
  auto t = MakeTracker();
  Vesk_Pose out;
  struct Case {
    int hand;
    uint64_t time;
    double gyro;
  } cases[] = {
      {3, kT0 + kMs, 0.0},   {-1, kT0 + kMs, 0.0},
      {255, kT0 + kMs, 0.0}, {1, kT0, 0.0},  // equal to the previous sample
      {1, kT0 - kMs, 0.0},                   // older
      {1, kT0 + kMs, NAN},                   // not a number
  };
  ASSERT_EQ(t->OnImuFrame(out, Pose6DOF{}, Rest(1, kT0)), 2);
  for (const Case& c : cases) {
    Vesk_Pose before;
    before.time = 77.0;
    EXPECT_EQ(t->OnImuFrame(before, Pose6DOF{}, Rest(c.hand, c.time, c.gyro)), 0) << c.hand;
    EXPECT_EQ(before.time, 77.0);
  }
  EXPECT_EQ(t->SampleCount(0), 1u);
  EXPECT_EQ(t->SampleCount(1), 0u);
}

// Drives a hand to TrackTracking: 75 samples, a camera frame with score 0.9, one more sample.
struct TrackedHand {
  explicit TrackedHand(const std::string& left = kLeft) : t(MakeTracker(left)) {}
  void Fill(int hand, int samples, double gyroX = 0.0) {
    for (int i = 0; i < samples; ++i) {
      time += 4 * kMs;
      last = t->OnImuFrame(out, Pose6DOF{}, Rest(hand, time, gyroX));
    }
  }
  void Camera(float score, bool lost = false) {
    Fake(*t).script = [=](std::vector<HandFrameResult>& r, double, std::vector<int>&) {
      for (auto& x : r) {
        x.score = score;
        x.lost = lost;
        x.trackedPose = {0.1f, 0.2f, 0.3f, 0, 0, 0, 1};
      }
    };
    t->OnCameraFrame(Pose6DOF{}, Frame(time));
  }
  std::unique_ptr<VeskTracker> t;
  Vesk_Pose out;
  uint64_t time = kT0;
  int last = 0;
};

TEST(ImuRoad, StillnessStartsAtTheTwoHundredFiftiethQuietSample) {
  // While moving, the published orientation follows the filter (a slow quiet rate of 0.02 rad/s
  // turns it a little every sample); while still it is frozen.
  // The count of quiet samples runs from the first sample on; the history is filled with
  // samples at 0.03 rad/s, so it starts when tracking does.
  TrackedHand h;
  h.Fill(1, 75, 0.03);
  h.Camera(0.9f);
  ASSERT_EQ(h.t->Status(1), TrackTracking);
  auto turned = [&](double gyro) {
    const std::vector<float> before(h.out.bodyPose + 3, h.out.bodyPose + 7);
    h.Fill(1, 1, gyro);
    return before != std::vector<float>(h.out.bodyPose + 3, h.out.bodyPose + 7);
  };
  h.Fill(1, 247, 0.02);
  EXPECT_TRUE(turned(0.02)) << "248th quiet sample";
  EXPECT_TRUE(turned(0.03)) << "a louder sample restarts the count";
  h.Fill(1, 248, 0.02);
  EXPECT_TRUE(turned(0.02)) << "249th quiet sample";
  EXPECT_FALSE(turned(0.02)) << "250th quiet sample: still";
  EXPECT_EQ(h.out.velocity, std::vector<float>(3, 0.0f));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(turned(0.04)) << "moving sample " << i + 1;
  EXPECT_TRUE(turned(0.04)) << "the fifth moving sample ends stillness";
  ASSERT_EQ(h.last, 5);
}

TEST(ImuRoad, SaturationLimitsAreMagnitudesWhateverTheScaleSign) {
  // A hand file whose gyro x axis is mounted the other way round: K = -1.
  YAML::Node node = YAML::LoadFile(kLeft);
  node["imu_intrinsics"]["gyro"]["K"]["data"][0] = -1.0;
  const std::string path = orvel::test::MakeTempSubdir("sat") + "/left.yaml";
  std::ofstream(path) << node;
  TrackedHand h(path);
  h.Fill(1, 80);
  h.Camera(0.9f);
  h.Fill(1, 5);
  EXPECT_FALSE(h.t->Saturated(0)) << "a quiet hand is not saturated";
  h.time += 4 * kMs;
  h.t->OnImuFrame(h.out, Pose6DOF{}, Rest(1, h.time, 32701.0));
  EXPECT_TRUE(h.t->Saturated(0));
  // An optical result newer than the saturated sample clears it.
  h.time += 4 * kMs;
  h.Fill(1, 8);
  h.Camera(0.9f);
  h.Fill(1, 1);
  EXPECT_FALSE(h.t->Saturated(0));
}

// ---- camera road ----

TEST(CameraRoad, NothingHappensBelowSearching) {
  TrackedHand h;
  h.Fill(1, 10);
  h.Camera(0.9f);
  EXPECT_EQ(Fake(*h.t).calls, 0);
  EXPECT_EQ(h.t->Status(1), TrackImuOnly);
  EXPECT_EQ(h.t->Results(0).Size(), 0u);
}

TEST(CameraRoad, InitialisationScoreAndCoastThenLose) {
  struct Case {
    float score;
    Vesk_TrackStatus after;
  } cases[] = {{0.59f, TrackSearching}, {0.6f, TrackTracking}};
  for (const Case& c : cases) {
    TrackedHand h;
    h.Fill(1, 75);
    h.Camera(c.score);
    EXPECT_EQ(h.t->Status(1), c.after) << c.score;
  }
  TrackedHand h;
  h.Fill(1, 75);
  h.Camera(0.9f);
  h.Fill(1, 9);
  h.Camera(0.9f);
  ASSERT_EQ(h.t->Status(1), TrackTracking);
  ASSERT_EQ(h.t->Results(0).Size(), 2u);
  h.Fill(1, 9);
  h.Camera(0.05f);
  EXPECT_EQ(h.t->Status(1), TrackCoasting);
  h.Fill(1, 9);
  h.Camera(0.05f);
  EXPECT_EQ(h.t->Status(1), TrackLost);
  EXPECT_EQ(h.t->Results(0).Size(), 0u);
  h.Fill(1, 1);
  EXPECT_EQ(h.last, 3);  // IMU propagation of a lost hand
  // A lost-flagged result with a good score is not queued by the track check.
  TrackedHand g;
  g.Fill(1, 75);
  g.Camera(0.9f);
  g.Fill(1, 9);
  g.Camera(0.5f, true);
  EXPECT_EQ(g.t->Results(0).Size(), 1u);
}

TEST(CameraRoad, AHandTheDriverDeclaresLostCoastsThenIsLost) {
  // The identification driver sets its working status to lost on a confirmed hand's first miss;
  // the engine must not keep reporting the hidden hand as tracked on its old results.
  TrackedHand h;
  h.Fill(1, 75);
  h.Camera(0.9f);
  h.Fill(1, 9);
  h.Camera(0.9f);
  ASSERT_EQ(h.t->Status(1), TrackTracking);
  ASSERT_EQ(h.t->Results(0).Size(), 2u);
  auto hidden = [&] {
    h.Fill(1, 9);
    Fake(*h.t).script = [](std::vector<HandFrameResult>& r, double, std::vector<int>& statuses) {
      for (auto& x : r) x.score = 0.0f;
      for (int& s : statuses)
        if (s > 2) s = 5;
    };
    h.t->OnCameraFrame(Pose6DOF{}, Frame(h.time));
  };
  hidden();
  EXPECT_EQ(h.t->Status(1), TrackCoasting);
  hidden();
  EXPECT_EQ(h.t->Status(1), TrackLost);
  EXPECT_EQ(h.t->Results(0).Size(), 0u);
  // Back in view with a good score: tracked again from that result alone.
  h.Fill(1, 9);
  h.Camera(0.9f);
  EXPECT_EQ(h.t->Status(1), TrackTracking);
  EXPECT_EQ(h.t->Results(0).Size(), 1u);
}

TEST(CameraRoad, NoImuOnTheThirdFrameWithoutSamples) {
  TrackedHand h;
  for (int i = 0; i < 75; ++i) {
    h.Fill(2, 1);
    h.Fill(1, 1);
  }
  for (int frame = 1; frame <= 3; ++frame) {
    h.Fill(2, 9);  // only the right controller sends
    h.Camera(0.0f);
    const Vesk_TrackStatus expected[] = {TrackSearching, TrackImuOnly, TrackNoImu};
    EXPECT_EQ(h.t->Status(1), expected[frame - 1]) << frame;
  }
  EXPECT_EQ(h.t->SampleCount(0), 0u);
  EXPECT_EQ(h.t->Status(2), TrackSearching);
}

TEST(CameraRoad, MeasurementIsPositionVelocityAndQuaternionWFirst) {
  TrackedHand h;
  h.Fill(1, 75);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  Fake(*h.t).script = [&](std::vector<HandFrameResult>& r, double, std::vector<int>&) {
    r[0].score = 0.9f;
    r[0].trackedPose = {1, 2, 3, float(q.x()), float(q.y()), float(q.z()), float(q.w())};
    r[0].velocity = {0.5f, -0.25f, 0.125f};
  };
  h.t->OnCameraFrame(Pose6DOF{}, Frame(h.time));
  h.t->Filter(0).WithFilter([&](kalman::Esekf& f) {
    EXPECT_EQ(f.statePosition, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(f.stateVelocity, Eigen::Vector3d(0.5, -0.25, 0.125));
    EXPECT_NEAR(f.stateOrientation.w(), q.w(), 1e-6);
    EXPECT_NEAR(f.stateOrientation.x(), q.x(), 1e-6);
    EXPECT_NEAR(f.stateOrientation.z(), q.z(), 1e-6);
  });
}

TEST(CameraRoad, DirectHandOverOnlyWithin500msOfNearSaturation) {
  struct Case {
    double sinceNearSaturationMs;
    size_t queued;
  } cases[] = {{10.0, 1}, {499.0, 1}, {500.0, 0}, {800.0, 0}};
  for (const Case& c : cases) {
    TrackedHand h;
    h.Fill(1, 75);
    h.Camera(0.9f);
    h.Fill(1, 9);
    h.Camera(0.05f);
    h.Fill(1, 9);
    h.Camera(0.05f);
    ASSERT_EQ(h.t->Status(1), TrackLost);
    // One near-saturated sample (23001 counts with unit scale), then quiet ones.
    h.time += 4 * kMs;
    h.t->OnImuFrame(h.out, Pose6DOF{}, Rest(1, h.time, 23001.0));
    const uint64_t nearAt = h.time;
    h.Fill(1, 2);
    const uint64_t frameAt = nearAt + uint64_t(c.sinceNearSaturationMs * double(kMs));
    while (h.time + 4 * kMs < frameAt) h.Fill(1, 1);
    Fake(*h.t).script = [](std::vector<HandFrameResult>& r, double, std::vector<int>&) {
      r[0].identified = true;
      r[0].identificationCount = 21;
      r[0].score = 0.0f;
      r[0].identificationPose = {0.5f, 0, 0, 0, 0, 0, 1};
    };
    h.t->OnCameraFrame(Pose6DOF{}, Frame(frameAt));
    EXPECT_EQ(h.t->Results(0).Size(), c.queued) << c.sinceNearSaturationMs;
  }
}

std::string gLogged;
void CountLine(const char*, ...) { gLogged += "x"; }

TEST(CameraRoad, WrongImagesAreDroppedWithALogLine) {
  SetEngineHostLog(&CountLine);
  TrackedHand h;
  h.Fill(1, 75);
  tamo_hand::OriImageData bad = Frame(h.time);
  bad.images[1] = cv::Mat::zeros(100, 100, CV_8UC1);
  h.t->OnCameraFrame(Pose6DOF{}, bad);
  bad.images.pop_back();
  h.t->OnCameraFrame(Pose6DOF{}, bad);
  EXPECT_EQ(Fake(*h.t).calls, 0);
  EXPECT_EQ(gLogged, "x");  // one line for the first, the next ones counted
  SetEngineHostLog(nullptr);
  SetEngineLogSink(nullptr);
}

TEST(HandsRelation, SetOnlyWithBothHandsConfirmed) {
  FakeIdentifier id;
  std::vector<HandFrameResult> r{HandFrameResult(1, 0), HandFrameResult(2, 0)};
  r[0].score = r[1].score = 0.5f;
  r[1].trackedPose = {0.05f, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::vector<int> statuses;
    float x2;
    bool close;
  } cases[] = {
      {{3, 4}, 0.05f, true},  {{3, 3}, 0.06f, false},
      {{3, 3}, 0.05f, true},  {{3, 2}, 0.50f, true},  // one searching: kept
      {{5, 5}, 0.05f, false},                         // both lost: cleared
  };
  for (const Case& c : cases) {
    r[1].trackedPose[0] = c.x2;
    id.UpdateHandsRelation(r, c.statuses);
    QuatTransformation rel;
    EXPECT_EQ(id.HandsRelation(&rel), c.close) << c.statuses[0] << c.statuses[1] << c.x2;
  }
}

}  // namespace
