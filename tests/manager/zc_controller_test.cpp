// Controller bridge against a scripted controller manager: actions, versions, poses and status,
// edge-triggered logging, firmware-update start/stop and events, and the bridge's C exports.
#include "controller/zc_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "controller/zc_controller_exports.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "tests/manager/fake_controller_manager.h"

namespace {

using orvel::test::FakeControllerManager;

// Runs a ZCController against a scripted manager, handed out by a replaceable factory, and checks
// the requests it sends and what it makes of replies, records and events. A test queues replies or
// fills records in the fake, calls the bridge, then reads back the fake's counters, the captured
// log and the global update state. Waits run on a test clock. The captured log is not cleared
// between tests, so within one process a counted text must not also be logged by an earlier test.
FakeControllerManager* gFake = nullptr;
ZC::ControllerManager* FakeFactory(const char*) { return gFake; }
// Plays the case in which no manager can be had at all.
ZC::ControllerManager* NullFactory(const char*) { return nullptr; }

std::mutex gLogMutex;
std::vector<std::string> gLog;
// The text comes with its length and is copied by it, so the entry does not depend on a terminator
// or on the caller's buffer.
void CaptureLog(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.emplace_back(text, size);
}
// Counts log entries, not occurrences: an entry that holds the text twice adds one.
int CountLog(const std::string& needle) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  int n = 0;
  for (auto& l : gLog) n += l.find(needle) != std::string::npos;
  return n;
}

// Needs no lock here: Event() calls the bridge's callback directly, and the progress call happens
// before it returns.
std::vector<std::pair<int, std::wstring>> gProgress;
void Progress(int percent, std::wstring source) { gProgress.emplace_back(percent, source); }

class ZCControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake_;
    ZCController_SetManagerFactory(&FakeFactory);
    RegisterDebugCallback(&CaptureLog);
    // The update state and the progress callback are globals that outlive a test; a state left at
    // running would make the next start be refused.
    g_ZCFwUpdateState.store(ZC_FW_IDLE);
    g_FWLDProgCallBack.store(nullptr);
    gProgress.clear();
  }
  // Runs before the members are destroyed, so the factory stops handing out fake_ while it still
  // exists.
  void TearDown() override {
    ZCController_SetManagerFactory(nullptr);
    RegisterDebugCallback(nullptr);
  }
  // An initialised bridge, its set-up traffic forgotten.
  void Attach() {
    // A failed ASSERT leaves only this helper; the calling test would go on with a bridge that is
    // not ready.
    ASSERT_TRUE(bridge_.Initialize(0, 0, true));
    // Initialize has sent the camera parameters by now; without this, actions[0] would not be the
    // test's own first request.
    fake_.actions.clear();
  }
  // Hands the text to the bridge's callback the way a service event arrives, with an explicit
  // length.
  void Event(const std::string& text) { ZCController_CALLBACK(257, text.data(), int(text.size())); }

  // The order of these members matters: scoped_ needs clock_ to exist, and since destruction runs
  // backwards, bridge_ goes first, while its manager and the clock are still there.
  orvel::platform::TestClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  FakeControllerManager fake_;
  ZCController bridge_;
};

TEST_F(ZCControllerTest, InitializeRetriesThenSendsTheCameraParameters) {
  EXPECT_FALSE(bridge_.Action(ZC_ACTION_PAUSE));  // not ready yet
  // Two failures, then success, so the third call is the one that attaches.
  fake_.initializeFailures = 2;
  const int64_t start = clock_.NowMs();
  ASSERT_TRUE(bridge_.Initialize(0, 0, true));
  EXPECT_EQ(fake_.initializeCalls, 3);
  EXPECT_GE(clock_.NowMs() - start, 3000);  // two 1 s pauses and the 1 s before the parameters
  ASSERT_EQ(fake_.actions.size(), 1u);
  auto doc = nlohmann::json::parse(fake_.actions[0]);
  EXPECT_EQ(doc["type"], "camera_parameter");
  // The keys "pricipal_point" and "radia_distort" are part of the document as sent; correcting
  // their spelling on one side only would break the match.
  EXPECT_EQ(doc["cam_left"]["pricipal_point"], "314.73548 235.05937");
  EXPECT_EQ(doc["cam_right"]["radia_distort"],
            "0.035820967 -0.011608163 -0.00084761382 -0.00068444678 0 0");
  // Matrices travel as one text of numbers separated by spaces, here the nine values of a 3 by 3
  // rotation, row after row.
  EXPECT_EQ(doc["cam_right"]["row_major_rotation_mat"],
            "-0.82692198 -0.5184888 -0.21764514 -0.14995131 -0.16970955 0.97401913 -0.54195447 "
            "0.838074 0.062588482");
  EXPECT_EQ(doc["cam_left"]["model"], "FISHEYE_4_PARAMETERS");
  EXPECT_EQ(doc["cam_left"]["size"], "640 480");
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_IDLE);
}

TEST_F(ZCControllerTest, InitializeGivesUpAfterTenTries) {
  ZCController_SetManagerFactory(&NullFactory);
  EXPECT_FALSE(bridge_.Initialize(0, 0, true));
  EXPECT_EQ(CountLog("failed to get controller manager"), 1);
  ZCController_SetManagerFactory(&FakeFactory);
  // Ten failures use up all the tries; an eleventh call would have succeeded. The count of 10 also
  // shows that the attempt with the null factory never reached the fake.
  fake_.initializeFailures = 10;
  EXPECT_FALSE(bridge_.Initialize(0, 0, true));
  EXPECT_EQ(fake_.initializeCalls, 10);
  EXPECT_EQ(CountLog("controller_manager->Initialize failed"), 1);
}

TEST_F(ZCControllerTest, ActionsSendTheirDocuments) {
  Attach();
  const std::pair<eZCAction, const char*> cases[] = {
      {ZC_ACTION_PAIR_START, R"({"type":"pair_controller","command":"start"})"},
      {ZC_ACTION_PAIR_COMPLETE, R"({"type":"pair_controller","command":"complete"})"},
      {ZC_ACTION_RESUME, R"({"type":"resume"})"},
      {ZC_ACTION_PAUSE, R"({"type":"pause"})"},
      {ZC_ACTION_PAIR_CLEAR, R"({"type":"pair_controller","command":"clear"})"},
  };
  for (auto& [action, text] : cases) {
    EXPECT_TRUE(bridge_.Action(action));
    EXPECT_EQ(fake_.actions.back(), text);
  }
  // Values on both sides of the known actions must be refused before anything is sent, so the
  // count stays as it is.
  const size_t sent = fake_.actions.size();
  EXPECT_FALSE(bridge_.Action(static_cast<eZCAction>(9)));
  EXPECT_FALSE(bridge_.Action(static_cast<eZCAction>(-1)));
  EXPECT_EQ(fake_.actions.size(), sent);
  bridge_.HapticOneShot(ZC_DEVICE_RIGHT, 0.1f, 160.f, 1.f);
  // Haptics reach the manager through a call of their own, which records the device, and add
  // nothing to actions.
  EXPECT_EQ(fake_.haptics, std::vector<int>{2});

  // Closed: the manager is dropped and nothing reaches it any more.
  bridge_.Close();
  // Far smaller than the 1280 by 480 frame announced below, which is enough because a closed
  // bridge refuses the frame before it reaches the manager.
  std::vector<uint8_t> pixels(16);
  EXPECT_FALSE(bridge_.Action(ZC_ACTION_PAUSE));
  EXPECT_FALSE(bridge_.ImageSubmit(ZCImageData{0, 64, 1, 1280, 480, pixels.data()}));
  bridge_.HapticOneShot(ZC_DEVICE_LEFT, 0.1f, 160.f, 1.f);
  EXPECT_EQ(fake_.actions.size(), sent);
  EXPECT_EQ(fake_.haptics, std::vector<int>{2});
  EXPECT_EQ(fake_.frames, 0);
}

TEST_F(ZCControllerTest, VersionQueriesReadTheFirstThreeNumbers) {
  Attach();
  // Queued replies are used up first, one for each request; after that the fake answers with
  // defaultReply. The leading letter of "v2.10" is skipped and the missing third number reads as
  // 0.
  fake_.replies = {R"({"software_version":"v2.10"})"};
  EXPECT_TRUE(bridge_.Action(ZC_ACTION_LEFT_VERSION));
  EXPECT_EQ(fake_.actions.size(), 1u);
  EXPECT_EQ(fake_.actions[0], R"({"type":"device_info","device_type":1})");
  int32_t v[3];
  bridge_.GetVersion(ZC_DEVICE_LEFT, v);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 10);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(CountLog("LCT Ver Check tryCount: 1"), 1);

  // Zeros and unreadable replies are retried 100 times, 100 ms apart, then given up.
  fake_.actions.clear();
  fake_.defaultReply = R"({"software_version":"0.0.0"})";
  // One unreadable reply followed by 99 zero versions makes up the 100 requests.
  fake_.replies = {"not json"};
  // The action still returns true when no version was obtained; only the log and the version left
  // at zero tell.
  EXPECT_TRUE(bridge_.Action(ZC_ACTION_RF_VERSION));
  EXPECT_EQ(fake_.actions.size(), 100u);
  EXPECT_EQ(CountLog("Timeout for getting RF version."), 1);
  EXPECT_EQ(CountLog("failed to version check"), 1);

  fake_.replies = {R"({"software_version":"1.2.3.4"})"};
  EXPECT_TRUE(bridge_.Action(ZC_ACTION_RIGHT_VERSION));
  bridge_.GetVersion(ZC_DEVICE_RIGHT, v);
  // The fourth number is dropped: 1.2.3 gives 10000 + 200 + 3.
  EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 10203);

  // A service that does not answer at all (the manager's own time-out reply) is asked once.
  fake_.actions.clear();
  fake_.replies = {
      R"({"action_result":"command timeout","code":-1,"command":"","type":"device_info"})"};
  EXPECT_TRUE(bridge_.Action(ZC_ACTION_RF_VERSION));
  EXPECT_EQ(fake_.actions.size(), 1u);
  // One from the 100 tries above and one from this single request.
  EXPECT_EQ(CountLog("Timeout for getting RF version."), 2);
  bridge_.GetVersion(ZC_DEVICE_RECEIVER, v);
  EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 0);
}

TEST_F(ZCControllerTest, PoseAndStatusRecordsCarryTheirBytes) {
  Attach();
  // Each byte holds its own index, so a byte in the result tells which offset it was copied from.
  for (int i = 0; i < 128; ++i) fake_.poseRecord[i] = uint8_t(i);
  ZCHeadTracking6Dof& pose = bridge_.GetHandControllerData(ZC_DEVICE_LEFT);
  auto* bytes = reinterpret_cast<uint8_t*>(&pose);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(bytes[i], i);
  // Bytes 40 to 63 of the record are skipped: result byte 40 comes from 64 and the last one, 67,
  // from 91.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(bytes[40 + i], 64 + i);
  fake_.poseOk = false;
  for (int i = 0; i < 128; ++i) fake_.poseRecord[i] = 0;
  EXPECT_EQ(bridge_.GetHandControllerData(ZC_DEVICE_LEFT).timestampNs, pose.timestampNs);  // kept
  EXPECT_EQ(CountLog("GetHandTrackingData: failed (index=1)"), 1);

  // Left part: connected, charging, paired, battery 55; right part: disconnected.
  uint8_t* block = fake_.statusBlock;
  // Each hand has 7 bytes: connected, charging, paired, then a 32-bit battery value. The right
  // part starts at 7, which puts its battery at 10; neither battery is aligned, hence memcpy.
  block[0] = 1, block[1] = 1, block[2] = 1;
  int32_t battery = 55;
  memcpy(block + 3, &battery, 4);
  block[7] = 0, block[9] = 1;
  battery = 77;
  memcpy(block + 10, &battery, 4);
  for (int i = 0; i < 14; ++i) fake_.rawRecord[i] = uint8_t(0xB0 + i);

  ZCHeadTrackingStatus& left = bridge_.GetHandControllerStatus(ZC_DEVICE_LEFT);
  EXPECT_EQ(left.deviceIndex, 1);
  EXPECT_EQ(left.connected, 1);
  EXPECT_EQ(left.charging, 1);
  EXPECT_EQ(left.battery, 55);
  // Of the 14 raw bytes, the first (0xB0) and the tenth (0xB9) are left out, which leaves 12.
  const uint8_t expectedRaw[12] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
                                   0xB7, 0xB8, 0xBA, 0xBB, 0xBC, 0xBD};
  EXPECT_EQ(memcmp(left.rawInput, expectedRaw, 12), 0);
  EXPECT_EQ(olSHM_ZCHTDiagCheckConnect(1), 0);  // no process-wide bridge here

  ZCHeadTrackingStatus& right = bridge_.GetHandControllerStatus(ZC_DEVICE_RIGHT);
  EXPECT_EQ(right.connected, 0);
  EXPECT_EQ(right.paired, 1);
  EXPECT_EQ(right.battery, 77);
  // A disconnected hand reports neutral input instead of the raw record: 0, with 0x7F in bytes 6
  // and 7, although the fake still offers its 0xB0 pattern.
  EXPECT_EQ(right.rawInput[0], 0);
  EXPECT_EQ(right.rawInput[6], 0x7F);
  EXPECT_EQ(right.rawInput[7], 0x7F);

  // Index 0 reads the right-hand part of the block.
  ZCHeadTrackingStatus& receiver = bridge_.GetHandControllerStatus(ZC_DEVICE_RECEIVER);
  EXPECT_EQ(receiver.deviceIndex, 0);
  EXPECT_EQ(receiver.battery, 77);
}

TEST_F(ZCControllerTest, SubmitFailuresAreLoggedOnlyWhenTheResultChanges) {
  Attach();
  std::vector<uint8_t> pixels(16);
  ZCImageData image{0, 64, 1, 1280, 480, pixels.data()};
  fake_.submitOk = false;
  // A thousand failures in a row must give one log entry, since only a change of result is logged;
  // the later success adds the recovery entry with its frame number.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(bridge_.ImageSubmit(image));
  fake_.submitOk = true;
  image.frameNumber = 77;
  EXPECT_TRUE(bridge_.ImageSubmit(image));
  EXPECT_EQ(CountLog("SubmitShortFrameImage: failed"), 1);
  EXPECT_EQ(CountLog("SubmitShortFrameImage: recovered (fn=77)"), 1);
  // The fake counts refused frames too, 1000 and then 1, so a failure does not stop later frames
  // from being submitted.
  EXPECT_EQ(fake_.frames, 1001);
}

TEST_F(ZCControllerTest, FirmwareUpdateStartStopAndRefusals) {
  Attach();
  EXPECT_FALSE(bridge_.IsRunningFirmwareUpdate());
  bridge_.StopFirmwareUpdate();  // idle: sends nothing
  EXPECT_TRUE(fake_.actions.empty());

  // One reply for each of the three starts below: a refusal, a text that is not JSON, and a
  // success. The first two must leave the state idle, or the next start would be refused.
  fake_.replies = {R"({"action_result":"busy","code":-1})", "<html>",
                   R"({"action_result":"success"})"};
  EXPECT_FALSE(bridge_.InitStartFirmwareUpdate(L"/fw/rf.bin", ZC_DEVICE_RECEIVER));
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_IDLE);
  EXPECT_FALSE(bridge_.InitStartFirmwareUpdate(L"/fw/rf.bin", ZC_DEVICE_RECEIVER));  // not JSON
  EXPECT_TRUE(bridge_.InitStartFirmwareUpdate(L"/fw/r\u00e9gl\u00e9.bin", ZC_DEVICE_RIGHT));
  EXPECT_TRUE(bridge_.IsRunningFirmwareUpdate());
  EXPECT_EQ(fake_.actions[0],
            R"({"type":"update_firmware","command":"start","device_type":0,"path":"/fw/rf.bin"})");
  // The wide path is sent as UTF-8, so U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(fake_.actions[2],
            "{\"type\":\"update_firmware\",\"command\":\"start\",\"device_type\":2,"
            "\"path\":\"/fw/r\xC3\xA9gl\xC3\xA9.bin\"}");
  EXPECT_FALSE(bridge_.InitStartFirmwareUpdate(L"/fw/x.bin", ZC_DEVICE_LEFT));  // one at a time

  bridge_.StopFirmwareUpdate();
  EXPECT_EQ(fake_.actions.back(), R"({"type":"update_firmware","command":"stop","device_type":0})");
  // Stopping returns the state to idle at once, without an event from the service.
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_IDLE);
}

TEST_F(ZCControllerTest, UpdateEventsDriveProgressAndTheFinalState) {
  ZCController::SetFWLDProgCallBack(&Progress);
  // Set by hand because no update was started; the handler works on this global and needs no
  // attached bridge.
  g_ZCFwUpdateState.store(ZC_FW_RUNNING);
  Event(R"({"type":"update_firmware","state":"running","result":"","percent":0.42})");
  ASSERT_EQ(gProgress.size(), 1u);
  EXPECT_EQ(gProgress[0].first, 42);
  EXPECT_EQ(gProgress[0].second, L"ZCController");
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_RUNNING);

  // Text percent, malformed bodies and other types change nothing.
  for (const char* text :
       {R"({"type":"update_firmware","state":"over","result":"success","percent":"1"})", "not json",
        "{}", "[]", R"({"type":"update_firmware","state":"over"})",
        R"({"type":"pair_controller","result":"success"})", R"({"type":7})",
        R"({"type":"update_firmware","state":"over","result":"success","percent":1e300})"}) {
    // Only the last text has both the right type and a numeric percent, so the eight events add a
    // single progress call.
    Event(text);
  }
  // The huge percent is held at the int limit instead of overflowing; then the state is final.
  ASSERT_EQ(gProgress.size(), 2u);
  // 1e300 times 100 does not fit an int, and converting it unchecked would be undefined.
  EXPECT_EQ(gProgress[1].first, INT_MAX);
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_SUCCEEDED);
  Event(R"({"type":"update_firmware","state":"over","result":"fail","percent":1})");
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_SUCCEEDED);  // only the first end counts
  EXPECT_TRUE(bridge_.IsSucceededFirmwareUpdate());

  // An ended state ignores further events, so it is put back to running before the failing end is
  // tried.
  g_ZCFwUpdateState.store(ZC_FW_RUNNING);
  Event(R"({"type":"update_firmware","state":"over","result":"crc error","percent":0.9})");
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_FAILED);
  EXPECT_FALSE(bridge_.IsSucceededFirmwareUpdate());
  // Still one, so the "fail" event that came after the success was not logged as a failure either.
  EXPECT_EQ(CountLog("FirmwareUpdate is failed."), 1);
  // Event texts are logged as text, never as a format.
  Event(R"({"type":"pair_controller","result":"%s%n%s"})");
  // Used as a printf format, %n would write through an argument that was not passed.
  EXPECT_EQ(CountLog("%s%n%s"), 1);
}

// Uses no fixture, so no process-wide bridge is opened and each export has to answer with null or
// 0.
TEST(ZCExports, NeutralValuesWithoutABridgeAndDataHelpers) {
  EXPECT_EQ(olSHM_ZCHT_GetInstance(), nullptr);
  EXPECT_EQ(olSHM_ZCHTClose(), 0);
  EXPECT_EQ(olSHM_ZCHTAction(0), 0);
  EXPECT_EQ(olSHM_ZCHTAction(4), 0);
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ(olSHM_ZCHTDiagCheckConnect(i), 0);
    EXPECT_EQ(olSHM_ZCHTDiagCheckPair(i), 0);
    EXPECT_EQ(olSHM_ZCHTDiagCheckGripkey(i), 0);
  }
  // All three are IEEE 754 singles: 0x3F800000 is 1.0 in both byte orders, and 0xC1200000 is -10,
  // that is -1.25 times 8.
  const uint8_t be[4] = {0x3F, 0x80, 0x00, 0x00}, le[4] = {0x00, 0x00, 0x80, 0x3F},
                neg[4] = {0x00, 0x00, 0x20, 0xC1};
  EXPECT_EQ(olUnpackFloatBE(be), 1.0f);
  EXPECT_EQ(olUnpackFloatLE(le), 1.0f);
  EXPECT_EQ(olUnpackFloatLE(neg), -10.0f);

  // The output starts as 0xEE so that bytes left unwritten would show.
  std::vector<uint8_t> left(640 * 480), right(640 * 480), out(2 * 640 * 480, 0xEE);
  // Neither 251 nor 241 divides 640, so neighbouring rows differ: row 1 starts with 138 on the
  // left and 158 on the right. A wrong stride or swapped halves would be noticed.
  for (size_t i = 0; i < left.size(); ++i) left[i] = uint8_t(i % 251), right[i] = uint8_t(i % 241);
  olHconcatImage(left.data(), right.data(), 640, 480, out.data());
  // Each output row is 1280 bytes, the left row and then the right one. Row 479 starts at 613120
  // and its right half ends at 614400, the very end of the buffer.
  for (int row : {0, 1, 479}) {
    EXPECT_EQ(memcmp(out.data() + row * 1280, left.data() + row * 640, 640), 0) << row;
    EXPECT_EQ(memcmp(out.data() + row * 1280 + 640, right.data() + row * 640, 640), 0) << row;
  }
}

}  // namespace
