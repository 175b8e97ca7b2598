// Simulated headset HID interface: a SOCK_SEQPACKET report stream with a fake hidraw entry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"

namespace orvel::sim {

// One sensor sample as the headset measures it.
struct HidSample {
  bool worn = false;
  float gyro[3] = {0, 0, 0};   // degrees per second
  float accel[3] = {0, 0, 0};  // g
  bool volumeUp = false, volumeDown = false, passthrough = false;
  uint16_t status = 0;                          // device status word
  uint32_t sampleTime = 0;                      // 25 us units
  uint16_t thermistor[3] = {2048, 2048, 2048};  // raw converter counts
  float imuTemperature = 35.0f;                 // degrees Celsius
};

// The default known motion: a yaw oscillation about the vertical (second) axis with gravity
// constant in the device frame, worn from 1 s on, volume-up pressed 2.0-2.2 s of every 10 s and a
// slowly warming display thermistor. Deterministic in `tNs` (host monotonic time).
HidSample DefaultHidMotion(int64_t tNs);
// The yaw rate of DefaultHidMotion in degrees per second.
double DefaultYawRateDegPerSec(int64_t tNs);

// The whole report of the given kind (1: 27 bytes, 2: 44 bytes), report-ID byte 0 first.
std::vector<uint8_t> EncodeHidReport(const HidSample& sample, int kind);
// A report descriptor declaring one input report of the kind's length, with or without a
// report ID.
std::vector<uint8_t> HidReportDescriptor(int kind, bool withReportId);

// The simulated HID interface. Listens on <dir>/hid.sock; every connected reader gets the
// reports. With a rate > 0 a thread sends one report per period built from the motion; tests
// send reports by hand instead.
class SimHidDevice final : public SimDevice {
 public:
  struct Options {
    int kind = 2;
    bool withReportId = false;
    int rateHz = 1000;  // 0: no streaming thread
    uint16_t vendorId = 0x7C3A, productId = 0x9FED;
    std::string nodeName = "hidraw0";
    std::function<HidSample(int64_t)> motion = DefaultHidMotion;
    // Host monotonic time (ns) at which device time is 0; 0: when the stream starts. Lets the
    // reports share one clock with other simulated devices.
    int64_t epochNs = 0;
  };
  SimHidDevice() : SimHidDevice(Options{}) {}
  explicit SimHidDevice(Options options);
  ~SimHidDevice() override;

  bool Start(SimContext& context, std::string* error) override;
  void Stop() override;
  std::string Describe() const override;

  // Sends one report (with its report-ID byte, which is left out on the wire when the
  // descriptor declares no IDs) to every connected reader. Returns how many took it.
  int SendReport(const std::vector<uint8_t>& report);
  // Sends raw bytes as one message, as they are (for malformed-input tests).
  int SendRaw(const std::vector<uint8_t>& bytes);
  int ClientCount() const;
  // The headset is unplugged: readers see a hang-up and the sysfs entry goes away.
  void Unplug();
  const std::string& SocketPath() const { return socketPath_; }
  int64_t ReportsSent() const { return sent_.load(); }

 private:
  void AcceptLoop();
  void StreamLoop();

  Options options_;
  SimContext* context_ = nullptr;
  std::string socketPath_;
  int listenFd_ = -1;
  mutable std::mutex clientsMutex_;
  std::vector<int> clients_;  // guarded by clientsMutex_
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread acceptThread_, streamThread_;
};

}  // namespace orvel::sim
