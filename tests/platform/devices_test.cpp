// Device discovery over a fake sysfs tree, the hot-plug monitor and serial ports on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/device_monitor.h"
#include "platform/serial_port.h"
#include "platform/sysfs.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "tests/common/test_env.h"

namespace orvel::platform {
namespace {

class SysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempSubdir("sysfs");
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { unsetenv("ORVEL_SYSFS_ROOT"); }
  std::string root_;
};

TEST_F(SysfsTest, FindsNodesByUsbId) {
  sim::FakeSysfs fake(root_);
  fake.AddNode("tty", "ttySIM1", "/tmp/sim/pts-b", 0x1915, 0x5210, 0);
  fake.AddNode("tty", "ttySIM0", "/tmp/sim/pts-a", 0x7C3A, 0x9FED, 2, "SN123");
  std::string hidDir = fake.AddNode("hidraw", "hidraw0", "/tmp/sim/hid", 0x7C3A, 0x9FED, 1);
  fake.WriteAttribute(hidDir, "device/report_descriptor", std::string("\x06\x00\xff", 3));

  EXPECT_TRUE(UsingSimulatedSysfs());
  auto all = ListUsbNodes("tty");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].devNode, "/tmp/sim/pts-a");  // sorted by node
  auto mcu = FindUsbNodes("tty", 0x7C3A, 0x9FED);
  ASSERT_EQ(mcu.size(), 1u);
  EXPECT_EQ(mcu[0].name, "ttySIM0");
  EXPECT_EQ(mcu[0].serial, "SN123");
  EXPECT_EQ(mcu[0].interfaceNumber, 2);
  EXPECT_TRUE(FindUsbNodes("tty", 0x7C3A, 0xA014).empty());

  auto hid = FindUsbNodes("hidraw", 0x7C3A, 0x9FED);
  ASSERT_EQ(hid.size(), 1u);
  EXPECT_EQ(ReadNodeAttribute(hid[0], "device/report_descriptor"), std::string("\x06\x00\xff", 3));
  EXPECT_FALSE(ReadNodeAttribute(hid[0], "../../../idVendor"));

  fake.RemoveNode("tty", "ttySIM0");
  EXPECT_TRUE(FindUsbNodes("tty", 0x7C3A, 0x9FED).empty());
  EXPECT_TRUE(ListUsbNodes("video4linux").empty());
}

TEST_F(SysfsTest, MonitorReportsAddAndRemove) {
  sim::FakeSysfs fake(root_);
  std::mutex m;
  std::vector<std::string> events;
  DeviceMonitor monitor;
  std::string error;
  ASSERT_TRUE(monitor.Start(
      {"tty"},
      [&](const std::string& sub, const std::string& action) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(sub + ":" + action);
      },
      &error))
      << error;
  auto seen = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(m);
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  // Adding the first node also creates its class folder: one or two "add" events, depending on
  // whether the monitor watched the new folder before the node appeared in it.
  fake.AddNode("tty", "ttySIM0", "/tmp/x", 0x1915, 0x5210);
  ASSERT_TRUE(test::WaitFor([&] { return seen("tty:add"); }, 10000));
  fake.RemoveNode("tty", "ttySIM0");
  ASSERT_TRUE(test::WaitFor([&] { return seen("tty:remove"); }, 10000));
  fake.AddNode("hidraw", "hidraw0", "/tmp/y", 1, 2);  // not watched
  // A second node in the watched folder is reported too, after the removal.
  fake.AddNode("tty", "ttySIM1", "/tmp/z", 0x1915, 0x5210);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return events.back() == "tty:add";
      },
      10000));
  monitor.Stop();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(events.front(), "tty:add");
  for (const auto& e : events) EXPECT_TRUE(e == "tty:add" || e == "tty:remove") << e;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "tty:remove");
}

// Answers "ping\r" with "pong\r" and can send a reply slowly: "slow\r" gets "a" at once, then,
// once the test lets it go on, "b" and 150 ms later "c".
class EchoModel : public sim::DeviceModel {
 public:
  void OnHostBytes(const uint8_t* data, size_t size) override {
    line_.append(reinterpret_cast<const char*>(data), size);
    if (line_ == "ping\r") Send(std::string("pong\r"));
    if (line_ == "slow\r") {
      Send(std::string("a"));
      {
        std::unique_lock<std::mutex> lock(mutex_);
        goOn_.wait(lock, [this] { return goOnAllowed_; });
      }
      Send(std::string("b"));
      usleep(150000);
      Send(std::string("c"));
    }
    if (line_.back() == '\r') line_.clear();
  }
  void GoOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    goOnAllowed_ = true;
    goOn_.notify_all();
  }
  std::string line_;

 private:
  std::mutex mutex_;
  std::condition_variable goOn_;
  bool goOnAllowed_ = false;
};

TEST(SerialPort, TalksToAPtyPeerWithDeadlines) {
  EchoModel model;
  sim::PtyDevice device(model);
  // Whatever happens, the device thread is never left waiting (it is joined when the device goes).
  struct LetGo {
    EchoModel& model;
    ~LetGo() { model.GoOn(); }
  } letGo{model};
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  auto port = SerialPort::Open(device.SlavePath(), 115200, &error);
  ASSERT_TRUE(port) << error;

  bool busy = false;
  EXPECT_FALSE(SerialPort::Open(device.SlavePath(), 115200, &error, &busy));
  EXPECT_TRUE(busy);

  char buf[64];
  size_t got = 0;
  EXPECT_EQ(port->Read(buf, sizeof buf, &got, {20, 0}), SerialPort::ReadStatus::kTimeout);
  ASSERT_TRUE(port->Write("ping\r", 5));
  ASSERT_EQ(port->Read(buf, 5, &got, {10000, 0}), SerialPort::ReadStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "pong\r");

  // A short inter-byte deadline ends the read after the first byte of a slow reply (the device
  // holds the rest back until the read returned); a long one collects a reply with a gap.
  ASSERT_TRUE(port->Write("slow\r", 5));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(port->Read(buf, sizeof buf, &got, {20000, 30}), SerialPort::ReadStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "a");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the total
  model.GoOn();
  ASSERT_EQ(port->Read(buf, 2, &got, {10000, 3000}), SerialPort::ReadStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "bc");

  device.Unplug();
  EXPECT_EQ(port->Read(buf, sizeof buf, &got, {200, 0}), SerialPort::ReadStatus::kHangUp);
  EXPECT_FALSE(SerialPort::Open("/nonexistent/tty", 115200, &error));
}

}  // namespace
}  // namespace orvel::platform
