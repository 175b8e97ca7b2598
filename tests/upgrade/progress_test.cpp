// Update progress: idle rule, claiming a start, and the byte and step calculators.
#include <gtest/gtest.h>

#include <vector>

#include "orvelhmd_log.h"
#include "upgrade/orvelhmd_calc_per.h"

namespace {

std::vector<std::string> gLines;
// The text comes with its length, so exactly `size` bytes are copied and no terminating zero is
// relied on.
void Capture(const char* text, uint64_t size) { gLines.emplace_back(text, size); }

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDebugCallback(&Capture);
    gLines.clear();
  }
  void TearDown() override {
    RegisterDebugCallback(nullptr);
    orvel::upgrade::SetUpgradeProgress(-1);
  }
};

TEST_F(ProgressTest, IdleAtLoadAndClaimIsExclusive) {
  EXPECT_EQ(GetUpgradeProgress(), -1);
  // Both -1 and 101 are idle values that can be claimed. A claim moves the value to 0, so a second
  // claim fails; 100 still counts as running.
  EXPECT_TRUE(orvel::upgrade::ClaimUpgradeProgress());
  EXPECT_EQ(GetUpgradeProgress(), 0);
  EXPECT_FALSE(orvel::upgrade::ClaimUpgradeProgress());
  orvel::upgrade::SetUpgradeProgress(100);
  EXPECT_FALSE(orvel::upgrade::ClaimUpgradeProgress());
  orvel::upgrade::SetUpgradeProgress(101);
  EXPECT_TRUE(orvel::upgrade::ClaimUpgradeProgress());
  orvel::upgrade::ReleaseUpgradeProgress(101);
  EXPECT_EQ(GetUpgradeProgress(), 101);
}

TEST_F(ProgressTest, ByteCalculatorRunsFromTenToNinetyFour) {
  ByteProgressInitializeVolume();
  ByteProgressAddVolume(600);
  ByteProgressAddVolume(400);
  ByteProgressSetTotal();
  // The byte counts add up against a total of 1000: 500, 750, 999, 1000, then 5096. At 999 the
  // value is already 94, and running past the total keeps it there.
  const std::pair<int, int> steps[] = {{0, 10},   {500, 52}, {250, 73},
                                       {249, 94}, {1, 94},   {4096, 94}};
  for (auto [bytes, expected] : steps) {
    ByteProgressVolume2Progress(bytes, L"MCU");
    EXPECT_EQ(GetUpgradeProgress(), expected) << bytes;
  }
  // One line per change of value only: 10, 52, 73, 94.
  int changes = 0;
  for (const auto& l : gLines)
    if (l.find("m_Filesize=") != std::string::npos) ++changes;
  EXPECT_EQ(changes, 4);
}

TEST_F(ProgressTest, ByteCalculatorWithoutVolumeLeavesProgress) {
  ByteProgressInitializeVolume();
  ByteProgressSetTotal();
  // Set after the total, so the check sees just what the call without a volume does to the value.
  orvel::upgrade::SetUpgradeProgress(-1);
  ByteProgressVolume2Progress(100, L"DISP");
  EXPECT_EQ(GetUpgradeProgress(), -1);
}

TEST_F(ProgressTest, StepCalculatorScalesEachPartIntoItsBand) {
  ProgProgressInitializeVolume();
  for (int i = 0; i < 3; ++i) ProgProgressAddVolume();
  ProgProgressStartSteps();
  const int percents[] = {0, 10, 25, 50, 75, 99, 100};
  // Each row spans one band, rounded to the nearest whole number: 50 percent of the second band is
  // 30 + 29 * 0.5 = 44.5, which gives 45.
  const int expected[3][7] = {
      {10, 12, 15, 20, 24, 29, 29}, {30, 33, 37, 45, 52, 59, 59}, {60, 64, 69, 78, 86, 95, 95}};
  const wchar_t* labels[] = {L"Finished_RF_Update", L"Finished_Left_Controller_Update",
                             L"Finished_Right_Controller_Update"};
  const int stepEnds[] = {29, 59, 95};
  for (int step = 0; step < 3; ++step) {
    for (int i = 0; i < 7; ++i) {
      ProgProgressVolume2Progress(percents[i], L"fw");
      EXPECT_EQ(GetUpgradeProgress(), expected[step][i]) << step << " " << percents[i];
    }
    // Finishing a step selects the next band: progress stays at 29 here, and the following 0
    // percent call gives 30.
    ProgProgressFinishStep(labels[step]);
    EXPECT_EQ(GetUpgradeProgress(), stepEnds[step]);
  }
  // After the last part a late callback changes nothing.
  ProgProgressVolume2Progress(50, L"late");
  EXPECT_EQ(GetUpgradeProgress(), 95);
}

}  // namespace
