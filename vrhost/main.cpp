// orvel-vrhost: runs the driver plug-in without the tracking runtime. Loads the driver from the
// library folder, plays every host interface, activates the announced devices, calls RunFrame
// each frame, and prints the driver's log lines as they come and the devices' poses and inputs
// once a second. SIGINT or SIGTERM end it: Deactivate, Cleanup, dlclose. SIGUSR1 sends a haptic
// vibration (0.1 s, 160 Hz, amplitude 0.8) to every haptic component, as an application would.
//
//   orvel-vrhost [--driver PATH] [--defaults FILE] [--settings FILE] [--changes] [--poses FILE]
//                [--direct-mode [--panel-png FILE]]
//
// --changes: also a line for each change of an input's or a property's value, as it happens.
// --poses FILE: every pose the driver sends, one line each (vrhost/pose_recorder.h).
// --direct-mode: the test panel (timed blanks) stands in for the headset panel, and the host
// plays the runtime's compositor: each frame it draws a test pattern per eye into swap texture
// sets, submits them with the identity render pose and presents them. SIGUSR2 writes what the
// panel shows to the --panel-png file (default "panel.png").
//
// Settings: the driver's defaults (default <driver folder>/resources/settings/
// default.vrsettings, see DriverLoader::DriverFolder), then the user's file over them (default
// ${XDG_CONFIG_HOME:-~/.config}/orvel-vrhost/steamvr.vrsettings); either may be absent.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/cli_args.h"
#include "platform/clock.h"
#include "platform/gfx/test_panel.h"
#include "vrhost/direct_mode_client.h"
#include "vrhost/driver_loader.h"
#include "vrhost/pose_recorder.h"
#include "vrhost/vr_host.h"

namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gHaptic{false};
std::atomic<bool> gPanelPng{false};

void OnSignal(int) { gStop.store(true); }
void OnHapticSignal(int) { gHaptic.store(true); }
void OnPanelSignal(int) { gPanelPng.store(true); }

constexpr float kHapticSeconds = 0.1f, kHapticFrequency = 160.0f, kHapticAmplitude = 0.8f;

constexpr int64_t kFrameNs = 11'111'111;  // 90 frames a second
constexpr int64_t kStatusNs = 1'000'000'000;

std::string UserSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base =
      config && *config ? config
                        : std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.config";
  return base + "/orvel-vrhost/steamvr.vrsettings";
}

// A settings file that is missing is fine; one that cannot be read or parsed is reported in the
// log and leaves the values as they were.
void LoadSettings(orvel::vrhost::VrHost& host, const std::string& path, const char* what) {
  if (!std::filesystem::exists(path)) {
    host.HostLog(std::string("no ") + what + " settings at " + path);
    return;
  }
  std::string error;
  if (host.Settings().LoadFile(path, &error))
    host.HostLog(std::string(what) + " settings from " + path);
  else
    host.HostLog(std::string(what) + " settings file " + path + " " + error + "; ignored");
}

const orvel::platform::CliTable kCli{
    "orvel-vrhost",
    "",
    "Runs the driver plug-in without the tracking runtime: plays the host interfaces, activates\n"
    "the announced devices, calls RunFrame each frame and prints the driver's log lines, and the\n"
    "devices' poses and inputs once a second. SIGINT or SIGTERM end it; SIGUSR1 sends a haptic\n"
    "vibration to every haptic component; SIGUSR2 writes what the test panel shows (with\n"
    "--direct-mode).",
    {{"--driver", "PATH", "the driver plug-in (default: the one in the library folder)"},
     {"--defaults", "FILE",
      "the driver's default settings (default: its\nresources/settings/default.vrsettings)"},
     {"--settings", "FILE",
      "the user's settings (default: ${XDG_CONFIG_HOME:-~/.config}/\n"
      "orvel-vrhost/steamvr.vrsettings)"},
     {"--changes", "", "a line for each change of an input's or a property's value"},
     {"--poses", "FILE", "write every pose the driver sends, one line each"},
     {"--direct-mode", "",
      "the test panel stands in for the headset panel; draw a\n"
      "test pattern per eye and present it each frame"},
     {"--panel-png", "FILE", "where SIGUSR2 writes the panel (default panel.png)"}},
    0,
    0,
    ""};

void PrintStatus(const orvel::vrhost::VrHost& host) {
  std::printf("%s", host.StatusText().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string driverPath =
      args.Value("--driver", orvel::vrhost::DriverLoader::DefaultDriverPath());
  std::string defaultsPath = args.Value("--defaults");
  const std::string settingsPath = args.Value("--settings", UserSettingsPath());
  const bool changes = args.Has("--changes"), directMode = args.Has("--direct-mode");
  const std::string panelPng = args.Value("--panel-png", "panel.png");
  const std::string posesPath = args.Value("--poses");
  if (defaultsPath.empty())
    defaultsPath = orvel::vrhost::DriverLoader::ResolveResourcePath(
        "{orvelhmd}/settings/default.vrsettings",
        orvel::vrhost::DriverLoader::DriverFolder(driverPath));

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction haptic {};
  haptic.sa_handler = OnHapticSignal;
  sigemptyset(&haptic.sa_mask);
  sigaction(SIGUSR1, &haptic, nullptr);
  struct sigaction panel {};
  panel.sa_handler = OnPanelSignal;
  sigemptyset(&panel.sa_mask);
  sigaction(SIGUSR2, &panel, nullptr);
  if (directMode) orvel::gfx::TestPanel::Get().Enable(orvel::gfx::TestPanel::VBlankMode::kTimed);

  orvel::vrhost::VrHost host;
  // The driver logs from its own threads: each line goes out in one write, so that it never
  // splits a line of the main thread (the demo waits for "announced" at the start of a line).
  host.SetLogEcho([](const std::string& line) {
    std::string out = "log: " + line;
    if (out.back() != '\n') out += '\n';
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  });
  if (changes)
    host.SetInputChangeEcho([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
  orvel::vrhost::PoseRecorder recorder;
  if (!posesPath.empty()) {
    std::string error;
    if (!recorder.Open(posesPath, &error)) {
      std::fprintf(stderr, "orvel-vrhost: %s\n", error.c_str());
      return 1;
    }
    host.SetPoseEcho(
        [&recorder](const orvel::vrhost::DeviceEntry& device, const vr::DriverPose_t& pose) {
          recorder.Record(device, pose, orvel::platform::MonotonicNowNs());
        });
  }
  LoadSettings(host, defaultsPath, "driver default");
  LoadSettings(host, settingsPath, "user");

  orvel::vrhost::DriverLoader loader;
  std::string error;
  if (!loader.Load(driverPath, &error)) {
    std::fprintf(stderr, "orvel-vrhost: cannot load %s: %s\n", driverPath.c_str(), error.c_str());
    return 1;
  }
  int rc = 0;
  vr::IServerTrackedDeviceProvider* provider = loader.Provider(&rc);
  vr::IVRWatchdogProvider* watchdog = loader.Watchdog(&rc);
  if (!provider) {
    std::fprintf(stderr, "orvel-vrhost: the driver has no device provider (%d)\n", rc);
    return 1;
  }
  if (watchdog) {
    vr::EVRInitError w = watchdog->Init(&host);
    std::printf("watchdog Init: %d\n", int(w));
    if (w != vr::VRInitError_None) watchdog = nullptr;
  }
  vr::EVRInitError init = provider->Init(&host);
  std::printf("provider Init: %d\n", int(init));
  int status = 0;
  if (init == vr::VRInitError_None) {
    host.ActivateDevices();
    std::string announced = "announced " + std::to_string(host.Devices().size()) + " devices\n";
    for (const auto& d : host.Devices())
      announced += "  " + d.serial + " class=" + std::to_string(int(d.deviceClass)) +
                   " activate=" + std::to_string(int(d.activateResult)) + "\n";
    std::fputs(announced.c_str(), stdout);
    std::fflush(stdout);
    orvel::vrhost::DirectModeClient client;
    if (directMode) {
      std::string why = "no activated headset";
      bool open = false;
      for (const auto& d : host.Devices()) {
        if (d.deviceClass != vr::TrackedDeviceClass_HMD || !d.activated ||
            d.activateResult != vr::VRInitError_None)
          continue;
        open = client.Open(d.driver, uint32_t(getpid()), &why);
        break;
      }
      if (open)
        std::printf("direct mode: %u x %u per eye, projection left %.3f %.3f %.3f %.3f\n",
                    client.Width(), client.Height(), double(client.ProjectionRaw(0)[0]),
                    double(client.ProjectionRaw(0)[1]), double(client.ProjectionRaw(0)[2]),
                    double(client.ProjectionRaw(0)[3]));
      else
        std::printf("direct mode not available: %s\n", why.c_str());
      std::fflush(stdout);
    }
    vr::HmdMatrix34_t renderPose{};
    for (int i = 0; i < 3; ++i) renderPose.m[i][i] = 1.0f;
    auto& clock = orvel::platform::GetClock();
    int64_t next = clock.NowNs(), nextStatus = next + kStatusNs;
    while (!gStop.load()) {
      host.ActivateDevices();
      if (gHaptic.exchange(false)) {
        for (const std::string& serial :
             host.PushHapticToAll(kHapticSeconds, kHapticFrequency, kHapticAmplitude))
          std::printf("haptic event to %s: %.3f s, %.1f Hz, amplitude %.3f\n", serial.c_str(),
                      double(kHapticSeconds), double(kHapticFrequency), double(kHapticAmplitude));
        std::fflush(stdout);
      }
      provider->RunFrame();
      if (client.Opened()) client.PresentFrame(renderPose, nullptr);
      if (gPanelPng.exchange(false)) {
        std::string why;
        if (orvel::vrhost::WritePanelPng(panelPng, &why))
          std::printf("panel written to %s\n", panelPng.c_str());
        else
          std::printf("panel not written: %s\n", why.c_str());
        std::fflush(stdout);
      }
      const int64_t now = clock.NowNs();
      if (now >= nextStatus) {
        PrintStatus(host);
        nextStatus = now + kStatusNs;
      }
      next += kFrameNs;
      if (next < now) next = now;
      clock.SleepNs(next - now);
    }
    std::printf("stopping\n");
    host.SetExiting(true);  // as the runtime says while it shuts down
    client.Close();
    host.DeactivateDevices();
  } else {
    status = 2;
  }
  provider->Cleanup();
  if (watchdog) watchdog->Cleanup();
  loader.Unload();
  std::printf("done\n");
  return status;
}
