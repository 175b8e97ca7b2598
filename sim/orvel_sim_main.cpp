// orvel-sim: runs the simulated headset devices and publishes where each one is.
//   orvel-sim --dir D [--only name,name] [--trajectory NAME] [--hid-script FILE] (--help for all)
// Creates D/sysfs (point ORVEL_SYSFS_ROOT at it), the devices' ptys and sockets, D/devices.txt
// (one line per device) and finally D/ready; runs until SIGINT or SIGTERM.
// With --trajectory the stereo camera shows the named sequence and the HID reports its motion,
// both on one clock from the host monotonic time written to D/sequence.txt ("start_ns"); the
// rig's calibration document is D/orvelhmd_conf.json. The head's and the controllers' ground truth
// goes to D/truth.txt as it happens. With --hid-script the worn state, buttons and
// temperatures of the HID samples change, and the stereo camera stalls, as the script says;
// --notices plays the demonstration's timeline (worn, thermal status, controller batteries) over
// and over instead.
// With --controllers both hand controllers move along a named controller scene: the radio
// receiver's IMU samples and the odd stereo frames (the controllers' LEDs on a dark background;
// the even frames stay the head's) from one ground truth, on the clock of the sequence; with
// --trajectory too, the controllers are held in front of the moving headset, in its room.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/cli_args.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/camera_device.h"
#include "sim/controller_scenes.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/hid_script.h"
#include "sim/imu_model.h"
#include "sim/radio_receiver.h"
#include "sim/sequence_generator.h"
#include "sim/sim_device.h"
#include "sim/sim_mcu.h"
#include "sim/truth_publisher.h"

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

const orvel::platform::CliTable kCli{
    "orvel-sim",
    "",
    "Runs the simulated headset devices (MCU and radio receiver on pseudo-terminals, HID report\n"
    "stream, stereo and colour cameras on Unix sockets) until SIGINT or SIGTERM. Point\n"
    "ORVEL_SYSFS_ROOT at DIR/sysfs and ORVEL_SIM_DIR at DIR so that the programs find them.",
    {{"--dir", "DIR",
      "folder to publish in (created if missing): DIR/sysfs, sockets,\n"
      "DIR/devices.txt, and DIR/ready once all is up"},
     {"--only", "NAME,...", "run only these devices (names as in devices.txt)"},
     {"--trajectory", "NAME",
      "play a named head trajectory through the stereo camera and the\n"
      "HID stream on one clock (static, room-slow, room-walk, fast-turn,\n"
      "still-2s, blank-wall, cover-right, moving-box)"},
     {"--perfect-imu", "",
      "with --trajectory: exact IMU samples (no bias, drift, noise or\n"
      "temperature effect) instead of a consumer MEMS sensor's"},
     {"--back-and-forth", "",
      "with --trajectory: play it forwards and backwards without end\n"
      "(slowing to rest at each turn) instead of once"},
     {"--controllers", "NAME",
      "move both controllers along a named controller scene (static,\n"
      "slow, fast, occlusion, hands_close, one_controller, clutter,\n"
      "head_motion): radio IMU samples and odd stereo frames"},
     {"--controller-rig", "DIR",
      "folder with head.yaml, template_left_hand.yaml and\n"
      "template_right_hand.yaml for --controllers (default: the\n"
      "simulator's own)"},
     {"--hid-script", "FILE",
      "changes over time, one a line \"SECONDS FIELD VALUE\": worn,\n"
      "volume-up, volume-down, passthrough (0 or 1), temperature (display\n"
      "thermistor, C), imu-temperature (C), stereo-stall (seconds without\n"
      "stereo frames), thermal-status (the headset's status word),\n"
      "battery-left, battery-right (0 to 127); SECONDS count from the\n"
      "start of the devices"},
     {"--notices", "",
      "play the demonstration's one-minute timeline over and over instead\n"
      "of a --hid-script: pass-through presses, thermal status changes,\n"
      "both controllers' batteries running low and the headset taken off,\n"
      "so that each notice of the headset's driver shows once a minute"}},
    0,
    0,
    ""};
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  orvel::platform::KeepFreedMemory();
  std::string dir = args.Value("--dir");
  std::vector<std::string> only;
  if (args.Has("--only")) {
    std::stringstream ss(args.Value("--only"));
    for (std::string name; std::getline(ss, name, ',');) only.push_back(name);
  }
  const std::string trajectory = args.Value("--trajectory");
  if (dir.empty()) return args.Refuse("--dir DIR is required");
  auto script = std::make_shared<orvel::sim::HidScript>();
  if (args.Has("--notices")) {
    if (args.Has("--hid-script"))
      return args.Refuse("--notices and --hid-script exclude each other");
    *script = orvel::sim::NoticeTimeline();
  } else if (args.Has("--hid-script")) {
    std::ifstream in(args.Value("--hid-script"));
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !script->Parse(text.str(), &error))
      return args.Refuse("--hid-script " + args.Value("--hid-script") + ": " +
                         (in ? error : std::string("cannot be read")));
  }

  std::shared_ptr<const orvel::sim::ControllerScenePlayer> controllers;
  orvel::sim::ControllerScene scene;
  orvel::sim::ControllerRig controllerRig;
  if (args.Has("--controllers")) {
    try {
      scene = orvel::sim::FindControllerScene(args.Value("--controllers"));
    } catch (const std::invalid_argument& e) {
      return args.Refuse(std::string("--controllers: ") + e.what());
    }
    const std::string rigDir =
        args.Has("--controller-rig") ? args.Value("--controller-rig") : ORVEL_SIM_ASSETS_DIR;
    tamo_hand::HandCalibConfig calib;
    std::string error;
    bool loaded = false;
    try {
      loaded = tamo_hand::HandCalibConfig::Load(calib, rigDir + "/head.yaml",
                                                rigDir + "/template_left_hand.yaml",
                                                rigDir + "/template_right_hand.yaml", error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!loaded || calib.ledModels.size() < 2 || calib.ledNormals.size() < 2) {
      return args.Refuse("--controller-rig " + rigDir + ": " +
                         (error.empty() ? std::string("no LED models") : error));
    }
    controllerRig = orvel::sim::RigFromCalibration(calib);
  }

  orvel::sim::GeneratorOptions sequenceOptions;
  sequenceOptions.perfectImu = args.Has("--perfect-imu");
  std::unique_ptr<orvel::sim::SequenceGenerator> sequence;
  if (!trajectory.empty()) {
    std::string error;
    sequence = orvel::sim::SequenceGenerator::Create(trajectory, sequenceOptions, &error);
    if (!sequence) {
      std::cerr << "orvel-sim: " << error << "\n";
      return 2;
    }
  }
  // What the stereo camera and the HID stream play: the sequence once, or back and forth.
  orvel::sim::NamedSequence played;
  if (sequence) {
    played = sequence->Sequence();
    if (args.Has("--back-and-forth"))
      played.trajectory = std::make_shared<orvel::sim::BackAndForthTrajectory>(played.trajectory);
  } else if (args.Has("--back-and-forth")) {
    return args.Refuse("--back-and-forth needs --trajectory");
  }
  if (args.Has("--controllers")) {
    // With a moving headset the controllers are held in front of it: the odd frames are seen
    // through its cameras (the lenses of the calibration it publishes, which the controller
    // tracking reads), and the receiver's IMU samples and the truth follow, in the head's room.
    std::shared_ptr<const orvel::sim::Trajectory> headset;
    if (sequence) {
      headset = played.trajectory;
      for (int c = 0; c < 2; ++c)
        orvel::sim::SetCameraLens(controllerRig, c, sequence->Rig().K(c), sequence->Rig().D(c));
    }
    controllers =
        std::make_shared<orvel::sim::ControllerScenePlayer>(scene, controllerRig, headset);
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "orvel-sim: cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  dir = std::filesystem::canonical(dir).string();
  std::filesystem::remove(dir + "/ready", ec);

  int64_t sequenceStartNs = 0;
  if (sequence) {
    std::string error;
    if (!sequence->Rig().WriteCalibration(dir, &error)) {
      std::cerr << "orvel-sim: " << error << "\n";
      return 1;
    }
    sequenceStartNs = orvel::platform::MonotonicNowNs();
    std::ofstream info(dir + "/sequence.txt", std::ios::trunc);
    info << "trajectory " << trajectory << "\nstart_ns " << sequenceStartNs << "\nseed "
         << sequenceOptions.seed << "\n";
    info.close();
    if (!info) {
      std::cerr << "orvel-sim: cannot write " << dir << "/sequence.txt\n";
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Device time of the script: from the sequence's start, else from now.
  const int64_t scriptStartNs =
      sequenceStartNs != 0 ? sequenceStartNs : orvel::platform::MonotonicNowNs();
  orvel::sim::SimCameraDevice* stereoCamera = nullptr;
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  orvel::sim::SimContext context{dir, sysfs, scriptStartNs};
  std::vector<std::unique_ptr<orvel::sim::SimDevice>> running;
  std::ofstream map(dir + "/devices.txt", std::ios::trunc);
  for (auto& entry : orvel::sim::RegisteredSimDevices()) {
    if (!only.empty() && std::find(only.begin(), only.end(), entry.name) == only.end()) continue;
    std::unique_ptr<orvel::sim::SimDevice> device;
    if (entry.name == "stereo-camera" && (sequence || !script->Empty() || controllers)) {
      orvel::sim::SimCameraDevice::Options o;
      if (sequence)
        o.stereoSource = std::make_shared<orvel::sim::RenderedStereoSource>(
            sequence->Renderer(), played, sequenceStartNs);
      if (controllers) {
        std::shared_ptr<orvel::sim::StereoImageSource> even = o.stereoSource;
        if (!even) even = std::make_shared<orvel::sim::PatternStereoSource>();
        o.stereoSource =
            std::make_shared<orvel::sim::ControllerStereoSource>(controllers, scriptStartNs, even);
      }
      auto camera = std::make_unique<orvel::sim::SimCameraDevice>(o);
      stereoCamera = camera.get();
      device = std::move(camera);
    } else if (entry.name == "hid" && (sequence || !script->Empty())) {
      orvel::sim::SimHidDevice::Options o;
      o.epochNs = scriptStartNs;
      std::function<orvel::sim::HidSample(int64_t)> motion = orvel::sim::DefaultHidMotion;
      if (sequence)
        motion = orvel::sim::TrajectoryHidMotion(played.trajectory, 0, sequence->ImuErrors());
      o.motion = [motion, script](int64_t tNs) {
        orvel::sim::HidSample sample = motion(tNs);
        script->Apply(tNs * 1e-9, sample);
        return sample;
      };
      device = std::make_unique<orvel::sim::SimHidDevice>(o);
    } else if (entry.name == "radio" && (controllers || script->HasBattery())) {
      // The receiver's IMU follows the controllers the odd frames show (aliasing the player);
      // the script's battery lines replace the controllers' own levels.
      std::function<int(int, int64_t)> battery;
      if (script->HasBattery())
        battery = [script, scriptStartNs](int hand, int64_t nowNs) {
          return script->Battery((nowNs - scriptStartNs) * 1e-9, hand);
        };
      device = orvel::sim::MakeRadioSimDevice(
          controllers ? std::shared_ptr<const orvel::sim::ControllerMotion>(controllers,
                                                                            &controllers->motion())
                      : nullptr,
          scriptStartNs, std::move(battery));
    } else {
      device = entry.factory();
      // The headset's temperature curves describe the IMU it plays.
      if (entry.name == "mcu" && sequence) {
        auto& mcu = static_cast<orvel::sim::McuSimDevice&>(*device);
        const auto curves = orvel::sim::ImuCalibrationCurves(sequence->ImuErrors());
        mcu.Model().WithLock([&] { mcu.Model().imuCurves = curves; });
      }
    }
    std::string error;
    if (!device->Start(context, &error)) {
      std::cerr << "orvel-sim: " << entry.name << " did not start: " << error << "\n";
      continue;
    }
    map << entry.name << ": " << device->Describe() << "\n";
    running.push_back(std::move(device));
  }
  map.close();
  std::string truthError;
  auto truth = orvel::sim::PublishTruth(
      dir, sequence ? played.trajectory : nullptr,
      controllers
          ? std::shared_ptr<const orvel::sim::ControllerMotion>(controllers, &controllers->motion())
          : nullptr,
      scriptStartNs, &truthError);
  if (!truth) std::cerr << "orvel-sim: no ground truth: " << truthError << "\n";
  std::ofstream(dir + "/ready") << getpid() << "\n";
  std::cout << "orvel-sim: " << running.size() << " simulated devices in " << dir << std::endl;

  while (!gStop) {
    usleep(10000);
    if (stereoCamera)
      stereoCamera->SetStalled(
          script->StereoStalled((orvel::platform::MonotonicNowNs() - scriptStartNs) * 1e-9));
  }

  for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
  std::filesystem::remove(dir + "/ready", ec);
  return 0;
}
