// Lost controllers end to end: the engine on rendered scenes in which one or both controllers
// are hidden and then shown again to both cameras, with the recovery dispatch's counts telling
// which path brought each hand back; the same scenes with recovery off for comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/id_rec.h"
#include "core/vesk_api.h"
#include "tests/identification/controller_e2e.h"

namespace {

using namespace orvel::test::e2e;
using Counts = tamo_hand::IDRec::RecoveryCounts;

std::string Statuses(const SceneRun& run, int h) {
  std::string out;
  for (int s : run.status[h]) out += char('0' + s);
  return out;
}

void Print(const char* label, const SceneRun& run) {
  std::printf("[ lost ] %s %s:", run.scene.c_str(), label);
  for (size_t k = 0; k < run.reacquire.size(); ++k) {
    std::printf(" occlusion %zu: %d frames to re-acquire, first poses %.1f mm %.2f deg;", k,
                run.reacquire[k], run.firstPosesMm[k], run.firstPosesDeg[k]);
  }
  std::printf(
      " swaps %d/%d; calls two-hand %d mono-two %d one-hand %d mono-one %d; regained "
      "two-hand %d/%d one-hand %d/%d mono %d/%d; three-point %d/%d\n",
      run.swapFrames[0], run.swapFrames[1], run.recoveryCalls[Counts::kTwoHand],
      run.recoveryCalls[Counts::kMonoTwoHand], run.recoveryCalls[Counts::kOneHand],
      run.recoveryCalls[Counts::kMonoOneHand], run.regained[Counts::kTwoHand][0],
      run.regained[Counts::kTwoHand][1], run.regained[Counts::kOneHand][0],
      run.regained[Counts::kOneHand][1],
      run.regained[Counts::kMonoOneHand][0] + run.regained[Counts::kMonoTwoHand][0],
      run.regained[Counts::kMonoOneHand][1] + run.regained[Counts::kMonoTwoHand][1],
      run.threePointStarts[0], run.threePointStarts[1]);
}

SceneRun PlayLostScene(const std::string& name, bool recovery) {
  RunOptions options;
  options.recovery = recovery;
  const SceneRun run = RunScene(orvel::sim::FindControllerScene(name), options);
  Print(recovery ? "with recovery" : "identification alone", run);
  return run;
}

// The left controller hidden for 0.3 s comes back through the stereo one-hand path and the
// three-point initialisation, within a few frames and close to the truth.
TEST(LostControllerScenes, OneLostIsRegainedThroughOneHandPath) {
  const SceneRun alone = PlayLostScene("lost_one", false);
  EXPECT_EQ(alone.recoveryCalls[Counts::kOneHand] + alone.recoveryCalls[Counts::kTwoHand], 0);
  const SceneRun run = PlayLostScene("lost_one", true);
  SCOPED_TRACE("left statuses " + Statuses(run, 0));
  ASSERT_EQ(run.reacquire.size(), 1u);
  EXPECT_GE(run.recoveryCalls[Counts::kOneHand], 1);
  EXPECT_GE(run.regained[Counts::kOneHand][0], 1);
  EXPECT_EQ(run.regained[Counts::kOneHand][1], 0);
  EXPECT_GE(run.threePointStarts[0], 1);
  EXPECT_EQ(run.recoveryCalls[Counts::kTwoHand], 0);  // the right hand is never lost
  EXPECT_GE(run.reacquire[0], 1);
  EXPECT_LE(run.reacquire[0], 10);
  EXPECT_GE(run.firstPosesMm[0], 0);
  EXPECT_LE(run.firstPosesMm[0], 20.0);
  EXPECT_LE(run.firstPosesDeg[0], 5.0);
  EXPECT_EQ(run.swapFrames[0] + run.swapFrames[1], 0);
}

// Both controllers hidden for 1 s, held at clearly different orientations: both come back
// through the two-hand path, each as its own hand.
TEST(LostControllerScenes, BothLostAreRegainedThroughTwoHandPathWithoutSwap) {
  const SceneRun alone = PlayLostScene("lost_both", false);
  EXPECT_EQ(alone.recoveryCalls[Counts::kTwoHand], 0);
  const SceneRun run = PlayLostScene("lost_both", true);
  ASSERT_EQ(run.reacquire.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE("hand " + std::to_string(h + 1) + " statuses " + Statuses(run, h));
    EXPECT_GE(run.regained[Counts::kTwoHand][h], 1);
    EXPECT_GE(run.threePointStarts[h], 1);
    EXPECT_GE(run.reacquire[size_t(h)], 1);
    EXPECT_LE(run.reacquire[size_t(h)], 10);
    EXPECT_GE(run.firstPosesMm[size_t(h)], 0);
    EXPECT_LE(run.firstPosesMm[size_t(h)], 20.0);
    EXPECT_LE(run.firstPosesDeg[size_t(h)], 5.0);
    EXPECT_EQ(run.swapFrames[h], 0);
  }
  EXPECT_GE(run.recoveryCalls[Counts::kTwoHand], 1);
}

// The left controller hidden for 0.3 s shows again where only camera 0 sees it (for about half
// a second): it comes back through the single-camera one-hand path and the three-point
// initialisation before the other camera sees it again.
TEST(LostControllerScenes, OneLostInOneCameraIsRegainedThroughSingleCameraPath) {
  const orvel::sim::ControllerScene scene = orvel::sim::FindControllerScene("lost_one_edge");
  ASSERT_EQ(scene.occlusions.size(), 1u);
  const orvel::sim::ControllerScenePlayer player(scene, SimRig());
  constexpr double kBothAgain = 2.1;  // the other camera sees the controller from here on
  for (double t = scene.occlusions[0].end; t < kBothAgain; t += 1.0 / scene.frameRate) {
    int spots[2] = {0, 0};
    for (const auto& s : player.Spots(t, 0)) spots[s.camera] += s.hand == 1;
    EXPECT_GE(spots[0], 6) << t;
    EXPECT_EQ(spots[1], 0) << t;
  }

  PlayLostScene("lost_one_edge", false);
  const SceneRun run = PlayLostScene("lost_one_edge", true);
  SCOPED_TRACE("left statuses " + Statuses(run, 0));
  ASSERT_EQ(run.reacquire.size(), 1u);
  EXPECT_GE(run.regained[Counts::kMonoOneHand][0], 1);
  EXPECT_GE(run.threePointStarts[0], 1);
  EXPECT_EQ(run.regained[Counts::kOneHand][0], 0);  // no stereo view to regain it from
  EXPECT_GE(run.reacquire[0], 1);
  EXPECT_LE(run.reacquire[0], int((kBothAgain - scene.occlusions[0].end) * scene.frameRate));
  EXPECT_GE(run.firstPosesMm[0], 0);
  EXPECT_LE(run.firstPosesMm[0], 20.0);
  EXPECT_LE(run.firstPosesDeg[0], 5.0);
  EXPECT_EQ(run.swapFrames[0] + run.swapFrames[1], 0);
}

}  // namespace
