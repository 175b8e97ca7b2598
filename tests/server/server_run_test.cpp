// The server program running the simulated headset: the simulated devices run in this test
// process (so that the MCU's side of its port can be read byte for byte), the server is a child
// process that finds them through ORVEL_SYSFS_ROOT and is driven through the bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "shm_accessor_api.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/sim_mcu.h"
#include "tests/bus/peer_process.h"
#include "tests/common/private_pulse.h"
#include "tests/common/test_env.h"

namespace fs = std::filesystem;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace {

constexpr const char* kFullManifest =
    R"({"MCU_VER":"2","STE_VER":"2","RGB_VER":"2","DisplayController_VER":"2",)"
    R"("CODEC_VER_FORE":"2","CODEC_VER_BACK":"2","FPGA_B1_VER":"2","FPGA_B2_VER":"2",)"
    R"("USBMUX_VER":"2"})";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    work_ = orvel::test::MakeTempSubdir("work");
    fs::create_directories(work_ + "/hmd_firmwares");
    std::ofstream(work_ + "/hmd_firmwares/version.json") << kFullManifest;
    simDir_ = orvel::test::MakeTempSubdir("sim");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(simDir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    setenv("ORVEL_SIM_DIR", simDir_.c_str(), 1);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    oldConfig_ = config ? config : "";
    setenv("XDG_CONFIG_HOME", orvel::test::MakeTempSubdir("config").c_str(), 1);
    fs::current_path(work_);
  }
  void TearDown() override {
    olSHMReaderClose();
    devices_.clear();
    mcu_ = nullptr;
    unsetenv("ORVEL_SYSFS_ROOT");
    unsetenv("ORVEL_SIM_DIR");
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    fs::current_path(old_);
  }
  void Add(std::unique_ptr<orvel::sim::SimDevice> device) {
    orvel::sim::SimContext context{simDir_, *sysfs_};
    std::string error;
    ASSERT_TRUE(device->Start(context, &error)) << error;
    devices_.push_back(std::move(device));
  }
  // The whole headset, with the MCU's display port coming up `dpReadyDelayMs` after the mirror
  // command (-1: never).
  void AddHeadset(bool withHid, int64_t dpReadyDelayMs) {
    if (withHid) {
      orvel::sim::SimHidDevice::Options o;
      o.rateHz = 0;
      Add(std::make_unique<orvel::sim::SimHidDevice>(o));
    }
    auto mcu = std::make_unique<orvel::sim::McuSimDevice>();
    mcu->resetDownMs = 1000;
    mcu->Model().WithLock([&] { return mcu->Model().dpReadyDelayMs = dpReadyDelayMs; });
    mcu_ = mcu.get();
    Add(std::move(mcu));
    Add(std::make_unique<orvel::sim::SimCameraDevice>(orvel::sim::SimCameraDevice::Options{}));
    orvel::sim::SimCameraDevice::Options colour;
    colour.kind = orvel::sim::SimCameraDevice::Kind::kColour;
    Add(std::make_unique<orvel::sim::SimCameraDevice>(colour));
    sysfs_->AddDesktopMonitor();
    sysfs_->AddHeadsetPanel();
  }
  bool StartServer(orvel::test::PeerProcess& server) {
    if (!server.Start(orvel::test::BuildBinDir() + "/lumoralinkserver", {})) return false;
    return orvel::test::WaitFor([] { return olSHMReaderOpen(false) == 1; }, 30000);
  }
  sShmOpenVRDriver* Record() {
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    return bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  }
  std::pair<std::string, int> Finish(orvel::test::PeerProcess& server) {
    std::string out = server.ReadAll(60000);
    return {out, server.Wait(30000)};
  }

  fs::path old_;
  std::string work_, simDir_, oldConfig_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::vector<std::unique_ptr<orvel::sim::SimDevice>> devices_;
  orvel::sim::McuSimDevice* mcu_ = nullptr;
};

// The handshake as the MCU sees it, the published settings, and an exit request ending the run
// (its MCU reset takes 10 s).
TEST_F(ServerRunTest, SlowHandshakeRunAndExit) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());
  AddHeadset(true, 1500);
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  ASSERT_TRUE(orvel::test::WaitFor([] { return olSHMGetHMDRunStatus() == 4; }, 60000));
  sShmOpenVRDriver* record = Record();
  EXPECT_EQ(AtomicLoad(record->luminance), 3);
  EXPECT_EQ(AtomicLoad(record->userHeight), 170);
  EXPECT_EQ(AtomicLoad(record->chapPlayAreaSize), 170);
  EXPECT_EQ(AtomicLoad(record->chapNumPolygon), 100);
  EXPECT_EQ(AtomicLoad(record->displayMode), 0);
  // The VR system thread puts the display in mirror mode and then the run in mirror mode.
  ASSERT_TRUE(orvel::test::WaitFor([] { return olSHMGetHMDRunStatus() == 0; }, 10000));

  const std::string wire = mcu_->Model().RawBytes();
  // The version check's queries of every part (at open), calibration curves, proximity off,
  // mirror, display-port polls until ready, second stage, panel off and on (each between proximity
  // off and on), proximity on (and on again when the IMU thread starts, in whichever order with the
  // next), then the VR system thread's mirror mode. The luminance equals the port's cached level,
  // so no backlight command goes out.
  const std::regex handshake(
      // version check at open: MCU, both camera bridges, display controller, codec halves, FPGA
      // banks, USB multiplexer
      "ver\rstecam_getfwver\rrgbcam_getfwver\r"
      "prox_disable\rDCVERGET\rprox_enable\r"
      "(prox_disable\rextflash_select 0\rCODECVERGET\rprox_enable\r){2}"
      "fpgaver 1\rfpgaver 2\rimu_disable\ranx_version\rimu_enable\r"
      "(extflash_select 0\rextflash_read [0-9a-f]+ [0-9]+\r)*"  // calibration read at open
      "imu_getcrcv1\rimu_getcrcv2\rimu_getcrcv3\rimu_getcrcv4\r"
      "prox_disable\rdc_mirror\r(dc_dp_ready\r)+dc_second_stage\r"
      "prox_disable\rdisplay_power off\rprox_enable\r"
      "prox_disable\rdisplay_power on\rprox_enable\r"
      "prox_enable\r"
      // the IMU thread's proximity on may fall anywhere among the mirror mode's commands
      "(prox_enable\r)?prox_disable\r(prox_enable\r)?dc_mirror\r(prox_enable\r)?prox_enable\r"
      "(prox_enable\r)?");
  EXPECT_TRUE(std::regex_match(wire, handshake)) << wire;
  // The port came up only after 1.5 s: the first polls were answered "not ready".
  EXPECT_GE(Count(wire, "dc_dp_ready\r"), 2);

  mcu_->Model().ClearLog();
  AtomicStore(record->request, uint8_t(kRequestExit));
  EXPECT_TRUE(orvel::test::WaitFor([] { return olSHMGetHMDRunStatus() == 10; }, 2000));
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mcu_->Model().RawBytes(), "sysreset\r");
  std::vector<std::string> order = {"[INFO]HMD HID opened.",
                                    "[INFO]Audio Controller opened.",
                                    "[INFO]InitHMDDisplayConfig",
                                    "[INFO]HMD display found on card0-DP-1",
                                    "[INFO]Lumoralink Initialized.",
                                    "[INFO]Start Lumoralink Server.",
                                    "[INFO]Succeeded to write sysreset command.",
                                    "[INFO]Lumoralink Server Finished.",
                                    "[INFO]Lumoralink Server Shutdown."};
  size_t at = 0;
  for (const std::string& line : order) {
    size_t next = out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << out;
    if (next != std::string::npos) at = next;
  }
}

// The display port never comes up: ten reads, the time-out, the MCU reset and the device gone
// for a while. Each poll waits out the port's one-second read time-out (the reply is shorter
// than the read asks for), so the ten reads of ten polls take about 110 s.
TEST_F(ServerRunTest, SlowDisplayPortTimeoutResetsTheMcu) {
  orvel::test::PrivatePulse pulse;
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  ASSERT_TRUE(pulse.Start());
  AddHeadset(true, -1);
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] { return mcu_->Model().WithLock([&] { return mcu_->Model().resets; }) > 0; }, 300000));
  AtomicStore(Record()->request, uint8_t(kRequestExit));  // seen once the run has ended
  EXPECT_TRUE(orvel::test::WaitFor([&] { return mcu_->Resetting(); }, 5000));
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  const std::string wire = mcu_->Model().RawBytes();
  // Ten reads of up to ten polls each, none answered "0".
  EXPECT_EQ(Count(wire, "dc_dp_ready\r"), 100);
  EXPECT_EQ(wire.find("dc_second_stage"), std::string::npos);
  EXPECT_EQ(wire.substr(wire.size() - 9), "sysreset\r");
  for (const char* line :
       {"[ERROR]DisplayPortReady: Timeout", "[ERROR]Failed to initialize Lumoralink.",
        "[INFO]Succeeded to write sysreset command.", "[INFO]Lumoralink Server Shutdown."})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("Lumoralink Initialized."), std::string::npos);
}

// Without a firmware manifest the open fails at its firmware check: the reason is logged once,
// however often the open is retried.
TEST_F(ServerRunTest, MissingManifestIsNamedOnceAcrossRetries) {
  AddHeadset(true, 0);
  fs::remove("hmd_firmwares/version.json");
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  std::string out;
  auto readUntil = [&](const std::string& what, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    while (Count(out, what) < count && std::chrono::steady_clock::now() < deadline) {
      if (server.ReadLine(line, 1000)) out += line + "\n";
    }
    return Count(out, what) >= count;
  };
  ASSERT_TRUE(readUntil("[ERROR]Lumoralink Server Discard.", 1)) << out;
  // A device change that reports the headset: the open is retried every 100 ms.
  sysfs_->AddNode("tty", "ttyUSB7", simDir_ + "/receiver", 0x1915, 0x5210);
  ASSERT_TRUE(readUntil("[ERROR]Lumoralink Server Discard.", 4)) << out;
  EXPECT_EQ(Count(out,
                  "[ERROR]Cannot open the headset: no firmware manifest at "
                  "./hmd_firmwares/version.json (working folder "),
            1)
      << out;

  AtomicStore(Record()->request, uint8_t(kRequestExit));
  auto [rest, code] = Finish(server);
  EXPECT_EQ(code, 0);
}

// No HID: one failed open, quiet until a device change; update and exit requests are obeyed.
TEST_F(ServerRunTest, HeadsetAbsentWaitsQuietlyAndObeysRequests) {
  AddHeadset(false, 0);
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  std::string out;
  auto readUntil = [&](const std::string& what, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    while (Count(out, what) < count && std::chrono::steady_clock::now() < deadline) {
      if (server.ReadLine(line, 1000)) out += line + "\n";
    }
    return Count(out, what) >= count;
  };
  ASSERT_TRUE(readUntil("[ERROR]Lumoralink Server Discard.", 1)) << out;
  EXPECT_NE(out.find("[ERROR]Cannot HMD open."), std::string::npos);
  EXPECT_NE(out.find("[INFO]olCommanderOpen found."), std::string::npos);
  // Quiet: nothing more while no device changes.
  std::string line;
  EXPECT_FALSE(server.ReadLine(line, 1000)) << line;

  // An update request leaves the wait (no manifest for the update: it does not start), and the
  // run that follows opens once more.
  fs::remove("hmd_firmwares/version.json");
  ASSERT_TRUE(olSetUpgradeMode(0));
  ASSERT_TRUE(readUntil("[INFO]update_system_hmd finish.", 1)) << out;
  ASSERT_TRUE(readUntil("[ERROR]Lumoralink Server Discard.", 2)) << out;

  // A device change that reports the headset: the open is retried every 100 ms.
  sysfs_->AddNode("tty", "ttyUSB7", simDir_ + "/receiver", 0x1915, 0x5210);
  ASSERT_TRUE(readUntil("[ERROR]Lumoralink Server Discard.", 5)) << out;

  AtomicStore(Record()->request, uint8_t(kRequestExit));
  auto [rest, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_NE(rest.find("[INFO]Lumoralink Server Shutdown."), std::string::npos) << rest;
}

}  // namespace
