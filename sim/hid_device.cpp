// Simulated headset HID report stream.
#include "sim/hid_device.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/time_units.h"
#include "protocol/byte_order.h"
#include "sim/unix_listener.h"

namespace orvel::sim {
namespace {

// Builds sensor reports from a motion function of time and sends them to the readers connected to
// a Unix socket. Start opens the socket, publishes the hidraw entry and starts the threads:
// AcceptLoop adds readers to the client list, and StreamLoop samples the motion, encodes it and
// passes it to SendReport. Sending, accepting, unplugging and stopping share that list under one
// mutex. Stop ends both threads before it closes the descriptors they use.
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  orvel::protocol::WriteU16(b.data() + at, v);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  orvel::protocol::WriteU32(b.data() + at, v);
}
void PutF32(std::vector<uint8_t>& b, size_t at, float f) {
  orvel::protocol::WriteF32(b.data() + at, f);
}

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// One swing takes 4 s: the rate is 30 at 1 s, 0 at 2 s and -30 at 3 s. It sums to zero over a
// swing, so the heading returns to where it began instead of drifting.
double DefaultYawRateDegPerSec(int64_t tNs) {
  const double t = tNs * 1e-9;
  return 30.0 * std::sin(2.0 * kPi * 0.25 * t);
}

HidSample DefaultHidMotion(int64_t tNs) {
  HidSample s;
  const double t = tNs * 1e-9;
  s.worn = t >= 1.0;
  s.gyro[0] = 0.0f;
  s.gyro[1] = static_cast<float>(DefaultYawRateDegPerSec(tNs));
  s.gyro[2] = 0.0f;
  s.accel[0] = 0.0f;
  s.accel[1] = 1.0f;
  s.accel[2] = 0.0f;
  // The press is judged by the time within the current 10 s: at 12.1 s the cycle is 2.1, so the
  // button is down.
  const double cycle = std::fmod(t, 10.0);
  s.volumeUp = cycle >= 2.0 && cycle < 2.2;
  s.sampleTime = platform::SampleTimeFromNs(tNs);
  // Warming from about 46 to about 52 degrees over the first minutes (count falls as it warms).
  const int drop = static_cast<int>(std::min(t, 600.0) / 600.0 * 300.0);
  s.thermistor[0] = 2100;
  s.thermistor[1] = 2100;
  // The drop grows evenly to 300 counts at 600 s and then stays: 1898 at 300 s, 1748 from 600 s
  // on.
  s.thermistor[2] = static_cast<uint16_t>(2048 - drop);
  s.imuTemperature = 35.0f + static_cast<float>(std::min(t, 600.0) / 100.0);
  return s;
}

std::vector<uint8_t> EncodeHidReport(const HidSample& s, int kind) {
  // Kind 1 ends with the button byte at 26. The longer kind keeps the same first 27 bytes, leaves
  // byte 27 at zero and adds its fields from 28 to 43.
  std::vector<uint8_t> b(kind == 1 ? 27 : 44, 0);
  b[1] = s.worn ? 1 : 0;
  for (int k = 0; k < 3; ++k) {
    PutF32(b, 2 + 4 * k, s.gyro[k]);
    PutF32(b, 14 + 4 * k, s.accel[k]);
  }
  b[26] = (s.volumeUp ? 1 : 0) | (s.volumeDown ? 2 : 0) | (s.passthrough ? 4 : 0);
  if (kind != 1) {
    PutU16(b, 28, s.status);
    PutU32(b, 30, s.sampleTime);
    for (int k = 0; k < 3; ++k) PutU16(b, 34 + 2 * k, s.thermistor[k]);
    PutF32(b, 40, s.imuTemperature);
  }
  return b;
}

std::vector<uint8_t> HidReportDescriptor(int kind, bool withReportId) {
  // The report ID byte is not counted as data, so this is one less than the length EncodeHidReport
  // produces: 26 of 27 or 43 of 44. The two must change together.
  const uint8_t dataBytes = kind == 1 ? 26 : 43;
  std::vector<uint8_t> d = {0x06, 0x00, 0xFF,            // Usage Page (vendor)
                            0x09, 0x01,                  // Usage
                            0xA1, 0x01};                 // Collection (application)
  if (withReportId) d.insert(d.end(), {0x85, 0x01});     // Report ID 1
  // The logical maximum takes two bytes because HID items are signed: a single FF would read as
  // -1.
  d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF,      0x00,  // Logical 0..255
                     0x75, 0x08, 0x95, dataBytes,        // 8 bits x data bytes
                     0x09, 0x01, 0x81, 0x02,             // Input (data, variable)
                     0x75, 0x08, 0x95, 0x01,             // one output byte
                     0x09, 0x02, 0x91, 0x02,             // Output
                     0xC0});
  return d;
}

SimHidDevice::SimHidDevice(Options options) : options_(std::move(options)) {}

SimHidDevice::~SimHidDevice() { Stop(); }

bool SimHidDevice::Start(SimContext& context, std::string* error) {
  context_ = &context;
  socketPath_ = context.dir + "/hid.sock";
  // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one report. The socket listens
  // before the node is published, so a reader that finds the entry can connect at once. On failure
  // neither node nor threads exist yet.
  listenFd_ = ListenUnixSocket(socketPath_, SOCK_SEQPACKET, 8, "hid socket", error);
  if (listenFd_ < 0) return false;
  const std::string nodeDir = context.sysfs.AddNode("hidraw", options_.nodeName, socketPath_,
                                                    options_.vendorId, options_.productId);
  const auto descriptor = HidReportDescriptor(options_.kind, options_.withReportId);
  context.sysfs.WriteAttribute(nodeDir, "device/report_descriptor",
                               std::string(descriptor.begin(), descriptor.end()));
  stop_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  if (options_.rateHz > 0) streamThread_ = std::thread([this] { StreamLoop(); });
  return true;
}

void SimHidDevice::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int sndbuf = 1 << 20;  // room for well over the 64 reports a reader may leave queued
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.push_back(fd);
  }
}

void SimHidDevice::StreamLoop() {
  // Real time: the stream is paced by the host clock, one report per period.
  const int64_t periodNs = 1'000'000'000LL / options_.rateHz;
  // Device time starts at 0 when the stream starts, like the headset's sample counter at power-up.
  const int64_t streamStartNs = platform::MonotonicNowNs();
  const int64_t startNs = options_.epochNs != 0 ? options_.epochNs : streamStartNs;
  int64_t next = streamStartNs;
  // Rounds up to the first grid point not before the stream's start: with the epoch at 0, a start
  // at 2.5 ms and a 1 ms period, the first report is due at 3 ms. With an epoch still ahead,
  // device time begins negative.
  if (startNs < streamStartNs) {  // keep the reports on the epoch's period grid
    next = startNs + (streamStartNs - startNs + periodNs - 1) / periodNs * periodNs;
  }
  while (!stop_) {
    const int64_t now = platform::MonotonicNowNs();
    if (now < next) {
      // After the sleep the loop reads the clock again, so a sleep cut short by a signal does not
      // send early.
      const int64_t wait = next - now;
      timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                  static_cast<long>(wait % 1'000'000'000)};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    // The motion is sampled at the scheduled time, not the time of waking, so a late wake-up
    // delays a report without changing its contents.
    SendReport(EncodeHidReport(options_.motion(next - startNs), options_.kind));
    next += periodNs;
    // Fallen far behind (a stalled machine): skip the missed periods, staying on the period grid.
    const int64_t behind = platform::MonotonicNowNs() - next;
    // Up to 100 periods of delay are made up by sending back to back. Beyond that whole periods
    // are dropped: at 1000 Hz, 250.4 ms behind moves next by 250 ms.
    if (behind > 100 * periodNs) next += behind / periodNs * periodNs;
  }
}

int SimHidDevice::SendRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  int delivered = 0;
  // The index advances only when the client is kept, since erasing moves the next one into the
  // same slot.
  for (size_t i = 0; i < clients_.size();) {
    // The mutex is held here, so the send must not block on a slow reader. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of a signal that would end the process.
    const ssize_t n = ::send(clients_[i], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {  // the reader went away
      ::close(clients_[i]);
      clients_.erase(clients_.begin() + static_cast<long>(i));
      continue;
    }
    if (n >= 0) ++delivered;  // a full queue drops the report, as a device's buffers overflow
    ++i;
  }
  // Counts messages, not deliveries: it rises even with no reader connected.
  sent_.fetch_add(1);
  return delivered;
}

int SimHidDevice::SendReport(const std::vector<uint8_t>& report) {
  // An empty report has no ID byte to strip, and begin() + 1 would be past its end.
  if (options_.withReportId || report.empty()) return SendRaw(report);
  return SendRaw(std::vector<uint8_t>(report.begin() + 1, report.end()));
}

int SimHidDevice::ClientCount() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return static_cast<int>(clients_.size());
}

void SimHidDevice::Unplug() {
  // The entry goes first, so a reader that looks again after its hang-up no longer finds it.
  // context_ is null until Start.
  if (context_) context_->sysfs.RemoveNode("hidraw", options_.nodeName);
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (int fd : clients_) ::close(fd);
  clients_.clear();
}

void SimHidDevice::Stop() {
  // The threads are joined before any descriptor is closed, because AcceptLoop still polls
  // listenFd_ and could otherwise meet a reused number. A second call finds nothing left to join
  // or close.
  stop_ = true;
  if (streamThread_.joinable()) streamThread_.join();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (int fd : clients_) ::close(fd);
    clients_.clear();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  listenFd_ = -1;
}

std::string SimHidDevice::Describe() const {
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x:%04x", options_.vendorId, options_.productId);
  return "hid " + std::string(ids) + " " + socketPath_;
}

namespace {
// Constructing this object during static initialisation registers the factory under "hid", which
// makes devices with default options.
SimDeviceRegistrar g_hidRegistrar("hid", [] { return std::make_unique<SimHidDevice>(); });
}

}  // namespace orvel::sim
