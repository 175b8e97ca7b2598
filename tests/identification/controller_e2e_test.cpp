// The named controller scenes (what they draw and how they move), and the engine end to end on
// them from a cold start: IMU counts and rendered frames in time order, the real identification
// driver, region boxes from the truth; statuses, reported LED ids and poses against the truth.
#include "tests/identification/controller_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/vesk_api.h"
#include "tests/identification/detect_fixture.h"

namespace {

using orvel::sim::ControllerScene;
using orvel::sim::ControllerScenePlayer;
using orvel::sim::SceneEvent;
using namespace orvel::test::e2e;

int SpotsOf(const std::vector<orvel::sim::SceneSpot>& spots, int hand, int camera) {
  int n = 0;
  for (const auto& s : spots) n += s.hand == hand && s.camera == camera;
  return n;
}

TEST(ControllerScenes, EachSceneDrawsAndMovesAsNamed) {
  const std::vector<ControllerScene> scenes = orvel::sim::ControllerScenes();
  std::vector<std::string> names;
  for (const auto& s : scenes) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"static", "slow", "fast", "occlusion", "hands_close",
                                             "one_controller", "clutter", "head_motion"}));
  EXPECT_THROW(orvel::sim::FindControllerScene("nowhere"), std::invalid_argument);

  for (const ControllerScene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    const ControllerScenePlayer player(scene, SimRig());
    double handSpeed = 0, handRate = 0, headRate = 0;
    int strays = 0, edge = 0, frames = 0;
    for (double t = 0; t <= scene.seconds; t += 0.01) {
      for (int hand = 1; hand <= 2; ++hand) {
        const auto s = player.Hand(hand, t);
        handSpeed = std::max(handSpeed, s.v_world.norm());
        if (!(scene.name == "fast" && hand == 1 && t > 2.9 && t < 3.35)) {
          handRate = std::max(handRate, s.omega_body.norm());
        }
      }
      headRate = std::max(headRate, player.Head(t).omega_body.norm());
    }
    for (double t = 0.05; t <= scene.seconds; t += 0.25, ++frames) {
      const auto spots = player.Spots(t, uint64_t(frames));
      for (int hand = 1; hand <= 2; ++hand) {
        const int most = std::max(SpotsOf(spots, hand, 0), SpotsOf(spots, hand, 1));
        if (player.Visible(hand, t)) {
          EXPECT_GE(most, 6) << "hand " << hand << " at " << t << " s";
        } else {
          EXPECT_EQ(most, 0) << "hand " << hand << " at " << t << " s";
        }
      }
      for (const auto& s : spots) {
        if (s.hand != 0) continue;
        ++strays;
        edge += s.pixel.x <= 0 || s.pixel.y <= 0 || s.pixel.x >= 639 || s.pixel.y >= 479;
      }
    }
    int samples[3] = {0, 0, 0};
    for (const SceneEvent& e : player.Events()) samples[e.kind == SceneEvent::kImu ? e.hand : 0]++;
    EXPECT_EQ(samples[0], int(scene.seconds * scene.frameRate) + 1);
    for (int hand = 1; hand <= 2; ++hand) {
      EXPECT_EQ(samples[hand], scene.active[hand - 1] ? int(scene.seconds * scene.imuRate) + 1 : 0);
    }

    if (scene.name == "static") {
      EXPECT_EQ(handSpeed + handRate + headRate, 0.0);
    } else if (scene.name == "fast") {
      EXPECT_GT(handSpeed, 1.2);
      EXPECT_LE(handSpeed, 1.5);
      EXPECT_GT(handRate, 6.5);
      EXPECT_LE(handRate, 8.0);
      double burst = 0;
      for (double t = 2.9; t < 3.35; t += 0.001) {
        burst = std::max(burst, player.motion().ExactImu(1, t).gyro.norm());
      }
      EXPECT_GT(burst, 30.0);
    } else if (scene.name == "hands_close") {
      // Close but never touching: each LED ring lies inside a sphere about its LEDs' centre
      // (LED size included), and those spheres stay apart while coming within 1.5 cm.
      Eigen::Vector3d centre[2];
      double radius[2] = {0, 0};
      for (int h = 0; h < 2; ++h) {
        const auto& points = player.rig().points[h];
        centre[h] = Eigen::Vector3d::Zero();
        for (const auto& p : points) centre[h] += p / double(points.size());
        for (const auto& p : points) radius[h] = std::max(radius[h], (p - centre[h]).norm());
        radius[h] += orvel::sim::SpotRenderOptions().ledRadius;
      }
      double minGap = 1e9, maxGap = 0;
      for (double t = 0; t <= scene.seconds; t += 0.01) {
        const double gap =
            (player.ModelPose(1, t) * centre[0] - player.ModelPose(2, t) * centre[1]).norm() -
            radius[0] - radius[1];
        minGap = std::min(minGap, gap), maxGap = std::max(maxGap, gap);
      }
      EXPECT_GT(minGap, 0.0);
      EXPECT_LT(minGap, 0.015);
      EXPECT_LT(maxGap, 0.06);
    } else if (scene.name == "clutter") {
      EXPECT_GT(strays, 0);
      EXPECT_GT(edge, 0);
    } else if (scene.name == "head_motion") {
      EXPECT_GE(headRate, 1.0);
      EXPECT_LE(headRate, 2.0);
      EXPECT_EQ(handSpeed + handRate, 0.0);
    }
    if (scene.name != "clutter") {
      EXPECT_EQ(strays, 0);
    }
  }
}

// The simulator's stereo camera with the controllers: odd frames are the scene at the frame's
// host time, even frames the head's source; a size the rig does not render gives black.
TEST(ControllerScenes, StereoSourceShowsControllersOnOddFramesOnly) {
  auto player = std::make_shared<const ControllerScenePlayer>(
      orvel::sim::FindControllerScene("slow"), SimRig());
  const int64_t start = 5'000'000'000;
  orvel::sim::ControllerStereoSource source(player, start,
                                            std::make_shared<orvel::sim::PatternStereoSource>());
  std::vector<uint8_t> left(640 * 480), right(640 * 480);
  const auto t = [&](double s) { return start + int64_t(s * 1e9); };

  source.Render(7, t(1.25), 640, 480, left.data(), right.data());
  // The source renders live frames, with the table noise.
  const orvel::sim::SceneFrame expected = player->Render(1.25, 3, /*tableNoise=*/true);
  EXPECT_EQ(0, std::memcmp(left.data(), expected.images[0].data, left.size()));
  EXPECT_EQ(0, std::memcmp(right.data(), expected.images[1].data, right.size()));
  EXPECT_GE(SpotsOf(expected.spots, 1, 0) + SpotsOf(expected.spots, 2, 0), 12);

  source.Render(8, t(1.3), 640, 480, left.data(), right.data());
  for (int x : {0, 5, 320}) {
    EXPECT_EQ(left[size_t(x)], orvel::sim::PatternStereoSource::Left(x, 0, 8)) << x;
    EXPECT_EQ(right[size_t(x)], orvel::sim::PatternStereoSource::Right(x, 0, 8)) << x;
  }

  std::vector<uint8_t> small(320 * 240, 7), smallRight(320 * 240, 7);
  source.Render(9, t(1.35), 320, 240, small.data(), smallRight.data());
  EXPECT_EQ(std::count(small.begin(), small.end(), 0), long(small.size()));
  EXPECT_EQ(std::count(smallRight.begin(), smallRight.end(), 0), long(smallRight.size()));
}

// The engine status after each camera frame, one digit a frame (for failure messages).
std::string Statuses(const SceneRun& run, int h) {
  std::string out;
  for (int s : run.status[h]) out += char('0' + s);
  return out;
}

struct ColdStartCase {
  const char* scene;
  double seconds, meanMm, maxMm, meanDeg, maxDeg;
  int firstTrackFrames = 5;  // frames from searching to tracking, at most
};

void CheckColdStart(const ColdStartCase& c) {
  RunOptions options;
  options.seconds = c.seconds;
  const SceneRun run = RunScene(orvel::sim::FindControllerScene(c.scene), options);
  const Figures mm = Summarise(run.trackedMm), deg = Summarise(run.trackedDeg);
  const Figures imuMm = Summarise(run.imuMm), imuDeg = Summarise(run.imuDeg);
  std::printf(
      "[ e2e ] %s: first track %d / %d frames; ids %d of %d right, %d wrong hand; "
      "tracked %.2f / %.2f mm, %.2f / %.2f deg (mean / max, %zu); IMU-rate %.2f / %.2f mm, "
      "%.2f / %.2f deg (%zu)\n",
      c.scene, run.firstTrack[0], run.firstTrack[1], run.rightIds, run.marks, run.wrongHand,
      mm.mean, mm.max, deg.mean, deg.max, mm.count, imuMm.mean, imuMm.max, imuDeg.mean, imuDeg.max,
      imuMm.count);
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE("hand " + std::to_string(h + 1) + " statuses " + Statuses(run, h));
    EXPECT_GE(run.firstTrack[h], 0) << "never tracked";
    EXPECT_LE(run.firstTrack[h], c.firstTrackFrames);
    int dropped = 0;
    bool seen = false;
    for (int s : run.status[h]) {
      seen |= s == tamo_hand::TrackTracking;
      dropped += seen && s != tamo_hand::TrackTracking;
    }
    EXPECT_EQ(dropped, 0) << "left tracking";
  }
  EXPECT_GT(run.marks, 0);
  EXPECT_EQ(run.rightIds, run.marks);
  for (const std::string& line : run.wrongIds) ADD_FAILURE() << line;
  ASSERT_GT(mm.count, 0u);
  EXPECT_LT(mm.mean, c.meanMm);
  EXPECT_LT(mm.max, c.maxMm);
  EXPECT_LT(deg.mean, c.meanDeg);
  EXPECT_LT(deg.max, c.maxDeg);
  ASSERT_GT(imuMm.count, 0u);
  EXPECT_LT(imuMm.mean, 2 * c.meanMm);
  EXPECT_LT(imuDeg.mean, 2 * c.meanDeg);
}

// Both controllers from a cold start: the first samples bring the hands to searching, the first
// frames after that to tracking, where they stay; every LED id the engine reports is the drawn
// LED's; tracked and fused poses within loose bounds of the truth.
TEST(ControllerEndToEnd, StaticAndSlowScenesTrackFromColdStart) {
  const ColdStartCase cases[] = {{"static", 2.0, 3.0, 8.0, 1.0, 3.0},
                                 {"slow", 3.0, 5.0, 15.0, 2.0, 8.0}};
  for (const ColdStartCase& c : cases) {
    SCOPED_TRACE(c.scene);
    CheckColdStart(c);
  }
}

// Controllers side by side, their rings 1 to 5 cm apart. While the two controller regions of each
// camera overlap, neither hand is taken: their blobs stay unassigned, so no LED of one controller
// is ever given to the other. The hands are taken where the rings part (the regions of one camera
// apart, about 1.9 s in: 49 frames after searching starts) and stay tracked through the next
// approach to 1.3 cm (3.6 s), where the regions overlap again.
TEST(ControllerEndToEnd, HandsCloseAreTakenWhereTheyPartAndKeptWhenClose) {
  CheckColdStart({"hands_close", 4.0, 5.0, 15.0, 2.0, 8.0, 60});
}

// The left controller hidden for 0.3 s is tracked again within a few frames of showing again.
TEST(ControllerEndToEnd, ShortOcclusionIsReacquired) {
  RunOptions options;
  options.seconds = 2.5;  // the 0.3 s occlusion of the left hand ends at 1.8 s
  const ControllerScene scene = orvel::sim::FindControllerScene("occlusion");
  ASSERT_EQ(scene.occlusions[0].hand, 1);
  ASSERT_NEAR(scene.occlusions[0].end - scene.occlusions[0].start, 0.3, 1e-9);
  const SceneRun run = RunScene(scene, options);
  ASSERT_FALSE(run.reacquire.empty());
  std::printf(
      "[ e2e ] occlusion: left tracked again %d frames after it shows; ids %d of %d "
      "right\n",
      run.reacquire[0], run.rightIds, run.marks);
  SCOPED_TRACE("left statuses " + Statuses(run, 0));
  EXPECT_GE(run.firstTrack[0], 0);
  EXPECT_GE(run.reacquire[0], 1);
  EXPECT_LE(run.reacquire[0], 10);
  EXPECT_EQ(run.rightIds, run.marks);
  for (const std::string& line : run.wrongIds) ADD_FAILURE() << line;
}

// The simulator's own reading of the template files puts every LED where the engine's reader
// does (the light centre 0.9 mm inside the file's position), with the same cameras and model
// poses: a fault in one reader cannot hide in the other.
TEST(ControllerScenes, TemplateRigMatchesTheEngineReader) {
  const orvel::sim::ControllerRig& own = orvel::test::e2e::TemplateRig();
  const orvel::sim::ControllerRig& engine = orvel::test::e2e::SimRig();
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(own.points[h].size(), 15u);
    ASSERT_EQ(own.points[h].size(), engine.points[h].size());
    for (size_t i = 0; i < own.points[h].size(); ++i) {
      EXPECT_LT((own.points[h][i] - engine.points[h][i]).norm(), 1e-6)
          << "hand " << h << " LED " << i;
      EXPECT_LT((own.normals[h][i] - engine.normals[h][i]).norm(), 1e-5);
    }
    EXPECT_TRUE(own.T_body_model[h].isApprox(engine.T_body_model[h], 1e-6));
  }
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(own.cameras[c].fx, engine.cameras[c].fx, 1e-3);
    EXPECT_NEAR(own.cameras[c].k[0], engine.cameras[c].k[0], 1e-6);
    EXPECT_TRUE(own.cameras[c].T_world_cam.isApprox(engine.cameras[c].T_world_cam, 1e-6));
  }
  EXPECT_THROW(orvel::sim::RigFromTemplateFiles(orvel::test::detect::kSimAssets + "/head.yaml",
                                                orvel::test::detect::kSimAssets + "/head.yaml",
                                                orvel::test::detect::kSimAssets + "/head.yaml"),
               std::runtime_error);
}

// The right controller sweeps behind the left one while one of them is still searching, at
// three speeds, with the rig read by the simulator itself. The hand shown first is tracked well
// before the crossing; while the other is still searching, the tracked one passes behind or in
// front of it, their spots mingling in the images. No hand's LED id lands on the other
// controller's spots, no tracked hand's pose lies nearer the other controller than its own, and
// both hands are tracked again once apart. Region boxes come from the truth: with the shipped
// region detector neither hand is taken again within the scene once both controllers are in view.
TEST(ControllerEndToEnd, CrossingHandsKeepTheirOwnLeds) {
  RunOptions options;
  options.rig = &orvel::test::e2e::TemplateRig();
  for (const orvel::sim::CrossingCase& c : orvel::sim::CrossingCases()) {
    const ControllerScene scene = orvel::sim::CrossingScene(c);
    SCOPED_TRACE(scene.name);
    const SceneRun run = RunScene(scene, options);
    double share[2];
    for (int h = 0; h < 2; ++h) {
      share[h] =
          run.showingFrames[h] ? double(run.trackedShowingFrames[h]) / run.showingFrames[h] : 0.0;
    }
    std::printf(
        "[ e2e ] %s: wrong-hand ids %d of %d (%d right); tracked in %.0f / %.0f %% of the frames "
        "showing 5 LEDs; tracked nearer the other controller %d / %d frames; worst tracked error "
        "%.1f / %.1f mm; last %.1f / %.1f mm (%.1f / %.1f mm from the other)\n",
        scene.name.c_str(), run.wrongHand, run.marks, run.rightIds, 100 * share[0], 100 * share[1],
        run.nearOtherFrames[0], run.nearOtherFrames[1], run.worstTrackedMm[0],
        run.worstTrackedMm[1], run.lastTrackedMm[0], run.lastTrackedMm[1],
        run.lastTrackedOtherMm[0], run.lastTrackedOtherMm[1]);
    EXPECT_EQ(run.wrongHand, 0);
    for (const std::string& line : run.wrongIds) {
      if (line.find("nearest spot of this frame: hand 0") == std::string::npos) {
        std::printf("        %s\n", line.c_str());
      }
    }
    // The first hand is tracked before the other shows (0.9 s, frame 27).
    const int first = c.trackedFirst - 1;
    ASSERT_GT(run.status[first].size(), 26u);
    EXPECT_EQ(run.status[first][26], tamo_hand::TrackTracking) << Statuses(run, first);
    for (int h = 0; h < 2; ++h) {
      SCOPED_TRACE("hand " + std::to_string(h + 1) + " statuses " + Statuses(run, h));
      EXPECT_EQ(run.nearOtherFrames[h], 0);
      EXPECT_EQ(run.swapFrames[h], 0);
      EXPECT_GE(run.firstTrack[h], 0) << "never tracked";
      EXPECT_GE(share[h], 0.45);
      EXPECT_EQ(run.status[h].back(), tamo_hand::TrackTracking);
      EXPECT_LT(run.lastTrackedMm[h], 10.0);
      EXPECT_GT(run.lastTrackedOtherMm[h], 50.0);
    }
  }
}

}  // namespace
