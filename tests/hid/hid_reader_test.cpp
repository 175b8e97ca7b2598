// The HID reader and the olHID exports against the simulated report stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "device_api.h"
#include "hid/hmd_hid_reader.h"
#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "tests/common/test_env.h"

namespace {

using orvel::sim::SimHidDevice;

// Drives the HID reader, mainly through the olHID exports, against a simulated device that appears
// in a fake sysfs tree. ORVEL_SYSFS_ROOT leads the reader to that tree, so it has to be set before
// an open. A typical test starts a device, opens the reader, waits until the device counts it as a
// client, sends reports, polls once to collect them as a batch and then copies records out by
// index. The exports share one reader across the process, so each test closes it at the end.
class HidReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("hid");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(dir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir_, *sysfs_});
  }
  // The reader is closed before the device stops. Tests that never start a device leave device_
  // null.
  void TearDown() override {
    olHIDClose();
    if (device_) device_->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  // The new device is built before the assignment destroys the old one, so callers stop the old
  // one first. A failed start is recorded with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  SimHidDevice& StartDevice(SimHidDevice::Options options) {
    device_ = std::make_unique<SimHidDevice>(std::move(options));
    std::string error;
    EXPECT_TRUE(device_->Start(*context_, &error)) << error;
    return *device_;
  }
  static SimHidDevice::Options Manual(int kind = 2, bool withReportId = false) {
    SimHidDevice::Options o;
    o.kind = kind;
    o.withReportId = withReportId;
    // A rate of 0 keeps the device from sending by itself, so tests can count on exact numbers of
    // reports.
    o.rateHz = 0;
    return o;
  }
  // Called between opening and sending, so that a report has a receiver.
  bool WaitForReader() {
    return orvel::test::WaitFor([&] { return device_->ClientCount() > 0; }, 15000);
  }
  // The sample time serves as a tag by which a test recognizes its report after decoding.
  static std::vector<uint8_t> Report(uint32_t sampleTime, uint16_t status = 0) {
    orvel::sim::HidSample s;
    s.sampleTime = sampleTime;
    s.status = status;
    return orvel::sim::EncodeHidReport(s, 2);
  }

  std::string dir_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  std::unique_ptr<SimHidDevice> device_;
};

TEST_F(HidReaderTest, ExportsWithoutReader) {
  sShmHIDPackData r{};
  // With no reader at all the calls return -1, apart from close, which returns 0. A reader that
  // exists but is closed polls as 0 instead.
  EXPECT_EQ(olHIDGetDataPolling(), -1);
  EXPECT_EQ(olHIDGetData(0, &r), -1);
  EXPECT_EQ(olHIDClose(), 0);
  EXPECT_EQ(olHIDGetThermistorFault(), -1);
  EXPECT_EQ(olHIDGetReadableFd(), -1);
}

TEST_F(HidReaderTest, NoDeviceOrWrongKindFails) {
  EXPECT_EQ(olHIDOpen(2), 0);  // nothing attached
  StartDevice(Manual());
  // The attached device is of kind 2, so these opens fail although a device is present.
  EXPECT_EQ(olHIDOpen(0), 0);
  EXPECT_EQ(olHIDOpen(3), 0);
  // The reader stays, closed: polls return none.
  EXPECT_EQ(olHIDGetDataPolling(), 0);
}

TEST_F(HidReaderTest, DeclaredLengthMismatchPrintsBothLengths) {
  StartDevice(Manual(1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(olHIDOpen(2), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected length is printed first: kind 2 wants 44 bytes and this device of kind 1 declares
  // 27.
  EXPECT_NE(out.find("デバイスに設定されている返却サイズが期待と違います。44 != 27\n"),
            std::string::npos)
      << out;
  // The same device opens under its own kind, so the failed attempt left nothing that blocks a
  // later one.
  EXPECT_EQ(olHIDOpen(1), 1);
}

TEST_F(HidReaderTest, UnparsableDescriptorPrintsCapsMessage) {
  StartDevice(Manual());
  // Replace the descriptor with a truncated item.
  sysfs_->WriteAttribute(sysfs_->Root() + "/class/hidraw/hidraw0", "device/report_descriptor",
                         std::string("\x06\x00", 2));
  testing::internal::CaptureStdout();
  EXPECT_EQ(olHIDOpen(2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] CAPSデータを取得できませんでした。\n");
}

TEST_F(HidReaderTest, DrainsEveryQueuedReportInOrder) {
  // Numbered and unnumbered reports must give the same records, so the loop body makes no
  // distinction.
  for (bool withReportId : {false, true}) {
    SCOPED_TRACE(withReportId);
    StartDevice(Manual(2, withReportId));
    ASSERT_EQ(olHIDOpen(2), 1);
    ASSERT_TRUE(WaitForReader());
    EXPECT_EQ(olHIDGetDataPolling(), 0);
    // The descriptor to wait on turns readable with the first report and quiet once drained.
    const int fd = olHIDGetReadableFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(orvel::platform::PollReadable(fd, 0));
    // Sample times run from 1000 to 1063, so the loop below detects a lost, repeated or swapped
    // report.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(device_->SendReport(Report(1000 + i)), 1);
    EXPECT_TRUE(orvel::platform::PollReadable(fd, 10'000'000'000));
    // One poll has to take the whole queue; a reader that took one report per call would return 1.
    ASSERT_EQ(olHIDGetDataPolling(), 64);
    EXPECT_FALSE(orvel::platform::PollReadable(fd, 0));
    for (int i = 0; i < 64; ++i) {
      sShmHIDPackData r{};
      // 52 is the size of the record in bytes, returned when the copy succeeds and the IMU values
      // are usable.
      ASSERT_EQ(olHIDGetData(i, &r), 52);
      EXPECT_EQ(r.sampleTime, 1000u + static_cast<uint32_t>(i));
    }
    EXPECT_EQ(olHIDGetDataPolling(), 0);
    olHIDClose();
    EXPECT_EQ(olHIDGetReadableFd(), -1);
    // Stopped here because the next round replaces device_ with a new one.
    device_->Stop();
  }
}

TEST_F(HidReaderTest, WrongLengthReportsDroppedAndIndexBounds) {
  StartDevice(Manual());
  ASSERT_EQ(olHIDOpen(2), 1);
  ASSERT_TRUE(WaitForReader());
  device_->SendReport(Report(1));
  device_->SendRaw(std::vector<uint8_t>(20, 0x55));   // short
  device_->SendRaw(std::vector<uint8_t>(300, 0x55));  // longer than any report
  device_->SendReport(Report(2, 0x0107));
  // Four reports go in and two are kept. The dropped ones leave no gaps, so the valid reports sit
  // at indexes 0 and 1.
  ASSERT_EQ(olHIDGetDataPolling(), 2);
  sShmHIDPackData r{};
  EXPECT_EQ(olHIDGetData(0, &r), 52);
  EXPECT_EQ(r.sampleTime, 1u);
  EXPECT_EQ(olHIDGetData(1, &r), 1);  // thermal level 7: copied, IMU values unusable
  EXPECT_EQ(r.thermalStatus, 0x0107u);
  // The fill pattern makes a write visible: after the rejected calls the first byte must still be
  // 0xCD.
  std::memset(&r, 0xCD, sizeof r);
  EXPECT_EQ(olHIDGetData(2, &r), 0);
  EXPECT_EQ(olHIDGetData(-1, &r), 0);
  EXPECT_EQ(olHIDGetData(0, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[0], 0xCD);
  // After an empty poll nothing is copied.
  EXPECT_EQ(olHIDGetDataPolling(), 0);
  // Each poll replaces the previous batch, so index 0, valid a moment ago, is now out of range.
  EXPECT_EQ(olHIDGetData(0, &r), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[0], 0xCD);
}

TEST_F(HidReaderTest, UnplugClosesReaderForGood) {
  StartDevice(Manual());
  ASSERT_EQ(olHIDOpen(2), 1);
  ASSERT_TRUE(WaitForReader());
  device_->SendReport(Report(7));
  ASSERT_EQ(olHIDGetDataPolling(), 1);
  device_->Unplug();
  EXPECT_EQ(olHIDGetDataPolling(), 0);
  // A replugged device is not picked up by the closed reader; only a new open finds it.
  device_->Stop();
  StartDevice(Manual());
  // Polling again does not reconnect, even with a matching device attached.
  EXPECT_EQ(olHIDGetDataPolling(), 0);
  EXPECT_EQ(olHIDGetDataPolling(), 0);
  // Unplugging closed the reader but did not remove it, so close still returns 1.
  EXPECT_EQ(olHIDClose(), 1);
  EXPECT_EQ(olHIDOpen(2), 1);
}

TEST_F(HidReaderTest, FailedThermistorRaisesReaderFlag) {
  StartDevice(Manual());
  // A reader of the test's own is used here, giving direct access to its records and fault mask.
  HmdHidReader reader;
  ASSERT_TRUE(reader.Open(2));
  ASSERT_TRUE(WaitForReader());
  orvel::sim::HidSample s;
  s.thermistor[2] = 4095;
  device_->SendReport(orvel::sim::EncodeHidReport(s, 2));
  reader.Poll();
  ASSERT_EQ(reader.Records().size(), 1u);
  EXPECT_FLOAT_EQ(reader.Records()[0].temperature[2], -273.5f);  // stored as converted
  // Bit k stands for thermistor k: index 2 gives 1 << 2 = 0x4.
  EXPECT_EQ(reader.ThermistorFaultMask(), 0x4u);
  s.thermistor[2] = 2048;
  s.thermistor[0] = 0;
  device_->SendReport(orvel::sim::EncodeHidReport(s, 2));
  reader.Poll();
  // The mask is rebuilt, not accumulated: sensor 2 has recovered and sensor 0 now reads a failed
  // count, so 0x4 becomes 0x1.
  EXPECT_EQ(reader.ThermistorFaultMask(), 0x1u);
  s.thermistor[0] = 2048;
  device_->SendReport(orvel::sim::EncodeHidReport(s, 2));
  reader.Poll();
  EXPECT_EQ(reader.ThermistorFaultMask(), 0u);
}

TEST_F(HidReaderTest, RawReportReadsKeepReportIdByte) {
  StartDevice(Manual());
  HmdHidReader reader;
  std::vector<std::vector<uint8_t>> reports;
  // Not being open is -1, which differs from 0 for open with nothing queued.
  EXPECT_EQ(reader.ReadLongReports(reports), -1);  // not open
  ASSERT_TRUE(reader.Open(2));
  EXPECT_FALSE(reader.Open(2));  // already open
  ASSERT_TRUE(WaitForReader());
  const auto sent = Report(42);
  device_->SendReport(sent);
  ASSERT_EQ(reader.ReadLongReports(reports), 1);
  // The device is set up without report IDs, yet the raw report equals the 44 encoded bytes,
  // including the ID byte in front.
  EXPECT_EQ(reports[0], sent);
}

TEST_F(HidReaderTest, SimulatedStreamReachesRecords) {
  SimHidDevice::Options o;  // 1 kHz from the default motion
  StartDevice(o);
  ASSERT_EQ(olHIDOpen(2), 1);
  int total = 0;
  // Starting at -1 lets a first sample time of 0 pass the strictly increasing check.
  int64_t lastTime = -1;
  const bool done = orvel::test::WaitFor(
      [&] {
        const int n = olHIDGetDataPolling();
        for (int i = 0; i < n; ++i) {
          sShmHIDPackData r{};
          EXPECT_EQ(olHIDGetData(i, &r), 52);
          // The sample time carries the motion's time: the values must match it.
          const int64_t tNs = static_cast<int64_t>(r.sampleTime) * 25000;
          const auto expected = orvel::sim::DefaultHidMotion(tNs);
          EXPECT_NEAR(r.gyro[1], expected.gyro[1], 0.05);
          EXPECT_FLOAT_EQ(r.accel[1], 1.0f);
          EXPECT_EQ(r.worn, expected.worn ? 1 : 0);
          EXPECT_GT(static_cast<int64_t>(r.sampleTime), lastTime);
          lastTime = r.sampleTime;
          ++total;
        }
        // A poll may return any number of records, so the count is summed over polls until 100
        // have been checked.
        return total >= 100;
      },
      20000);
  EXPECT_TRUE(done) << total;
}

}  // namespace
