// The simulated receiver's controller input records, which carry the buttons, touches, analog
// values and battery that reach the driver record's controller input bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "sim/radio_receiver.h"

namespace orvel::sim {
namespace {

// The newest input record (14 bytes from the hand byte) of `hand` in the receiver's output.
std::vector<uint8_t> LastInputRecord(const std::vector<uint8_t>& out, int hand) {
  std::vector<uint8_t> record;
  // The first two bytes, low byte first, count what follows them, so a stored 21 means 23 bytes in
  // total. Bytes 6 and 7 hold the command, hence the need for 8 readable bytes before a record is
  // examined.
  for (size_t pos = 0; pos + 8 <= out.size();) {
    const size_t total = size_t(out[pos] | (out[pos + 1] << 8)) + 2;
    const uint16_t command = uint16_t(out[pos + 6] | (out[pos + 7] << 8));
    // A record cut off at the end of the buffer stops the scan before its missing bytes are read.
    if (pos + total > out.size()) break;
    // 23 bytes are 8 of header, the 14 copied out and a last byte that is the XOR of the 22 before
    // it.
    if (command == 0x026C && total == 23 && out[pos + 8] == hand) {
      uint8_t x = 0;
      for (size_t i = 0; i < 22; ++i) x ^= out[pos + i];
      EXPECT_EQ(out[pos + 22], x);
      // Each match overwrites the one before, so the newest wins; with no match the result stays
      // empty.
      record.assign(out.begin() + long(pos + 8), out.begin() + long(pos + 22));
    }
    pos += total;
  }
  return record;
}

class RadioInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the start command below, so that output sent in response already lands in out_.
    model_.sendToHost = [this](const uint8_t* d, size_t n) { out_.insert(out_.end(), d, d + n); };
    const uint8_t startStream[] = {6, 0, 0xAA, 0x55, 2, 0, 0x01, 0x01};
    model_.OnHostBytes(startStream, sizeof(startStream));
    now_ = platform::MonotonicNowNs();
  }
  std::vector<uint8_t> Tick(int64_t advanceNs, int hand) {
    now_ += advanceNs;
    // Dropping earlier output ensures the returned record was sent during this tick.
    out_.clear();
    model_.OnTick(now_);
    return LastInputRecord(out_, hand);
  }
  RadioReceiverModel model_;
  std::vector<uint8_t> out_;
  int64_t now_ = 0;
};

TEST_F(RadioInputsTest, RecordCarriesSetInputsAndBattery) {
  RadioReceiverModel::ControllerInputs in;
  in.buttons = 0x21;
  in.touches = 0x41;
  in.trigger = 200;
  in.grip = 100;
  in.thumbstickX = 254;
  in.thumbstickY = 0;
  const uint8_t curls[4] = {10, 20, 30, 255};
  std::copy(curls, curls + 4, in.curls);
  model_.SetInputs(2, in);
  model_.SetBattery(2, 50, true);
  // The battery byte is the level with the top bit set while charging: 0x80 | 50 = 0xB2.
  const std::vector<uint8_t> want = {2, 0x21, 0, 0x41, 0, 200, 100, 254, 0, 0xB2, 10, 20, 30, 255};
  EXPECT_EQ(Tick(0, 2), want);
  // The other hand is untouched.
  EXPECT_EQ(Tick(RadioReceiverModel::kInputPeriodNs, 1),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 80, 0, 0, 0, 0}));
}

TEST_F(RadioInputsTest, ScriptStepsFollowInTimeAndRepeat) {
  std::vector<RadioReceiverModel::InputStep> steps(2);
  steps[0].durationNs = 100'000'000;
  steps[0].inputs.buttons = 0x01;
  steps[0].battery = 70;
  steps[1].durationNs = 100'000'000;
  steps[1].inputs.buttons = 0x02;
  steps[1].inputs.curls[3] = 128;
  steps[1].battery = 20;
  steps[1].charging = true;
  model_.PlayInputScript(1, steps);
  auto r = Tick(0, 1);
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[1], 0x01);
  EXPECT_EQ(r[9], 70);
  // 150 ms falls in the second step, which spans 100 to 200 ms.
  r = Tick(150'000'000, 1);
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[1], 0x02);
  EXPECT_EQ(r[9], 0x80 | 20);
  EXPECT_EQ(r[13], 128);
  r = Tick(100'000'000, 1);  // 250 ms: the first step again
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[1], 0x01);
  // Stopping keeps the last state.
  model_.PlayInputScript(1, {});
  // At 350 ms a running script would be 150 ms into its second round and report 0x02, so 0x01
  // shows that it stopped.
  r = Tick(100'000'000, 1);
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[1], 0x01);
  EXPECT_FALSE(RadioReceiverModel::DemoInputScript(1).empty());
}

}  // namespace
}  // namespace orvel::sim
