// The identification driver's recovery dispatch: the three-point initialisation's queue rule, the
// wrappers' gates, lost hands regained through the stereo paths on rendered frames, and the hands
// relation that the IMU road reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <thread>

#include "../recovery/stereo_fixture.h"
#include "core/engine_log.h"
#include "idrec_fixture.h"

namespace {

using namespace tamo_hand;
using idrec_test::MakeIdRec;
using idrec_test::RestingImu;
using idrec_test::Scene;
using idrec_test::SpyOptimizer;
using recovery_test::FacingCamera;
using recovery_test::Headset;

// Bumped by CountLine while it is installed as the log sink. It is a plain int, so it suits only
// logging done on the test's own thread.
int gLogLines = 0;
void CountLine(const char*, va_list) { ++gLogLines; }

// Compares translations only, so a wrong rotation passes unseen. Positions are in metres and the
// factor of 1000 gives millimetres: an offset of 0.003 reads as 3.
double PositionErrorMm(const PoseVec7& a, const QuatTransformation& b) {
  return (PoseVec7ToTransformation(a).Position() - b.Position()).norm() * 1000.0;
}

// What a recovery path returns for hand 1 regained in camera 0 at T_C_GP at time t.
HandRecoveryResult Regained(double t, const QuatTransformation& T_C_GP) {
  // The rendered hand and the expected pose in the queue test both come from this conversion, so
  // the two can be compared to a hundredth of a millimetre.
  const QuatTransformation body = Scene().HandFromCameraPose(1, 0, Headset(), T_C_GP);
  TrackingFrame f = engine_test::EmptyFrame(t);
  // Fills f's images and camera 0's observations, so it has to run before either is copied into r
  // below.
  const engine_test::RenderTruth truth = engine_test::RenderHand(Scene(), f, 1, Headset(), body);
  HandRecoveryResult r;
  r.hand = 1;
  r.frameTime = t;
  r.images = f.images;
  r.headPose = TransformationToPoseVec7(Headset());
  // The three lists grow together in observation order. Index i must mean the same blob in all of
  // them and in the LED ids taken from the render truth.
  for (const auto& b : f.pair.observations[0]) {
    r.normalizedPoints[0].push_back(b.normalizedPoint);
    r.keypoints[0].push_back(b.keyPoint);
    r.undistortedPoints[0].push_back(b.undistortedPixel);
  }
  r.ledIds[0] = truth.blobIds[0];
  r.worldPoses[0] = {TransformationToPoseVec7(body)};
  // The inverse is stored because this field holds the camera in the LED-model frame, whereas
  // T_C_GP is the model in the camera frame.
  r.handCameraPoses[0] = {TransformationToPoseVec7(T_C_GP.Inverse())};
  r.cameraErrors[0] = 0.0f;
  r.camera = 0;
  r.valid = true;
  return r;
}

TEST(RecoveryDispatch, ThreePointQueueRule) {
  const QuatTransformation first = FacingCamera({0.0, 0.0, 0.4}, 15.0);
  // Shifted by 3 mm against the first pose, so an optimiser call that got the wrong frame's pose
  // would miss the 0.01 mm limits below.
  const QuatTransformation second = FacingCamera({0.003, 0.0, 0.4}, 16.0);
  struct Case {
    const char* name;
    double t0, t1;
    bool initialised;    // Restart with the first frame, Optimize with the second
    double queuedAfter;  // time of the one frame left waiting, or -1 for an empty queue
  } cases[] = {
      {"33 ms apart", 1000.0, 1033.0, true, -1.0},
      {"59 ms apart", 1000.0, 1059.0, true, -1.0},
      {"70 ms apart: the first is dropped", 1000.0, 1070.0, false, 1070.0},
      {"equal times: nothing changes", 1000.0, 1000.0, false, 1000.0},
      {"under 1 ms apart", 1000.0, 1000.5, false, 1000.5},
      {"20 ms out of order", 1000.0, 980.0, false, 980.0},
      {"1.5 s out of order", 2000.0, 500.0, false, 500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = MakeIdRec();
    auto spy = std::make_shared<SpyOptimizer>();
    id->SetOptimizer(1, spy);
    // Lowered beforehand so that the check after a successful pair shows the initialisation did
    // not leave a restart pending.
    id->restart[0] = false;
    // The samples span 0 to 2100 ms and so cover every frame time in the table. Missing IMU data
    // can then never be why a pair is refused.
    const std::vector<ImuFrame> imu = RestingImu(1, 0.0, 2100.0);
    HandFrameResult result(1, c.t1);
    id->BaInit3Point(result, Regained(c.t0, first), imu);
    EXPECT_TRUE(spy->calls.empty()) << "one frame waits for the next";
    // Per-hand arrays are indexed by hand number minus one, so hand 1 uses slot 0.
    EXPECT_EQ(id->threePointQueues[0].size(), 1u);
    id->BaInit3Point(result, Regained(c.t1, second), imu);
    if (c.initialised) {
      // An accepted pair produces both calls at once: the waiting frame restarts the optimiser and
      // the new frame is then optimised on top of it. With 1000 and 1033, the recorded times must
      // come in that order.
      ASSERT_EQ(spy->calls.size(), 2u);
      EXPECT_TRUE(spy->calls[0].restart);
      EXPECT_EQ(spy->calls[0].time, c.t0);
      EXPECT_FALSE(spy->calls[1].restart);
      EXPECT_EQ(spy->calls[1].time, c.t1);
      // The step from the first frame to the second has to carry IMU samples, as the optimiser
      // links the two frames over time.
      EXPECT_GT(spy->calls[1].imu, 0u);
      EXPECT_EQ(spy->calls[1].ids, spy->calls[1].keyPoints);
      EXPECT_LT(
          PositionErrorMm(spy->calls[0].pose, Scene().HandFromCameraPose(1, 0, Headset(), first)),
          0.01);
      EXPECT_LT(
          PositionErrorMm(spy->calls[1].pose, Scene().HandFromCameraPose(1, 0, Headset(), second)),
          0.01);
      EXPECT_FLOAT_EQ(result.score, 0.9f);
      EXPECT_TRUE(id->threePointQueues[0].empty());
      EXPECT_FALSE(id->restart[0]);
    } else {
      // A refused pair must not even restart the optimiser. One frame still waits afterwards: at
      // 1000 and 1070 the older frame goes and 1070 stays, and at 1000 and 980 the later arrival
      // stays although its time is earlier.
      EXPECT_TRUE(spy->calls.empty());
      ASSERT_EQ(id->threePointQueues[0].size(), 1u);
      EXPECT_EQ(id->threePointQueues[0].front().frame.time, c.queuedAfter);
      EXPECT_FLOAT_EQ(result.score, 0.0f);
    }
  }

  // A regained frame without a finite pose never reaches the optimiser: the initialisation then
  // restarts with the next frame.
  auto id = MakeIdRec();
  auto spy = std::make_shared<SpyOptimizer>();
  id->SetOptimizer(1, spy);
  HandRecoveryResult broken = Regained(1000.0, first);
  // A single NaN component is enough to make the whole pose unusable. The frame's time and points
  // stay valid, so nothing but the finite check can reject it.
  broken.worldPoses[0][0][1] = NAN;
  HandFrameResult result(1, 1033.0);
  // Reset before the sink goes in, so that the count covers just the two calls that follow.
  gLogLines = 0;
  SetEngineLogSink(CountLine);
  id->BaInit3Point(result, broken, RestingImu(1, 900.0, 1100.0));
  // At 33 ms apart this pair would normally initialise. With the first frame rejected, the second
  // takes its place as the restart frame and no Optimize call follows.
  id->BaInit3Point(result, Regained(1033.0, second), RestingImu(1, 900.0, 1100.0));
  // The sink is global state, so it is taken out before the checks, where a failed ASSERT would
  // leave the test early.
  SetEngineLogSink(nullptr);
  EXPECT_EQ(gLogLines, 1);
  ASSERT_EQ(spy->calls.size(), 1u);
  EXPECT_TRUE(spy->calls[0].restart);
  EXPECT_EQ(spy->calls[0].time, 1033.0);
}

// A lost controller seen by both cameras, regained twice 33 ms apart through the one-hand path:
// the first frame waits, the second initialises the real optimiser and the hand's identification
// history is forgotten.
TEST(RecoveryDispatch, OneHandRecoveryInitialisesTheOptimiser) {
  auto id = MakeIdRec();
  const std::vector<int> lost{5, 5};
  const std::vector<ImuFrame> imu = RestingImu(1, 900.0, 1100.0);
  // Seeded with two tracks, and the time below with 900, so that clearing them is visible.
  // Untouched defaults could not show that the history was dropped.
  id->identifier->trackLists[0].assign(2, IdentTrack());
  id->lastIdentificationTime[0] = 900.0;
  HandFrameResult result(1, 1000.0);
  for (int k = 0; k < 2; ++k) {
    const double t = 1000.0 + 33.0 * k;
    recovery_test::Stereo s = recovery_test::OneHandFrame(
        1, FacingCamera({0.01 + 0.002 * k, 0.0, 0.35}, 17.0), 3.0, uint64_t(7 + k));
    // The queue rule works on time differences, so the frame, its state and the result must all
    // carry the same time. The 33 ms step lies inside the accepted gap.
    s.frame.time = t;
    s.frame.state.time = t;
    result.time = t;
    ASSERT_TRUE(id->RecoverOneHand(result, s.frame, lost, imu)) << "frame " << k;
    ASSERT_EQ(result.recoveryPose.size(), 7u);
    // The recovery pose is camera 0 in the LED-model frame.
    const QuatTransformation T_C0_GP = Scene().CameraFromModel(1, 0, Headset(), s.T_W_H[0]);
    // Inverted before comparing, so the error is the model's offset as seen from the camera.
    // Compared the other way round, a rotation error of 1 degree at 0.35 m would add about 6 mm.
    const QuatTransformation recovered = PoseVec7ToTransformation(result.recoveryPose).Inverse();
    const double recoveryMm = (recovered.Position() - T_C0_GP.Position()).norm() * 1000.0;
    if (k == 0) {
      EXPECT_EQ(id->threePointQueues[0].size(), 1u);
      EXPECT_FLOAT_EQ(result.score, 0.0f);
      EXPECT_EQ(id->identifier->trackLists[0].size(), 2u) << "history kept while waiting";
      std::printf("one-hand recovery, first frame: recovery pose %.2f mm off\n", recoveryMm);
      continue;
    }
    // The tracked pose uses another seven-value form than the recovery pose, so it is converted
    // before it is measured against the rendered truth.
    const double trackedMm = PositionErrorMm(Pose7ToPoseVec7(result.trackedPose), s.T_W_H[0]);
    const double trackedDeg = engine_test::RotationErrorDeg(
        PoseVec7ToTransformation(Pose7ToPoseVec7(result.trackedPose)).Rotation(),
        s.T_W_H[0].Rotation());
    std::printf(
        "one-hand recovery, second frame: recovery pose %.2f mm off; initialised pose %.2f mm, "
        "%.2f deg off\n",
        recoveryMm, trackedMm, trackedDeg);
    EXPECT_FLOAT_EQ(result.score, 0.9f);
    // The real optimiser must hold both the frame that waited and the present one. A count of 1
    // would mean that the second frame had restarted it.
    EXPECT_EQ(id->optimizers[0].FrameCount(), 2);
    EXPECT_TRUE(id->threePointQueues[0].empty());
    EXPECT_TRUE(id->identifier->trackLists[0].empty());
    EXPECT_EQ(id->lastIdentificationTime[0], DBL_MAX);
    EXPECT_LT(recoveryMm, 5.0);
    EXPECT_LT(trackedMm, 5.0);
    EXPECT_LT(trackedDeg, 3.0);
  }
}

TEST(RecoveryDispatch, BothLostRegainedThroughTheTwoHandPath) {
  auto id = MakeIdRec();
  recovery_test::Stereo s = recovery_test::TwoHandFrame({-0.08, 0.0, 0.45}, {0.08, 0.01, 0.5});
  std::vector<HandFrameResult> results{HandFrameResult(1, 1000.0), HandFrameResult(2, 1000.0)};
  // The head pose is given to the results while the frame's own is cleared below. The frame can
  // then only end up with one if the recovery copies it over.
  for (auto& r : results) r.headPose = PoseVec7ToPose7(TransformationToPoseVec7(Headset()));
  const std::vector<std::vector<ImuFrame>> imu{RestingImu(1, 900, 1100), RestingImu(2, 900, 1100)};
  // Starts empty, so the call itself has to size it to one flag per hand.
  std::vector<bool> regained;
  TrackingFrame frame = s.frame;
  frame.headPose.clear();
  id->RecoverTwoHands(regained, results, frame, {5, 5}, imu);
  ASSERT_EQ(regained, (std::vector<bool>{true, true}));
  EXPECT_EQ(frame.headPose, TransformationToPoseVec7(Headset()))
      << "the frame takes hand 1's head pose";
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(results[h].recoveryPose.size(), 7u);
    const QuatTransformation T_C0_GP = Scene().CameraFromModel(h + 1, 0, Headset(), s.T_W_H[h]);
    const double mm = (PoseVec7ToTransformation(results[h].recoveryPose).Inverse().Position() -
                       T_C0_GP.Position())
                          .norm() *
                      1000.0;
    std::printf("two-hand recovery, hand %d: recovery pose %.2f mm off\n", h + 1, mm);
    EXPECT_LT(mm, 10.0);
    // Regaining a hand is not yet initialising it. After a single frame, each hand has its first
    // frame waiting in its own queue.
    EXPECT_EQ(id->threePointQueues[h].size(), 1u);
  }
}

TEST(RecoveryDispatch, WrappersRunOnlyForLostHands) {
  auto id = MakeIdRec();
  recovery_test::Stereo s = recovery_test::TwoHandFrame({-0.08, 0.0, 0.45}, {0.08, 0.01, 0.5});
  std::vector<HandFrameResult> results{HandFrameResult(1, 1000.0), HandFrameResult(2, 1000.0)};
  // Empty IMU lists are enough here, because the calls are expected to return before they would
  // need samples.
  const std::vector<std::vector<ImuFrame>> imu(2);
  struct Case {
    const char* name;
    std::vector<int> statuses;
    bool regions;
  } cases[] = {
      {"one hand tracked", {5, 3}, true},
      {"both lost without a controller region", {5, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingFrame frame = s.frame;
    frame.headPose.clear();
    if (!c.regions) {
      for (auto& r : frame.pair.regions) r.clear();
    }
    // Preset to true, so the false values checked below must have been written by the call and
    // cannot be left over.
    std::vector<bool> regained{true, true};
    id->RecoverTwoHands(regained, results, frame, c.statuses, imu);
    EXPECT_EQ(regained, (std::vector<bool>{false, false}));
    EXPECT_TRUE(frame.headPose.empty()) << "the path was not entered";
  }
  TrackingFrame frame = s.frame;
  frame.headPose.clear();
  std::vector<bool> regained{true, true};
  // The mono path needs both hands lost as well: status 4 for hand 2 is enough to refuse hand 1,
  // which is at 5.
  id->RecoverMonoTwoHands(regained, results, frame, {5, 4}, imu);
  EXPECT_EQ(regained, (std::vector<bool>{false, false}));
  EXPECT_TRUE(frame.headPose.empty());

  recovery_test::Stereo one = recovery_test::OneHandFrame(1, FacingCamera({0.0, 0.0, 0.35}), 3.0);
  EXPECT_FALSE(id->RecoverMonoOneHand(results[0], one.frame, 3, imu[0]));
  EXPECT_TRUE(results[0].recoveryPose.empty());
  // None of the refused calls may leave a frame behind, since a queued one could later be paired
  // with a real recovery.
  for (int h = 0; h < 2; ++h) EXPECT_TRUE(id->threePointQueues[h].empty());
}

// The relation of the two hands: set with both confirmed, kept while one is not, and read by
// another thread while the camera thread writes it.
TEST(RecoveryDispatch, HandsRelation) {
  auto id = MakeIdRec();
  // Hand 1 is turned by 0.5 rad so that the relation differs from a plain difference of positions.
  // For x2 = 0.05, the offset in hand 1's frame is about (0.044, -0.024, 0), not (0.05, 0, 0).
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  const auto results = [&](float x2) {
    std::vector<HandFrameResult> r{HandFrameResult(1, 0), HandFrameResult(2, 0)};
    r[0].score = r[1].score = 0.5f;
    r[0].trackedPose = {
        0.0f, 0.2f, 0.3f, float(turn.x()), float(turn.y()), float(turn.z()), float(turn.w())};
    r[1].trackedPose = {x2, 0.2f, 0.3f, 0, 0, 0, 1};
    return r;
  };
  // Starts from the same float coordinates as the results, so the tolerance of 1e-6 m only has to
  // absorb the rounding of the quaternion to float.
  const auto expected = [&](float x2) {
    const QuatTransformation T1(turn, Eigen::Vector3d(0.0f, 0.2f, 0.3f));
    const QuatTransformation T2(Eigen::Quaterniond::Identity(), Eigen::Vector3d(x2, 0.2f, 0.3f));
    return (T1.Inverse() * T2).Position();
  };
  struct Case {
    const char* name;
    std::vector<int> statuses;
    float x2;
    bool close;
    float relationOf;  // the x2 whose relation is held afterwards
  } cases[] = {
      {"5 cm apart", {3, 4}, 0.05f, true, 0.05f},
      {"one searching keeps both", {3, 2}, 0.30f, true, 0.05f},
      {"6 cm apart", {4, 3}, 0.06f, false, 0.06f},
      {"5 cm again", {3, 3}, 0.05f, true, 0.05f},
      {"both lost clear the flag, keep the relation", {5, 5}, 0.01f, false, 0.05f},
  };
  // The cases share one IDRec and depend on their order, as each starts from the relation and flag
  // the previous one left. The second passes x2 = 0.30 with a hand at status 2, so it must still
  // report the 0.05 relation of the first.
  for (const Case& c : cases) {
    id->UpdateHandsRelation(results(c.x2), c.statuses);
    QuatTransformation relation;
    EXPECT_EQ(id->HandsRelation(&relation), c.close) << c.name;
    EXPECT_LT((relation.Position() - expected(c.relationOf)).norm(), 1e-6) << c.name;
  }

  // Camera thread writes two relations in turn; the IMU thread only ever sees one of them whole.
  id->UpdateHandsRelation(results(0.02f), {3, 3});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      QuatTransformation relation;
      id->HandsRelation(&relation);
      // The two relations lie 2 cm apart and the tolerance is a micrometre. A position with x from
      // one write and y from the other therefore matches neither.
      const bool a = (relation.Position() - expected(0.02f)).norm() < 1e-6;
      const bool b = (relation.Position() - expected(0.04f)).norm() < 1e-6;
      if (!a && !b) ++torn;
      ++reads;
    }
  });
  // Goes on past 20000 writes until the reader has finished 100 reads, so a thread that is
  // scheduled late cannot let the test pass without any overlap.
  for (int k = 0; k < 20000 || reads.load() < 100; ++k) {
    id->UpdateHandsRelation(results(k % 2 ? 0.02f : 0.04f), {3, 3});
  }
  // The reader uses this function's locals by reference, so it must be stopped and joined before
  // they go out of scope. The join also makes the final count complete.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
