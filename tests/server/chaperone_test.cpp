// Chaperone on a recording double of the OpenVR client: play-area geometry, the not-running
// runtime, the interface cache, SteamVR's chaperone file and the chaperone thread.
#include "lumoralinkserver/chaperone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/openvr_client.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/tracking_reset.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "tests/common/test_env.h"

namespace fs = std::filesystem;
namespace vr = orvel::server::vr;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace {

// Keeps the latest play area, bounds and zero pose, but the whole history of commits. Tests can
// therefore check the final geometry and also how often it was made live.
class RecordingChaperone final : public vr::IVRChaperoneSetup {
 public:
  bool CommitWorkingCopy(vr::EChaperoneConfigFile file) override {
    commits.push_back(file);
    return true;
  }
  void SetWorkingPlayAreaSize(float x, float z) override { playArea = {x, z}; }
  void SetWorkingCollisionBoundsInfo(const vr::HmdQuad_t* q, uint32_t n) override {
    // Copies the quads, because the pointer belongs to the caller and need not outlive the call.
    // Each call replaces the previous set, so the size is that of the last call alone.
    quads.assign(q, q + n);
    ++boundsCalls;
  }
  void SetWorkingStandingZeroPoseToRawTrackingPose(const vr::HmdMatrix34_t* pose) override {
    std::memcpy(&zeroPose, pose, sizeof(zeroPose));
  }
  std::vector<vr::EChaperoneConfigFile> commits;
  std::pair<float, float> playArea{0, 0};
  std::vector<vr::HmdQuad_t> quads;
  int boundsCalls = 0;
  vr::HmdMatrix34_t zeroPose{};
};

class RecordingSettings final : public vr::IVRSettings {
 public:
  // Flattens a call into one comparable string; std::to_string prints six decimals, so 0.2f
  // becomes 0.200000.
  void SetFloat(const char* section, const char* key, float value, vr::EVRSettingsError*) override {
    calls.push_back(std::string(section) + "/" + key + "=" + std::to_string(value));
  }
  std::vector<std::string> calls;
};

// Has no behaviour of its own: the backend only needs an object whose address it can hand out.
class RecordingSystem final : public vr::IVRSystem {};

// A running runtime: every initialisation gets a new token; interface fetches are counted.
class RecordingBackend final : public vr::Backend {
 public:
  uint32_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType type,
                            const char*) override {
    appType = type;
    ++inits;
    *error = vr::VRInitError_None;
    // The first token is 1 and each later initialisation raises it. Shutdown leaves it alone, so a
    // reconnect gets 2 and pointers cached under 1 can be recognised as stale.
    return ++token;
  }
  void VR_ShutdownInternal() override { ++shutdowns; }
  bool VR_IsInterfaceVersionValid(const char* version) override {
    return std::string(version) == "IVRSystem_022";
  }
  // Records the request before looking it up, so unknown versions are counted too. They return
  // null although the error stays None.
  void* VR_GetGenericInterface(const char* version, vr::EVRInitError* error) override {
    *error = vr::VRInitError_None;
    fetched.push_back(version);
    const std::string v = version;
    // The address passes through void* and is used as the interface type again, which relies on
    // the interface being the first base of the double. Putting another base in front of it would
    // break the callers.
    if (v == "IVRSystem_022") return &system;
    if (v == "IVRChaperoneSetup_006") return &chaperone;
    if (v == "IVRSettings_003") return &settings;
    return nullptr;
  }
  RecordingSystem system;
  RecordingChaperone chaperone;
  RecordingSettings settings;
  std::vector<std::string> fetched;
  int inits = 0, shutdowns = 0;
  uint32_t token = 0;
  vr::EVRApplicationType appType{};
};

// Property store in memory: reading supplies nothing, and writing keeps the last text and reports
// success. The chaperone thread writes here while the test thread polls the counter.
class MemoryStore final : public orvel::server::PropertyStore {
 public:
  int Read(char*, int) override { return 0; }
  int Write(const char* text, int length) override {
    saved.assign(text, static_cast<size_t>(length));
    // Must follow the assignment: the atomic increment publishes the finished string to the test
    // thread, which may read it once it sees a count above 0.
    saves.fetch_add(1);
    return 1;
  }
  std::string saved;  // read once `saves` is above 0
  std::atomic<int> saves{0};
};

class ChaperoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = orvel::test::MakeTempSubdir("log") + "/server.log";
    orvel::server::SetServerLogMutex(&logMutex_);
    orvel::server::SetServerLogFilePath(logPath_);
    orvel::server::SetPropertyStore(&store_);
    // The thread tests never call Settings(), so their 100 sides and 0.2 fade distance come from
    // these defaults.
    orvel::server::SetHmdSettings(orvel::server::HmdSettings{});
    std::memset(&record_, 0, sizeof(record_));
    orvel::server::slamResetRequest.store(0);
  }
  void TearDown() override {
    // Shut down while the backend is still installed, so that the call reaches the one the
    // connection was opened on. The globals are then cleared before the members they point to are
    // destroyed.
    if (orvel::server::OpenVRConnected()) orvel::server::ShutdownOpenVRInterface();
    vr::SetBackend(nullptr);
    orvel::server::SetPropertyStore(nullptr);
    orvel::server::SetServerLogMutex(nullptr);
    orvel::server::SetServerLogFilePath("");
  }
  // The backend has to be in place before the initialisation, which otherwise runs against the
  // default one and fails.
  void Connect() {
    vr::SetBackend(&backend_);
    orvel::server::InitOpenVRInterface();
    ASSERT_TRUE(orvel::server::OpenVRConnected());
  }
  // Starts from a fresh HmdSettings, so every other setting returns to its default.
  void Settings(int size, int polygons) {
    orvel::server::HmdSettings s;
    s.chapPlayAreaSize = size;
    s.chapNumPolygon = polygons;
    orvel::server::SetHmdSettings(s);
  }
  std::string Log() {
    std::ifstream f(logPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Counts occurrences in the whole log rather than lines. The search resumes one character on, so
  // overlapping matches count separately.
  int Count(const std::string& what) {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A Steam folder in the registry with `text` as its chaperone file; returns the file's path.
  std::string SteamWithFile(const std::string& text) {
    const std::string steam = orvel::test::MakeTempSubdir("steam");
    // An output stream does not create directories, so the folder must exist first.
    fs::create_directories(steam + "/config");
    const std::string path = steam + "/config/chaperone_info.vrchap";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is used.
    std::ofstream(path) << text;
    EXPECT_TRUE(orvel::platform::Registry::SetString("SOFTWARE\\Valve\\Steam", "SteamPath", steam));
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::mutex logMutex_;
  std::string logPath_;
  MemoryStore store_;
  RecordingBackend backend_;
  alignas(8) sShmOpenVRDriver record_;
};

// 150 cm with 4 sides: a square of 1.5 m side, corners at (+-0.75, +-0.75), walls 2.5 m high.
TEST_F(ChaperoneTest, SquarePlayArea) {
  Connect();
  Settings(150, 4);
  // Set by hand so that the check below can show that applying the settings clears it.
  record_.roomSetupFinished = 1;
  orvel::server::SetChapFromLumoraApp(&record_);
  const RecordingChaperone& c = backend_.chaperone;
  // A background application does not start SteamVR by itself; it connects only to a runtime that
  // is already up.
  EXPECT_EQ(backend_.appType, vr::VRApplication_Background);
  EXPECT_EQ(c.zeroPose.m[0][0], 1.0f);
  EXPECT_EQ(c.zeroPose.m[1][1], 1.0f);
  EXPECT_EQ(c.zeroPose.m[0][3], 0.0f);
  // The setting is in centimetres and OpenVR takes metres: 150 becomes 1.5.
  EXPECT_FLOAT_EQ(c.playArea.first, 1.5f);
  EXPECT_FLOAT_EQ(c.playArea.second, 1.5f);
  ASSERT_EQ(c.quads.size(), 4u);
  for (const vr::HmdQuad_t& q : c.quads) {
    for (int k = 0; k < 4; ++k) {
      // The corners lie on a circle of radius 0.75 times the square root of 2, about 1.061 m. At
      // 45 degrees both coordinates are 1.061 times 0.7071, or 0.75; the sign depends on the wall,
      // hence the absolute value.
      EXPECT_NEAR(std::fabs(q.vCorners[k].v[0]), 0.75f, 1e-5);
      EXPECT_NEAR(std::fabs(q.vCorners[k].v[2]), 0.75f, 1e-5);
      // Even corners are on the floor and odd ones at the top of the wall.
      EXPECT_EQ(q.vCorners[k].v[1], (k % 2) ? 2.5f : 0.0f);
    }
  }
  EXPECT_NEAR(c.quads[0].vCorners[0].v[0], 0.75f, 1e-5);  // first corner at 45 degrees
  EXPECT_NEAR(c.quads[0].vCorners[0].v[2], 0.75f, 1e-5);
  // One apply makes three commits, all to the live configuration.
  EXPECT_EQ(c.commits, std::vector<vr::EChaperoneConfigFile>(3, vr::EChaperoneConfigFile_Live));
  EXPECT_EQ(record_.roomSetupFinished, 0);
  EXPECT_EQ(orvel::server::chaperoneBusy.load(), 0);
  EXPECT_EQ(Count("[INFO]Apply Chaperone Settings"), 1);
  // One fetch per interface while the connection lasts.
  orvel::server::SetChapFromLumoraApp(&record_);
  EXPECT_EQ(std::count(backend_.fetched.begin(), backend_.fetched.end(), "IVRChaperoneSetup_006"),
            1);
}

// 200 cm with 100 sides: 100 quads on a circle of radius 1.414 m; 101 sides: the error line and
// no bounds, and a later change is still applied.
TEST_F(ChaperoneTest, CircleAndTooManyPolygons) {
  Connect();
  Settings(200, 100);
  orvel::server::SetChapFromLumoraApp(&record_);
  const RecordingChaperone& c = backend_.chaperone;
  ASSERT_EQ(c.quads.size(), 100u);
  // The size is the side of the square inside the circle: half of 2 m times the square root of 2
  // gives 1.41421. Height is left out of the distance.
  for (const vr::HmdQuad_t& q : c.quads)
    EXPECT_NEAR(std::hypot(q.vCorners[2].v[0], q.vCorners[2].v[2]), 1.41421f, 1e-4);
  orvel::server::SetCollisionBounds(&record_, 1.0f, 101);
  EXPECT_EQ(Count("[ERROR]setChapFromLumora: num_polygon > max_num_polygon"), 1);
  // Still the one call from the apply above, so the oversized request was turned down before it
  // reached OpenVR. The busy flag must be released on that early exit as well.
  EXPECT_EQ(c.boundsCalls, 1);
  EXPECT_EQ(orvel::server::chaperoneBusy.load(), 0);
  orvel::server::SetCollisionBounds(&record_, 1.0f, 4);
  EXPECT_EQ(c.boundsCalls, 2);
  // A new connection (new init token) fetches its interfaces anew.
  orvel::server::ShutdownOpenVRInterface();
  orvel::server::InitOpenVRInterface();
  orvel::server::SetCollisionBounds(&record_, 1.0f, 4);
  EXPECT_EQ(std::count(backend_.fetched.begin(), backend_.fetched.end(), "IVRChaperoneSetup_006"),
            2);
}

// No runtime (the default backend): the connection fails and every call says so; the chaperone
// thread still clears and saves the setting, once.
TEST_F(ChaperoneTest, SteamVRNotRunning) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  // Plain writes are enough here because the thread does not exist yet; once it runs, the record
  // is changed through AtomicStore.
  record_.runState = kRunStateSteamVR;
  record_.runtimeLaunched = 1;
  std::thread thread(orvel::server::ChaperoneInitThread, &record_);
  ASSERT_TRUE(orvel::test::WaitFor([&] { return store_.saves.load() > 0; }, 10000));
  AtomicStore(record_.runState, uint8_t(kRunStateStopped));
  // Joining comes before the checks, so the settings and the log are final and no longer shared.
  thread.join();
  // The request is dropped even though nothing could be applied, so the thread does not keep
  // retrying without a runtime.
  EXPECT_FALSE(orvel::server::GetHmdSettings().isChaperoneInitNeeded);
  EXPECT_NE(store_.saved.find("\"isChaperoneInitNeeded\":false"), std::string::npos);
  EXPECT_EQ(orvel::server::slamResetRequest.load(), 1);
  EXPECT_EQ(Count("[ERROR]Failed to initalize OpenVR Interface."), 1);
  EXPECT_EQ(Count("SetChapFromLumoraApp L."), 1);
  EXPECT_EQ(Count("[ERROR]OpenVR Interface is not initialized yet."), 3);  // apply, fade, shutdown
  EXPECT_EQ(Count("[INFO]Chaperone Init."), 1);
  EXPECT_EQ(Count("[INFO]Finish  Chaperone Init Thread."), 1);
}

// With SteamVR running the thread pushes the play area and the fade distance once.
TEST_F(ChaperoneTest, InitThreadPushesOnce) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  // The test installs the backend but does not connect; the single initialisation counted below is
  // the thread's own.
  vr::SetBackend(&backend_);
  record_.runState = kRunStateSteamVR;
  record_.runtimeLaunched = 1;
  std::thread thread(orvel::server::ChaperoneInitThread, &record_);
  ASSERT_TRUE(orvel::test::WaitFor([&] { return store_.saves.load() > 0; }, 10000));
  const int64_t sleeps = clock.SleepCount();
  // Lets the thread sleep more than 20 further times after the save, so a second push would have
  // had time to happen before the counts are taken.
  ASSERT_TRUE(orvel::test::WaitFor([&] { return clock.SleepCount() > sleeps + 20; }, 10000));
  AtomicStore(record_.runState, uint8_t(kRunStateStopped));
  thread.join();
  EXPECT_EQ(backend_.inits, 1);
  EXPECT_EQ(backend_.shutdowns, 1);
  EXPECT_EQ(backend_.settings.calls,
            std::vector<std::string>{"collisionBounds/CollisionBoundsFadeDistance=0.200000"});
  EXPECT_EQ(backend_.chaperone.quads.size(), 100u);
}

// The headset's universe: only the first "2525" is reset, everything else stays as it was, in its
// order, written with a 4-space indent.
TEST_F(ChaperoneTest, FileResetsTheFirstHeadsetUniverse) {
  // The first entry has its ID after the standing pose, so the match cannot depend on key order.
  // The second repeats the ID and the third has another one; both must keep their values.
  const std::string path = SteamWithFile(R"({"jsonid": "chaperone_info", "universes": [
    {"collision_bounds": [], "standing": {"translation": [1.5, 0.2, -3], "yaw": 1.2},
     "universeID": "2525"},
    {"universeID": "2525", "standing": {"translation": [4, 5, 6], "yaw": 2}},
    {"universeID": "77", "standing": {"translation": [7, 8, 9], "yaw": 3}}], "version": 5})");
  orvel::server::UpdateChaperoneFile();
  const std::string text = Read(path);
  // ordered_json keeps the keys as they stand in the file, which the order checks and the dump
  // comparison below rely on.
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["universes"][0]["standing"]["translation"],
            nlohmann::json::parse("[0.0, 0.0, 0.0]"));
  // The library compares numbers by value, so 0 and 0.0 are equal here.
  EXPECT_EQ(doc["universes"][0]["standing"]["yaw"], 0);
  EXPECT_EQ(doc["universes"][1]["standing"]["yaw"], 2);
  EXPECT_EQ(doc["universes"][2]["standing"]["translation"][0], 7);
  EXPECT_EQ(doc.begin().key(), "jsonid");
  EXPECT_EQ(doc["universes"][0].begin().key(), "collision_bounds");
  // Parsing and dumping again must give the same bytes, which fixes the indent and rules out extra
  // text such as a trailing newline.
  EXPECT_EQ(text, doc.dump(4));
  EXPECT_NE(text.find("\n    \"universes\""), std::string::npos);
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(e.path().filename(), "chaperone_info.vrchap");  // no temporary left behind
}

// A file that does not parse throws and stays as it was; a missing file, or no usable Steam
// folder, changes nothing.
TEST_F(ChaperoneTest, FileFaults) {
  // Cut off inside the first universe, after the matching ID, so a partial result would be
  // tempting to use.
  const std::string broken = "{\"universes\": [ {\"universeID\": \"2525\"";
  const std::string path = SteamWithFile(broken);
  // The base class of the library's errors, so the test does not depend on which kind is thrown.
  EXPECT_THROW(orvel::server::UpdateChaperoneFile(), nlohmann::json::exception);
  EXPECT_EQ(Read(path), broken);

  // The registry still names a valid Steam folder, so this covers the missing file alone; the
  // update must not create one.
  fs::remove(path);
  EXPECT_NO_THROW(orvel::server::UpdateChaperoneFile());
  EXPECT_FALSE(fs::exists(path));

  for (const char* steam : {"", "relative/steam"}) {
    ASSERT_TRUE(orvel::platform::Registry::SetString("SOFTWARE\\Valve\\Steam", "SteamPath", steam));
    EXPECT_EQ(orvel::server::GetChaperoneFilePath(), "");
  }
  // One line for each rejected value; the absolute folder used earlier adds none.
  EXPECT_EQ(Count("SteamPath missing or not absolute"), 2);
}

}  // namespace
