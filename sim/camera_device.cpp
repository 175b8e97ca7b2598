// Simulated headset cameras.
#include "sim/camera_device.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

#include "platform/clock.h"
#include "sim/unix_listener.h"

namespace orvel::sim {
namespace fsp = orvel::framestream;

uint8_t PatternStereoSource::Left(int x, int y, uint32_t n) {
  const uint8_t v = static_cast<uint8_t>((x * 3 + y) & 0xFF);
  return n % 2 ? static_cast<uint8_t>(255 - v) : v;
}
uint8_t PatternStereoSource::Right(int x, int y, uint32_t n) {
  const uint8_t v = static_cast<uint8_t>((x * 5 + 2 * y + 1) & 0xFF);
  return n % 2 ? static_cast<uint8_t>(255 - v) : v;
}
void PatternStereoSource::Render(uint32_t n, int64_t, int w, int h, uint8_t* left, uint8_t* right) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      left[static_cast<size_t>(y) * w + x] = Left(x, y, n);
      right[static_cast<size_t>(y) * w + x] = Right(x, y, n);
    }
  }
}

void PatternColourSource::Bar(int x, int width, uint8_t bgr[3]) {
  static const uint8_t kBars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                      {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                      {235, 16, 16},   {16, 16, 16}};
  const int bar = std::min(7, x * 8 / std::max(1, width));
  std::memcpy(bgr, kBars[bar], 3);
}
void PatternColourSource::Render(uint32_t, int64_t, int w, int h, uint8_t* bgr) {
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; ++x) Bar(x, w, &row[static_cast<size_t>(x) * 3]);
  for (int y = 0; y < h; ++y)
    std::memcpy(bgr + static_cast<size_t>(y) * w * 3, row.data(), row.size());
}

std::vector<uint8_t> BuildStereoFrame(const uint8_t* left, const uint8_t* right, int w, int h,
                                      uint32_t frameNumber, uint16_t timeCode) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y) {
    std::memcpy(&f[static_cast<size_t>(y) * w * 2], left + static_cast<size_t>(y) * w,
                static_cast<size_t>(w));
    std::memcpy(&f[static_cast<size_t>(y) * w * 2 + w], right + static_cast<size_t>(y) * w,
                static_cast<size_t>(w));
  }
  uint8_t* last = &f[static_cast<size_t>(h - 1) * w * 2];
  last[2] = timeCode >> 8;
  last[3] = timeCode & 0xFF;
  last[4] = frameNumber >> 24;
  last[5] = (frameNumber >> 16) & 0xFF;
  last[6] = (frameNumber >> 8) & 0xFF;
  last[7] = frameNumber & 0xFF;
  return f;
}

std::vector<uint8_t> BgrToYuy2(const uint8_t* bgr, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  const size_t pairs = static_cast<size_t>(w) * h / 2;
  for (size_t p = 0; p < pairs; ++p) {
    int u = 0, v = 0;
    for (int k = 0; k < 2; ++k) {
      const uint8_t* px = bgr + (2 * p + k) * 3;
      const int b = px[0], g = px[1], r = px[2];
      out[4 * p + 2 * k] =
          static_cast<uint8_t>(std::clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, 0, 255));
      u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
      v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    }
    out[4 * p + 1] = static_cast<uint8_t>(std::clamp(u / 2, 0, 255));
    out[4 * p + 3] = static_cast<uint8_t>(std::clamp(v / 2, 0, 255));
  }
  return out;
}

SimCameraDevice::SimCameraDevice(Options options) : options_(std::move(options)) {
  const bool stereo = options_.kind == Kind::kStereo;
  if (options_.nodeName.empty()) options_.nodeName = stereo ? "video0" : "video2";
  if (options_.productId == 0) options_.productId = stereo ? 0xA018 : 0xA017;
  if (options_.formats.empty()) {
    options_.formats.push_back(stereo ? fsp::FormatEntry{fsp::kFourccYuyv, 640, 480, 1, 60}
                                      : fsp::FormatEntry{fsp::kFourccYuyv, 1632, 1224, 1, 30});
  }
  if (stereo && !options_.stereoSource)
    options_.stereoSource = std::make_shared<PatternStereoSource>();
  if (!stereo && !options_.colourSource)
    options_.colourSource = std::make_shared<PatternColourSource>();
}

SimCameraDevice::~SimCameraDevice() { Stop(); }

bool SimCameraDevice::Start(SimContext& context, std::string* error) {
  socketPath_ = context.dir + "/" + options_.nodeName + ".sock";
  listenFd_ = ListenUnixSocket(socketPath_, SOCK_STREAM, 4, "camera socket", error);
  if (listenFd_ < 0) return false;
  const std::string nodeDir = context.sysfs.AddNode("video4linux", options_.nodeName, socketPath_,
                                                    options_.vendorId, options_.productId);
  context.sysfs.WriteAttribute(nodeDir, "../../../descriptors",
                               UvcBridgeDescriptors(XuUnit::kUnitId));
  if (!xuServer_.Start(ov580::XuSocketPath(socketPath_), error)) return false;
  stop_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SimCameraDevice::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {
// Sends everything unless `stop` is raised (the socket has a send time-out, so a host that stops
// reading never blocks the simulator's shutdown).
bool SendAll(int fd, const void* data, size_t size, const std::atomic<bool>* stop = nullptr) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (stop && stop->load()) return false;
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool SendMessage(int fd, fsp::MessageType type, const void* payload, size_t size,
                 const std::atomic<bool>* stop = nullptr) {
  const fsp::Header h = fsp::MakeHeader(type, static_cast<uint32_t>(size));
  return SendAll(fd, &h, sizeof h, stop) && (size == 0 || SendAll(fd, payload, size, stop));
}
}  // namespace

void SimCameraDevice::Serve(int fd) {
  timeval timeout{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const auto& formats = options_.formats;
  if (!SendMessage(fd, fsp::kCapabilities, formats.data(),
                   formats.size() * sizeof(fsp::FormatEntry))) {
    ::close(fd);
    return;
  }
  // Wait for the host's choice.
  fsp::Header h{};
  fsp::FormatEntry chosen{};
  size_t got = 0;
  uint8_t buffer[sizeof h + sizeof chosen];
  while (!stop_ && got < sizeof buffer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(&h, buffer, sizeof h);
  std::memcpy(&chosen, buffer + sizeof h, sizeof chosen);
  if (stop_ || h.magic != fsp::kMagic || h.type != fsp::kSelect || chosen.width == 0 ||
      chosen.height == 0 || chosen.width > 8192 || chosen.height > 8192) {
    ::close(fd);
    return;
  }
  ++streaming_;
  const int w = static_cast<int>(chosen.width), hgt = static_cast<int>(chosen.height);
  const int64_t periodNs = chosen.intervalDen
                               ? 1'000'000'000LL * chosen.intervalNum / chosen.intervalDen
                               : 1'000'000'000LL / 30;
  // A frame shows the scene at the moment it leaves the camera, as a camera's exposure is at most
  // a period old when it is sent. Rendering takes time the device would not: each frame is
  // rendered ahead, on a thread of its own, while the frame before it waits for its moment and is
  // sent, so that the rendering overlaps the wait instead of adding to it (four frames at most are
  // under way: two of each parity, so that two head-tracking frames can be rendered at once). A
  // frame's slot is chosen when its rendering starts: the first one after the slot before that
  // its usual render time can still make; the slots it can no longer make are skipped (the frames
  // a camera drops) rather than sent late with an old scene, and so is a frame whose rendering
  // took so much longer than usual that it missed its slot. Such a frame is given up at the end
  // of its slot's period, without waiting for its rendering to end, so that the cheaper frame
  // rendered beside it still leaves in its own slot. A stalled camera starts no frame; those it
  // had under way are still sent.
  constexpr uint32_t kUnderWay = 4;
  struct Slot {
    int64_t at = 0;
    uint32_t buffer = 0;
    std::future<std::vector<uint8_t>> frame;
  };
  std::deque<Slot> slots;
  // Frames given up while their rendering goes on: their buffers stay taken until it ends.
  std::vector<Slot> givenUp;
  // Image buffers of the frames under way.
  std::vector<uint8_t> images[kUnderWay][2];
  for (auto& pair : images) {
    pair[0].resize(static_cast<size_t>(w) * hgt * 3);
    pair[1].resize(static_cast<size_t>(w) * hgt);
  }
  auto freeBuffer = [&]() -> std::optional<uint32_t> {
    std::erase_if(givenUp, [](Slot& g) {
      return g.frame.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    bool taken[kUnderWay] = {};
    for (const Slot& g : givenUp) taken[g.buffer] = true;
    for (const Slot& u : slots) taken[u.buffer] = true;
    for (uint32_t b = 0; b < kUnderWay; ++b)
      if (!taken[b]) return b;
    return std::nullopt;
  };
  int64_t next = platform::MonotonicNowNs();
  // Running means of the render times, per frame parity (the two kinds of stereo frame cost
  // differently), written by the renders of frames of that parity.
  std::atomic<int64_t> renderNs[2] = {0, 0};
  auto waitUntil = [&](int64_t until) {
    for (int64_t now = platform::MonotonicNowNs(); !stop_ && now < until;
         now = platform::MonotonicNowNs()) {
      const int64_t wait = std::min<int64_t>(until - now, 20'000'000);
      timespec ts{0, static_cast<long>(wait)};
      ::nanosleep(&ts, nullptr);
    }
  };
  auto render = [this, w, hgt, &images, &renderNs](uint32_t n, uint32_t buffer, int64_t at) {
    const int64_t start = platform::MonotonicNowNs();
    std::vector<uint8_t>* pair = images[buffer];
    std::vector<uint8_t> frame;
    if (options_.kind == Kind::kStereo) {
      options_.stereoSource->Render(n, at, w, hgt, pair[0].data(), pair[1].data());
      frame = BuildStereoFrame(pair[0].data(), pair[1].data(), w, hgt, n, TimeCodeOf(at));
    } else {
      options_.colourSource->Render(n, at, w, hgt, pair[0].data());
      frame = BgrToYuy2(pair[0].data(), w, hgt);
    }
    std::atomic<int64_t>& mean = renderNs[n & 1u];
    const int64_t old = mean.load();
    mean.store(old + (platform::MonotonicNowNs() - start - old) / 4);
    return frame;
  };
  while (!stop_) {
    if (slots.size() < kUnderWay && !stalled_.load()) {
      if (const std::optional<uint32_t> buffer = freeBuffer()) {
        const uint32_t n = frameNumber_.fetch_add(1);
        const int64_t ready = platform::MonotonicNowNs() + renderNs[n & 1u].load();
        if (next < ready) next += (ready - next + periodNs - 1) / periodNs * periodNs;
        slots.push_back({next, *buffer, std::async(std::launch::async, render, n, *buffer, next)});
        next += periodNs;
        continue;
      }
    }
    if (slots.empty()) {  // stalled, or every buffer held by a given-up frame: no frame this slot
      waitUntil(next);
      next += periodNs;
      continue;
    }
    Slot slot = std::move(slots.front());
    slots.pop_front();
    // A frame whose rendering ends more than a period after its slot would show a scene older
    // than a camera's exposure ever is: dropped, as a camera drops the frames it cannot send.
    const int64_t late = slot.at + periodNs - platform::MonotonicNowNs();
    if (late <= 0 ||
        slot.frame.wait_for(std::chrono::nanoseconds(late)) != std::future_status::ready) {
      givenUp.push_back(std::move(slot));
      continue;
    }
    const std::vector<uint8_t> frame = slot.frame.get();
    if (platform::MonotonicNowNs() > slot.at + periodNs) continue;
    waitUntil(slot.at);
    if (stop_) break;
    if (!SendMessage(fd, fsp::kFrame, frame.data(), frame.size(), &stop_))
      break;  // the host hung up
    framesSent_.fetch_add(1);
  }
  // Renders still under way end before their buffers go.
  for (Slot& slot : slots) slot.frame.wait();
  for (Slot& slot : givenUp) slot.frame.wait();
  --streaming_;
  ::close(fd);
}

void SimCameraDevice::Stop() {
  xuServer_.Stop();
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  listenFd_ = -1;
}

std::string SimCameraDevice::Describe() const {
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x:%04x", options_.vendorId, options_.productId);
  return std::string(options_.kind == Kind::kStereo ? "stereo-camera " : "colour-camera ") + ids +
         " " + socketPath_;
}

namespace {
SimDeviceRegistrar g_stereoRegistrar("stereo-camera", [] {
  return std::make_unique<SimCameraDevice>(SimCameraDevice::Options{});
});
SimDeviceRegistrar g_colourRegistrar("colour-camera", [] {
  SimCameraDevice::Options o;
  o.kind = SimCameraDevice::Kind::kColour;
  return std::make_unique<SimCameraDevice>(o);
});
}  // namespace

}  // namespace orvel::sim
