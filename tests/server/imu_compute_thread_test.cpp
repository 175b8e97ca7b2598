// The IMU compute thread on a scripted HID double, a head-tracking double and the test clock:
// sample timing, compensation tables, thermal bits, worn state, height clamp, bus publication,
// stillness bias, read failures and the unplug; whole records for bus readers; and the replay
// tools' IMU path against the thread's.
#include "lumoralinkserver/imu_compute_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/head_tracking.h"
#include "lumoralinkserver/height_clamp.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/main_system.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"
#include "sim/imu_model.h"
#include "sim/sequence_generator.h"
#include "tests/common/test_env.h"
#include "tools/vslam_replay/vslam_replay.h"

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
namespace srv = orvel::server;

namespace {

// What head tracking was given at each IMU upload, with the state the thread had made by then.
struct Upload {
  double time;
  float accel[3];
  float gyro[3];
  bool worn;
  float accelBias[3];
  uint32_t thermalStatus;    // driver record
  uint8_t trackingDegraded;  // driver record
  int64_t nowNs;
};

class FakeTracking final : public srv::HeadTracking {
 public:
  int Open(OrvelHMDCam*) override { return 1; }
  int Close() override { return 1; }
  void ResetPose() override {}
  void UploadStereoImages(double, const uint8_t*, const uint8_t*) override {}
  void UploadIMUAccelBias(const float* b) override { std::memcpy(bias_, b, sizeof bias_); }
  void UploadIMUData(double time, const float* accel, const float* gyro, bool worn) override {
    Upload u{time,
             {},
             {},
             worn,
             {},
             AtomicLoad(record->thermalStatus),
             AtomicLoad(record->trackingDegraded),
             orvel::platform::GetClock().NowNs()};
    std::memcpy(u.accel, accel, sizeof u.accel);
    std::memcpy(u.gyro, gyro, sizeof u.gyro);
    std::memcpy(u.accelBias, bias_, sizeof u.accelBias);
    uploads.push_back(u);
  }
  void GetPose(float* pose) override {
    ++poseReads;
    std::memcpy(pose, pose16, sizeof pose16);
  }
  void GetRotQuaternion(float*) override {}
  void GetPosition(float*) override {}
  int64_t GetTimeStamp_ns() override { return 1; }
  bool ValidateTrackinQuality() override { return quality; }
  void SetHeuristicSuppressionEnable(bool) override {}
  void SetRelocalizationEnable(bool) override {}

  std::vector<Upload> uploads;
  int poseReads = 0;
  bool quality = true;
  float pose16[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  sShmOpenVRDriver* record = nullptr;

 private:
  float bias_[3] = {};
};

// One pass of the script: what the poll returns and the samples it hands out.
struct Pass {
  int poll = 1;
  std::vector<std::pair<sShmHIDPackData, int>> samples;  // record, olHIDGetData result
  int64_t advanceMs = 0;                                 // the clock moves first
  std::function<void()> before;                          // runs on the IMU thread first
};

// Hands out the script pass by pass; after the last pass it ends the run.
class ScriptedHid final : public srv::HidSampleSource {
 public:
  explicit ScriptedHid(orvel::platform::TestClock& clock) : clock_(clock) {}
  int Poll() override {
    if (next_ >= script.size()) {
      AtomicStore(record->runState, uint8_t(kRunStateStopped));
      return 0;
    }
    current_ = &script[next_++];
    if (current_->advanceMs) clock_.AdvanceMs(current_->advanceMs);
    if (current_->before) current_->before();
    return current_->poll;
  }
  int Get(int index, sShmHIDPackData* data) override {
    const auto& [sample, r] = current_->samples.at(static_cast<size_t>(index));
    if (r > 0) *data = sample;
    return r;
  }
  int ReadableFd() override { return readableFd; }
  std::vector<Pass> script;
  sShmOpenVRDriver* record = nullptr;
  int readableFd = -1;  // what the thread waits on between passes; -1 none

 private:
  orvel::platform::TestClock& clock_;
  size_t next_ = 0;
  const Pass* current_ = nullptr;
};

// A worn, level, still sample at device time t (25 us units), display thermistor at 40 C.
sShmHIDPackData Sample(uint32_t t) {
  sShmHIDPackData s{};
  s.worn = 1;
  s.accel[1] = 1.0f;
  s.sampleTime = t;
  s.temperature[2] = 40.0f;
  s.imuTemperature = 35.0f;
  return s;
}

std::vector<std::pair<int, int>> gParams;  // MCU parameter commands of the display power
bool RecordParam(int param, int value) {
  gParams.emplace_back(param, value);
  return true;
}

// A bus, a driver record in SteamVR mode, the doubles and the test clock for one IMU thread run;
// undone on destruction.
class ImuRig {
 public:
  ImuRig() {
    EXPECT_EQ(olSHMReaderOpen(true), 1);
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    record_ = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
    std::memset(record_, 0, sizeof *record_);
    hid.record = tracking.record = record_;
    AtomicStore(record_->runState, uint8_t(kRunStateSteamVR));
    logPath_ = orvel::test::MakeTempSubdir("imu") + "/server.log";
    srv::SetServerLogFilePath(logPath_);
    srv::SetDisplayParamCommand(&RecordParam);
    gParams.clear();
    srv::SetHidSampleSource(&hid);
    srv::SetHeadTracking(&tracking);
    srv::hmdPresent.store(1);
    srv::wornState.store(1);
    srv::imuCalibrationTables = {};
    srv::heightOffset.store(0.0f);
    srv::heightClampEnabled.store(0);
    srv::heightClampLogged.store(0);
    srv::SetHmdSettings(srv::HmdSettings{});
    srv::ResetButtonState();
  }
  ~ImuRig() {
    srv::SetHidSampleSource(nullptr);
    srv::SetHeadTracking(nullptr);
    srv::SetDisplayParamCommand(nullptr);
    srv::SetServerLogFilePath("");
    olSHMReaderClose();
  }
  // Runs the thread until the script has ended the run.
  void Run() {
    std::thread imu(srv::IMUComputeThread, record_);
    imu.join();
  }
  int CountLog(const std::string& needle) const {
    std::ifstream in(logPath_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  // One pass handing out these samples, each read whole (52).
  void Add(std::vector<sShmHIDPackData> samples, int64_t advanceMs = 0) {
    Pass p;
    p.advanceMs = advanceMs;
    for (auto& s : samples) p.samples.emplace_back(s, 52);
    p.poll = static_cast<int>(p.samples.size());
    hid.script.push_back(std::move(p));
  }
  sShmOpenVRDriver* record() { return record_; }

 private:
  orvel::platform::TestClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  sShmOpenVRDriver* record_ = nullptr;
  std::string logPath_;

 public:
  ScriptedHid hid{clock_};
  FakeTracking tracking;
};

struct Row {
  const char* name;
  std::function<void(ImuRig&)> arrange;
  std::function<void(ImuRig&)> check;
};

std::vector<Row> Rows() {
  return {
      {"same sample time is skipped whole",
       [](ImuRig& c) {
         c.Add({Sample(40)});
         c.Add({Sample(40), Sample(80)});
       },
       [](ImuRig& c) {
         ASSERT_EQ(c.tracking.uploads.size(), 2u);
         EXPECT_EQ(c.tracking.poseReads, 2);
         EXPECT_DOUBLE_EQ(c.tracking.uploads[1].time, 0.001);
       }},
      {"backwards sample time keeps dt",
       [](ImuRig& c) {
         // dt starts at 0.001 in every pass: the backwards sample shares the pass of the one
         // before it.
         c.Add({Sample(40)});
         c.Add({Sample(80)});
         c.Add({Sample(400), Sample(100)});
         c.Add({Sample(140)});
       },
       [](ImuRig& c) {
         const auto& u = c.tracking.uploads;
         ASSERT_EQ(u.size(), 5u);
         const double expected[] = {0.0, 0.001, 0.002, 0.010, 0.018};
         for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(u[i].time, expected[i], 1e-9) << i;
       }},
      {"temperature equal to bound 10 uses table 11",
       [](ImuRig& c) {
         const float bounds[] = {35.0f, 40.0f, 50.0f, 60.0f};
         for (int n = 0; n < 4; ++n) {
           srv::imuCalibrationTables[n].bound = bounds[n];
           for (int k = 0; k < 6; ++k) {
             srv::imuCalibrationTables[n].slopes[k] = 0.01f * float(n + 1);
             srv::imuCalibrationTables[n].intercepts[k] = 0.1f * float(n + 1);
           }
         }
         sShmHIDPackData s = Sample(40);
         s.gyro[0] = s.gyro[1] = s.gyro[2] = 2.0f;
         s.imuTemperature = 35.0f;
         c.Add({s});
       },
       [](ImuRig& c) {
         ASSERT_EQ(c.tracking.uploads.size(), 1u);
         const float table11 = 0.02f * 35.0f + 0.2f;
         EXPECT_FLOAT_EQ(c.tracking.uploads[0].gyro[1], 2.0f - table11);
         EXPECT_FLOAT_EQ(c.tracking.uploads[0].accelBias[2], table11);
       }},
      {"a zero bound disables compensation",
       [](ImuRig& c) {
         for (int n = 0; n < 4; ++n) {
           srv::imuCalibrationTables[n].bound = n == 1 ? 0.0f : 50.0f;
           srv::imuCalibrationTables[n].intercepts.fill(0.5f);
         }
         sShmHIDPackData s = Sample(40);
         s.gyro[0] = 2.0f;
         c.Add({s});
       },
       [](ImuRig& c) {
         ASSERT_EQ(c.tracking.uploads.size(), 1u);
         EXPECT_FLOAT_EQ(c.tracking.uploads[0].gyro[0], 2.0f);
         EXPECT_FLOAT_EQ(c.tracking.uploads[0].accelBias[0], 0.0f);
       }},
      {"hot for more than 180 s sets bit 16, 69.9 restarts, 90 sets bit 17",
       [](ImuRig& c) {
         uint32_t t = 40;
         auto hot = [&](float celsius) {
           sShmHIDPackData s = Sample(t);
           t += 40000;
           s.temperature[2] = celsius;
           return s;
         };
         c.Add({hot(75.0f)});
         for (int i = 0; i < 178; ++i) c.Add({hot(75.0f)}, 1000);
         for (int i = 0; i < 4; ++i) c.Add({hot(80.0f)}, 1000);
         c.Add({hot(69.9f)}, 1000);
         c.Add({hot(80.0f)}, 1000);
         c.Add({hot(90.0f)}, 1000);
       },
       [](ImuRig& c) {
         const auto& u = c.tracking.uploads;
         ASSERT_EQ(u.size(), 186u);
         const int64_t start = u[0].nowNs;
         size_t firstHot = 0;
         for (size_t i = 0; i < 183; ++i) {
           const bool past = u[i].nowNs - start > 180'000'000'000;
           EXPECT_EQ((u[i].thermalStatus >> 16) & 1u, past ? 1u : 0u) << i;
           if (past && firstHot == 0) firstHot = i;
         }
         EXPECT_EQ(firstHot, 180u);  // the second 80 C sample, 180.18 s after the start
         EXPECT_EQ(u[183].thermalStatus & (1u << 16), 0u);  // 69.9 restarts the count
         EXPECT_EQ(u[184].thermalStatus & (1u << 16), 0u);
         EXPECT_EQ(u[185].thermalStatus, 1u << 17);
         EXPECT_EQ(AtomicLoad(c.record()->thermalStatus), 1u << 17);
       }},
      {"10 s unworn switches the display off once, worn switches it on",
       [](ImuRig& c) {
         uint32_t t = 40;
         for (int i = 0; i < 14; ++i) {
           sShmHIDPackData s = Sample(t);
           s.worn = 0;
           t += 40000;  // 1 s
           c.Add({s});
         }
         c.Add({Sample(t)});
       },
       [](ImuRig& c) {
         EXPECT_EQ(c.CountLog("Display mode false."), 1);
         EXPECT_EQ(c.CountLog("Display mode true."), 1);
         std::vector<int> power;
         for (auto [param, value] : gParams)
           if (param == 5) power.push_back(value);
         EXPECT_EQ(power, (std::vector<int>{0, 1}));
         const auto& u = c.tracking.uploads;
         ASSERT_EQ(u.size(), 15u);
         EXPECT_TRUE(u[9].worn);  // 9.001 s of the 10 gone
         EXPECT_FALSE(u[10].worn);
         EXPECT_TRUE(u[14].worn);
       }},
      {"1.95 m is published as 1.85 with the clamp on, logged once",
       [](ImuRig& c) {
         srv::heightClampEnabled.store(1);
         c.tracking.pose16[7] = 0.25f;  // 1.70 + 0.25
         c.Add({Sample(40)});
         c.Add({Sample(80)});
       },
       [](ImuRig& c) {
         EXPECT_FLOAT_EQ(c.record()->headPose[7], 1.85f);
         EXPECT_EQ(c.CountLog("Height clamp activated: 1.950m clamped to 1.850m"), 1);
       }},
      {"the stillness bias is the ring's mean after 100 still samples",
       [](ImuRig& c) {
         for (uint32_t i = 1; i <= 102; ++i) {
           sShmHIDPackData s = Sample(40 * i);
           s.gyro[0] = 0.3f;
           s.gyro[1] = -0.2f;
           c.Add({s});
         }
       },
       [](ImuRig& c) {
         const auto& u = c.tracking.uploads;
         ASSERT_EQ(u.size(), 102u);
         EXPECT_FLOAT_EQ(u[99].gyro[0], 0.3f);  // 99 still samples after the first
         EXPECT_NEAR(u[100].gyro[0], 0.0f, 1e-6);
         EXPECT_NEAR(u[101].gyro[1], 0.0f, 1e-6);
       }},
      {"the degraded flag rises after about 1 s of bad samples and falls after as much good",
       [](ImuRig& c) {
         for (uint32_t i = 0; i < 40; ++i) {
           Pass p;
           p.samples.emplace_back(Sample(40 + 4000 * i), 52);  // 0.1 s apart
           if (i == 20) p.before = [&c] { c.tracking.quality = true; };
           c.hid.script.push_back(p);
         }
         c.tracking.quality = false;
       },
       [](ImuRig& c) {
         const auto& u = c.tracking.uploads;
         ASSERT_EQ(u.size(), 40u);
         int rise = -1, fall = -1;
         for (int i = 0; i < 40; ++i) {
           if (rise < 0 && u[i].trackingDegraded) rise = i;
           if (rise >= 0 && fall < 0 && !u[i].trackingDegraded) fall = i;
         }
         EXPECT_EQ(rise, 11);  // 1.001 s of bad time gathered by sample 10
         EXPECT_EQ(fall, 31);  // the same again gone by sample 30
       }},
      {"an unusable thermal level gives a neutral sample",
       [](ImuRig& c) {
         sShmHIDPackData s = Sample(40);
         s.thermalStatus = 7;
         s.gyro[2] = 5.0f;
         s.accel[0] = 0.5f;
         Pass p;
         p.samples.emplace_back(s, 1);
         c.hid.script.push_back(p);
       },
       [](ImuRig& c) {
         ASSERT_EQ(c.tracking.uploads.size(), 1u);
         const Upload& u = c.tracking.uploads[0];
         EXPECT_EQ(u.gyro[2], 0.0f);
         EXPECT_EQ(u.accel[0], 0.0f);
         EXPECT_EQ(u.accel[1], 1.0f);
       }},
      {"a read failure while the headset is present costs one sample, logged once",
       [](ImuRig& c) {
         Pass p;
         p.poll = 3;
         p.samples = {{Sample(40), 52}, {sShmHIDPackData{}, 0}, {Sample(80), 52}};
         c.hid.script.push_back(p);
         p.samples = {{Sample(120), 52}, {sShmHIDPackData{}, 0}, {Sample(160), 52}};
         c.hid.script.push_back(p);
       },
       [](ImuRig& c) {
         EXPECT_EQ(c.tracking.uploads.size(), 4u);
         EXPECT_EQ(AtomicLoad(c.record()->runState), kRunStateStopped);
         EXPECT_EQ(c.CountLog("HID sample could not be read"), 1);
       }},
  };
}

}  // namespace

TEST(ImuComputeThread, PipelineEdgeCases) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    ImuRig rig;
    row.arrange(rig);
    rig.Run();
    EXPECT_EQ(AtomicLoad(rig.record()->runState), kRunStateStopped);
    row.check(rig);
  }
}

// While another thread holds the bus mutex the samples are uploaded but not published; once it
// lets go, the next sample is.
// A replay conditions recorded IMU samples with the thread's own code: fed the same samples (a
// simulated consumer IMU with a temperature-linked bias, moving, still long enough for the
// stillness bias, moving again) and the same temperature curves, the replay's path hands head
// tracking exactly what the thread does.
TEST(ImuComputeThread, ReplayImuPathEqualsTheThreads) {
  orvel::sim::GeneratorOptions options;
  options.imuErrors = orvel::sim::ConsumerMemsImu(3);
  options.imuErrors.gyroBiasDegPerSec *= 0.3;  // below the stillness gate
  std::string error;
  const auto sequence = orvel::sim::SequenceGenerator::Create("still-2s", options, &error);
  ASSERT_TRUE(sequence) << error;
  const auto curveArray = orvel::sim::ImuCalibrationCurves(sequence->ImuErrors());
  const std::vector<std::array<float, 16>> curves(curveArray.begin(), curveArray.end());

  ImuRig rig;
  for (size_t n = 0; n < 4; ++n)
    srv::imuCalibrationTables[n] = srv::ImuCalibrationTableFromCurve(curves[n].data());
  constexpr int kSamples = 6000;
  std::vector<orvel::replay::HeadsetImuSample> samples;
  std::vector<sShmHIDPackData> batch;
  for (int j = 0; j < kSamples; ++j) {
    const orvel::sim::ImuRecord r = sequence->Imu(j);
    orvel::replay::HeadsetImuSample s;
    s.timeNs = r.timeNs;
    s.accelG = r.accelG.cast<float>();
    s.gyroDegPerSec = r.gyroDegPerSec.cast<float>();
    s.temperatureC = static_cast<float>(r.temperatureC);
    samples.push_back(s);
    sShmHIDPackData h = Sample(static_cast<uint32_t>(40 * (j + 1)));
    for (int k = 0; k < 3; ++k) {
      h.gyro[k] = s.gyroDegPerSec[k];
      h.accel[k] = s.accelG[k];
    }
    h.imuTemperature = s.temperatureC;
    batch.push_back(h);
    if (batch.size() == 10) {
      rig.Add(batch, 10);
      batch.clear();
    }
  }
  rig.Run();

  const auto& uploads = rig.tracking.uploads;
  ASSERT_EQ(uploads.size(), samples.size());
  orvel::replay::ReplayImuPath path(curves, false);
  orvel::replay::ReplayImuPath raw(curves, true);
  int differing = 0, compensated = 0, biasLearnt = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    float bias[3], accel[3], gyro[3];
    path.Next(samples[i], bias, accel, gyro);
    for (int k = 0; k < 3; ++k) {
      if (bias[k] != uploads[i].accelBias[k] || accel[k] != uploads[i].accel[k] ||
          gyro[k] != uploads[i].gyro[k])
        ++differing;
    }
    // The conditioning does something: the raw path differs once the bias is learnt.
    float rawBias[3], rawAccel[3], rawGyro[3];
    raw.Next(samples[i], rawBias, rawAccel, rawGyro);
    if (std::fabs(rawGyro[0] - gyro[0]) > 1e-3f) ++compensated;
    if (i == samples.size() - 1 && std::fabs(rawGyro[0] - gyro[0]) > 0.05f) ++biasLearnt;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(compensated, kSamples);
  EXPECT_EQ(biasLearnt, 1);
}

// The simulated headset's temperature curves describe its IMU's temperature-linked gyroscope
// bias: the server's compensation takes away all but the documented 10 % of it, on every table.
TEST(ImuComputeThread, SimulatedCurvesCompensateMostOfTheTemperatureBias) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const orvel::sim::ImuErrorModel e = orvel::sim::ConsumerMemsImu(seed);
    srv::ImuCalibrationTables tables;
    const auto curves = orvel::sim::ImuCalibrationCurves(e);
    for (size_t n = 0; n < 4; ++n) tables[n] = srv::ImuCalibrationTableFromCurve(curves[n].data());
    for (float t = 20.0f; t <= 60.0f; t += 2.5f) {
      float comp[6];
      srv::ImuTemperatureCompensation(tables, t, comp);
      for (int k = 0; k < 3; ++k) {
        const double bias = e.gyroTempSlopeDegPerSecPerC[k] * (t - e.referenceTempC);
        EXPECT_NEAR(bias - comp[k], 0.1 * bias, 1e-5) << seed << " " << t << " " << k;
        EXPECT_EQ(comp[3 + k], 0.0f);
      }
    }
  }
}

TEST(ImuComputeThread, BusMutexHeldElsewhereSkipsPublication) {
  ImuRig rig;
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;  // 1 holding, 2 release asked, 3 released
  std::thread holder([&] {
    ASSERT_TRUE(bus->Mutex(1000));
    std::unique_lock<std::mutex> lock(m);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
    bus->MutexRelease();
    stage = 3;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stage == 1; });
  }
  rig.tracking.pose16[3] = 0.5f;
  rig.Add({Sample(40)});
  rig.Add({Sample(80)});
  Pass release;
  release.before = [&] {
    std::unique_lock<std::mutex> lock(m);
    stage = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 3; });
  };
  release.poll = 0;
  rig.hid.script.push_back(release);
  uint64_t timeWhileHeld = 1;
  Pass look;
  look.poll = 0;
  look.before = [&] { timeWhileHeld = rig.record()->headPoseTime; };
  rig.hid.script.insert(rig.hid.script.begin() + 2, look);
  rig.Add({Sample(120)});
  rig.Run();
  holder.join();
  EXPECT_EQ(rig.tracking.uploads.size(), 3u);
  EXPECT_EQ(timeWhileHeld, 0u);
  EXPECT_GT(rig.record()->headPoseTime, 0u);
  EXPECT_FLOAT_EQ(rig.record()->headPose[3], 0.5f);
  sShmHIDPackData published{};
  olSHMGetImuData(&published);
  EXPECT_EQ(published.sampleTime, 120u);
}

// An unplugged headset closes the reader, which then polls no sample (-1 once it is gone): the
// run ends once the headset is gone, not while it is still present.
TEST(ImuComputeThread, ClosedReaderEndsTheRunOnceTheHeadsetIsGone) {
  ImuRig rig;
  for (int poll : {-1, -1, 0, 0}) {
    Pass p;
    p.poll = poll;
    rig.hid.script.push_back(p);
  }
  uint8_t stateWhilePresent = 0;
  rig.hid.script[3].before = [&] {
    stateWhilePresent = AtomicLoad(rig.record()->runState);
    srv::hmdPresent.store(0);
  };
  Pass never;  // the run must end before this pass
  never.before = [] { ADD_FAILURE() << "the run went on without the headset"; };
  never.poll = 0;
  rig.hid.script.push_back(never);
  rig.Run();
  EXPECT_EQ(stateWhilePresent, kRunStateSteamVR);
  EXPECT_EQ(AtomicLoad(rig.record()->runState), kRunStateStopped);
  EXPECT_EQ(rig.CountLog("HID samples cannot be read while the headset is present."), 1);
}

// A host reading the headset record while the thread writes it at full rate gets whole records:
// every field of a scripted sample is derived from its sample time.
TEST(ImuComputeThread, BusReadersGetWholeRecords) {
  ImuRig rig;
  constexpr uint32_t kSamples = 5000;
  for (uint32_t i = 1; i <= kSamples; ++i) {
    sShmHIDPackData s = Sample(40 * i);
    const float v = static_cast<float>(i);
    for (int k = 0; k < 3; ++k) s.temperature[k] = v;
    s.imuTemperature = v;
    s.worn = 1;
    rig.Add({s});
  }
  std::atomic<bool> done{false};
  int torn = 0, reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      sShmHIDPackData r{};
      olSHMGetImuData(&r);
      ++reads;
      if (r.sampleTime == 0) continue;
      const float v = static_cast<float>(r.sampleTime / 40);
      if (r.temperature[0] != v || r.temperature[2] != v || r.imuTemperature != v) ++torn;
    }
  });
  rig.Run();
  done.store(true);
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// With a descriptor to wait on, a pass starts as soon as it turns readable instead of at the next
// 1 ms mark; a quiet descriptor still gives a pass every 1 ms, and one that is readable with no
// sample behind it costs the thread a whole period, not a spin. The test clock moves only when
// the thread waits out a period, so the upload times tell which wait ended each pass.
TEST(ImuComputeThread, PassesWakeOnReportsAndKeepThePeriodWithout) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  struct Case {
    const char* name;
    bool readable;
    std::vector<int> polls;           // samples per pass
    std::vector<int64_t> expectedMs;  // upload times after the first upload
  };
  const Case cases[] = {
      {"a report waiting starts the next pass at once", true, {1, 1, 1}, {0, 0, 0}},
      {"a readable descriptor without a sample waits the period", true, {1, 0, 1, 1}, {0, 1, 1}},
      {"a quiet descriptor keeps the 1 ms period", false, {1, 1, 1}, {0, 1, 2}},
  };
  const char byte = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char drain[8];
    while (recv(pair[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    if (c.readable) {
      ASSERT_EQ(send(pair[0], &byte, 1, 0), 1);
    }
    ImuRig rig;
    rig.hid.readableFd = pair[1];
    uint32_t t = 40;
    for (int n : c.polls) {
      std::vector<sShmHIDPackData> samples;
      for (int i = 0; i < n; ++i, t += 40) samples.push_back(Sample(t));
      rig.Add(samples);
    }
    rig.Run();
    const auto& u = rig.tracking.uploads;
    ASSERT_EQ(u.size(), c.expectedMs.size());
    for (size_t i = 0; i < u.size(); ++i) {
      EXPECT_EQ(u[i].nowNs - u[0].nowNs, c.expectedMs[i] * 1'000'000) << i;
    }
  }
  close(pair[0]);
  close(pair[1]);
}
