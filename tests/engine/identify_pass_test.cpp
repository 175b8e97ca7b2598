// LED identification pass: candidate scoring and voting, hypothesis tracks and their IMU
// verification, and identification of a moving controller seen without any prior.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>

#include "identify_fixture.h"
#include "sim/controller_motion.h"
#include "tools/coding_table_builder/coding_table_builder.h"

namespace {

using namespace identify_test;
using tamo_hand::CandidateRanking;
using tamo_hand::IdentRecord;
using tamo_hand::IdIdentify;
using tamo_hand::IdIdentifyInput;
using tamo_hand::MatchInfo;
using tamo_hand::PreIntegrationMeasurement;

// ---- scoring on a one-camera rig with hand-placed LEDs --------------------------------------

struct OneCamera {
  std::shared_ptr<tamo_hand::common::CameraGroup> group =
      std::make_shared<tamo_hand::common::CameraGroup>();
  OneCamera() {
    group->AddCamera(0, std::make_shared<tamo_hand::common::EquidistantCamera>(
                            "camera0", 0, 0, 0, 0, 280, 280, 320, 240));
    group->AddExtrinsic(0, Eigen::Matrix4d::Identity());
  }
  // An identifier whose hand 0 has the given LEDs (grip identity).
  std::unique_ptr<IdIdentify> With(const std::vector<cv::Point3d>& points,
                                   const std::vector<cv::Point3d>& normals) {
    auto model = std::make_shared<tamo_hand::common::HandleMode>(points, normals,
                                                                 Eigen::Matrix4d::Identity());
    return std::make_unique<IdIdentify>(TinyTablePath(), group, std::vector{model, model});
  }
};

Eigen::Vector2d Projection(const OneCamera& rig, const cv::Point3d& p) {
  double in[3] = {p.x, p.y, p.z}, px[2];
  rig.group->GetCamera(0)->Project(in, px);
  return {px[0], px[1]};
}

TEST(AssignLedIds, ViewAndOffAxisLimits) {
  OneCamera rig;
  const double deg = M_PI / 180;
  struct Case {
    const char* name;
    cv::Point3d point, normal;
    bool limitFlag;
    uint64_t assigned;
  } cases[] = {
      {"side-on LED, 90 deg limit", {0, 0, 0.5}, {1, 0, 0}, false, 1},
      {"side-on LED, 85 deg limit", {0, 0, 0.5}, {1, 0, 0}, true, 0},
      {"74.9 deg off axis",
       {0.5 * std::sin(74.9 * deg), 0, 0.5 * std::cos(74.9 * deg)},
       {-std::sin(74.9 * deg), 0, -std::cos(74.9 * deg)},
       true,
       1},
      {"75.1 deg off axis",
       {0.5 * std::sin(75.1 * deg), 0, 0.5 * std::cos(75.1 * deg)},
       {-std::sin(75.1 * deg), 0, -std::cos(75.1 * deg)},
       true,
       0},
      {"behind the camera", {0, 0, -0.5}, {0, 0, 1}, false, 0},
  };
  for (const auto& c : cases) {
    auto id = rig.With({c.point}, {c.normal});
    // The blob sits where the LED would project (the projection of a visible twin in front).
    const cv::Point3d front(c.point.x, c.point.y, std::abs(c.point.z));
    std::vector<std::vector<Eigen::Vector2d>> pixels = {{Projection(rig, front)}};
    std::vector<std::vector<uint8_t>> ids;
    double cost = 0;
    EXPECT_EQ(
        id->AssignLedIds(pixels, 0, Eigen::Matrix4d::Identity(), c.limitFlag, nullptr, ids, cost),
        c.assigned)
        << c.name;
    EXPECT_EQ(ids[0][0], c.assigned ? 0 : IdIdentify::kNoLed) << c.name;
  }
}

TEST(AssignLedIds, EqualDistancesGoToTheLowerLedAndReferenceSetsNeedFour) {
  OneCamera rig;
  auto id = rig.With({{0.01, 0, 0.5}, {-0.01, 0, 0.5}}, {{0, 0, -1}, {0, 0, -1}});
  const Eigen::Vector2d a = Projection(rig, {0.01, 0, 0.5}), b = Projection(rig, {-0.01, 0, 0.5});
  std::vector<std::vector<Eigen::Vector2d>> pixels = {{(a + b) / 2}};
  std::vector<std::vector<uint8_t>> ids;
  double cost = 0;
  EXPECT_EQ(id->AssignLedIds(pixels, 0, Eigen::Matrix4d::Identity(), false, nullptr, ids, cost),
            1u);
  EXPECT_EQ(ids[0][0], 0);
  EXPECT_DOUBLE_EQ(cost, (a - b).norm() / 2);  // the winner kept its true distance
  // Both assigned, but the reference set holds fewer than 4 LEDs seen in one camera: 0.
  pixels = {{a, b}};
  const std::set<uint8_t> reference = {0, 1};
  cost = 0;
  EXPECT_EQ(id->AssignLedIds(pixels, 0, Eigen::Matrix4d::Identity(), false, &reference, ids, cost),
            0u);
  EXPECT_EQ(id->AssignLedIds(pixels, 0, Eigen::Matrix4d::Identity(), false, nullptr, ids, cost),
            2u);
}

// ---- ranking, dedup and the hand vote --------------------------------------------------------

MatchInfo Match(double cost, uint64_t support,
                const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity()) {
  MatchInfo m;
  m.cost = cost;
  m.support = support;
  m.pose = pose;
  return m;
}

TEST(MatchInfoVector, NearbyPosesCollapseToTheCheaperWithTheLargerSupport) {
  tamo_hand::MatchInfoVector v;
  v.PushBackIfNoSame(Match(5.0, 7));
  v.PushBackIfNoSame(Match(3.0, 2, Pose(Rot(0.1, {0, 0, 1}), {0.04, 0, 0})));  // same, cheaper
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].cost, 3.0);
  EXPECT_EQ(v[0].support, 7u);
  v.PushBackIfNoSame(Match(1.0, 9, Pose(Rot(0.1, {0, 0, 1}), {0.0901, 0, 0})));  // 0.0501 m away
  v.PushBackIfNoSame(Match(1.0, 9, Pose(Rot(0.2, {1, 0, 0}), {0, 0, 0})));       // turned
  EXPECT_EQ(v.size(), 3u);
}

CandidateRanking Ranked(uint64_t assigned, double cost, uint64_t support) {
  CandidateRanking r;
  r[assigned].push_back(Match(cost, support));
  return r;
}

TEST(VoteHand, DecisionTable) {
  const CandidateRanking none;
  struct Case {
    const char* name;
    CandidateRanking r0, r1;
    int answer;
  } cases[] = {
      {"nothing", none, none, INT_MAX},
      {"left only, mean 0.9 px over 6", Ranked(6, 5.4, 5), none, 0},
      {"left only, mean 1.1 px over 6", Ranked(6, 6.6, 5), none, INT_MAX},
      {"left only, mean 3 px over 8", Ranked(8, 24, 5), none, 0},
      {"left only, support 2", Ranked(6, 1, 2), none, INT_MAX},
      {"right only", none, Ranked(6, 5.4, 5), 1},
      {"both weak", Ranked(6, 1, 2), Ranked(6, 1, 2), INT_MAX},
      {"small supports, right much heavier", Ranked(4, 1, 3), Ranked(7, 1, 4), 1},
      {"small supports, equal, left much cheaper", Ranked(6, 1, 3), Ranked(6, 6, 3), 0},
      {"large supports, left 1.5 times", Ranked(6, 1, 15), Ranked(6, 1, 10), 0},
      {"large supports, equal, right sees more", Ranked(6, 1, 10), Ranked(7, 1, 10), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(IdIdentify::VoteHand(c.r0, c.r1), c.answer) << c.name;
}

// ---- candidates through the real chain ---------------------------------------------------------

class ShippedTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig(LoadRig());
    id_ = new IdIdentify(kShippedTable, rig_->group, rig_->models);
  }
  static void TearDownTestSuite() {
    delete id_;
    delete rig_;
  }
  static Rig* rig_;
  static IdIdentify* id_;
};
Rig* ShippedTable::rig_ = nullptr;
IdIdentify* ShippedTable::id_ = nullptr;

TEST_F(ShippedTable, NoiseFreeCandidatesHoldTheTruePoseAndPassTheRotationCheck) {
  const Eigen::Matrix4d H = Pose(Rot(0.4, {1, 1, 0}), {1.6, 0.0, 0.1});
  for (int hand = 0; hand < 2; ++hand) {
    const Eigen::Matrix4d T_rig_hand = RigFromHandFacing(*rig_, hand, 1, {0.4, 0.3, 1.0}, 0.45);
    const Observation o = Observe(*rig_, hand, T_rig_hand, 0.0, 11 + uint64_t(hand));
    ASSERT_GE(o.normalized[1].size(), 5u);
    const Eigen::Matrix4d truth = H * T_rig_hand;
    const auto candidates = id_->GenerateAllCandidates(o.normalized, uint8_t(hand), H);
    ASSERT_FALSE(candidates.empty());
    EXPECT_TRUE(id_->handResults[size_t(hand)].valid);
    double best = 1e9;
    for (const auto& [support, c] : candidates) {
      Eigen::Vector3d w;
      EXPECT_TRUE(tamo_hand::CheckRotationMatrix(c.pose.topLeftCorner<3, 3>(), "candidate", w));
      best = std::min(best, (c.pose.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm());
    }
    std::printf("hand %d: %zu candidates, nearest %.2e m from the truth\n", hand, candidates.size(),
                best);
    EXPECT_LT(best, 1e-6);
    // The filtered list starts with the truth.
    IdIdentifyInput input;
    input.normalizedPoints = o.normalized;
    input.pixelPoints = o.pixels;
    const auto poses = id_->FilterCandidateStates(o.pixels, input, uint8_t(hand), H, candidates);
    ASSERT_FALSE(poses.empty());
    EXPECT_LT((poses[0].topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm(), 1e-6);
  }
}

TEST_F(ShippedTable, FewPointsOrBrokenPointsGiveNoCandidates) {
  std::vector<Eigen::Vector2d> three = {{0, 0}, {0.1, 0}, {0, 0.1}};
  EXPECT_TRUE(id_->GenerateCandidates(three, 0, 0, Eigen::Matrix4d::Identity()).empty());
  const double nan = std::nan("");
  std::vector<Eigen::Vector2d> broken = {{nan, 0}, {nan, 0}, {0, nan}, {nan, nan}, {0.1, 0.1}};
  EXPECT_TRUE(id_->GenerateCandidates(broken, 0, 0, Eigen::Matrix4d::Identity()).empty());
  // Good blobs under a head pose that is not finite.
  const Observation o =
      Observe(*rig_, 0, RigFromHandFacing(*rig_, 0, 0, {0.3, -0.2, 1.0}, 0.4), 0.0, 5);
  Eigen::Matrix4d badHead = Eigen::Matrix4d::Identity();
  badHead(0, 3) = nan;
  id_->handResults[0] = tamo_hand::IdentHandResult();
  EXPECT_TRUE(id_->GenerateAllCandidates(o.normalized, 0, badHead).empty());
  EXPECT_FALSE(id_->handResults[0].valid);
}

TEST(Candidates, PnpSolutionsFartherThanTwoMetresAreDropped) {
  // A table of the far views only, and the left controller with its model origin on camera 0's
  // axis just inside and just outside 2 m.
  const Rig rig = LoadRig();
  std::vector<coding_table::LedModel> models;
  std::string error;
  ASSERT_TRUE(coding_table::LoadLedModels(kData + "/template_left_hand.yaml",
                                          kData + "/template_right_hand.yaml", models, error));
  coding_table::BuildOptions options;
  options.directions = 150;
  options.distances = {2.0};
  const std::string path = orvel::test::MakeTempSubdir("far") + "/t.bin";
  WriteBytes(path,
             tamo_hand::SerializeCodingTable(coding_table::BuildCodingTable(models, options)));
  IdIdentify id(path, rig.group, rig.models);
  // Model +z (the side the LEDs face) towards the camera, tilted by 0.4 rad.
  const Eigen::Matrix3d R_cam_model = Rot(0.4, {1, 0.3, 0}) * Rot(M_PI, {1, 0, 0});
  for (const double range : {2.0 - 2e-5, 2.0 + 1e-4}) {
    const Eigen::Matrix4d T_cam_model = Pose(R_cam_model, {0, 0, range});
    const Eigen::Matrix4d T_rig_hand = rig.group->GetExtrinsic(0) * T_cam_model *
                                       tamo_hand::so3::RigidInverse(rig.models[0]->grip);
    const Observation o = Observe(rig, 0, T_rig_hand, 0.0, 21);
    ASSERT_GE(o.normalized[0].size(), 5u);
    double nearest = 1e9;
    for (const auto& [support, c] :
         id.GenerateCandidates(o.normalized[0], 0, 0, Eigen::Matrix4d::Identity())) {
      nearest = std::min(
          nearest, (c.pose.topRightCorner<3, 1>() - T_rig_hand.topRightCorner<3, 1>()).norm());
    }
    if (range < 2.0) {
      EXPECT_LT(nearest, 1e-6) << range;
    } else {
      EXPECT_GT(nearest, 1e-3) << range;
    }
  }
}

// ---- hypothesis tracks with scripted candidates
// --------------------------------------------------

class ScriptedIdentify : public IdIdentify {
 public:
  using IdIdentify::IdIdentify;
  std::vector<Eigen::Matrix4d> CollectCandidates(const IdIdentifyInput&, uint8_t,
                                                 const Eigen::Matrix4d&) override {
    return next;
  }
  std::vector<Eigen::Matrix4d> next;
};

// A hand with constant body rate and constant world acceleration from time 1 s on; its exact
// IMU at 1 kHz, whose accelerometer may be given another world acceleration (imuAccel).
struct Motion {
  Eigen::Matrix3d R0 = Rot(0.5, {0.2, 1, 0.3});
  Eigen::Vector3d omega = Eigen::Vector3d::Zero(), p0{1.1, 0.2, 0.4}, v0 = Eigen::Vector3d::Zero(),
                  a = Eigen::Vector3d::Zero();
  double imuAccelScale = 1.0;
  Eigen::Matrix3d R(double t) const { return R0 * tamo_hand::so3::Exp(omega * (t - 1.0)); }
  Eigen::Vector3d p(double t) const {
    return p0 + v0 * (t - 1.0) + 0.5 * a * (t - 1.0) * (t - 1.0);
  }
  Eigen::Vector3d v(double t) const { return v0 + a * (t - 1.0); }
  Eigen::Matrix4d PoseAt(double t) const { return Pose(R(t), p(t)); }
  Eigen::Vector3d Accel(double t) const {
    return R(t).transpose() * (imuAccelScale * a + IdIdentify::kGravity);
  }
  std::shared_ptr<PreIntegrationMeasurement> Window(double t0, double t1) const {
    return ImuWindow(t0, t1, [&](double t, Eigen::Vector3d& accel, Eigen::Vector3d& gyro) {
      accel = Accel(t);
      gyro = omega;
    });
  }
};

struct Pass {
  cv::Mat image = cv::Mat(480, 640, CV_8UC1, cv::Scalar(9));
  Rig rig = LoadRig();
  ScriptedIdentify id{TinyTablePath(), rig.group, rig.models};
  std::vector<IdentRecord> records;
  double last = -1;
  // One frame at time t with the given candidates (the motion's pose when none are given).
  bool Frame(const Motion& m, double t, bool prior, std::vector<Eigen::Matrix4d> candidates = {}) {
    IdIdentifyInput in;
    in.timeMs = uint64_t(std::lround(t * 1000));
    in.hasPrior = prior;
    in.priorRotation = m.R(t);
    in.images = {image};
    if (last >= 0) in.preintegration = m.Window(last, t);
    last = t;
    id.next = candidates.empty() ? std::vector{m.PoseAt(t)} : candidates;
    return id.ProcessOnce(in, 0, Eigen::Matrix4d::Identity(), records);
  }
};

TEST(IdentificationPass, TwoConsistentFramesWithAPriorAreVerified) {
  Pass p;
  Motion m;
  m.omega = {0.5, -1.0, 0.8};
  m.v0 = {0.1, 0.3, -0.2};
  EXPECT_FALSE(p.Frame(m, 1.0, true));
  ASSERT_TRUE(p.Frame(m, 1.033, true));
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_TRUE(p.id.trackLists[0].empty());
  EXPECT_EQ(p.records[0].time, 1000u);
  EXPECT_EQ(p.records[1].time, 1033u);
  EXPECT_LT((p.records[0].velocity - m.v(1.0)).norm(), 1e-3);
  EXPECT_LT((p.records[1].velocity - m.v(1.033)).norm(), 1e-3);
  // Track frames share the frame's pixels rather than copying them.
  EXPECT_EQ(p.records[0].images[0].data, p.image.data);
  EXPECT_EQ(p.records[0].input.images[0].data, p.image.data);
}

TEST(IdentificationPass, WithoutAPriorTheThirdFrameDecides) {
  Pass p;
  Motion m;  // at rest
  EXPECT_FALSE(p.Frame(m, 1.0, false));
  EXPECT_FALSE(p.Frame(m, 1.03, false));
  EXPECT_FALSE(p.id.trackLists[0].empty());
  ASSERT_TRUE(p.Frame(m, 1.06, false));
  EXPECT_EQ(p.records.size(), 3u);
  EXPECT_TRUE(p.id.trackLists[0].empty());
}

TEST(IdentificationPass, ThreeFrameTestsAtRestAndMoving) {
  // Accelerating from rest at 5 m/s^2: the IMU reporting 0.576 of it makes the propagated
  // velocity 35 % slower than the vision velocity, in the same direction.
  struct Case {
    const char* name;
    Eigen::Vector3d a;
    double imuAccelScale;
    Eigen::Matrix3d candidateTurn;  // applied in the world to every candidate rotation
    bool verified;
  } cases[] = {
      {"rest", Eigen::Vector3d::Zero(), 1.0, Eigen::Matrix3d::Identity(), true},
      {"rest, candidates 0.3 rad off about a horizontal axis", Eigen::Vector3d::Zero(), 1.0,
       Rot(0.3, {0, 1, 0}), false},
      {"accelerating, IMU agrees", {0, 5, 0}, 1.0, Eigen::Matrix3d::Identity(), true},
      {"accelerating, IMU 20 % slower", {0, 5, 0}, 0.8, Eigen::Matrix3d::Identity(), true},
      {"accelerating, IMU 35 % slower", {0, 5, 0}, 0.576, Eigen::Matrix3d::Identity(), false},
  };
  for (const auto& c : cases) {
    Pass p;
    Motion m;
    m.a = c.a;
    m.imuAccelScale = c.imuAccelScale;
    bool verified = false;
    for (double t : {1.0, 1.03, 1.06}) {
      Eigen::Matrix4d candidate = m.PoseAt(t);
      candidate.topLeftCorner<3, 3>() = c.candidateTurn * m.R(t);
      verified = p.Frame(m, t, false, {candidate});
    }
    EXPECT_EQ(verified, c.verified) << c.name;
  }
}

TEST(IdentificationPass, TrackLifecycle) {
  Motion m;
  {  // A frame without candidates: one-frame tracks wait and gain its window.
    Pass p;
    p.Frame(m, 1.0, false);
    p.id.next.clear();
    IdIdentifyInput in;
    in.preintegration = m.Window(1.0, 1.03);
    p.id.ProcessOnce(in, 0, Eigen::Matrix4d::Identity(), p.records);
    ASSERT_EQ(p.id.trackLists[0].size(), 1u);
    EXPECT_EQ(p.id.trackLists[0][0].frames.back().imuWindows.size(), 1u);
    // Tracks cannot follow the hand without an IMU window: they are dropped, not dereferenced.
    p.id.ProcessOnce(IdIdentifyInput(), 0, Eigen::Matrix4d::Identity(), p.records);
    EXPECT_TRUE(p.id.trackLists[0].empty());
  }
  {  // Two-frame tracks die on a frame without candidates.
    Pass p;
    p.Frame(m, 1.0, false);
    p.Frame(m, 1.03, false);
    p.last = 1.06;
    IdIdentifyInput in;
    in.preintegration = m.Window(1.03, 1.06);
    p.id.next.clear();
    p.id.ProcessOnce(in, 0, Eigen::Matrix4d::Identity(), p.records);
    for (const auto& track : p.id.trackLists[0]) EXPECT_LT(track.frames.size(), 2u);
  }
  {  // One far-off candidate per frame: the call that makes 101 tracks clears the list.
    Pass p;
    std::vector<Eigen::Matrix3d> rotations;
    for (int k = 0; k < 101; ++k)
      rotations.push_back(Rot(0.2 * (k % 15), {0, 0, 1}) * Rot(0.2 * (k / 15), {1, 0, 0}));
    for (size_t i = 0; i < rotations.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        ASSERT_GT(AngleOf(rotations[i].transpose() * rotations[j]), 0.17);
    for (int k = 0; k < 101; ++k) {
      p.Frame(m, 1.0 + 0.03 * k, false, {Pose(rotations[size_t(k)], m.p0)});
      EXPECT_EQ(p.id.trackLists[0].size(), k < 100 ? size_t(k + 1) : 0u) << k;
    }
  }
}

TEST(IdentificationPass, ANonFiniteGravityAngleRejectsARestingTrack) {
  // Three resting frames; the second window is 1 ms without specific force, so its mean reading
  // has no direction while the velocities still count as at rest.
  Pass p;
  Motion m;
  tamo_hand::IdentTrack track;
  for (int k = 0; k < 3; ++k) {
    IdentRecord& r = track.frames.emplace_back();
    r.pose = m.PoseAt(1.0);
  }
  track.frames[0].imuWindows.push_back(m.Window(1.0, 1.03));
  auto still = std::make_shared<PreIntegrationMeasurement>(
      1.03, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
      Eigen::Vector3d::Zero(), Eigen::Vector3d(9.8015, 0, 0));
  still->PushBack(1.031, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  track.frames[1].imuWindows.push_back(still);
  EXPECT_TRUE(p.id.VerifyTrack(track, 0).empty());
  // With a proper second window the same track passes.
  track.frames[1].imuWindows = {m.Window(1.03, 1.06)};
  EXPECT_EQ(p.id.VerifyTrack(track, 0).size(), 3u);
}

// ---- end to end: projected LEDs of a moving controller, exact IMU, the shipped table -----------

// A controller moving on the simulator's path before a still head, seen by both cameras with
// 0.1 px of blob noise, its IMU exact; frames 33 ms apart until a track is verified (at most 4).
struct IdentificationRun {
  size_t frames = 0;
  std::vector<IdentRecord> records;
  std::vector<Observation> seen;
  std::vector<Eigen::Matrix4d> truth;
  std::vector<Eigen::Vector3d> velocity;
};

class MovingController {
 public:
  MovingController() : motion_(Options()) {}
  IdentificationRun Identify(IdIdentify& id, const Rig& rig, int hand,
                             const Eigen::Vector3d& direction, double distance, bool prior,
                             double t0, uint64_t seed) const {
    IdentificationRun run;
    id.trackLists[size_t(hand)].clear();
    // The head holds still where camera 0 sees the controller as asked at the first frame.
    const Eigen::Matrix4d H = HandPose(hand, t0) * tamo_hand::so3::RigidInverse(RigFromHandFacing(
                                                       rig, hand, 0, direction, distance));
    for (; run.frames < 4 && run.records.empty(); ++run.frames) {
      const double t = t0 + 0.033 * double(run.frames);
      run.truth.push_back(HandPose(hand, t));
      run.velocity.push_back(motion_.Hand(hand + 1, t).v_world);
      run.seen.push_back(Observe(rig, hand, tamo_hand::so3::RigidInverse(H) * run.truth.back(), 0.1,
                                 seed + run.frames));
      IdIdentifyInput in;
      in.normalizedPoints = run.seen.back().normalized;
      in.pixelPoints = run.seen.back().pixels;
      in.timeMs = uint64_t(std::lround(t * 1000));
      in.hasPrior = prior;
      in.priorRotation = run.truth.back().topLeftCorner<3, 3>();
      if (run.frames > 0) {
        in.preintegration =
            ImuWindow(t - 0.033, t, [&](double s, Eigen::Vector3d& accel, Eigen::Vector3d& gyro) {
              const auto r = motion_.ExactImu(hand + 1, s);
              accel = r.accel;
              gyro = r.gyro;
            });
      }
      id.ProcessOnce(in, uint8_t(hand), H, run.records);
    }
    return run;
  }

 private:
  static orvel::sim::ControllerMotion::Options Options() {
    orvel::sim::ControllerMotion::Options options;
    options.rate = 2.0;
    return options;
  }
  Eigen::Matrix4d HandPose(int hand, double t) const {
    const auto s = motion_.Hand(hand + 1, t);
    return Pose(s.q_world_body.normalized().toRotationMatrix(), s.p_world);
  }
  orvel::sim::ControllerMotion motion_;
};

// Largest position (mm) and rotation (deg) error of a run's records; wrong counts LED ids that
// differ from the truth (a blob left without an id counts too).
struct RunErrors {
  double mm = 0, deg = 0;
  size_t wrong = 0;
};
RunErrors Errors(const IdentificationRun& run) {
  RunErrors e;
  for (size_t k = 0; k < run.records.size(); ++k) {
    const size_t f = run.frames - run.records.size() + k;
    const Eigen::Matrix4d& pose = run.records[k].pose;
    e.mm = std::max(
        e.mm, 1000 * (pose.topRightCorner<3, 1>() - run.truth[f].topRightCorner<3, 1>()).norm());
    e.deg = std::max(e.deg, AngleOf(pose.topLeftCorner<3, 3>().transpose() *
                                    run.truth[f].topLeftCorner<3, 3>()) *
                                180 / M_PI);
    for (size_t cam = 0; cam < run.seen[f].truth.size(); ++cam) {
      for (size_t i = 0; i < run.seen[f].truth[cam].size(); ++i) {
        const bool has =
            cam < run.records[k].ledIds.size() && i < run.records[k].ledIds[cam].size();
        if (!has || run.records[k].ledIds[cam][i] != run.seen[f].truth[cam][i]) ++e.wrong;
      }
    }
  }
  return e;
}

TEST_F(ShippedTable, MovingControllerIsIdentifiedInTwoOrThreeFrames) {
  const MovingController scene;
  struct Case {
    int hand;
    Eigen::Vector3d direction;  // of camera 0 from the controller, model frame
    double distance;
    bool prior;
    size_t frames;  // frames until verified
  } cases[] = {
      {0, {0.3, -0.2, 1.0}, 0.35, true, 2},
      {0, {1.0, 0.4, 0.7}, 0.5, false, 3},
      {1, {-0.5, -0.6, 0.8}, 0.4, true, 2},
      {1, {0.2, 0.9, 0.6}, 0.3, false, 3},
  };
  double worstMm = 0, worstDeg = 0;
  for (const auto& c : cases) {
    const std::string name =
        "hand " + std::to_string(c.hand) + (c.prior ? " with prior" : " without prior");
    const IdentificationRun run =
        scene.Identify(*id_, *rig_, c.hand, c.direction, c.distance, c.prior, 2.0 + c.hand, 100);
    ASSERT_FALSE(run.records.empty()) << name;
    EXPECT_EQ(run.frames, c.frames) << name;
    ASSERT_EQ(run.records.size(), c.frames) << name;
    for (size_t k = 0; k < run.records.size(); ++k) {
      const size_t f = run.frames - run.records.size() + k;
      std::printf("%s, frame %zu: %zu+%zu blobs, velocity error %.3f m/s of %.3f\n", name.c_str(),
                  f, run.seen[f].pixels[0].size(), run.seen[f].pixels[1].size(),
                  (run.records[k].velocity - run.velocity[f]).norm(), run.velocity[f].norm());
      // Every blob has its LED, and the right one.
      ASSERT_EQ(run.records[k].ledIds.size(), run.seen[f].truth.size());
      for (size_t cam = 0; cam < run.seen[f].truth.size(); ++cam) {
        EXPECT_EQ(run.records[k].ledIds[cam], run.seen[f].truth[cam])
            << name << " frame " << f << " camera " << cam;
      }
    }
    const RunErrors e = Errors(run);
    std::printf("%s: pose error up to %.2f mm, %.3f deg\n", name.c_str(), e.mm, e.deg);
    worstMm = std::max(worstMm, e.mm);
    worstDeg = std::max(worstDeg, e.deg);
  }
  // 0.1 px of blob noise on a near-planar LED ring: the tilt is the least certain part.
  EXPECT_LT(worstMm, 2.0);
  EXPECT_LT(worstDeg, 1.5);
}

TEST_F(ShippedTable, SeededViewpointsAcrossTheLitHemisphere) {
  // Camera 0 anywhere within 60 degrees of the side the LEDs face, 0.25 to 0.7 m away, with and
  // without a prior: how often a controller is identified within 3 frames, and never wrongly.
  const MovingController scene;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int runs = 0, identified = 0, inTime = 0;
  size_t wrongIds = 0;
  double worstMm = 0, worstDeg = 0;
  for (int k = 0; k < 24; ++k) {
    const double polar = std::acos(1.0 - u(rng) * (1.0 - std::cos(M_PI / 3))),
                 azimuth = 2 * M_PI * u(rng);
    const Eigen::Vector3d direction(std::sin(polar) * std::cos(azimuth),
                                    std::sin(polar) * std::sin(azimuth), std::cos(polar));
    const double distance = 0.25 + 0.45 * u(rng);
    const int hand = k % 2;
    const bool prior = (k / 2) % 2 == 0;
    const IdentificationRun run = scene.Identify(*id_, *rig_, hand, direction, distance, prior,
                                                 2.0 + 0.37 * k, 1000 + 10 * k);
    ++runs;
    if (run.records.empty() || run.frames > (prior ? 2u : 3u)) {
      std::printf(
          "view %d (hand %d, %s prior, %.2f m, %.0f deg off the LED side): %zu+%zu blobs, %s\n", k,
          hand, prior ? "with" : "no", distance, polar * 180 / M_PI, run.seen[0].pixels[0].size(),
          run.seen[0].pixels[1].size(), run.records.empty() ? "not identified" : "identified late");
    }
    if (run.records.empty()) continue;
    ++identified;
    if (run.frames <= (prior ? 2u : 3u)) ++inTime;
    const RunErrors e = Errors(run);
    wrongIds += e.wrong;
    worstMm = std::max(worstMm, e.mm);
    worstDeg = std::max(worstDeg, e.deg);
  }
  std::printf(
      "%d views: %d identified within 4 frames, %d in 2 (prior) or 3 frames; %zu wrong LED ids; "
      "pose error up to %.2f mm, %.3f deg\n",
      runs, identified, inTime, wrongIds, worstMm, worstDeg);
  EXPECT_EQ(wrongIds, 0u);
  EXPECT_GE(inTime, runs * 9 / 10);
}

}  // namespace
