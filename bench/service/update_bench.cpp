// Firmware update and dataset recorder: how much the update manager and the protocol add to the
// simulated receiver's own handling of a 256 KiB image (sleeps at zero), the cost of handing a
// record to the recorder on a producer thread, and the writer's JPEG time per frame. Every figure
// is printed beside a baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
#include "sim/radio_receiver.h"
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
