// The radio link against the simulated receiver on a real pseudo-terminal, found through a fake
// sysfs tree: streaming at the receiver's rate, faults on the line, unplug and replug.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/utf.h"
#include "service/radio/firmware_protocol.h"
#include "sim/radio_receiver.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

using orvel::test::WaitFor;

class RadioLink : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = orvel::test::MakeTempSubdir("sysfs");
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(root_);
    receiver_ = std::make_unique<orvel::sim::SimRadioReceiver>(*sysfs_);
  }
  void TearDown() override {
    proto_.reset();
    receiver_.reset();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  void MakeProtocol() {
    proto_ = std::make_unique<FirmwareProtocol>();
    proto_->SetImuCallback([this](TvrHandImuRawData* s) {
      if (s->hand == 1) {
        leftTs_ = s->timestampNs;
        ++left_;
      }
      if (s->hand == 2) {
        rightTs_ = s->timestampNs;
        ++right_;
      }
    });
    proto_->SetTimestampOffsetCallback([this](uint64_t, uint64_t, uint64_t) { ++stamps_; });
    proto_->SetConnectionStateCallback([this](ZC::DeviceType d, bool c) {
      if (d != ZC::kDeviceLeftController) return;
      leftConnected_ = c;
      ++leftEvents_;
    });
  }
  uint64_t Samples() const { return left_.load() + right_.load(); }

  std::string root_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimRadioReceiver> receiver_;
  std::unique_ptr<FirmwareProtocol> proto_;
  std::atomic<uint64_t> left_{0}, right_{0}, stamps_{0};
  std::atomic<uint64_t> leftTs_{0}, rightTs_{0};  // receiver time of each hand's newest sample
  std::atomic<bool> leftConnected_{false};
  std::atomic<int> leftEvents_{0};
};

TEST_F(RadioLink, StreamsBothControllersAtTheReceiversRate) {
  ASSERT_TRUE(receiver_->Plug());
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  ASSERT_TRUE(WaitFor([&] { return proto_->IsOpen() && proto_->DataFlowStarted(); }, 15000));
  EXPECT_EQ(proto_->GetPortName(), receiver_->DevicePath());

  // Line settings as the receiver needs them.
  int fd = open(receiver_->DevicePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_EQ(cfgetispeed(&tio), speed_t(B460800));
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);

  // The rate is measured on the receiver's clock (the time stamps the samples carry), so a busy
  // machine that delays the reading does not change it; a lost sample would. A window in which the
  // simulated receiver itself fell behind (it then skips samples rather than flood the line) says
  // nothing about the link and is measured again.
  ASSERT_TRUE(WaitFor([&] { return left_ > 50 && right_ > 50; }, 15000));
  auto& model = receiver_->Model();
  for (int window = 1;; ++window) {
    const uint64_t skipped0 = model.ImuSamplesSkipped(1) + model.ImuSamplesSkipped(2);
    const uint64_t l0 = left_, r0 = right_, lt0 = leftTs_, rt0 = rightTs_;
    ASSERT_TRUE(WaitFor([&] { return left_ > l0 + 250 && right_ > r0 + 250; }, 20000));
    const uint64_t l1 = left_, r1 = right_, lt1 = leftTs_, rt1 = rightTs_;
    if (model.ImuSamplesSkipped(1) + model.ImuSamplesSkipped(2) != skipped0 && window < 5) continue;
    EXPECT_NEAR(double(l1 - l0) / (double(lt1 - lt0) * 1e-9), 250.0, 40.0);
    EXPECT_NEAR(double(r1 - r0) / (double(rt1 - rt0) * 1e-9), 250.0, 40.0);
    break;
  }
  EXPECT_GT(stamps_.load(), 10u);
  // The keep-alive tick reports the controllers and keeps the clock synchronised.
  EXPECT_TRUE(WaitFor([&] { return leftConnected_.load(); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return proto_->ReceiverToHostOffset() != 0; }, 15000));
}

TEST_F(RadioLink, BadFramesOnTheLineCostOnlyThemselves) {
  ASSERT_TRUE(receiver_->Plug());
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  ASSERT_TRUE(WaitFor([&] { return Samples() > 100; }, 15000));
  auto& model = receiver_->Model();
  model.CorruptNextImuFrames(5);
  ASSERT_TRUE(WaitFor([&] { return proto_->BadFrameCount() >= 5; }, 10000));
  model.TearNextImuFrames(5);
  ASSERT_TRUE(WaitFor([&] { return proto_->BadFrameCount() >= 10; }, 10000));

  // Pausing stops the IMU flow: then every good frame the receiver sent arrives. The stop
  // request waits for its reply in real time; a reply held up by a busy machine still ends the
  // flow, and the reader may be behind by a few frames.
  proto_->Pause();
  ASSERT_TRUE(WaitFor([&] { return !proto_->DataFlowStarted(); }, 10000));
  EXPECT_TRUE(WaitFor(
      [&] {
        return left_.load() == model.ImuFramesSent(1) && right_.load() == model.ImuFramesSent(2);
      },
      10000))
      << left_.load() << "/" << model.ImuFramesSent(1) << " " << right_.load() << "/"
      << model.ImuFramesSent(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(left_.load(), model.ImuFramesSent(1));
  EXPECT_EQ(right_.load(), model.ImuFramesSent(2));
  const uint64_t paused = Samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Samples(), paused);

  proto_->Resume();
  EXPECT_TRUE(WaitFor([&] { return proto_->DataFlowStarted(); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return Samples() > paused + 100; }, 10000));
}

TEST_F(RadioLink, ReceiverPluggedAfterStartAndReplugged) {
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());  // an absent receiver is no failure
  EXPECT_FALSE(proto_->IsOpen());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(receiver_->Plug());
  ASSERT_TRUE(WaitFor([&] { return Samples() > 50; }, 15000));

  receiver_->Unplug();
  ASSERT_TRUE(WaitFor([&] { return !proto_->IsOpen(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t during = Samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Samples(), during);

  ASSERT_TRUE(receiver_->Plug());
  ASSERT_TRUE(WaitFor([&] { return proto_->IsOpen(); }, 15000));
  EXPECT_EQ(proto_->GetPortName(), receiver_->DevicePath());
  EXPECT_TRUE(WaitFor([&] { return Samples() > during + 100; }, 15000));
}

TEST_F(RadioLink, SilentControllerGoneOnceAndBackOnce) {
  ASSERT_TRUE(receiver_->Plug());
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  ASSERT_TRUE(WaitFor([&] { return leftConnected_.load(); }, 15000));
  EXPECT_EQ(leftEvents_.load(), 1);
  receiver_->Model().SetControllerActive(1, false);
  ASSERT_TRUE(WaitFor([&] { return !leftConnected_.load(); }, 15000));
  EXPECT_TRUE(proto_->IsRightConnected());
  receiver_->Model().SetControllerActive(1, true);
  ASSERT_TRUE(WaitFor([&] { return leftConnected_.load(); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(leftEvents_.load(), 3);  // connected, gone, back: each reported once
}

TEST_F(RadioLink, ReceiverInBootModeStreamsNothing) {
  receiver_->Model().SetBootMode(true);
  ASSERT_TRUE(receiver_->Plug());
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  ASSERT_TRUE(WaitFor([&] { return proto_->IsBootMode(); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Samples(), 0u);
  // The receiver leaves its boot loader; a restart (the one the 15 s time-out triggers) streams.
  receiver_->Model().SetBootMode(false);
  // The restart waits for the receiver's answer in real time (a few 100 ms tries); a busy machine
  // can hold the answer up past them, and the keep-alive tick would then restart the flow again.
  EXPECT_TRUE(WaitFor([&] { return proto_->ReStartDataFlow(); }, 15000));
  EXPECT_FALSE(proto_->IsBootMode());
  EXPECT_TRUE(WaitFor([&] { return Samples() > 50; }, 10000));
}

TEST_F(RadioLink, ClockOffsetFollowsADriftingReceiver) {
  receiver_->Model().SetClockOffsetNs(3'000'000'000);  // receiver clock ahead of the host
  receiver_->Model().SetClockDriftPpm(400);
  ASSERT_TRUE(receiver_->Plug());
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  ASSERT_TRUE(WaitFor([&] { return proto_->ReceiverToHostOffset() != 0; }, 20000));
  // Host time = receiver time + offset: the offset is about minus the receiver's lead, plus the
  // assumed 2 ms request latency, minus the time the request really took to reach the receiver.
  // The synchroniser takes any reply within 12 ms, so on a loaded machine that last term may be
  // anything up to 12 ms; the offset must stay in that window while the receiver drifts.
  for (int i = 0; i < 2; ++i) {
    const int64_t now = orvel::platform::MonotonicNowNs();
    const int64_t truth = now - int64_t(receiver_->Model().ReceiverTimeNs(now)) + 2'000'000;
    const int64_t offset = int64_t(proto_->ReceiverToHostOffset());
    EXPECT_LE(offset, truth + 1'000'000);
    EXPECT_GE(offset, truth - 12'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  }
}

TEST_F(RadioLink, PortBusyAtStartIsRetried) {
  ASSERT_TRUE(receiver_->Plug());
  auto holder = orvel::platform::SerialPort::Open(receiver_->DevicePath(), 0);
  ASSERT_TRUE(holder);
  MakeProtocol();
  ASSERT_TRUE(proto_->Initialize());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(proto_->IsOpen());
  holder.reset();
  EXPECT_TRUE(WaitFor([&] { return Samples() > 50; }, 15000));
}

TEST_F(RadioLink, WritesWhileClosedFail) {
  MakeProtocol();
  const uint8_t byte = 0;
  EXPECT_FALSE(proto_->uart_write(&byte, 1));
  EXPECT_TRUE(UartManager::FindDonglePort().empty());
  // A tty with the right id is found; one with another id is not.
  sysfs_->AddNode("tty", "ttyUSB0", "/dev/null-not-a-port", 0x1915, 0x5211);
  EXPECT_TRUE(UartManager::FindDonglePort().empty());
  ASSERT_TRUE(receiver_->Plug());
  EXPECT_EQ(orvel::platform::WideToUtf8(UartManager::FindDonglePort()), receiver_->DevicePath());
}

}  // namespace
}  // namespace tamo
