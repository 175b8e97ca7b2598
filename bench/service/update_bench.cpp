// Firmware update and dataset recorder: how much the update manager and the protocol add to the
// simulated receiver's own handling of a 256 KiB image (sleeps at zero), the cost of handing a
// record to the recorder on a producer thread, and the writer's JPEG time per frame. Every figure
// is printed beside a baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/firmware_update_messages.h"
#include "protocol/radio_messages.h"
#include "service/data_set_helper.h"
#include "service/firmware_update_manager.h"
#include "service/radio/radio_frame.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/radio_receiver.h"
#include "tests/common/skip_long_waits_clock.h"
#include "tests/radio/sim_linked_protocol.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fw = tamo::fwupdate;
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr size_t kImageSize = 256 * 1024;

// The frames of one whole update as the receiver would take them, fed straight to a fresh
// simulated receiver: its own handling time, the baseline of the update.
double RawReceiverSeconds(int type, const std::vector<uint8_t>& image) {
  orvel::sim::RadioReceiverModel model;
  model.sendToHost = [](const uint8_t*, size_t) {};
  std::vector<std::vector<uint8_t>> payloads;
  const uint16_t crc = fw::Crc16Kermit(image);
  if (type == 0) {
    payloads.push_back({fw::kBootEnter});
    payloads.push_back(fw::BootPackageInfo(uint32_t(image.size()), crc));
    for (int i = 0; i < 3; ++i) payloads.push_back(fw::BootStart());
  } else {
    payloads.push_back(fw::ControllerStart(uint8_t(type), uint32_t(image.size()), crc));
  }
  for (size_t at = 0; at < image.size(); at += fw::kPacketSize) {
    const size_t n = std::min<size_t>(fw::kPacketSize, image.size() - at);
    const uint16_t index = uint16_t(at / fw::kPacketSize);
    payloads.push_back(type == 0 ? fw::BootData(index, image.data() + at, n)
                                 : fw::ControllerData(uint8_t(type), index, image.data() + at, n));
  }
  payloads.push_back(type == 0 ? fw::BootFinish() : fw::ControllerBitmapRequest(uint8_t(type)));
  if (type != 0) payloads.push_back(fw::ControllerFinish(uint8_t(type)));
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& p : payloads)
    frames.push_back(tamo::radio::MakeFrame(tamo::radio::kCmdFirmwareUpgrade, p));
  const auto t0 = Steady::now();
  for (const auto& f : frames) model.OnHostBytes(f.data(), f.size());
  return Seconds(Steady::now() - t0);
}

void BM_UpdateOverSimulatedLink(benchmark::State& state) {
  const int type = int(state.range(0));
  orvel::platform::TestClock clock;  // every wait of the update passes at once
  orvel::platform::ScopedClock scoped(clock);
  const std::vector<uint8_t> image =
      orvel::sim::RadioReceiverModel::MakeFirmwareImage({1, 2, 3}, kImageSize);
  char path[64];
  std::snprintf(path, sizeof path, "%s_%04X.bin", type == 0 ? "FP" : "ControllerApp",
                unsigned(fw::Crc16Kermit(image)));
  double host = 0, raw = 0;
  int64_t runs = 0;
  bool ok = true;
  for (auto _ : state) {
    tamo::DongleTimerService timers;
    orvel::sim::RadioReceiverModel model;
    tamo::SimLinkedProtocol proto(timers, model);
    tamo::FirmwareUpdateManager manager;
    std::string result;
    manager.SetFirmwareHelper(&proto);
    manager.SetProgressCallback(
        [&](bool final, ZC::DeviceType, float, std::string, std::string r, std::string) {
          if (final) result = r;
        });
    const auto t0 = Steady::now();
    manager.Start(uint32_t(type), image, path);
    manager.WaitIdle();
    host += Seconds(Steady::now() - t0);
    manager.Shutdown();
    ok = ok && result == "success";
    raw += RawReceiverSeconds(type, image);
    ++runs;
  }
  if (!ok) state.SkipWithError("an update failed");
  const double kib = double(kImageSize) / 1024.0 * double(runs);
  state.counters["receiver_only_KiBps"] = kib / raw;
  state.counters["update_KiBps"] = kib / host;
  state.counters["pct_of_receiver_only"] = 100.0 * raw / host;
}
BENCHMARK(BM_UpdateOverSimulatedLink)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("device")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// --- Paced update in real time over a pseudo-terminal ---
//
// The update's own pacing: each controller packet is followed by a 9 ms pause, each receiver
// packet waits for its acknowledgement. The simulated line carries bytes at the receiver's baud
// rate: a frame written by the host takes its transfer time before the write returns, and an
// update reply takes its transfer time before it reaches the host (the receiver answers at once).
// So the pacing allows, per packet, 9 ms + the data frame's transfer time (controller), or the
// data frame's + the acknowledgement's transfer times (receiver). The product's transfer phase
// (from the "dtu" event to the "updating" event at 100 %) is measured against that, and against a
// minimal sender writing the same frames with the same pauses and waits on a pty of its own.

constexpr size_t kPacedImageSize = 16 * 1024;
constexpr int64_t kControllerPauseNs = 9'000'000;

int64_t LineNs(size_t bytes) {  // 10 bits per byte on the line
  return int64_t(bytes) * 10 * 1'000'000'000 / tamo::UartManager::kBaudRate;
}
void HoldLine(size_t bytes) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(LineNs(bytes)));
}

// The receiver's update replies take their time on the line towards the host.
void PaceUpdateReplies(orvel::sim::RadioReceiverModel& model) {
  auto inner = model.sendToHost;
  model.sendToHost = [inner](const uint8_t* d, size_t n) {
    if (n >= 8 && tamo::radio::ReadU16(d + 6) == tamo::radio::kCmdFirmwareUpgrade) HoldLine(n);
    inner(d, n);
  };
}

// The product's protocol on the paced line.
class PacedLineProtocol : public tamo::FirmwareProtocol {
 public:
  ~PacedLineProtocol() override { Shutdown(); }

 protected:
  bool SendFrame(const uint8_t* f, uint32_t n) override {
    HoldLine(n);
    return FirmwareProtocol::SendFrame(f, n);
  }
};

size_t DataFrameBytes(int type, size_t length) {
  const std::vector<uint8_t> data(length);
  return tamo::radio::MakeFrame(tamo::radio::kCmdFirmwareUpgrade,
                                type == 0
                                    ? fw::BootData(0, data.data(), length)
                                    : fw::ControllerData(uint8_t(type), 0, data.data(), length))
      .size();
}
size_t AckFrameBytes() {
  return tamo::radio::MakeFrame(tamo::radio::kCmdFirmwareUpgrade,
                                fw::BootReplyPayload(fw::kBootKindData, true))
      .size();
}

// What the pacing allows for the transfer of `image`, in seconds.
double PacedSeconds(int type, size_t size) {
  int64_t ns = 0;
  for (size_t at = 0; at < size; at += fw::kPacketSize) {
    const size_t n = std::min<size_t>(fw::kPacketSize, size - at);
    ns += LineNs(DataFrameBytes(type, n)) +
          (type == 0 ? LineNs(AckFrameBytes()) : kControllerPauseNs);
  }
  return double(ns) * 1e-9;
}

// The minimal sender: its own pty and receiver, the same frames, the same pauses and waits.
double MinimalSenderSeconds(int type, const std::vector<uint8_t>& image) {
  orvel::sim::RadioReceiverModel model;
  orvel::sim::PtyDevice pty(model);
  if (!pty.Start()) return -1;
  PaceUpdateReplies(model);
  const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  auto send = [&](const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> f =
        tamo::radio::MakeFrame(tamo::radio::kCmdFirmwareUpgrade, payload);
    HoldLine(f.size());
    return ::write(fd, f.data(), f.size()) == ssize_t(f.size());
  };
  auto readExactly = [&](size_t want) {
    uint8_t buf[256];
    size_t got = 0;
    while (got < want) {
      if (!orvel::platform::PollReadable(fd, 2'000'000'000)) return false;
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got));
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  };
  const uint16_t crc = fw::Crc16Kermit(image);
  const size_t ack = AckFrameBytes();
  bool ok = true;
  if (type == 0) {
    ok = send({fw::kBootEnter}) && send(fw::BootPackageInfo(uint32_t(image.size()), crc)) &&
         readExactly(ack) && send(fw::BootStart()) && readExactly(ack);
  } else {
    const size_t ready =
        tamo::radio::MakeFrame(tamo::radio::kCmdFirmwareUpgrade,
                               fw::ControllerReplyPayload(uint8_t(type), fw::kCtrlReady, {}))
            .size();
    ok =
        send(fw::ControllerStart(uint8_t(type), uint32_t(image.size()), crc)) && readExactly(ready);
  }
  const auto t0 = Steady::now();
  for (size_t at = 0; ok && at < image.size(); at += fw::kPacketSize) {
    const size_t n = std::min<size_t>(fw::kPacketSize, image.size() - at);
    const uint16_t index = uint16_t(at / fw::kPacketSize);
    if (type == 0) {
      ok = send(fw::BootData(index, image.data() + at, n)) && readExactly(ack);
    } else {
      ok = send(fw::ControllerData(uint8_t(type), index, image.data() + at, n));
      std::this_thread::sleep_for(std::chrono::nanoseconds(kControllerPauseNs));
    }
  }
  const double seconds = Seconds(Steady::now() - t0);
  ::close(fd);
  pty.Stop();
  return ok ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_PacedUpdateOverPty(benchmark::State& state) {
  const int type = int(state.range(0));
  char tmpl[] = "/tmp/orvel-bench-update-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("ORVEL_SYSFS_ROOT", root.c_str(), 1);
  // Real time, but the mode changes' and the restart's waits of a second and more pass at once.
  orvel::test::SkipLongWaitsClock clock;
  orvel::platform::ScopedClock scoped(clock);
  const std::vector<uint8_t> image =
      orvel::sim::RadioReceiverModel::MakeFirmwareImage({1, 2, 3}, kPacedImageSize);
  char path[64];
  std::snprintf(path, sizeof path, "%s_%04X.bin", type == 0 ? "FP" : "ControllerApp",
                unsigned(fw::Crc16Kermit(image)));
  const double paced = PacedSeconds(type, image.size());
  std::vector<double> product, minimal;
  bool ok = true;
  {
    orvel::sim::FakeSysfs sysfs(root);
    orvel::sim::SimRadioReceiver receiver(sysfs);
    ok = receiver.Plug();
    PaceUpdateReplies(receiver.Model());
    PacedLineProtocol proto;
    ok = ok && proto.Initialize();
    for (int i = 0; ok && i < 1500 && !proto.DataFlowStarted(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tamo::FirmwareUpdateManager manager;
    manager.SetFirmwareHelper(&proto);
    std::mutex mutex;
    Steady::time_point dtu, sent;
    std::string result;
    manager.SetProgressCallback(
        [&](bool final, ZC::DeviceType, float percent, std::string st, std::string r, std::string) {
          std::lock_guard<std::mutex> lock(mutex);
          if (st == "dtu") dtu = Steady::now();
          if (st == "updating" && percent >= 1.0f && sent < dtu) sent = Steady::now();
          if (final) result = r;
        });
    for (auto _ : state) {
      if (!ok) break;
      manager.Start(uint32_t(type), image, path);
      manager.WaitIdle();
      ok = result == "success" && sent > dtu;
      product.push_back(Seconds(sent - dtu));
      minimal.push_back(MinimalSenderSeconds(type, image));
      ok = ok && minimal.back() > 0;
    }
    manager.Shutdown();
  }
  unsetenv("ORVEL_SYSFS_ROOT");
  std::filesystem::remove_all(root);
  if (!ok) {
    state.SkipWithError("an update failed");
    return;
  }
  const double kib = double(kPacedImageSize) / 1024.0;
  state.counters["pacing_allows_KiBps"] = kib / paced;
  state.counters["update_KiBps"] = kib / Median(product);
  state.counters["minimal_sender_KiBps"] = kib / Median(minimal);
  state.counters["update_of_pacing"] = paced / Median(product);
  state.counters["minimal_of_pacing"] = paced / Median(minimal);
}
BENCHMARK(BM_PacedUpdateOverPty)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("device")
    ->Unit(benchmark::kSecond)
    ->Iterations(5);

// A recording in a folder of its own, for the recorder's figures.
struct RecordingFolder {
  std::string dir;
  RecordingFolder() {
    char tmpl[] = "/tmp/orvel-bench-recorder-XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) dir.clear();
  }
  ~RecordingFolder() {
    if (chdir("/") == 0) std::filesystem::remove_all(dir);
  }
};

// ns per record handed over on a producer thread, beside a plain copy of the same bytes.
void BM_RecorderAdd(benchmark::State& state) {
  RecordingFolder folder;
  tamo::DataSetHelper rec;
  rec.Start();
  const bool image = state.range(0) == 1;
  std::vector<uint8_t> frame(1280 * 480, 7), copy(frame.size());
  const float v3[3] = {1, 2, 3}, v4[4] = {1, 0, 0, 0};
  const int16_t i3[3] = {1, 2, 3};
  double add = 0, memcpyBase = 0;
  uint64_t t = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    if (image) {
      rec.AddImage(++t, 0, frame.data(), 1280, 480);
    } else {
      rec.AddHandImu(1, i3, i3, ++t);
      rec.AddHandPose(1, v3, v4, t);
    }
    const auto t1 = Steady::now();
    std::memcpy(copy.data(), frame.data(), image ? frame.size() : 2 * 32);
    benchmark::DoNotOptimize(copy.data());
    add += Seconds(t1 - t0);
    memcpyBase += Seconds(Steady::now() - t1);
    ++n;
    if (image && n % 50 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the writer keep up
  }
  rec.Stop();
  state.counters["add_ns"] = 1e9 * add / double(n);
  state.counters["memcpy_ns"] = 1e9 * memcpyBase / double(n);
  state.counters["dropped"] = double(rec.Dropped());
}
BENCHMARK(BM_RecorderAdd)->Arg(0)->Arg(1)->ArgName("image")->Iterations(200);

// The writer's time per frame: JPEG encoding and writing of the 1280 x 960 image, beside writing
// the raw bytes of the same image.
void BM_RecorderJpeg(benchmark::State& state) {
  RecordingFolder folder;
  cv::Mat canvas = cv::Mat::zeros(960, 1280, CV_8UC1);
  cv::randu(canvas.rowRange(480, 960), 0, 255);
  double jpeg = 0, rawWrite = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    cv::imwrite(folder.dir + "/frame.jpg", canvas);
    const auto t1 = Steady::now();
    if (FILE* f = std::fopen((folder.dir + "/frame.raw").c_str(), "wb")) {
      std::fwrite(canvas.data, 1, canvas.total(), f);
      std::fclose(f);
    }
    jpeg += Seconds(t1 - t0);
    rawWrite += Seconds(Steady::now() - t1);
    ++n;
  }
  state.counters["jpeg_ms"] = 1000.0 * jpeg / double(n);
  state.counters["raw_write_ms"] = 1000.0 * rawWrite / double(n);
}
BENCHMARK(BM_RecorderJpeg)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
