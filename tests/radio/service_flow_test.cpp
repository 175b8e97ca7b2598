// The tracking service with the simulated receiver on a pseudo-terminal: the test plays the
// client library's part on the shared memory (image time base, time resync) and watches the
// controllers' samples, inputs, pairing, device information and clock offset arrive in the
// service's records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "protocol/service_share.h"
#include "service/controller_service.h"
#include "sim/radio_receiver.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

using orvel::test::WaitFor;

// A working folder with the engine's calibration, and a simulated receiver plugged into a fake
// sysfs that the service scans.
class RadioServiceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("work");
    ASSERT_EQ(chdir(work_.c_str()), 0);
    orvel::test::PutEngineCalibration(work_);
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(receiver.Plug());
  }
  void TearDown() override { unsetenv("ORVEL_SYSFS_ROOT"); }

  std::string work_;
  const std::string root_ = orvel::test::MakeTempSubdir("sysfs");
  orvel::sim::FakeSysfs sysfs{root_};
  orvel::sim::SimRadioReceiver receiver{sysfs};
};

TEST_F(RadioServiceFlow, ControllersReachTheServiceRecords) {
  receiver.Model().SetClockOffsetNs(-5'000'000'000);  // receiver clock 5 s behind the host

  ControllerService::Options options;
  options.port = 0;
  auto service = std::make_unique<ControllerService>(options);
  ASSERT_TRUE(service->Initialize());

  // The client's view of the share.
  auto share = orvel::platform::SharedMemory::Map(kServiceShareName, kServiceShareTotalSize,
                                                  orvel::platform::SharedMemory::Mode::kOpen);
  ASSERT_TRUE(share);
  auto* base = share->As<uint8_t>();
  auto* status = reinterpret_cast<ServiceSystemInfo*>(base + ShareOffset(kShareTypeSystemInfo));
  auto* control = reinterpret_cast<ServiceTestControl*>(base + ShareOffset(kShareTypeTestControl));

  // Without a time base every sample is dropped: no IMU heartbeat, no offset in the status block.
  ASSERT_TRUE(WaitFor([&] { return service->Protocol().DataFlowStarted(); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::leftImuAlive), 0);
  EXPECT_EQ(StatusLoadU64Stable(status, &ServiceSystemInfo::receiverToHostNs), 0u);

  // The client has seen a camera frame: it publishes the camera time base and asks for a resync.
  // The camera's 16-bit time code (125 us units) wraps every 8.192 s; like the client library, the
  // test moves the base on at each wrap and restarts the time synchronisation.
  constexpr uint64_t kWrapNs = 65536ull * 125000;
  std::atomic<bool> stopClient{false};
  std::thread client([&] {
    uint64_t base = 0;
    while (!stopClient) {
      const uint64_t now = uint64_t(orvel::platform::MonotonicNowNs());
      if (now / kWrapNs * kWrapNs != base) {
        base = now / kWrapNs * kWrapNs;
        StatusStore(status, &ServiceSystemInfo::cameraTimeBaseNs, base);
        StatusStore(status, &ServiceSystemInfo::imageTimeValid, uint8_t(1));
        SharedStore<uint8_t>(&control->resyncRequest, uint8_t(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } joinClient{stopClient, client};

  EXPECT_TRUE(WaitFor([&] { return SharedLoad<uint8_t>(&control->resyncRequest) == 0; }, 15000));
  ASSERT_TRUE(WaitFor(
      [&] {
        return StatusLoad(status, &ServiceSystemInfo::leftImuAlive) == 1 &&
               StatusLoad(status, &ServiceSystemInfo::rightImuAlive) == 1;
      },
      15000))
      << "offset " << service->Protocol().ReceiverToHostOffset() << " status offset "
      << StatusLoadU64Stable(status, &ServiceSystemInfo::receiverToHostNs) << " open "
      << service->Protocol().IsOpen() << " flow " << service->Protocol().DataFlowStarted()
      << " left " << service->Protocol().IsLeftConnected() << " camera offset "
      << StatusLoadU64Stable(status, &ServiceSystemInfo::cameraToHostNs);
  // The camera-to-host offset: a camera time on the client's time line plus it is host time. It
  // goes through the receiver-to-host offset, so it carries that offset's error: the synchroniser
  // takes any reply that comes back within 12 ms, and on a loaded machine the request may honestly
  // take most of that to reach the receiver. A wrong base (a missed wrap, a wrong unit) is off by
  // seconds.
  constexpr double kAcceptedReplyDelayNs = 12e6;
  const uint64_t cameraToHost = StatusLoadU64Stable(status, &ServiceSystemInfo::cameraToHostNs);
  EXPECT_NEAR(double(int64_t(cameraToHost)), 0.0, kAcceptedReplyDelayNs);

  // Connected, paired, battery and charging from the input records.
  EXPECT_TRUE(WaitFor(
      [&] {
        return StatusLoad(status, &ServiceSystemInfo::leftConnected) == 1 &&
               StatusLoad(status, &ServiceSystemInfo::rightConnected) == 1 &&
               StatusLoad(status, &ServiceSystemInfo::leftPaired) == 1 &&
               StatusLoad(status, &ServiceSystemInfo::rightPaired) == 1;
      },
      15000));
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::leftBattery), 80);
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::rightBattery), 60);
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::leftCharging), 0);
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::rightCharging), 1);

  // Versions and serial numbers of the receiver and both controllers.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i <= 2; ++i)
          if (service->Protocol().GetDeviceInfo(i).sn[0] == '\0' ||
              service->Protocol().GetDeviceInfo(i).software_version[0] == '\0')
            return false;
        return true;
      },
      15000));
  for (int i = 0; i <= 2; ++i) {
    const TvrDeviceInfo info = service->Protocol().GetDeviceInfo(i);
    EXPECT_EQ(std::string(info.software_version), "2." + std::to_string(i) + ".7");
    EXPECT_EQ(std::string(info.sn).size(), 34u);
    EXPECT_EQ(info.enable, 1u);
  }

  // A stable receiver-to-host offset: the receiver is 5 s behind, the request is stamped about
  // 2 ms minus the line's latency after it was sent. The synchroniser takes any reply that comes
  // back within 12 ms, so on a loaded machine the offset may honestly move within that window.
  const int64_t first = int64_t(StatusLoadU64Stable(status, &ServiceSystemInfo::receiverToHostNs));
  EXPECT_NEAR(double(first), 5.002e9, kAcceptedReplyDelayNs);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const int64_t later = int64_t(service->Protocol().ReceiverToHostOffset());
  EXPECT_NEAR(double(later), double(first), kAcceptedReplyDelayNs);

  service.reset();
}

// The serial read thread runs the service's callbacks, which write into the shared memory. Once
// Stop has returned (and the share is unmapped) nothing may be read from the receiver any more.
TEST_F(RadioServiceFlow, StopEndsTheRadioSideBeforeTheShareCloses) {
  // A receiver that goes on streaming through the service's stop request.
  receiver.Model().SetIgnoreStopStream(true);

  ControllerService::Options options;
  options.port = 0;
  auto service = std::make_unique<ControllerService>(options);
  ASSERT_TRUE(service->Initialize());
  FirmwareProtocol& protocol = service->Protocol();
  // Samples are being read: the left controller's newest-sample time moves on.
  ASSERT_TRUE(WaitFor([&] { return protocol.ImuTimeMs(1) != 0; }, 15000));
  const int64_t reading = protocol.ImuTimeMs(1);
  ASSERT_TRUE(WaitFor([&] { return protocol.ImuTimeMs(1) > reading; }, 15000));

  service->Stop();
  EXPECT_EQ(service->Status(), nullptr);
  EXPECT_FALSE(protocol.IsOpen());
  const int64_t atStop = protocol.ImuTimeMs(1);
  // The receiver goes on sending 250 samples a second; none of them is read after the stop.
  ASSERT_TRUE(receiver.Model().Streaming());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(protocol.ImuTimeMs(1), atStop);

  service.reset();
}

}  // namespace
}  // namespace tamo
