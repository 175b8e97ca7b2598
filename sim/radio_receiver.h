// The simulated radio receiver: the controllers' USB serial receiver (1915:5210) with two
// controllers, speaking 0x55AA frames at the receiver's real rates, scriptable for faults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/controller_motion.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/sim_device.h"

namespace orvel::sim {

// The receiver's behaviour. Runs on the pty's device thread; every setter may be called from any
// thread (tests script faults while it runs).
class RadioReceiverModel : public DeviceModel {
 public:
  static constexpr int64_t kImuPeriodNs = 4'000'000;         // 250 samples/s per controller
  static constexpr int64_t kInputPeriodNs = 20'000'000;      // 50 input records/s per controller
  static constexpr int64_t kTimestampPeriodNs = 33'333'333;  // one camera timestamp per frame
  static constexpr int64_t kPairingTimeNs = 1'000'000'000;   // pairing completes after 1 s

  struct Versions {
    std::array<uint8_t, 3> hardware{1, 2, 3};
    std::array<uint8_t, 3> software{4, 5, 6};
    uint64_t deviceId = 0;
  };

  // A controller's input state as its input record carries it (record bytes 1 to 13 after the
  // hand byte; the battery byte 9 comes from SetBattery).
  struct ControllerInputs {
    uint8_t buttons = 0;      // byte 1: bit 0 A/X, 1 B/Y, 2 trigger, 3 grip, 4 menu/home, 5 stick
    uint8_t touches = 0;      // byte 3: bit 0 A/X, 1 B/Y, 2 trigger, 3 grip, 5 stick, 6 thumb rest
    uint8_t trigger = 0;      // byte 5
    uint8_t grip = 0;         // byte 6
    uint8_t thumbstickX = 0;  // byte 7 (127 is the centre)
    uint8_t thumbstickY = 0;  // byte 8
    uint8_t curls[4] = {0, 0, 0, 0};  // bytes 10 to 13: index, middle, ring, pinky
  };
  // One step of a scripted input sequence; battery < 0 leaves the battery as it is.
  struct InputStep {
    int64_t durationNs = 500'000'000;
    ControllerInputs inputs;
    int battery = -1;
    bool charging = false;
  };

  // A haptic command as the receiver took it (payload: hand, 1, frequency, amplitude, duration).
  struct HapticCommand {
    int hand = 0;  // 1 left, 2 right
    float frequency = 0, amplitude = 0, duration = 0;
  };

  RadioReceiverModel();

  // Called on the device thread for each haptic command; set it before the receiver is plugged.
  std::function<void(const HapticCommand&)> onHaptic;
  // Called on the device thread at each tick with the hand (1 left, 2 right) and the host time:
  // a level of 0 to 127 replaces the battery (not charging), over any input script's; -1 leaves
  // it. Set it before the receiver is plugged.
  std::function<int(int hand, int64_t nowNs)> batteryLevel;

  void OnHostBytes(const uint8_t* data, size_t size) override;
  void OnTick(int64_t nowNs) override;

  // --- scripting ---
  // Answers StartStream from the boot loader (0xBB).
  void SetBootMode(bool boot);
  // A controller that stops sending (silent) and returns.
  void SetControllerActive(int hand, bool active);
  void SetBattery(int hand, uint8_t level, bool charging);
  // Receiver clock = host monotonic time + offset + drift (parts per million of elapsed time).
  void SetClockOffsetNs(int64_t offsetNs);
  void SetClockDriftPpm(double ppm);
  // Delay of the time-synchronisation reply.
  void SetTimeSyncReplyDelayNs(int64_t delayNs);
  // The next n IMU frames carry a wrong check byte / are cut short (the rest of the frame is lost).
  void CorruptNextImuFrames(int n);
  void TearNextImuFrames(int n);
  // No replies and no stream at all (a receiver that hangs).
  void SetSilent(bool silent);
  // StopStream is not obeyed: the stream goes on and no reply comes (a stop request lost on the
  // way, or firmware that misses it).
  void SetIgnoreStopStream(bool ignore);
  void SetPairStatus(uint8_t status);
  void SetVersions(int index, const Versions& v);
  // The controller's buttons, touches, trigger, grip, thumbstick and finger curls from now on.
  void SetInputs(int hand, const ControllerInputs& inputs);
  ControllerInputs Inputs(int hand) const;
  // Plays `steps` over and over from the next tick on, each for its duration (inputs and battery);
  // an empty script stops playing and keeps the last state.
  void PlayInputScript(int hand, std::vector<InputStep> steps);
  // A few seconds of every control of a hand: buttons with their touches, trigger and grip ramps,
  // a stick circle, finger curls, the thumb rest and a battery level that drops by 10.
  static std::vector<InputStep> DemoInputScript(int hand);
  // Where the controllers' IMU samples come from: the motion's readings at (host time - startNs),
  // encoded with the simulated controllers' intrinsics. By default a slow motion that starts when
  // the model is made.
  void SetControllerMotion(std::shared_ptr<const ControllerMotion> motion, int64_t startNs,
                           const ControllerImuIntrinsics& intrinsics = {});

  // --- what the host did ---
  int CommandCount(uint16_t command) const;
  std::vector<uint8_t> LastPayload(uint16_t command) const;
  bool Streaming() const { return streaming_.load(); }
  uint64_t ImuFramesSent(int hand) const { return imuSent_[hand == 1 ? 0 : 1].load(); }
  // Samples never sent because the receiver's own tick came too late to catch up on them.
  uint64_t ImuSamplesSkipped(int hand) const { return imuSkipped_[hand == 1 ? 0 : 1].load(); }

  // --- firmware update (command 0x100F) ---
  // The receiver enters its boot loader on the one-byte payload 0x00; from then on StartStream is
  // answered from the boot loader and boot-loader commands (CRC-16 checked) are answered with
  // their kind and an accept byte. A controller takes START, DATA, BITMAP and FINISH over the
  // radio. An accepted image is "flashed": the part restarts and reports the image's version,
  // which a simulated image carries in its bytes 0 to 2 (MakeFirmwareImage).
  struct UpdateFaults {
    bool noBootMode = false;    // the enter command is ignored
    bool nackStart = false;     // controllers answer START with NACK instead of READY
    int dataLossEvery = 0;      // every n-th controller DATA frame is lost (0: none)
    int lostBitmaps = 0;        // the next n bitmap replies are lost
    int oversizeBitmaps = 0;    // the next n bitmap replies carry 4 bytes too many
    bool verifyFailed = false;  // controllers answer FINISH with VERIFY FAILED
    bool refuseFinish = false;  // the boot loader refuses the finish command
  };
  void SetUpdateFaults(const UpdateFaults& faults);
  bool InBootLoader() const;
  // Controller DATA frames received (lost ones included) and bitmap requests, per hand.
  int OtaDataFrames(int hand) const;
  int OtaBitmapRequests(int hand) const;
  // An image of `size` bytes (at least 3) whose simulated version is `version`.
  static std::vector<uint8_t> MakeFirmwareImage(std::array<uint8_t, 3> version, size_t size);

  // The receiver lost power (unplugged): the stream stops, pending bytes are gone.
  void PowerOff();

  // The receiver's clock at host monotonic time `hostNs`.
  uint64_t ReceiverTimeNs(int64_t hostNs) const;

 private:
  void HandleFrame(uint16_t command, const uint8_t* payload, size_t length, int64_t nowNs);
  void SendFrame(uint16_t command, const std::vector<uint8_t>& payload);
  void SendRaw(const std::vector<uint8_t>& bytes);
  void SendImu(int hand, int64_t nowNs);
  void SendInput(int hand);
  void PlayScripts(int64_t nowNs);
  void HandleUpgrade(const uint8_t* payload, size_t length);
  void HandleBootCommand(const uint8_t* payload, size_t length);
  void HandleControllerOta(const uint8_t* payload, size_t length);
  // True when the image of part `index` (0 receiver, 1 and 2 controllers) is whole and matches
  // its announced CRC; then the part takes the image's version.
  bool FlashImage(int index);

  mutable std::mutex mutex_;  // guards everything below but the atomics
  std::vector<uint8_t> rx_;
  std::map<uint16_t, int> commandCounts_;
  std::map<uint16_t, std::vector<uint8_t>> lastPayloads_;
  bool boot_ = false;
  bool silent_ = false;
  bool ignoreStop_ = false;
  bool active_[2] = {true, true};
  uint8_t battery_[2] = {80, 60};
  bool charging_[2] = {false, true};
  int64_t clockOffsetNs_ = -5'000'000'000;  // receiver clock 5 s behind the host
  double driftPpm_ = 0;
  int64_t driftEpochNs_ = 0;
  int64_t syncDelayNs_ = 0;
  int corruptImu_ = 0;
  int tearImu_ = 0;
  uint8_t pairStatus_ = 3;
  int64_t pairingDoneNs_ = 0;
  Versions versions_[4];
  int64_t nextImuNs_[2] = {0, 0};
  int64_t nextInputNs_[2] = {0, 0};
  int64_t nextTimestampNs_ = 0;
  uint16_t cameraCode_ = 0;
  uint32_t lossLeft_ = 0, lossRight_ = 0;
  uint64_t lossStartNs_ = 0;
  struct Delayed {
    int64_t dueNs;
    std::vector<uint8_t> bytes;
  };
  std::vector<Delayed> delayed_;
  uint32_t sequence_ = 0;
  ControllerInputs inputs_[2];
  std::vector<InputStep> script_[2];
  int64_t scriptStartNs_[2] = {-1, -1};  // -1: starts at the next tick
  std::shared_ptr<const ControllerMotion> motion_;
  int64_t motionStartNs_ = 0;
  ControllerImuIntrinsics intrinsics_;
  uint64_t imuIndex_[2] = {0, 0};
  // Firmware update; guarded by mutex_.
  struct OtaImage {
    bool announced = false;
    uint32_t size = 0;
    uint16_t crc = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> bitmap;
  };
  OtaImage ota_[3];  // 0 receiver boot loader, 1 and 2 controllers
  UpdateFaults faults_;
  uint64_t otaDataCount_ = 0;
  int otaDataFrames_[2] = {0, 0};
  int otaBitmapRequests_[2] = {0, 0};
  std::atomic<bool> streaming_{false};
  std::atomic<uint64_t> imuSent_[2]{};
  std::atomic<uint64_t> imuSkipped_[2]{};
};

// A receiver plugged into a (fake) sysfs tree: the model on a pty plus the tty entry with USB id
// 1915:5210. Unplug removes both; Replug brings a new pty under the same entry name.
class SimRadioReceiver {
 public:
  SimRadioReceiver(FakeSysfs& sysfs, std::string nodeName = "ttyACM7");
  ~SimRadioReceiver();
  bool Plug(std::string* error = nullptr);
  void Unplug();
  RadioReceiverModel& Model() { return model_; }
  std::string DevicePath() const;

 private:
  FakeSysfs& sysfs_;
  std::string nodeName_;
  RadioReceiverModel model_;
  std::unique_ptr<PtyDevice> pty_;
  mutable std::mutex mutex_;
};

// The receiver as orvel-sim runs it ("radio"). With a motion, the controllers' IMU samples follow
// it from host time startNs on; without, the receiver's own slow motion. `batteryLevel`, when
// set, becomes the model's battery source (RadioReceiverModel::batteryLevel).
std::unique_ptr<SimDevice> MakeRadioSimDevice(
    std::shared_ptr<const ControllerMotion> motion = nullptr, int64_t startNs = 0,
    std::function<int(int hand, int64_t nowNs)> batteryLevel = nullptr);

}  // namespace orvel::sim
