// Controller manager library without a service: results, layout, client table and error replies.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "grip_manager/client_manager.h"
#include "grip_manager/controller_manager.h"
#include "grip_manager/data_share_client.h"
#include "grip_manager/tamo_controller_client.h"

namespace {

// Checks what the client library does by itself, with no service to answer it. Managers are looked
// up by name in a process-wide client table, so the tests share it: one fills it, and the others
// fetch "controller_demo", which must be the first name asked for to get index 0. Replies are
// compared as whole strings, so key order counts as much as the values.
TEST(ManagerResult, CopyKeepsTextAssignmentTakesItOver) {
  std::string text = "{\"code\":0}";
  ZC::Result a(text);
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(a.GetData(), "{\"code\":0}");
  EXPECT_EQ(a.GetSize(), 10u);

  ZC::Result copy(a);
  EXPECT_STREQ(copy.GetData(), a.GetData());

  ZC::Result b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_STREQ(b.GetData(), "");
  // Unlike the copy constructor above, assignment takes the text out of its source, so a is empty
  // afterwards.
  b = a;
  EXPECT_STREQ(b.GetData(), "{\"code\":0}");
  EXPECT_TRUE(a.IsEmpty());
  // Taking over from itself must not empty the object: the 10 characters stay.
  b = b;
  EXPECT_EQ(b.GetSize(), 10u);
}

TEST(ManagerShareLayout, OffsetsAndPointersFollowTheServiceLayout) {
  tamo::DataShareClient share;
  // One start offset for each share type, in type order and all multiples of 8; the step from 0 to
  // 144 equals RoundUp8(139). The loop runs to kShareTypeCount, so a new type needs its entry here
  // too.
  const uint64_t expected[] = {0,        144,      240,      336,      40962752,
                               40962880, 40963008, 40963136, 40963264, 40963768,
                               40963784, 40963800, 40963824, 40963848};
  for (int t = 0; t < tamo::kShareTypeCount; ++t) EXPECT_EQ(share.Offset(t), expected[t]) << t;
  EXPECT_EQ(tamo::DataShareClient::TotalSize(), 40964120u);
  EXPECT_EQ(tamo::RoundUp8(139), 144u);
  EXPECT_EQ(tamo::RoundUp8(144), 144u);
  // Closed: no region at all.
  EXPECT_EQ(share.Pointer(3), nullptr);
  EXPECT_FALSE(share.Open("controler_service_share"));
}

TEST(ManagerClients, SameNameSameClientAndTwentyAtMost) {
  ZC::ControllerManager* demo = zc_get_controler_manager("controller_demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(zc_get_controler_manager("controller_demo"), demo);
  auto* client = static_cast<tamo::TamoControllerClient*>(demo);
  EXPECT_EQ(client->Id(), 0xF867933C4CAB76FDull);
  EXPECT_EQ(client->Index(), 0);

  // With demo already in the set, the 19 names of the loop make 20 distinct clients, which fills
  // the table.
  std::set<ZC::ControllerManager*> distinct{demo};
  for (int i = 1; i < 20; ++i) {
    ZC::ControllerManager* m = zc_get_controler_manager(("client_" + std::to_string(i)).c_str());
    ASSERT_NE(m, nullptr) << i;
    distinct.insert(m);
  }
  EXPECT_EQ(distinct.size(), 20u);
  EXPECT_EQ(zc_get_controler_manager("one_too_many"), nullptr);
  // Known names still resolve once the table is full.
  EXPECT_EQ(zc_get_controler_manager("client_7"), zc_get_controler_manager("client_7"));
}

TEST(ManagerActions, LocalErrorRepliesAndHaptics) {
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  // Text that is no object, or has no string under "type", is answered with type "unknown"; a
  // string type that is not accepted is echoed back in both fields. The haptic request is answered
  // with an empty object.
  struct Case {
    const char* text;
    const char* reply;
  } cases[] = {
      {"not json", R"({"action_result":"Invalid json","code":-1,"type":"unknown"})"},
      {"[1,2]", R"({"action_result":"Invalid json","code":-1,"type":"unknown"})"},
      {R"({"command":"start"})", R"({"action_result":"Invalid json","code":-1,"type":"unknown"})"},
      {R"({"type":5})", R"({"action_result":"Invalid json","code":-1,"type":"unknown"})"},
      {R"({"type":"foo"})", R"({"action_result":"Invalid type: foo","code":-1,"type":"foo"})"},
      {R"({"type":"vibration"})",
       R"({"action_result":"Invalid type: vibration","code":-1,"type":"vibration"})"},
      {R"({"type":"haptic_with_args","device_type":1})", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->Action(std::string(c.text)), c.reply) << c.text;
    ZC::Result r = m->Action(c.text);
    EXPECT_STREQ(r.GetData(), c.reply) << c.text;
  }
  // The cast picks the const char* overload; a null text gets the same reply as malformed JSON.
  ZC::Result nullText = m->Action(static_cast<const char*>(nullptr));
  EXPECT_STREQ(nullText.GetData(),
               R"({"action_result":"Invalid json","code":-1,"type":"unknown"})");
}

TEST(ManagerActions, RequestsBeforeInitialiseTimeOutAtOnce) {
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  EXPECT_EQ(m->Action(std::string(R"({"type":"pause"})")),
            R"({"action_result":"command timeout","code":-1,"command":"","type":"pause"})");
  // The type numbers 20 and 16 have no request name, so the reply falls back to "unknown".
  EXPECT_EQ(tamo::ClientManager::MakeTimeoutReply(20),
            R"({"action_result":"command timeout","code":-1,"command":"","type":"unknown"})");
  EXPECT_EQ(tamo::ClientManager::MakeTimeoutReply(16),
            R"({"action_result":"command timeout","code":-1,"command":"","type":"unknown"})");
}

TEST(ManagerData, BadHandAndNoShare) {
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  uint8_t pose[128];
  // The fill pattern makes bytes the call leaves alone recognisable.
  memset(pose, 0xAB, sizeof(pose));
  // Hand 3 is refused, yet part of the record is still written: bytes 12 to 35 become zero and the
  // float at 36 becomes 1, while bytes 0 and 40 keep the pattern.
  EXPECT_FALSE(m->GetHandTrackingData(3, pose));
  for (int i = 12; i < 36; ++i) EXPECT_EQ(pose[i], 0) << i;
  float w;
  memcpy(&w, pose + 36, 4);
  EXPECT_EQ(w, 1.0f);
  EXPECT_EQ(pose[0], 0xAB);
  EXPECT_EQ(pose[40], 0xAB);

  ZC::TvrHandDeviceRawData raw{};
  EXPECT_FALSE(m->GetHandDeviceRawData(0, &raw));
  // Before the share is open the data operations refuse.
  EXPECT_FALSE(m->GetHandTrackingData(1, pose));
  EXPECT_FALSE(m->GetHandDeviceRawData(1, &raw));
  uint8_t info[139];
  EXPECT_FALSE(m->GetSystemInfo(info));
}

}  // namespace
