// The whole chain as processes: orvel-sim (headset and radio receiver, both controllers playing
// their scripted inputs), lumoralinkserver (which creates the bus and starts the tracking service
// through its controller bridge) and orvel-vrhost running the built plug-in. The driver's
// liveness turns the server's run into runtime mode; the controllers' status, inputs and
// skeletons reach orvel-vrhost; a haptic event sent there reaches the simulated receiver.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "protocol/bus_records.h"
#include "shm_accessor_api.h"
#include "shm_accessor_api_c.h"
#include "tests/common/private_pulse.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;
using orvel::test::WaitFor;

constexpr const char* kManifest =
    R"({"MCU_VER":"2","STE_VER":"2","RGB_VER":"2","DisplayController_VER":"2",)"
    R"("CODEC_VER_FORE":"2","CODEC_VER_BACK":"2","FPGA_B1_VER":"2","FPGA_B2_VER":"2",)"
    R"("USBMUX_VER":"2"})";
constexpr const char* kLeft = "ORVEL_MPCONTROLLER_LEFT";
constexpr const char* kRight = "ORVEL_MPCONTROLLER_RIGHT";
constexpr const char* kHmd = "NO SERIAL241208";

bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// orvel-vrhost's change lines of one device, without the "change <serial> " head.
std::vector<std::string> Changes(const std::string& out, const std::string& serial) {
  std::vector<std::string> found;
  std::istringstream in(out);
  const std::string head = "change " + serial + " ";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(head, 0) == 0) found.push_back(line.substr(head.size()));
  return found;
}

bool HasChange(const std::string& out, const std::string& serial, const std::string& change) {
  for (const std::string& c : Changes(out, serial))
    if (c == change) return true;
  return false;
}

// A skeleton change whose index proximal bone is (w, 0, y, z) within 0.002.
bool HasIndexBone(const std::string& out, const std::string& serial, double w, double y, double z) {
  static const std::regex kIndex("index=\\((\\S+) (\\S+) (\\S+) (\\S+)\\)");
  std::smatch m;
  for (const std::string& c : Changes(out, serial)) {
    if (!std::regex_search(c, m, kIndex)) continue;
    const double q[4] = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
    if (std::fabs(q[0] - w) < 0.002 && std::fabs(q[1]) < 0.002 && std::fabs(q[2] - y) < 0.002 &&
        std::fabs(q[3] - z) < 0.002)
      return true;
  }
  return false;
}

// The pose count of the newest status line of a device ("device N SERIAL class=2 poses=K ...").
long LastPoseCount(const std::string& out, const std::string& serial) {
  const std::regex line("device [0-9]+ " + serial + " class=[0-9]+ poses=([0-9]+) ");
  long count = -1;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    count = std::stol((*it)[1]);
  return count;
}

// The newest status line of the headset, and the count of its newest quit-request line (0 when
// none was printed yet).
std::string LastHmdStatus(const std::string& out) {
  const size_t at = out.rfind("device 0 NO SERIAL241208 ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}
long LastQuitRequests(const std::string& out) {
  const std::string head = "vendor event 704 on device 0: ";
  const size_t at = out.rfind(head);
  return at == std::string::npos ? 0 : std::stol(out.substr(at + head.size()));
}

class DriverChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simDir_ = orvel::test::MakeTempSubdir("sim");
    serverDir_ = orvel::test::MakeTempSubdir("server");
    hostDir_ = orvel::test::MakeTempSubdir("vrhost");
    fs::create_directories(serverDir_ + "/hmd_firmwares");
    std::ofstream(serverDir_ + "/hmd_firmwares/version.json") << kManifest;
    orvel::test::PutEngineCalibration(serverDir_);
    env_ = {"ORVEL_SIM_DIR=" + simDir_, "ORVEL_SYSFS_ROOT=" + simDir_ + "/sysfs",
            "ORVEL_SIM_RADIO_SCRIPT=demo"};
  }
  void TearDown() override {
    olSHMReaderClose();
    for (orvel::test::Child* c : {&host_, &server_, &sim_})
      if (c->pid > 0) orvel::test::StopChild(*c, 30000);
  }
  std::string Bin(const char* name) const { return orvel::test::BuildBinDir() + "/" + name; }
  static int RunState() { return olSHMGetHMDRunStatus(); }
  static sShmOpenVRDriver* Record() {
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    return bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  }
  std::string Logs() const {
    return "\n--- orvel-sim\n" + sim_.Out() + sim_.Err() + "\n--- lumoralinkserver\n" +
           server_.Out() + server_.Err() + "\n--- orvel-vrhost (tail)\n" +
           host_.Out().substr(host_.Out().size() > 6000 ? host_.Out().size() - 6000 : 0) +
           host_.Err();
  }
  // The simulator, then the server once it is ready, then the host once the bus is open.
  void StartChain(std::vector<std::string> simArgs, std::vector<std::string> hostArgs) {
    simArgs.insert(simArgs.begin(), {"--dir", simDir_});
    sim_ = orvel::test::StartChild(Bin("orvel-sim"), simArgs, env_);
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(simDir_ + "/ready"); }, orvel::test::ScaledMs(60000)))
        << Logs();
    server_ = orvel::test::StartChild(Bin("lumoralinkserver"), {}, env_, serverDir_);
    ASSERT_TRUE(WaitFor([] { return olSHMReaderOpen(false) == 1; }, orvel::test::ScaledMs(60000)))
        << Logs();
    host_ = orvel::test::StartChild(Bin("orvel-vrhost"), hostArgs, env_, hostDir_);
  }
  // With the host gone and the run back in mirror mode, the server and the simulator end cleanly,
  // and no program reported a fault.
  void EndServerAndSimulator() {
    EXPECT_TRUE(WaitFor([] { return RunState() == kRunStateMirror; }, orvel::test::ScaledMs(60000)))
        << RunState() << Logs();
    olSHMReaderClose();
    ASSERT_EQ(kill(server_.pid, SIGTERM), 0);
    EXPECT_EQ(orvel::test::WaitChild(server_, orvel::test::ScaledMs(120000)), 0) << Logs();
    ASSERT_EQ(kill(sim_.pid, SIGTERM), 0);
    EXPECT_EQ(orvel::test::WaitChild(sim_, orvel::test::ScaledMs(60000)), 0) << Logs();
    for (const orvel::test::Child* c : {&sim_, &server_, &host_})
      for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_FALSE(Contains(c->Err(), report)) << c->Err();
  }

  std::string simDir_, serverDir_, hostDir_;
  std::vector<std::string> env_;
  orvel::test::Child sim_, server_, host_;
};

TEST_F(DriverChainTest, DriverLivenessInputsPosesAndHapticsThroughTheServer) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());

  // The runtime starts while the server still opens the headset: the provider opens the bus at
  // once and, the display mode being 0, waits its ten passes before it announces the devices.
  ASSERT_NO_FATAL_FAILURE(StartChain({}, {"--changes"}));
  // The run's start holds the driver's watchdog count until the VR system thread refreshes it;
  // a fresh bus's 0.0 would make the connected driver give the server up at once.
  ASSERT_TRUE(
      WaitFor([] { return RunState() == kRunStateInitialised; }, orvel::test::ScaledMs(120000)))
      << RunState() << Logs();
  EXPECT_GT(orvel::bus::AtomicLoad(Record()->driverWatchdog), 1.0f);
  ASSERT_TRUE(
      WaitFor([&] { return Contains(host_.Out(), "  ORVEL_MPCONTROLLER_RIGHT class=2 activate="); },
              orvel::test::ScaledMs(60000)))
      << Logs();
  const std::string out = host_.Out();
  EXPECT_TRUE(Contains(out, "provider Init: 0\n")) << out;
  // The announcement lines, in order (the devices' change lines may come in between).
  std::vector<std::string> lines;
  {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("announced", 0) == 0 || line.rfind("  ", 0) == 0) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "announced 3 devices");
  // The headset finds the simulated panel with the driver's default settings.
  EXPECT_EQ(lines[1], "  NO SERIAL241208 class=1 activate=0");
  // Its audio endpoints from the private sound server: the "Lumora R7" output and microphone.
  EXPECT_TRUE(HasChange(out, kHmd, "property 2300=orvel_headset")) << out;
  EXPECT_TRUE(HasChange(out, kHmd, "property 2301=orvel_mic")) << out;
  EXPECT_EQ(lines[2], "  ORVEL_MPCONTROLLER_LEFT class=2 activate=0");
  EXPECT_EQ(lines[3], "  ORVEL_MPCONTROLLER_RIGHT class=2 activate=0");
  // The settings reach the driver (the display's frequency and render size from the driver's
  // defaults), and every device's properties reach its own container.
  EXPECT_TRUE(Contains(out, "Render Target: 1440 1600")) << out;
  EXPECT_TRUE(HasChange(out, kHmd, "property 2002=90")) << out;
  EXPECT_TRUE(HasChange(out, kLeft, "property 3007=1")) << out;
  EXPECT_TRUE(HasChange(out, kRight, "property 3007=2")) << out;
  EXPECT_TRUE(HasChange(out, kLeft, "property 1002=ORVEL_MPCONTROLLER_LEFT")) << out;
  EXPECT_TRUE(HasChange(out, kRight, "property 1002=ORVEL_MPCONTROLLER_RIGHT")) << out;
  EXPECT_FALSE(Contains(out, "no property container")) << out;
  // The VR system thread starts the run in mirror mode; the driver's liveness byte brings it into
  // runtime mode.
  ASSERT_TRUE(WaitFor([] { return RunState() == kRunStateSteamVR; }, orvel::test::ScaledMs(60000)))
      << RunState() << Logs();
  EXPECT_EQ(host_.Out().find("wdt_steamvr timeout"), std::string::npos);

  // The companion's pairing request; then both controllers are connected and paired in the record.
  olZCSystemRequest(1);
  ASSERT_TRUE(WaitFor(
      [] {
        return olZCGetControllerState(10) == 1 && olZCGetControllerState(11) == 1 &&
               olZCGetControllerState(18) == 1 && olZCGetControllerState(19) == 1;
      },
      90000))
      << Logs();

  // The scripted inputs reach each controller's own components: every control of the hand,
  // trigger and grip at both ends, the stick at its four extremes, fingers open and fully
  // curled. A left controller never shows A/B, a right one never X/Y.
  struct Hand {
    const char* serial;
    std::vector<std::string> pressed;
    const char* skeleton;
  };
  const Hand hands[] = {
      {kLeft,
       {"/input/x/touch", "/input/x/click", "/input/y/touch", "/input/y/click"},
       "/input/skeleton/left"},
      {kRight,
       {"/input/a/touch", "/input/a/click", "/input/b/touch", "/input/b/click"},
       "/input/skeleton/right"},
  };
  for (const Hand& hand : hands) {
    SCOPED_TRACE(hand.serial);
    std::vector<std::string> wanted;
    for (const std::string& name : hand.pressed) wanted.push_back(name + "=1");
    for (const char* name :
         {"/input/system/click", "/input/joystick/click", "/input/joystick/touch",
          "/input/trigger/touch", "/input/trigger/button", "/input/grip/touch",
          "/input/grip/button", "/input/thumbrest/touch"})
      wanted.push_back(std::string(name) + "=1");
    for (const char* name : {"/input/trigger/value", "/input/grip/value"}) {
      wanted.push_back(std::string(name) + "=0.000");
      wanted.push_back(std::string(name) + "=1.000");
    }
    for (const char* name : {"/input/joystick/x", "/input/joystick/y"}) {
      wanted.push_back(std::string(name) + "=1.000");
      wanted.push_back(std::string(name) + "=-1.000");
    }
    for (const std::string& change : wanted)
      EXPECT_TRUE(WaitFor([&] { return HasChange(host_.Out(), hand.serial, change); },
                          orvel::test::ScaledMs(60000)))
          << change;
    // The battery level of each script step (0.9, then 0.8 at the thumb rest).
    for (const char* change : {"property 1012=0.9", "property 1012=0.8"})
      EXPECT_TRUE(WaitFor([&] { return HasChange(host_.Out(), hand.serial, change); },
                          orvel::test::ScaledMs(60000)))
          << change;
    // Index finger open (curl 0) and fully curled (curl 1).
    EXPECT_TRUE(WaitFor(
        [&] { return HasIndexBone(host_.Out(), hand.serial, 0.995852, 0.026144, -0.087146); },
        60000));
    EXPECT_TRUE(WaitFor(
        [&] { return HasIndexBone(host_.Out(), hand.serial, 0.765729, 0.024102, 0.642712); },
        60000));
  }
  const std::string seen = host_.Out();
  for (const char* name : {"/input/a/", "/input/b/"})
    for (const std::string& c : Changes(seen, kLeft)) EXPECT_NE(c.rfind(name, 0), 0u) << c;
  for (const char* name : {"/input/x/", "/input/y/"})
    for (const std::string& c : Changes(seen, kRight)) EXPECT_NE(c.rfind(name, 0), 0u) << c;
  // Both controllers' poses keep flowing (the update thread pushes one every 10 ms).
  const long leftPoses = LastPoseCount(seen, kLeft), rightPoses = LastPoseCount(seen, kRight);
  EXPECT_TRUE(WaitFor([&] { return LastPoseCount(host_.Out(), kLeft) > leftPoses + 50; }, 20000));
  EXPECT_TRUE(WaitFor([&] { return LastPoseCount(host_.Out(), kRight) > rightPoses + 50; }, 20000));
  // The headset's pose thread reports a connected, valid pose every millisecond.
  const long hmdPoses = LastPoseCount(seen, kHmd);
  EXPECT_TRUE(WaitFor([&] { return LastPoseCount(host_.Out(), kHmd) > hmdPoses + 500; }, 20000));
  EXPECT_TRUE(std::regex_search(
      host_.Out(), std::regex("device 0 NO SERIAL241208 class=1 poses=[0-9]+ .* valid=1 "
                              "connected=1 result=20[01]\n")));
  // Its position is the server's published head pose (the host prints it once a second; the
  // simulated head moves slowly).
  {
    static const std::regex kHmdPos(
        "device 0 NO SERIAL241208 class=1 poses=[0-9]+ pos=\\((\\S+) (\\S+) (\\S+)\\)");
    const std::string o = host_.Out();
    double pos[3] = {0, 0, 0};
    for (auto it = std::sregex_iterator(o.begin(), o.end(), kHmdPos); it != std::sregex_iterator();
         ++it)
      for (int i = 0; i < 3; ++i) pos[i] = std::stod((*it)[i + 1]);
    const float published[3] = {orvel::bus::AtomicLoad(Record()->headPose[3]),
                                orvel::bus::AtomicLoad(Record()->headPose[7]),
                                orvel::bus::AtomicLoad(Record()->headPose[11])};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pos[i], published[i], 0.25) << i;
    EXPECT_GT(std::fabs(published[1]), 0.5);  // a head height, not the zero of an empty record
  }

  // A haptic event on each controller: driver record, server, service, receiver.
  ASSERT_EQ(kill(host_.pid, SIGUSR1), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string o = host_.Out();
        return Contains(o,
                        "haptic event to ORVEL_MPCONTROLLER_LEFT: 0.100 s, 160.0 Hz, amplitude "
                        "0.800\n") &&
               Contains(o,
                        "haptic event to ORVEL_MPCONTROLLER_RIGHT: 0.100 s, 160.0 Hz, amplitude "
                        "0.800\n");
      },
      20000))
      << Logs();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string o = sim_.Out();
        return Contains(o, "radio: haptic hand 1: 0.100 s, 160.0 Hz, amplitude 0.800\n") &&
               Contains(o, "radio: haptic hand 2: 0.100 s, 160.0 Hz, amplitude 0.800\n");
      },
      30000))
      << Logs();

  // The host ends cleanly; without the driver's liveness the run goes back to mirror mode.
  ASSERT_EQ(kill(host_.pid, SIGINT), 0);
  EXPECT_EQ(orvel::test::WaitChild(host_, orvel::test::ScaledMs(60000)), 0) << Logs();
  EXPECT_TRUE(Contains(host_.Out(), "stopping\n"));
  EXPECT_TRUE(Contains(host_.Out(), "done\n"));
  EndServerAndSimulator();
}

// The server going away, as SIGTERM ends it (the run stops) and as SIGKILL does (its watchdog is
// left to run out): the headset turns disconnected and asks the runtime to quit; a killed server
// also trips the driver's 5 s watchdog. The host stays up and ends cleanly.
TEST_F(DriverChainTest, ServerEndDisconnectsTheHeadset) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    simDir_ = orvel::test::MakeTempSubdir("sim");
    env_ = {"ORVEL_SIM_DIR=" + simDir_, "ORVEL_SYSFS_ROOT=" + simDir_ + "/sysfs",
            "ORVEL_SIM_RADIO_SCRIPT=demo"};
    ASSERT_NO_FATAL_FAILURE(StartChain({}, {}));
    ASSERT_TRUE(
        WaitFor([] { return RunState() == kRunStateSteamVR; }, orvel::test::ScaledMs(120000)))
        << RunState() << Logs();
    // Connected and delivering (the host may have started before the run and seen the headset
    // ask to quit while the server was still opening the headset).
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string o = host_.Out();
          return LastPoseCount(o, kHmd) > 1000 && Contains(LastHmdStatus(o), "connected=1");
        },
        60000))
        << Logs();
    olSHMReaderClose();
    const long quitBefore = LastQuitRequests(host_.Out());

    ASSERT_EQ(kill(server_.pid, signal), 0);
    if (signal == SIGTERM) {
      EXPECT_EQ(orvel::test::WaitChild(server_, orvel::test::ScaledMs(120000)), 0) << Logs();
    }
    // Disconnected, and asking to quit with every pose.
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string o = host_.Out();
          return Contains(LastHmdStatus(o), "connected=0") &&
                 LastQuitRequests(o) > quitBefore + 500;
        },
        30000))
        << Logs();
    if (signal == SIGKILL)
      EXPECT_TRUE(WaitFor([&] { return Contains(host_.Out(), "wdt_steamvr timeout"); }, 30000))
          << Logs();
    else
      EXPECT_FALSE(Contains(host_.Out(), "wdt_steamvr timeout"));

    ASSERT_EQ(kill(host_.pid, SIGINT), 0);
    EXPECT_EQ(orvel::test::WaitChild(host_, orvel::test::ScaledMs(60000)), 0) << Logs();
    ASSERT_EQ(kill(sim_.pid, SIGTERM), 0);
    EXPECT_EQ(orvel::test::WaitChild(sim_, orvel::test::ScaledMs(60000)), 0) << Logs();
    for (orvel::test::Child* c : {&host_, &server_, &sim_}) {
      if (c->pid > 0) orvel::test::StopChild(*c, 30000);
      for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_FALSE(Contains(c->Err(), report)) << c->Err();
      *c = orvel::test::Child{};
    }
    if (HasFailure()) break;
  }
}

// The pid of the tracking service running in this test's own process namespace (the server's
// child), or 0.
pid_t ServicePid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && command == "lumoralinkhcsvc") return pid_t(std::stol(name));
  }
  return 0;
}

// The tracking service killed in the middle of a run: the server notices it dead, ends the run and
// starts a new one, whose bridge starts the service again; the controllers connect and their
// poses reach the driver again.
TEST_F(DriverChainTest, AKilledServiceIsStartedAgainByTheNextRun) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());
  ASSERT_NO_FATAL_FAILURE(StartChain({}, {}));
  ASSERT_TRUE(WaitFor([] { return RunState() == kRunStateSteamVR; }, orvel::test::ScaledMs(120000)))
      << RunState() << Logs();
  olZCSystemRequest(1);
  auto connected = [] {
    return olZCGetControllerState(10) == 1 && olZCGetControllerState(11) == 1;
  };
  ASSERT_TRUE(WaitFor(connected, orvel::test::ScaledMs(90000))) << Logs();
  const pid_t first = ServicePid();
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return Contains(server_.Out(), "dead lumoralinkhcsvc.exe."); },
                      orvel::test::ScaledMs(60000)))
      << Logs();
  pid_t second = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        second = ServicePid();
        return second > 0 && second != first && RunState() == kRunStateSteamVR;
      },
      120000))
      << RunState() << Logs();
  ASSERT_TRUE(WaitFor(connected, orvel::test::ScaledMs(90000))) << Logs();
  const std::string seen = host_.Out();
  for (const char* hand : {kLeft, kRight}) {
    const long before = LastPoseCount(seen, hand);
    EXPECT_TRUE(WaitFor([&] { return LastPoseCount(host_.Out(), hand) > before + 50; }, 30000))
        << hand;
  }
  EXPECT_TRUE(orvel::platform::IsRunning(server_.pid)) << "the server carried on";

  ASSERT_EQ(kill(host_.pid, SIGINT), 0);
  EXPECT_EQ(orvel::test::WaitChild(host_, orvel::test::ScaledMs(60000)), 0) << Logs();
  EndServerAndSimulator();
}

// The simulator's demonstration timeline through the server to the driver: pass-through and
// thermal status words from the headset's reports, batteries from the controllers through the
// tracking service, the headset taken off. Every notice of the driver shows (its log names each
// change) and the headset's pose turns out of range while it is off. The timeline repeats every
// minute and the chain takes a while to come up, so this waits up to two repetitions.
TEST_F(DriverChainTest, SlowNoticeTimelineShowsEveryNotice) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());
  ASSERT_NO_FATAL_FAILURE(StartChain({"--notices"}, {}));
  ASSERT_TRUE(WaitFor([] { return RunState() == kRunStateSteamVR; }, orvel::test::ScaledMs(120000)))
      << RunState() << Logs();

  // Battery 0 to 3 (left, right; low, very low), the headset's own 10, pass-through heat 11,
  // thermal 12, stages 7 and 8 (13, 14), cooled 15, and hidden again.
  const int kNotices[] = {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, -1};
  auto missing = [&] {
    const std::string out = host_.Out();
    std::string names;
    for (int n : kNotices)
      if (!Contains(out, "ORVEL_Lumora_R7 LOG: Notice " + std::to_string(n) + "\n"))
        names += " " + std::to_string(n);
    if (!std::regex_search(out, std::regex("device 0 NO SERIAL241208 [^\n]* result=201\n")))
      names += " result=201";
    return names;
  };
  // The lowest battery levels the record carried, for a failure's message.
  int lowest[2] = {200, 200}, paired[2] = {0, 0};
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int h = 0; h < 2; ++h) {
          const int level = olZCGetControllerState(12 + h);
          if (level > 0) lowest[h] = std::min(lowest[h], level);
          paired[h] = std::max(paired[h], olZCGetControllerState(10 + h));
        }
        return missing().empty();
      },
      240000))
      << "missing:" << missing() << "; lowest battery " << lowest[0] << " " << lowest[1]
      << ", paired " << paired[0] << " " << paired[1] << Logs();

  // The host ends; once the run is back in mirror mode the server and the simulator end too.
  ASSERT_EQ(kill(host_.pid, SIGINT), 0);
  EXPECT_EQ(orvel::test::WaitChild(host_, orvel::test::ScaledMs(60000)), 0) << Logs();
  EndServerAndSimulator();
}

}  // namespace
