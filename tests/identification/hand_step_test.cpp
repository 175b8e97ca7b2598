// The identification driver's per-hand tracking step: the tracking assembly of confirmed hands,
// the projection test, the replay of identified frames into the optimiser, the identification
// count rule and the export of a hand's outcome, on rendered controller scenes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <optional>

#include "../recovery/stereo_fixture.h"
#include "core/engine_log.h"
#include "idrec_fixture.h"
#include "sim/controller_motion.h"

namespace {

using namespace tamo_hand;
using idrec_test::MakeIdRec;
using idrec_test::RestingImu;
using idrec_test::Scene;
using idrec_test::SpyOptimizer;
using recovery_test::FacingCamera;
using recovery_test::Headset;

// A refiner that counts its calls and hands out a prepared record when one is given.
class SpyRefiner : public Id2RefineCls {
 public:
  using Id2RefineCls::Id2RefineCls;
  // The calls are counted either way. A prepared record overwrites out completely, which takes the
  // real LED-id stage out of the test; without one the base class does the work.
  void RefineIds(TwoHandIdHypothesis& out, TrackingFrame& frame, const std::vector<int>& statuses,
                 const std::vector<int>& referenceCameras) const override {
    ++calls;
    if (prepared) {
      out = *prepared;
    } else {
      Id2RefineCls::RefineIds(out, frame, statuses, referenceCameras);
    }
  }
  // Mutable because RefineIds is const and still has to count.
  mutable int calls = 0;
  std::optional<TwoHandIdHypothesis> prepared;
};

// The log sink is a plain function without a context argument, so its counter has to be global. A
// test sets it to zero before installing CountLine.
int gLogLines = 0;
void CountLine(const char*, va_list) { ++gLogLines; }

// The distance between two poses: positions are in metres and scaled by 1000 to millimetres,
// rotations are compared in degrees.
struct PoseError {
  double mm, deg;
};
PoseError Error(const QuatTransformation& a, const QuatTransformation& b) {
  return {(a.Position() - b.Position()).norm() * 1000.0,
          engine_test::RotationErrorDeg(a.Rotation(), b.Rotation())};
}
QuatTransformation FromPose7(const Pose7& p) {
  return PoseVec7ToTransformation(Pose7ToPoseVec7(p));
}

// One result per hand, with hand h at index h - 1, both holding the same head pose. The assembly
// reads and fills them in this order.
std::vector<HandFrameResult> Results(double t, const QuatTransformation& head) {
  std::vector<HandFrameResult> r{HandFrameResult(1, t), HandFrameResult(2, t)};
  for (auto& x : r) x.headPose = PoseVec7ToPose7(TransformationToPoseVec7(head));
  return r;
}

// Both controllers in front of the headset (seen away from the world origin), rendered into both
// cameras; hand 1's blobs come first in each camera's list.
struct TwoTracked {
  TrackingFrame frame = engine_test::EmptyFrame(1000.0);
  engine_test::RenderTruth truth[2];
  // The true world pose of each hand, the reference for what the optimiser is given.
  QuatTransformation body[2];
  // The hypothesis that names every blob of hand h in camera k with its true LED id.
  TwoHandIdHypothesis Truth(const int camera[2]) const {
    // Blob indices count through the camera's whole list, in which hand 2 follows hand 1. If hand
    // 1 has 7 blobs in the chosen camera, the first blob of hand 2 gets index 7.
    TwoHandIdHypothesis hyp;
    for (int h = 0; h < 2; ++h) {
      const int k = camera[h];
      const size_t before = h == 0 ? 0 : truth[0].blobIds[size_t(k)].size();
      std::vector<int> blobs, ids;
      for (size_t j = 0; j < truth[h].blobIds[size_t(k)].size(); ++j) {
        blobs.push_back(int(before + j));
        ids.push_back(truth[h].blobIds[size_t(k)][j]);
      }
      hyp.camera[h] = k;
      // Each hand gets a single candidate list, which is why best is 0. The indices and the ids
      // run in parallel: entry j of one belongs to entry j of the other.
      hyp.blobIndices[h] = {blobs};
      hyp.ledIds[h] = {ids};
      hyp.best[h] = 0;
      // The pose is relative to the hand's chosen camera, so it has to change together with
      // camera[h].
      hyp.pose[h] = truth[h].T_C_GP[size_t(k)];
    }
    return hyp;
  }
};

// Both poses are set in the frame of camera 0 and then moved into the world through the headset
// pose. The hands must be rendered in this order, because Truth derives the index offset of hand 2
// from the blob count of hand 1.
TwoTracked RenderTracked() {
  TwoTracked s;
  const QuatTransformation T_C0_GP[2] = {
      FacingCamera({-0.06, 0.0, 0.4}, 15.0),
      FacingCamera({0.06, 0.01, 0.42}, 20.0, Eigen::Vector3d(-1.0, 0.2, 0.4))};
  for (int h = 0; h < 2; ++h) {
    s.body[h] = Scene().HandFromCameraPose(h + 1, 0, Headset(), T_C0_GP[h]);
    engine_test::RenderOptions o;
    o.seed = uint64_t(3 + h);
    s.truth[h] = engine_test::RenderHand(Scene(), s.frame, h + 1, Headset(), s.body[h], o);
  }
  return s;
}

// Each case runs a fresh driver with spy optimisers. The refiner runs once if at least one hand is
// not lost, an optimiser only for a hand with status 3 or 4 and a hypothesis, and the bit also
// needs a window that was not just restarted.
TEST(HandTrackingStep, AssemblyConfirmsOnlyTrackedHandsWithAHypothesis) {
  const TwoTracked scene = RenderTracked();
  const int cameras[2] = {0, 1};  // hand 2 through camera 1: its camera-to-camera transform
  const TwoHandIdHypothesis truth = scene.Truth(cameras);
  for (int h = 0; h < 2; ++h) ASSERT_GE(truth.ledIds[h][0].size(), 5u);
  struct Case {
    const char* name;
    std::vector<int> statuses;
    bool hypothesis;
    bool restartPending;
    int refinerCalls;
    bool bits[2];
    size_t optimiserCalls[2];
  } cases[] = {
      {"both lost", {5, 5}, true, false, 0, {false, false}, {0, 0}},
      {"no hypothesis", {3, 4}, false, false, 1, {false, false}, {0, 0}},
      {"searching and lost", {2, 5}, true, false, 1, {false, false}, {0, 0}},
      {"tracked and coasting", {3, 4}, true, false, 1, {true, true}, {1, 1}},
      {"one searching", {4, 2}, true, false, 1, {true, false}, {1, 0}},
      // A restarted window keeps the frame's score 0: not confirmed in that frame.
      {"restart pending", {3, 3}, true, true, 1, {false, false}, {1, 1}},
  };
  const double t = scene.frame.time;
  // The samples start 60 ms before the frame, so they cover the 33 ms since the spy's last frame
  // as well as the frame time itself.
  const std::vector<std::vector<ImuFrame>> imu{RestingImu(1, t - 60, t + 5),
                                               RestingImu(2, t - 60, t + 5)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = MakeIdRec();
    auto refiner = std::make_shared<SpyRefiner>(Scene().calib, 15);
    if (c.hypothesis) {
      refiner->prepared = truth;
    } else {
      // An empty record is still a value in the optional, so the spy hands out a hypothesis
      // without ids. Leaving prepared unset would run the real refiner, which could find some.
      refiner->prepared = TwoHandIdHypothesis();
    }
    id->refiner = refiner;
    std::shared_ptr<SpyOptimizer> spies[2];
    for (int h = 0; h < 2; ++h) {
      spies[h] = std::make_shared<SpyOptimizer>();
      spies[h]->frames = 1;  // a window started 33 ms before
      spies[h]->latest = t - 33.0;
      id->SetOptimizer(h + 1, spies[h]);
      id->restart[h] = c.restartPending;
    }
    // Each case works on its own copy, as the assembly takes the frame by mutable reference and
    // could pass changes on to the next case.
    TrackingFrame frame = scene.frame;
    std::vector<HandFrameResult> results = Results(t, Headset());
    std::vector<bool> bits;
    id->AssembleTracking(bits, results, frame, c.statuses, imu);
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_EQ(refiner->calls, c.refinerCalls);
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(bits[h], c.bits[h]) << "hand " << h + 1;
      ASSERT_EQ(spies[h]->calls.size(), c.optimiserCalls[h]) << "hand " << h + 1;
      // A hand that never reached its optimiser must also keep reference camera -1, so no camera
      // is reported for it.
      if (spies[h]->calls.empty()) {
        EXPECT_EQ(results[h].referenceCamera, -1);
        continue;
      }
      // One call at most is expected per hand, so the first one holds everything the assembly
      // passed on.
      const SpyOptimizer::Call& call = spies[h]->calls[0];
      EXPECT_EQ(call.restart, c.restartPending);
      EXPECT_EQ(call.camera, cameras[h]);
      EXPECT_EQ(call.ids, truth.ledIds[h][0].size());
      EXPECT_EQ(call.keyPoints, call.ids) << "the optimiser gets the key points of the LED ids";
      // Only a continuing window has an earlier frame to link to, so the sample count is checked
      // for that case alone.
      if (!c.restartPending) {
        EXPECT_GT(call.imu, 0u);
      }
      // The body pose handed to the optimiser is the controller's true pose in the world.
      const PoseError e = Error(PoseVec7ToTransformation(call.pose), scene.body[h]);
      EXPECT_LT(e.mm, 0.01);
      EXPECT_LT(e.deg, 0.01);
      EXPECT_EQ(results[h].referenceCamera, cameras[h]);
      ASSERT_EQ(results[h].values.size(), truth.ledIds[h][0].size());
      ASSERT_EQ(results[h].records.size(), truth.ledIds[h][0].size());
      for (size_t j = 0; j < results[h].values.size(); ++j) {
        EXPECT_EQ(results[h].values[j], float(truth.ledIds[h][0][j]));
        // LED ids start at 1 and mark slots at 0: id 7 sets slot 6 in the row of the hand's
        // camera. The result values keep the id itself, as a float.
        const int id15 = truth.ledIds[h][0][j];
        EXPECT_EQ(results[h].ledMarks[size_t(cameras[h])][size_t(id15 - 1)], 1);
      }
      EXPECT_FLOAT_EQ(results[h].score, c.restartPending ? 0.0f : 0.9f);
    }
  }
}

// A tracked controller on the simulated motion, seen by the headset, 30 frames per second: the
// assembly confirms it from the second frame on through the real LED-id stage and optimiser.
TEST(HandTrackingStep, TrackedControllerFollowsItsRenderedMotion) {
  auto id = MakeIdRec();
  const orvel::sim::ControllerMotion motion;
  // The head pose is computed once and stays fixed, so the controller's own motion is the only
  // movement between frames.
  const QuatTransformation head = engine_test::HeadsetFacingHand(Scene(), motion, 1, 0.45);
  const std::vector<ImuFrame> imu = engine_test::ImuSamples(motion, 1, 0.0, 1300.0);
  double sumMm = 0, sumDeg = 0, maxMm = 0, maxDeg = 0;
  int confirmed = 0;
  const int frames = 36;
  for (int k = 0; k < frames; ++k) {
    // Frame times are in milliseconds, 33.3 apart from 100 on, while the motion is sampled in
    // seconds. The last of the 36 frames is near 1267 ms, inside the 1300 ms of samples.
    const double t = 100.0 + k * 1000.0 / 30.0;
    const QuatTransformation truth = engine_test::PoseOf(motion.Hand(1, t * 0.001));
    TrackingFrame f = engine_test::EmptyFrame(t);
    engine_test::RenderOptions o;
    o.pixelNoise = 0.3;
    o.predictionOffset = 0.01;
    o.predictionAngleDeg = 3.0;
    // A new seed for each frame keeps the pixel noise from repeating, which would otherwise act
    // like a constant offset.
    o.seed = uint64_t(100 + k);
    engine_test::RenderHand(Scene(), f, 1, head, truth, o);
    std::vector<HandFrameResult> results = Results(t, head);
    std::vector<bool> bits;
    // Only hand 1 takes part: hand 2 has status 0 and no samples, and its bit is not looked at.
    id->AssembleTracking(bits, results, f, {3, 0}, {imu, {}});
    // The test carries the reference camera from one frame to the next, and an unconfirmed frame
    // clears it to -1. The driver object itself persists, so the window grows over the loop.
    id->referenceCamera[0] = bits[0] ? results[0].referenceCamera : -1;
    if (k == 0) {
      EXPECT_FALSE(bits[0]) << "the first frame restarts the window";
      EXPECT_EQ(id->optimizers[0].FrameCount(), 1);
      continue;
    }
    EXPECT_TRUE(bits[0]) << "frame " << k;
    // The expectation above does not stop the test, so an unconfirmed frame is left out here to
    // keep its pose from distorting the error statistics.
    if (!bits[0]) continue;
    ++confirmed;
    EXPECT_GT(id->optimizers[0].LastResidualBlockCount(), 0);
    const PoseError e = Error(FromPose7(results[0].trackedPose), truth);
    sumMm += e.mm;
    sumDeg += e.deg;
    maxMm = std::max(maxMm, e.mm);
    maxDeg = std::max(maxDeg, e.deg);
  }
  std::printf(
      "tracking assembly, %d of %d frames confirmed: position error mean %.2f mm, max %.2f mm; "
      "rotation error mean %.2f deg, max %.2f deg\n",
      confirmed, frames - 1, sumMm / std::max(1, confirmed), maxMm, sumDeg / std::max(1, confirmed),
      maxDeg);
  // The first frame only starts the window, so 35 of the 36 can be confirmed. The divisor is kept
  // at 1 or more so that a run without any confirmation still prints numbers.
  EXPECT_EQ(confirmed, frames - 1);
  EXPECT_LT(maxMm, 16.0);
  EXPECT_LT(sumDeg / std::max(1, confirmed), 4.5);
  EXPECT_LT(maxDeg, 14.0);
}

// Key points at the projections of the LEDs of hand 1 that face camera 0 at T_C_GP, and those
// LEDs' ids, from the scene's own camera model.
struct Projected {
  std::vector<cv::KeyPoint> sure;  // LEDs facing the camera (visibility below -0.01)
  std::vector<int> sureIds;
  std::vector<cv::Point2f> edge;  // LEDs between -0.01 and 0.1
};
// Visibility is the cosine between the viewing ray and the LED normal, both in the camera frame:
// -1 means the LED points straight at the camera, 0 is edge-on. LEDs at 0.1 or above go into
// neither list.
Projected ProjectFacing(const QuatTransformation& T_C_GP, const std::vector<cv::Point3d>& normals) {
  Projected p;
  for (const auto& [id, led] : engine_test::ProjectLeds(Scene(), 1, 0, T_C_GP)) {
    // The ids from the projection start at 1, the normals at 0.
    const cv::Point3d& n = normals[size_t(id - 1)];
    const Eigen::Vector3d X = T_C_GP.Transform(led.modelPoint).normalized();
    const double visibility =
        X.dot((T_C_GP.Rotation() * Eigen::Vector3d(n.x, n.y, n.z)).normalized());
    if (visibility < -0.01) {
      p.sure.emplace_back(led.pixel, 4.0f);
      p.sureIds.push_back(id);
    } else if (visibility < 0.1) {
      p.edge.push_back(led.pixel);
    }
  }
  return p;
}

// The test works both ways: each blob needs an LED near it that may face the camera, and each LED
// that surely faces it needs a blob. A third condition, the minimum number of LEDs, is covered at
// the end.
TEST(HandTrackingStep, ProjectionTest) {
  auto id = MakeIdRec();
  const QuatTransformation T_C_GP = FacingCamera({0.01, -0.02, 0.35}, 15.0);
  const QuatTransformation body = Scene().HandFromCameraPose(1, 0, Headset(), T_C_GP);
  const Projected p = ProjectFacing(T_C_GP, Scene().ledNormals[0]);
  ASSERT_GE(p.sure.size(), 6u);
  // Moves one blob sideways and leaves the others exact, so the result depends on that single
  // distance.
  const auto shifted = [&](size_t k, float dx) {
    std::vector<cv::KeyPoint> blobs = p.sure;
    blobs[k].pt.x += dx;
    return blobs;
  };
  std::vector<cv::KeyPoint> withEdge = p.sure, withStray = p.sure, missing = p.sure;
  // Edge LEDs are optional: the first case passes without blobs on them, this list passes with
  // them.
  for (const auto& e : p.edge) withEdge.emplace_back(e, 3.0f);
  withStray.emplace_back(cv::Point2f(30.0f, 30.0f), 3.0f);
  missing.pop_back();
  // The shifts 2.595 and 2.605 enclose the 2.6 px limit by 0.005 on each side, which leaves room
  // for float rounding in the projection while still pinning the limit.
  struct Case {
    const char* name;
    std::vector<cv::KeyPoint> blobs;
    bool passes;
  } cases[] = {
      {"every sure LED matched", p.sure, true},
      {"a blob on an LED that may face the camera", withEdge, true},
      {"a blob just under 2.6 px from its LED", shifted(2, 2.595f), true},
      {"a blob 2.6 px from its LED", shifted(2, 2.605f), false},
      {"a blob far from every LED", withStray, false},
      {"a sure LED without a blob", missing, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id->PassesProjectionTest(body, Headset(), 0, 1, c.blobs), c.passes) << c.name;
  }
  // The same blobs do not fit camera 1's view; a camera without calibration fails.
  EXPECT_FALSE(id->PassesProjectionTest(body, Headset(), 1, 1, p.sure));
  EXPECT_FALSE(id->PassesProjectionTest(body, Headset(), 7, 1, p.sure));

  // Four LEDs facing the camera, all matched, are not enough; five are.
  for (const size_t facing : {4u, 5u}) {
    // Starts from a copy of the scene's normals, because the scene is shared with other tests.
    // Only this driver's own table is replaced, after the cases above have used the real one.
    std::vector<cv::Point3d> normals = Scene().ledNormals[0];
    for (size_t i = 0; i < normals.size(); ++i) {
      const Eigen::Vector3d X = T_C_GP.Transform(Eigen::Vector3d(
          Scene().ledPoints[0][i].x, Scene().ledPoints[0][i].y, Scene().ledPoints[0][i].z));
      // Towards the camera for the first `facing` LEDs, away from it for the others.
      const Eigen::Vector3d n = T_C_GP.Rotation().inverse() * (i < facing ? -X : X).normalized();
      normals[i] = cv::Point3d(n.x(), n.y(), n.z());
    }
    id->normals_[0] = normals;
    const Projected q = ProjectFacing(T_C_GP, normals);
    // Guards the setup: if one of the chosen LEDs did not project, the count would be wrong and
    // the limit of five would not be what is tested.
    ASSERT_EQ(q.sure.size(), facing);
    EXPECT_EQ(id->PassesProjectionTest(body, Headset(), 0, 1, q.sure), facing == 5) << facing;
  }
}

// One identified frame of hand 1 at time t (ms): its candidate pose, head pose and the blobs of
// both cameras with their LED ids; camera 0 keeps the ids of three blobs only.
IdentRecord Identified(uint64_t t, const QuatTransformation& body) {
  TrackingFrame f = engine_test::EmptyFrame(double(t));
  const engine_test::RenderTruth truth = engine_test::RenderHand(Scene(), f, 1, Headset(), body);
  IdentRecord K;
  K.time = t;
  K.pose = body.Matrix();
  K.headPose = Headset().Matrix();
  K.images = f.images;
  K.input.images = f.images;
  K.input.timeMs = t;
  K.input.normalizedPoints.resize(2);
  K.input.pixelPoints.resize(2);
  K.ledIds.resize(2);
  for (size_t c = 0; c < 2; ++c) {
    const auto& blobs = f.pair.observations[c];
    for (size_t j = 0; j < blobs.size(); ++j) {
      K.input.normalizedPoints[c].emplace_back(blobs[j].normalizedPoint.x,
                                               blobs[j].normalizedPoint.y);
      K.input.pixelPoints[c].emplace_back(blobs[j].keyPoint.pt.x, blobs[j].keyPoint.pt.y);
      // Camera 1 keeps all its ids and camera 0 only the first three, so camera 1 holds the most
      // identified points and the replay has to choose it. Ids are stored from 0 here, so LED 1
      // becomes 0, and unknown blobs get kNoLed.
      const bool known = c == 1 || j < 3;
      K.ledIds[c].push_back(known ? uint8_t(truth.blobIds[c][j] - 1) : IdIdentify::kNoLed);
    }
  }
  return K;
}

// A pre-integration of a controller at rest: constant acceleration along x, no rotation, times in
// seconds. From 1000 to 1020 ms the start goes to the constructor and 20 samples, 1001 to 1020,
// are pushed.
std::shared_ptr<PreIntegrationMeasurement> RestingWindow(double t0, double t1) {
  const Eigen::Vector3d a(9.8, 0, 0), g(9.8015, 0, 0), z = Eigen::Vector3d::Zero();
  // The measured 9.8 differs slightly from the 9.8015 given as gravity, so the integral is close
  // to rest but not exactly zero.
  auto p = std::make_shared<PreIntegrationMeasurement>(t0 * 0.001, a, z, z, z, g);
  for (double t = t0 + 1.0; t <= t1 + 1e-9; t += 1.0) p->PushBack(t * 0.001, a, z);
  return p;
}

// The records go through the optimiser in time order: the first restarts the window, the later
// ones extend it. Then the last pose is tested against the current blobs, and the score is 0.9 if
// both steps succeed and 0.1 otherwise.
TEST(HandTrackingStep, ReplayRestartsOptimisesAndTestsTheLastFrame) {
  const QuatTransformation bodies[3] = {
      Scene().HandFromCameraPose(1, 0, Headset(), FacingCamera({0.000, 0.0, 0.35}, 15.0)),
      Scene().HandFromCameraPose(1, 0, Headset(), FacingCamera({0.004, 0.0, 0.35}, 16.0)),
      Scene().HandFromCameraPose(1, 0, Headset(), FacingCamera({0.008, 0.0, 0.35}, 17.0))};
  std::vector<IdentRecord> records;
  for (int r = 0; r < 3; ++r) records.push_back(Identified(uint64_t(1000 + 33 * r), bodies[r]));
  // The windows of a record reach forward to the next one: 1000 to 1033 in two pieces for the
  // first, 1033 to 1066 for the second. The last record needs none, as nothing follows it.
  records[0].imuWindows = {RestingWindow(1000, 1020), RestingWindow(1020, 1033)};
  records[1].imuWindows = {RestingWindow(1033, 1066)};
  // The hand's current blobs, rendered at the last record's pose.
  TrackingFrame current = engine_test::EmptyFrame(1066.0);
  engine_test::RenderHand(Scene(), current, 1, Headset(), bodies[2]);
  // The hand and camera select the blob list of the final projection test, which is independent of
  // camera 1, the one the replayed frames use.
  current.handNumber = 1;
  current.cameraIndex = 0;
  // Counts the identified blobs only, since blobs marked kNoLed must not reach the optimiser as
  // key points.
  const size_t idsInCamera1 =
      std::count_if(records[0].ledIds[1].begin(), records[0].ledIds[1].end(),
                    [](uint8_t v) { return v != IdIdentify::kNoLed; });

  // The 5 px shift is well beyond the 2.6 px limit of the projection test. It touches only the
  // current blobs, so all three records are still optimised and just the score drops.
  struct Case {
    const char* name;
    float blobShift;    // of the current blobs, pixels
    bool accept;        // the optimiser's answer
    bool brokenSecond;  // the second record's pose is not a number
    float score;
    size_t calls;
  } cases[] = {
      {"accepted and tested", 0.0f, true, false, 0.9f, 3},
      {"the projection test fails", 5.0f, true, false, 0.1f, 3},
      {"the optimiser refuses", 0.0f, false, false, 0.1f, 3},
      {"a record without a pose is not optimised", 0.0f, true, true, 0.9f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = MakeIdRec();
    auto spy = std::make_shared<SpyOptimizer>();
    spy->accept = c.accept;
    id->SetOptimizer(1, spy);
    id->restart[0] = false;
    TrackingFrame F = current;
    for (auto& k : F.handKeypoints[0]) k.pt.x += c.blobShift;
    std::vector<IdentRecord> replayed = records;
    // One NaN in the translation is enough to make the pose unusable. The record is then skipped
    // with one log line, and the replay goes on to the next.
    if (c.brokenSecond) replayed[1].pose(0, 3) = NAN;
    HandFrameResult result(1, 1066.0);
    gLogLines = 0;
    SetEngineLogSink(CountLine);
    ASSERT_TRUE(id->ReplayIdentification(result, 1, replayed, F));
    SetEngineLogSink(nullptr);
    EXPECT_EQ(gLogLines, c.brokenSecond ? 1 : 0);
    ASSERT_EQ(spy->calls.size(), c.calls);
    // n counts calls and r counts records. They part when the second record is skipped: calls[1]
    // then belongs to record 2, which must still receive inertial samples across the gap.
    size_t n = 0;
    for (int r = 0; r < 3; ++r) {
      if (c.brokenSecond && r == 1) continue;
      const SpyOptimizer::Call& call = spy->calls[n++];
      EXPECT_EQ(call.restart, r == 0) << "record " << r;
      EXPECT_EQ(call.time, double(1000 + 33 * r));
      // Each frame carries its record's pose, from the camera holding most identified points.
      const PoseError e = Error(PoseVec7ToTransformation(call.pose), bodies[r]);
      EXPECT_LT(e.mm, 0.01) << "record " << r;
      EXPECT_LT(e.deg, 0.01) << "record " << r;
      EXPECT_EQ(call.camera, 1);
      EXPECT_EQ(call.ids, idsInCamera1);
      EXPECT_EQ(call.keyPoints, idsInCamera1);
      if (r > 0) {
        EXPECT_GT(call.imu, 0u) << "record " << r;
      }
    }
    EXPECT_FLOAT_EQ(result.score, c.score);
    // A finished replay leaves no queued records and no pending restart, even when the optimiser
    // refused or the projection test failed.
    EXPECT_TRUE(id->replayQueues[0].empty());
    EXPECT_FALSE(id->restart[0]);
  }
  // An empty record list returns false and leaves a restart pending, so the next window does not
  // build on a replay that never happened.
  auto id = MakeIdRec();
  HandFrameResult result(1, 1066.0);
  EXPECT_FALSE(id->ReplayIdentification(result, 1, {}, current));
  EXPECT_TRUE(id->restart[0]) << "nothing replayed";
}

// An identifier whose candidates are given by the test: it reports the prepared hand result.
class FixedIdentifier : public IdIdentify {
 public:
  // Copies a configured identifier, so everything except the candidate search behaves as in the
  // driver.
  explicit FixedIdentifier(const IdIdentify& base) : IdIdentify(base) {}
  // Puts the prepared result where the search would leave its own and returns no candidates, so
  // the caller's decision rests on next alone.
  std::vector<Eigen::Matrix4d> CollectCandidates(const IdIdentifyInput&, uint8_t hand,
                                                 const Eigen::Matrix4d&) override {
    ++calls;
    handResults[hand] = next;
    return {};
  }
  IdentHandResult next;
  int calls = 0;
};

// Up to a count of 20 the result is accepted untested and the prediction stays as it is. Above 20
// the pose must pass the projection test: success updates the prediction and clears the IMU flag,
// failure resets the count to 0.
TEST(HandTrackingStep, IdentificationCountAbove20IsCheckedAndUpdatesThePrediction) {
  auto id = MakeIdRec();
  auto identifier = std::make_shared<FixedIdentifier>(*id->identifier);
  id->identifier = identifier;
  const QuatTransformation body =
      Scene().HandFromCameraPose(1, 0, Headset(), FacingCamera({0.0, 0.01, 0.4}, 15.0));
  TrackingFrame F = engine_test::EmptyFrame(2000.0);
  engine_test::RenderHand(Scene(), F, 1, Headset(), body);
  // The two point lists must match the order of the observations, because a blob is addressed by
  // the same index in each of them.
  for (size_t c = 0; c < 2; ++c) {
    for (const auto& b : F.pair.observations[c]) {
      F.undistortedPoints[c].push_back(b.undistortedPixel);
      F.handNormalizedPoints[c].push_back(b.normalizedPoint);
    }
  }
  F.handNumber = 1;
  F.cameraIndex = 0;
  F.headPose = TransformationToPoseVec7(Headset());
  const int blobs = int(F.handKeypoints[0].size());
  ASSERT_GT(blobs, 5);
  // Multiplied on the right, this moves the controller 2 cm along its own z axis and keeps its
  // rotation, so only the projection can tell the pose is wrong.
  const QuatTransformation off(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.0, 0.0, 0.02));

  // An invalid result is not identified but keeps its count of 21, while a failed projection test
  // sets it to 0. With four blobs the identifier is not even called, so the prepared count of 30
  // never arrives.
  struct Case {
    const char* name;
    int handBlobs;
    bool valid;
    uint64_t count;
    bool truePose;
    bool identified;
    uint64_t countAfter;
    bool predictionUpdated;
  } cases[] = {
      {"count 20: no test, no update", blobs, true, 20, false, true, 20, false},
      {"count 21 at the true pose", blobs, true, 21, true, true, 21, true},
      {"count 21 off by 2 cm", blobs, true, 21, false, false, 0, false},
      {"count 21 not valid", blobs, false, 21, true, false, 21, false},
      {"four blobs: not identified", 4, true, 30, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prediction and flag start at values that an update would change, so an untouched
    // prediction can be told from a written one.
    id->predictionBases[0] = HandState();
    id->imuUnreliable[0] = true;
    // DBL_MAX stands for no earlier identification, which keeps the interval rules out of this
    // test.
    id->lastIdentificationTime[0] = DBL_MAX;
    identifier->calls = 0;
    identifier->next = IdentHandResult{c.valid, (c.truePose ? body : body * off).Matrix(), c.count};
    TrackingFrame hand = F;
    // The gate reads this count and not the length of the blob list, so the four-blob case can
    // keep the full rendered frame. More than 4 is required.
    hand.word1 = c.handBlobs;
    HandFrameResult result(1, 2000.0);
    id->IdentifyHand(result, hand, RestingImu(1, 1900, 2010), false, Eigen::Matrix3d::Identity());
    EXPECT_EQ(identifier->calls, c.handBlobs > 4 ? 1 : 0);
    EXPECT_EQ(result.identified, c.identified);
    EXPECT_EQ(result.identificationCount, c.countAfter);
    // The identifier is shared by all cases, and the driver has to clear its hand result after use
    // whether or not the hand was identified.
    EXPECT_FALSE(identifier->handResults[0].valid) << "the hand result is reset";
    EXPECT_EQ(identifier->handResults[0].count, 0u);
    if (c.predictionUpdated) {
      const PoseError e = Error(PoseVec7ToTransformation(id->predictionBases[0].pose), body);
      EXPECT_LT(e.mm, 0.01);
      EXPECT_LT(e.deg, 0.01);
      EXPECT_FALSE(id->imuUnreliable[0]);
    } else {
      EXPECT_EQ(id->predictionBases[0].pose, IdentityPoseVec7());
      EXPECT_TRUE(id->imuUnreliable[0]);
    }
  }
}

// The cases share one driver and build on each other: the last identification time moves from 1000
// to 1033 in the first case, and the second case repeats that time. Their order matters.
TEST(HandTrackingStep, IdentificationIntervalRules) {
  auto id = MakeIdRec();
  auto identifier = std::make_shared<FixedIdentifier>(*id->identifier);
  id->identifier = identifier;
  TrackingFrame F = engine_test::EmptyFrame(1000.0);
  // Hand 2 uses index 1 in the driver's and the identifier's per-hand arrays.
  F.handNumber = 2;
  F.headPose = TransformationToPoseVec7(Headset());
  const std::vector<ImuFrame> imu = RestingImu(2, 900, 1200);
  std::vector<IdentRecord> records;
  // No identification yet: the frame's time becomes the last one, no pre-integration.
  id->RunIdIdentify(records, F, imu, false, Eigen::Matrix3d::Identity());
  EXPECT_EQ(id->lastIdentificationTime[1], 1000.0);
  EXPECT_EQ(identifier->calls, 1);
  struct Case {
    const char* name;
    double time;
    bool samples;
    double lastAfter;
    int calls;
  } cases[] = {
      {"a later frame", 1033.0, true, 1033.0, 1},
      {"the same time: the history is forgotten", 1033.0, true, DBL_MAX, 0},
      {"no samples between: forgotten", 1066.0, false, DBL_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case leaves DBL_MAX behind, which would make the third look like a first
    // identification. Setting 1033 again gives it a real interval, 1033 to 1066, with no samples
    // in it.
    if (id->lastIdentificationTime[1] == DBL_MAX) id->lastIdentificationTime[1] = 1033.0;
    // Three tracks are planted so that the empty list checked below proves the history was cleared
    // and was not empty from the start.
    if (c.calls == 0) identifier->trackLists[1].assign(3, IdentTrack());
    identifier->calls = 0;
    F.time = c.time;
    id->RunIdIdentify(records, F, c.samples ? imu : std::vector<ImuFrame>{}, false,
                      Eigen::Matrix3d::Identity());
    EXPECT_EQ(id->lastIdentificationTime[1], c.lastAfter);
    EXPECT_EQ(identifier->calls, c.calls);
    // The fixed identifier returns no candidates, so no record may appear even when the
    // identification runs.
    EXPECT_TRUE(records.empty());
    if (c.calls == 0) {
      EXPECT_TRUE(identifier->trackLists[1].empty());
    }
  }
}

// The blobs are listed in arbitrary id order, and the export sorts them into slots by id. All
// other slots and cameras must stay unmarked.
TEST(HandTrackingStep, ExportWritesLedSlotsByIdAndThePoses) {
  auto id = MakeIdRec();
  std::vector<cv::Mat> images(4, cv::Mat::zeros(480, 640, CV_8UC1));
  TrackingFrame f(1000.0, images, 2);
  f.cameraIndex = 3;
  // Slot = id - 1, so 15, 1 and 7 go to slots 14, 0 and 6. The ids 16 and 0 lie outside the valid
  // range and must be skipped without shifting the points of the ids after them.
  f.ledIds[3] = {15, 1, 16, 0, 7};
  f.orderedNormalized[3] = {{0.15f, -0.15f}, {0.01f, -0.01f}, {9, 9}, {8, 8}, {0.07f, -0.07f}};
  f.score = 0.9f;
  // The state stores the quaternion with w first, the exported pose with w last: 1, 0, 0, 0
  // becomes 0, 0, 0, 1. The second pose has x set instead, so a plain copy would fail there too.
  f.state.pose = {0.1f, 0.2f, 0.3f, 1, 0, 0, 0};
  f.state.cameraInHand = {0.4f, 0.5f, 0.6f, 0, 1, 0, 0};
  f.state.velocity = {1, 2, 3};
  HandFrameResult r(2, 1000.0);
  id->ExportHand(r, f);
  EXPECT_FLOAT_EQ(r.score, 0.9f);
  for (int slot = 0; slot < kLedSlots; ++slot) {
    const bool marked = slot == 14 || slot == 0 || slot == 6;
    EXPECT_EQ(r.ledMarks[3][size_t(slot)], marked ? 1 : 0) << slot;
  }
  // The x coordinate goes to the A values and y to the B values. The opposite signs reveal a swap,
  // and 0.15 for id 15 ties each value to its LED.
  EXPECT_FLOAT_EQ(r.ledValuesA[3][14], 0.15f);
  EXPECT_FLOAT_EQ(r.ledValuesB[3][14], -0.15f);
  EXPECT_FLOAT_EQ(r.ledValuesA[3][0], 0.01f);
  EXPECT_FLOAT_EQ(r.ledValuesB[3][6], -0.07f);
  // Only the frame's reference camera, 3, is written; the rows of the other three must stay empty.
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(std::count(r.ledMarks[c].begin(), r.ledMarks[c].end(), 1), 0);
  EXPECT_EQ(r.trackedPose, (Pose7{0.1f, 0.2f, 0.3f, 0, 0, 0, 1}));
  EXPECT_EQ(r.priorPose, (Pose7{0.4f, 0.5f, 0.6f, 1, 0, 0, 0}));
  EXPECT_EQ(r.velocity, (std::vector<float>{1, 2, 3}));
}

}  // namespace
