// libFuzzer target: the headset HID channel: report descriptors, report decoding and the read
// loop, through a scripted report source. Input: the kind (first byte: 1 short, 2 long), the
// descriptor's length (one byte) and bytes, then the reports the device queues: a length byte
// and that many bytes each, where length 0xFF ends a poll (nothing more queued) and 0xFE is the
// device going away. Each poll is a Poll or a raw read, alternately.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "hid/hid_report.h"
#include "hid/hmd_hid_reader.h"

namespace {

class ScriptedReports final : public HidReportSource {
 public:
  explicit ScriptedReports(orvel::fuzz::Input in) : in_(in) {}

  ssize_t ReadReport(uint8_t* data, size_t room) override {
    if (!in_.Left()) {
      errno = EAGAIN;
      return -1;
    }
    const uint8_t n = in_.Byte();
    if (n == 0xFF) {
      errno = EAGAIN;
      return -1;
    }
    if (n == 0xFE) {
      errno = ENODEV;
      return -1;
    }
    const std::string_view report = in_.Take(n);
    std::memcpy(data, report.data(), std::min(room, report.size()));
    return ssize_t(report.size());
  }

  bool Done() const { return in_.Left() == 0; }

 private:
  orvel::fuzz::Input in_;
};

volatile float gSink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  const uint32_t kind = in.Byte() % 3;
  const std::string_view descriptor = in.Take(in.Byte());
  const auto* descriptorBytes = reinterpret_cast<const uint8_t*>(descriptor.data());

  // The pure decoders see the rest of the input as one report as well.
  const std::span<const uint8_t> rest(in.Data(), in.Left());
  sShmHIDPackData record{};
  if (orvel::hid::DecodeReport(rest, kind, &record)) gSink = gSink + record.temperature[0];
  gSink = gSink + float(orvel::hid::FailedThermistorMask(rest));
  for (size_t i = 0; i + 1 < rest.size() && i < 8; i += 2)
    gSink = gSink + orvel::hid::ThermistorCountToCelsius(uint16_t(rest[i] | rest[i + 1] << 8));

  auto owned = std::make_unique<ScriptedReports>(in);
  ScriptedReports* source = owned.get();
  HmdHidReader reader;
  const bool open = reader.Open(kind, std::move(owned),
                                std::span<const uint8_t>(descriptorBytes, descriptor.size()));
  const orvel::hid::DescriptorInfo info = orvel::hid::ParseReportDescriptor(
      std::span<const uint8_t>(descriptorBytes, descriptor.size()));
  // Open only on a descriptor that declares the kind's reports (it may still fail when the
  // device goes away during the flush).
  if (open &&
      !(info.valid && info.inputReportLength == (kind == 1 ? orvel::hid::kShortReportLength
                                                           : orvel::hid::kLongReportLength))) {
    std::abort();
  }
  if (!open) return 0;
  const size_t length = kind == 1 ? orvel::hid::kShortReportLength : orvel::hid::kLongReportLength;
  for (int poll = 0; reader.IsOpen() && !source->Done() && poll < 1000; ++poll) {
    if (poll % 2 == 0) {
      reader.Poll();
      for (const auto& r : reader.Records()) gSink = gSink + r.gyro[0] + r.imuTemperature;
    } else {
      std::vector<std::vector<uint8_t>> reports;
      const int count =
          kind == 1 ? reader.ReadShortReports(reports) : reader.ReadLongReports(reports);
      if (count >= 0 && size_t(count) != reports.size()) std::abort();
      for (const auto& r : reports)
        if (r.size() != length) std::abort();
    }
  }
  return 0;
}
