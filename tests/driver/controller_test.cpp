// The controllers of the driver's static core, announced and activated through the vrhost
// library, reading a driver record that a second process (controller_peer) writes as the headset
// server would: creation, input decoding, skeleton, pose and haptic requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sources/driver_context.h"
#include "sources/driver_factory.h"
#include "sources/tav_tracked_controller_mp.h"
#include "tests/common/test_env.h"
#include "tests/driver/driver_test_util.h"
#include "vrhost/vr_host.h"

namespace orvel::driver {
namespace {

using test::HookClock;
using vrhost::InputEntry;

// The server process: one command a line in, one answer a line out.
class ServerPeer {
 public:
  ~ServerPeer() { Stop(); }
  bool Start() {
    const std::string path = orvel::test::TestProgram("controller_peer");
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      execl(path.c_str(), path.c_str(), nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    std::string line;
    return ReadLine(&line) && line == "created";
  }
  // Sends one command and returns its answer ("" when none came in time).
  std::string Ask(const std::string& command) {
    const std::string text = command + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != ssize_t(text.size())) return "";
    std::string line;
    return ReadLine(&line) ? line : "";
  }
  // Closes its input (it closes the bus and ends) and returns its exit code.
  int Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = -1;
    if (pid_ > 0) {
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadLine(std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return false;
      pending_.append(buf, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

constexpr size_t kInput = offsetof(sShmOpenVRDriver, controllerInput);
constexpr vr::PropertyContainerHandle_t kLeftContainer = 2, kRightContainer = 3;  // devices 1 and 2

const std::vector<std::string> kBooleanNames = {
    "/input/a/click",      "/input/b/click",        "/input/x/click",
    "/input/y/click",      "/input/grip/button",    "/input/trigger/button",
    "/input/system/click", "/input/system/click",   "/input/joystick/click",
    "/input/a/touch",      "/input/b/touch",        "/input/x/touch",
    "/input/y/touch",      "/input/trigger/touch",  "/input/joystick/touch",
    "/input/grip/touch",   "/input/thumbrest/touch"};
const std::vector<std::string> kScalarNames = {"/input/trigger/value", "/input/grip/value",
                                               "/input/joystick/x", "/input/joystick/y"};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(ServerDriver().Init(&host_), vr::VRInitError_None);
    host_.ActivateDevices();
    left_ = ServerDriver().LeftController();
    right_ = ServerDriver().RightController();
    ASSERT_NE(left_, nullptr);
    ASSERT_NE(right_, nullptr);
  }
  void TearDown() override {
    host_.DeactivateDevices();
    ServerDriver().Cleanup();
    EXPECT_EQ(server_.Stop(), 0);
  }
  template <class T>
  void Set(const char* type, size_t offset, T value) {
    ASSERT_EQ(
        server_.Ask(std::string(type) + " " + std::to_string(offset) + " " + std::to_string(value)),
        "ok")
        << type << " " << offset;
  }
  // A container's components in creation order.
  std::vector<InputEntry> Components(vr::PropertyContainerHandle_t container) const {
    std::vector<InputEntry> out;
    for (const InputEntry& e : host_.Inputs())
      if (e.container == container) out.push_back(e);
    return out;
  }
  InputEntry Skeleton(vr::PropertyContainerHandle_t container) const {
    for (const InputEntry& e : Components(container))
      if (e.kind == InputEntry::kSkeleton) return e;
    return {};
  }
  // Waits until `pred` holds and then for two more update passes of both controllers, so that
  // the host's values come from a pass that saw every write made before.
  bool Settle(const std::function<bool()>& pred) {
    if (!orvel::test::WaitFor(pred, 20000)) return false;
    const uint64_t l = Skeleton(kLeftContainer).updates, r = Skeleton(kRightContainer).updates;
    return orvel::test::WaitFor(
        [&] {
          return Skeleton(kLeftContainer).updates >= l + 4 &&
                 Skeleton(kRightContainer).updates >= r + 4;
        },
        20000);
  }
  float Battery(vr::PropertyContainerHandle_t container) const {
    vrhost::PropertyValue v;
    if (!host_.Property(container, vr::Prop_DeviceBatteryPercentage_Float, &v) ||
        v.bytes.size() != 4)
      return -1;
    float f;
    std::memcpy(&f, v.bytes.data(), 4);
    return f;
  }

  HookClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  ServerPeer server_;
  vrhost::VrHost host_;
  TavTrackedControllerMP* left_ = nullptr;
  TavTrackedControllerMP* right_ = nullptr;
};

// What each controller creates, in order, with its properties and icons; every component is
// declared in the input profile, and the named profile, render models and icons are installed
// beside the plug-in.
TEST_F(ControllerTest, CreationLogPropertiesAndResources) {
  const std::string resources = orvel::test::BuildLibDir() + "/orvelhmd/resources";
  std::ifstream profileFile(resources + "/input/orvel_controller_profile.json");
  ASSERT_TRUE(profileFile.good());
  const nlohmann::json profile = nlohmann::json::parse(profileFile, nullptr, false);
  ASSERT_FALSE(profile.is_discarded());
  EXPECT_EQ(profile.value("controller_type", ""), "lumorar7_controller");
  const nlohmann::json& sources = profile["input_source"];
  auto declared = [&](const std::string& name) {
    if (sources.contains(name)) return true;  // haptic and skeleton components
    const size_t slash = name.rfind('/');
    const std::string source = name.substr(0, slash), part = name.substr(slash + 1);
    if (!sources.contains(source)) return false;
    const nlohmann::json& s = sources[source];
    const std::string type = s.value("type", "");
    if (type == "joystick" && (part == "x" || part == "y")) return true;
    if (type == "trigger" && part == "value") return true;
    return s.value(part, false);
  };

  struct Side {
    vr::PropertyContainerHandle_t container;
    const char* skeleton;
    const char* skeletonPath;
    const char* serial;
    const char* renderModel;
    int32_t roleHint;
    uint64_t universe;
    char iconPrefix;
  };
  const Side sides[] = {
      {kLeftContainer, "/input/skeleton/left", "/skeleton/hand/left", "ORVEL_MPCONTROLLER_LEFT",
       "{orvelhmd}/rendermodels/orvel_controller_left", 1, 2526, 'L'},
      {kRightContainer, "/input/skeleton/right", "/skeleton/hand/right", "ORVEL_MPCONTROLLER_RIGHT",
       "{orvelhmd}/rendermodels/orvel_controller_right", 2, 2527, 'R'},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.serial);
    const auto c = Components(side.container);
    ASSERT_EQ(c.size(), 23u);
    for (size_t i = 0; i < 17; ++i) {
      EXPECT_EQ(c[i].name, kBooleanNames[i]);
      EXPECT_EQ(c[i].kind, InputEntry::kBoolean);
    }
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c[17 + i].name, kScalarNames[i]);
      EXPECT_EQ(c[17 + i].kind, InputEntry::kScalar);
      EXPECT_EQ(c[17 + i].scalarType, vr::VRScalarType_Absolute);
      // Trigger and grip 0…1 (one-sided, 0), the stick's axes -1…1 (two-sided, 1).
      EXPECT_EQ(int(c[17 + i].scalarUnits), i < 2 ? 0 : 1);
    }
    EXPECT_EQ(c[21].name, "/output/haptic");
    EXPECT_EQ(c[21].kind, InputEntry::kHaptic);
    EXPECT_EQ(c[22].name, side.skeleton);
    EXPECT_EQ(c[22].kind, InputEntry::kSkeleton);
    EXPECT_EQ(c[22].skeletonPath, side.skeletonPath);
    EXPECT_EQ(c[22].basePosePath, "/pose/raw");
    EXPECT_EQ(c[22].trackingLevel, vr::VRSkeletalTracking_Partial);
    EXPECT_FALSE(c[22].gripLimitGiven);
    EXPECT_EQ(c[22].gripLimitCount, 0u);
    for (const InputEntry& e : c)
      EXPECT_TRUE(declared(e.name)) << e.name << " missing from the profile";
    EXPECT_TRUE(declared("/pose/raw"));

    const std::vector<int32_t> expectedOrder = {1001, 1005, 1027, 1038, 1002, 1026, 1003,
                                                7000, 1037, 3007, 2004, 5001, 5002, 5003,
                                                5004, 5005, 5006, 5007, 5008};
    const auto order = host_.PropertyOrder(side.container);
    ASSERT_GE(order.size(), expectedOrder.size());
    EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + long(expectedOrder.size())),
              expectedOrder);
    vrhost::PropertyValue v;
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_SerialNumber_String, &v));
    EXPECT_EQ(v.AsString(), side.serial);
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_RenderModelName_String, &v));
    EXPECT_EQ(v.AsString(), side.renderModel);
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_ControllerRoleHint_Int32, &v));
    EXPECT_EQ(v.AsString(), std::to_string(side.roleHint));
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_CurrentUniverseId_Uint64, &v));
    EXPECT_EQ(v.AsString(), std::to_string(side.universe));
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_ModelNumber_String, &v));
    EXPECT_EQ(v.AsString(), "ZUDero");
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_ControllerType_String, &v));
    EXPECT_EQ(v.AsString(), "lumorar7_controller");
    ASSERT_TRUE(host_.Property(side.container, vr::Prop_InputProfilePath_String, &v));
    EXPECT_EQ(v.AsString(), "{orvelhmd}/input/orvel_controller_profile.json");

    // Every resource path the controller names exists.
    const std::string token = "{orvelhmd}";
    for (int32_t prop = vr::Prop_NamedIconPathDeviceOff_String;
         prop <= vr::Prop_NamedIconPathDeviceAlertLow_String; ++prop) {
      ASSERT_TRUE(host_.Property(side.container, vr::ETrackedDeviceProperty(prop), &v));
      const std::string path = v.AsString();
      ASSERT_EQ(path.rfind(token + "/icons/" + side.iconPrefix + "Controller_status_", 0), 0u)
          << path;
      EXPECT_TRUE(std::filesystem::is_regular_file(resources + path.substr(token.size()))) << path;
    }
    const std::string model = std::string(side.renderModel).substr(token.size());
    const std::string modelName = model.substr(model.rfind('/') + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(resources + model + "/" + modelName + ".obj"))
        << model;
  }
}

// Every bit of the four button and touch bytes, written by the server process, reaches exactly
// its own component of its own controller; a left controller never updates a and b, a right one
// never x and y, and the system button goes through the first handle on the left and the second
// on the right.
TEST_F(ControllerTest, EachInputBitReachesExactlyItsComponent) {
  // Index into kBooleanNames of the component each bit drives (-1: none).
  const int kLeftPressed[8] = {2, 3, 5, 4, 6, 8, -1, -1};
  const int kRightPressed[8] = {0, 1, 5, 4, 7, 8, -1, -1};
  const int kLeftTouched[8] = {11, 12, 13, 15, -1, 14, 16, -1};
  const int kRightTouched[8] = {9, 10, 13, 15, -1, 14, 16, -1};
  struct ByteCase {
    size_t offset;
    vr::PropertyContainerHandle_t container;
    const int* targets;
  };
  const ByteCase bytes[] = {{kInput + 0, kLeftContainer, kLeftPressed},
                            {kInput + 1, kRightContainer, kRightPressed},
                            {kInput + 2, kLeftContainer, kLeftTouched},
                            {kInput + 3, kRightContainer, kRightTouched}};
  int sentinel = 0;
  for (const ByteCase& b : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(b.offset) + " bit " + std::to_string(bit));
      for (size_t o = 0; o < 4; ++o) Set("u8", kInput + o, o == b.offset - kInput ? 1u << bit : 0u);
      // A new left trigger value marks the case, so the wait cannot end on the previous one.
      ++sentinel;
      Set("u8", kInput + 8, sentinel);
      ASSERT_TRUE(Settle([&] {
        auto c = Components(kLeftContainer);
        return c.size() == 23 && c[17].scalarValue == float(sentinel) / 255.0f;
      }));
      for (vr::PropertyContainerHandle_t container : {kLeftContainer, kRightContainer}) {
        const auto c = Components(container);
        for (int i = 0; i < 17; ++i) {
          const bool want = container == b.container && b.targets[bit] == i;
          EXPECT_EQ(c[size_t(i)].boolValue, want)
              << container << " " << kBooleanNames[size_t(i)] << " #" << i;
        }
      }
    }
  }
  // Components a side never publishes: left a, b and its second system handle; right x, y and
  // its first system handle.
  const auto l = Components(kLeftContainer), r = Components(kRightContainer);
  for (int i : {0, 1, 7, 9, 10}) EXPECT_EQ(l[size_t(i)].updates, 0u) << "left " << i;
  for (int i : {2, 3, 6, 11, 12}) EXPECT_EQ(r[size_t(i)].updates, 0u) << "right " << i;
  for (int i : {2, 3, 6, 11, 12}) EXPECT_GT(l[size_t(i)].updates, 0u) << "left " << i;
  for (int i : {0, 1, 7, 9, 10}) EXPECT_GT(r[size_t(i)].updates, 0u) << "right " << i;
}

// Analog bytes and the battery byte through the server process: trigger, grip, both stick axes
// (0, 127, 254, 255 give -1, 0, 1, 1) and the battery level without its charging bit.
TEST_F(ControllerTest, AnalogValuesAndBattery) {
  struct Case {
    uint8_t byte;
    float stick;
  };
  const Case sticks[] = {
      {0, -1.0f}, {127, 0.0f}, {254, 1.0f}, {255, 1.0f}, {200, 200.0f / 127.0f - 1.0f}};
  int n = 0;
  for (const Case& s : sticks) {
    SCOPED_TRACE(int(s.byte));
    ++n;
    Set("u8", kInput + 10, s.byte);  // left stick x
    Set("u8", kInput + 27, s.byte);  // right stick y
    Set("u8", kInput + 9, 255 - n);  // left grip
    Set("u8", kInput + 24, n);       // right trigger
    Set("u8", kInput + 6, 0xB2);     // left battery: charging, level 50
    Set("u8", kInput + 7, n);        // right battery
    ASSERT_TRUE(Settle([&] {
      auto l = Components(kLeftContainer), r = Components(kRightContainer);
      return l.size() == 23 && r.size() == 23 && l[18].scalarValue == float(255 - n) / 255.0f &&
             r[17].scalarValue == float(n) / 255.0f;
    }));
    const auto l = Components(kLeftContainer), r = Components(kRightContainer);
    EXPECT_EQ(l[19].scalarValue, s.stick);
    EXPECT_EQ(r[20].scalarValue, s.stick);
    EXPECT_EQ(Battery(kLeftContainer), 0.5f);
    EXPECT_FLOAT_EQ(Battery(kRightContainer), float(n) / 100.0f);
  }
}

// The skeleton follows the finger curls and thumb touches of its own side, sent for both motion
// ranges with 31 bones.
TEST_F(ControllerTest, SkeletonFollowsCurlsAndTouches) {
  Set("u8", kInput + 12, 255);     // left index fully curled
  Set("u8", kInput + 2, 1u << 6);  // left thumb rest touched
  Set("u8", kInput + 8, 77);       // sentinel
  ASSERT_TRUE(Settle([&] {
    auto c = Components(kLeftContainer);
    return c.size() == 23 && c[17].scalarValue == 77.0f / 255.0f;
  }));
  for (vr::PropertyContainerHandle_t container : {kLeftContainer, kRightContainer}) {
    const InputEntry s = Skeleton(container);
    ASSERT_EQ(s.lastBones.size(), 31u);
    EXPECT_EQ(s.lastBoneCount, 31u);
    EXPECT_GT(s.rangeUpdates[0], 0u);
    EXPECT_GT(s.rangeUpdates[1], 0u);
    EXPECT_LE(s.rangeUpdates[0] > s.rangeUpdates[1] ? s.rangeUpdates[0] - s.rangeUpdates[1]
                                                    : s.rangeUpdates[1] - s.rangeUpdates[0],
              1u);
  }
  const InputEntry l = Skeleton(kLeftContainer), r = Skeleton(kRightContainer);
  EXPECT_NEAR(l.lastBones[7].orientation.w, 0.765729, 1e-6);
  EXPECT_NEAR(l.lastBones[7].orientation.z, 0.642712, 1e-6);
  EXPECT_NEAR(r.lastBones[7].orientation.w, 0.995852, 1e-6);  // right index at rest
  HandSkeletonInput in;
  in.role = 1;
  in.touchedThumbRest = true;
  in.curls[0] = 1.0f;
  vr::VRBoneTransform_t want[kHandBoneCount];
  BuildHandSkeleton(in, want);
  EXPECT_EQ(std::memcmp(l.lastBones.data(), want, sizeof(want)), 0);
}

// The pose of a controller without data: uninitialised, not valid, not connected, identity
// rotations and nothing else set.
bool IsNeutralPose(const vr::DriverPose_t& p) {
  vr::DriverPose_t neutral{};
  neutral.result = vr::TrackingResult_Uninitialized;
  neutral.qWorldFromDriverRotation.w = neutral.qDriverFromHeadRotation.w = neutral.qRotation.w =
      1.0;
  return std::memcmp(&p, &neutral, sizeof(p)) == 0;
}

// The tracking-state table, the connected flag, the axis change of position and velocities, the
// fixed rotations and the pose time on the driver's clock, for each hand.
TEST_F(ControllerTest, PoseFromTheRecord) {
  struct Hand {
    TavTrackedControllerMP* device;
    size_t connected, state, pose, velocity, angular, time;
  };
  const Hand hands[] = {
      {left_, offsetof(sShmOpenVRDriver, connectedLeft),
       offsetof(sShmOpenVRDriver, trackingStateLeft),
       offsetof(sShmOpenVRDriver, leftControllerPose),
       offsetof(sShmOpenVRDriver, leftControllerVelocity),
       offsetof(sShmOpenVRDriver, leftControllerAngularVelocity),
       offsetof(sShmOpenVRDriver, controllerPoseTime)},
      {right_, offsetof(sShmOpenVRDriver, connectedRight),
       offsetof(sShmOpenVRDriver, trackingStateRight),
       offsetof(sShmOpenVRDriver, rightControllerPose),
       offsetof(sShmOpenVRDriver, rightControllerVelocity),
       offsetof(sShmOpenVRDriver, rightControllerAngularVelocity),
       offsetof(sShmOpenVRDriver, controllerPoseTime) + 8},
  };
  const double h = std::sqrt(0.5);
  for (const Hand& hand : hands) {
    SCOPED_TRACE(hand.device->RoleName());
    // Not connected: the neutral pose whatever the state.
    Set("i32", hand.state, 3);
    vr::DriverPose_t p = hand.device->GetPose();
    EXPECT_TRUE(IsNeutralPose(p));
    Set("u8", hand.connected, 1);

    // All-zero matrix: position 0 and Rz(90°) ⊗ (0, 0, 0, 1).
    ASSERT_TRUE(orvel::test::WaitFor(
        [&] { return std::abs(hand.device->GetPose().qRotation.w + h) < 1e-6; }, 20000));
    p = hand.device->GetPose();
    EXPECT_EQ(p.vecPosition[0], 0.0);
    EXPECT_NEAR(p.qRotation.x, 0.0, 1e-9);
    EXPECT_NEAR(p.qRotation.y, 0.0, 1e-9);
    EXPECT_NEAR(p.qRotation.z, h, 1e-6);
    EXPECT_NEAR(p.qDriverFromHeadRotation.w, h, 1e-9);
    EXPECT_NEAR(p.qDriverFromHeadRotation.x, h, 1e-9);
    EXPECT_EQ(p.vecDriverFromHeadTranslation[1], 0.068);
    EXPECT_EQ(p.qWorldFromDriverRotation.w, 1.0);

    // A rotation of 90° about x with translation (1, 2, 3): position (2, 1, -3), orientation
    // Rz(90°) ⊗ Rx(90°).
    const float m[12] = {1, 0, 0, 1, 0, 0, -1, 2, 0, 1, 0, 3};
    for (int i = 0; i < 12; ++i) Set("f32", hand.pose + 4 * size_t(i), m[i]);
    ASSERT_TRUE(Settle([&] { return hand.device->GetPose().vecPosition[2] == -3.0; }));
    p = hand.device->GetPose();
    EXPECT_EQ(p.vecPosition[0], 2.0);
    EXPECT_EQ(p.vecPosition[1], 1.0);
    EXPECT_NEAR(p.qRotation.w, 0.5, 1e-6);
    EXPECT_NEAR(p.qRotation.x, 0.5, 1e-6);
    EXPECT_NEAR(p.qRotation.y, 0.5, 1e-6);
    EXPECT_NEAR(p.qRotation.z, 0.5, 1e-6);

    // Velocities: swapped, z negated, halved.
    for (int i = 0; i < 3; ++i) {
      Set("f32", hand.velocity + 4 * size_t(i), float(i + 1));
      Set("f32", hand.angular + 4 * size_t(i), float(i + 4));
    }
    p = hand.device->GetPose();
    EXPECT_EQ(p.vecVelocity[0], 1.0);
    EXPECT_EQ(p.vecVelocity[1], 0.5);
    EXPECT_EQ(p.vecVelocity[2], -1.5);
    EXPECT_EQ(p.vecAngularVelocity[0], 2.5);
    EXPECT_EQ(p.vecAngularVelocity[1], 2.0);
    EXPECT_EQ(p.vecAngularVelocity[2], -3.0);

    // Pose time behind and ahead of the driver's clock (which only this thread moves).
    const uint64_t now = uint64_t(clock_.NowNs());
    Set("u64", hand.time, now - 5'000'000);
    EXPECT_DOUBLE_EQ(hand.device->GetPose().poseTimeOffset, 0.005);
    Set("u64", hand.time, now + 1);
    EXPECT_DOUBLE_EQ(hand.device->GetPose().poseTimeOffset, -1e-9);
    Set("u64", hand.time, now + 2'000'000'000);
    EXPECT_DOUBLE_EQ(hand.device->GetPose().poseTimeOffset, -2.0);

    // The tracking-state table; states outside it are not connected.
    struct StateCase {
      int32_t state;
      vr::ETrackingResult result;
      bool valid, connected;
    };
    const StateCase states[] = {{0, vr::TrackingResult_Uninitialized, false, false},
                                {1, vr::TrackingResult_Uninitialized, false, true},
                                {2, vr::TrackingResult_Uninitialized, false, true},
                                {3, vr::TrackingResult_Running_OK, true, true},
                                {4, vr::TrackingResult_Running_OK, true, true},
                                {5, vr::TrackingResult_Running_OutOfRange, true, true},
                                {6, vr::TrackingResult_Uninitialized, false, false},
                                {7, vr::TrackingResult_Uninitialized, false, false},
                                {-1, vr::TrackingResult_Uninitialized, false, false}};
    for (const StateCase& s : states) {
      SCOPED_TRACE(s.state);
      Set("i32", hand.state, s.state);
      p = hand.device->GetPose();
      EXPECT_EQ(p.result, s.result);
      EXPECT_EQ(p.poseIsValid, s.valid);
      EXPECT_EQ(p.deviceIsConnected, s.connected);
    }
    Set("u8", hand.connected, 0);
    p = hand.device->GetPose();
    EXPECT_TRUE(IsNeutralPose(p));
  }
  // The update thread hands GetPose's result to the host for each device.
  EXPECT_TRUE(orvel::test::WaitFor(
      [&] { return host_.Pose(1).count > 0 && host_.Pose(2).count > 0; }, 20000));
}

vr::VREvent_t Haptic(vr::VRInputComponentHandle_t handle, float duration, float frequency,
                     float amplitude, uint32_t type = vr::VREvent_Input_HapticVibration) {
  vr::VREvent_t e{};
  e.eventType = type;
  e.data.hapticVibration.componentHandle = handle;
  e.data.hapticVibration.fDurationSeconds = duration;
  e.data.hapticVibration.fFrequency = frequency;
  e.data.hapticVibration.fAmplitude = amplitude;
  return e;
}

// Haptic events become the request of the controller whose haptic component they name; others
// change nothing; once the server watchdog has closed the bus they are dropped.
TEST_F(ControllerTest, HapticRequests) {
  const auto lh = left_->HapticHandle(), rh = right_->HapticHandle();
  ASSERT_NE(lh, vr::k_ulInvalidInputComponentHandle);
  ASSERT_NE(rh, vr::k_ulInvalidInputComponentHandle);
  ASSERT_NE(lh, rh);

  host_.PushEvent(Haptic(lh, 0.032f, 250.0f, 0.5f));
  ServerDriver().RunFrame();
  EXPECT_EQ(server_.Ask("haptic 0"), "1 0.0320000015 250 0.5");
  EXPECT_EQ(server_.Ask("haptic 1"), "0");
  // A newer event overwrites a request not yet taken.
  host_.PushEvent(Haptic(rh, 1.5f, 160.0f, 0.25f));
  host_.PushEvent(Haptic(lh, 0.1f, 320.0f, 1.0f));
  ServerDriver().RunFrame();
  EXPECT_EQ(server_.Ask("take 0"), "1 0.100000001 320 1");
  EXPECT_EQ(server_.Ask("take 1"), "1 1.5 160 0.25");

  // Foreign handles, the invalid handle and other event types change nothing.
  for (const vr::VREvent_t& e : {Haptic(std::max(lh, rh) + 100, 1, 1, 1),
                                 Haptic(vr::k_ulInvalidInputComponentHandle, 1, 1, 1),
                                 Haptic(lh, 1, 1, 1, vr::VREvent_ChaperoneRoomSetupFinished)})
    host_.PushEvent(e);
  ServerDriver().RunFrame();
  EXPECT_EQ(server_.Ask("haptic 0"), "0");
  EXPECT_EQ(server_.Ask("haptic 1"), "0");

  // The server stops refreshing its watchdog: the driver closes the bus, poses fall back to the
  // neutral pose and haptic events are dropped.
  Set("u8", offsetof(sShmOpenVRDriver, connectedLeft), 1);
  Set("i32", offsetof(sShmOpenVRDriver, trackingStateLeft), 3);
  ASSERT_TRUE(left_->GetPose().deviceIsConnected);
  Set("f32", offsetof(sShmOpenVRDriver, driverWatchdog), -1.0f);
  ASSERT_TRUE(
      orvel::test::WaitFor([&] { return ServerDriver().Context()->ClosedByWatchdog(); }, 20000));
  vr::DriverPose_t p = left_->GetPose();
  EXPECT_TRUE(IsNeutralPose(p));
  host_.PushEvent(Haptic(lh, 2, 2, 2));
  ServerDriver().RunFrame();
  EXPECT_EQ(host_.PendingEvents(), 0u);
  EXPECT_EQ(server_.Ask("haptic 0"), "0");
  // The update thread goes on sending the neutral pose.
  const uint64_t before = host_.Pose(1).count;
  ASSERT_TRUE(orvel::test::WaitFor([&] { return host_.Pose(1).count > before + 2; }, 20000));
  p = host_.Pose(1).last;
  EXPECT_TRUE(IsNeutralPose(p));
}

}  // namespace
}  // namespace orvel::driver
