// Simulated headset cameras (stereo tracking pair and colour pass-through) on frame-stream sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_stream.h"
#include "sim/sim_device.h"
#include "sim/xu_unit.h"

namespace orvel::sim {

// Renders one stereo pair (two grey images of w x h) for a frame. Called on the camera's thread.
class StereoImageSource {
 public:
  virtual ~StereoImageSource() = default;
  virtual void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* left,
                      uint8_t* right) = 0;
};
// Renders one colour image (BGR, 3 bytes a pixel).
class ColourImageSource {
 public:
  virtual ~ColourImageSource() = default;
  virtual void Render(uint32_t frameNumber, int64_t hostNs, int width, int height,
                      uint8_t* bgr) = 0;
};

// Patterns with known pixels. Parity-0 frames: left (x*3 + y) & 255, right (x*5 + 2y + 1) & 255;
// parity-1 frames carry the inverted values (255 - v).
class PatternStereoSource final : public StereoImageSource {
 public:
  static uint8_t Left(int x, int y, uint32_t frameNumber);
  static uint8_t Right(int x, int y, uint32_t frameNumber);
  void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* left,
              uint8_t* right) override;
};
// Vertical colour bars of eight known colours, each width / 8 wide.
class PatternColourSource final : public ColourImageSource {
 public:
  static void Bar(int x, int width, uint8_t bgr[3]);
  void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* bgr) override;
};

// A stereo camera frame as the device sends it: each row the left row then the right row (YUY2
// size: width x height x 2 bytes); the last row carries the time code (bytes 2..3) and the frame
// number (bytes 4..7), big-endian.
std::vector<uint8_t> BuildStereoFrame(const uint8_t* left, const uint8_t* right, int width,
                                      int height, uint32_t frameNumber, uint16_t timeCode);
// The cameras' 16-bit time code of a host time: 125 us counts, wrapping.
inline uint16_t TimeCodeOf(int64_t hostNs) {
  return static_cast<uint16_t>((hostNs / 125000) & 0xFFFF);
}
// BGR to YUY2 (limited range), U and V averaged over each pixel pair.
std::vector<uint8_t> BgrToYuy2(const uint8_t* bgr, int width, int height);

class SimCameraDevice final : public SimDevice {
 public:
  enum class Kind { kStereo, kColour };
  struct Options {
    Kind kind = Kind::kStereo;
    std::string nodeName;  // default: video0 (stereo) / video2 (colour)
    uint16_t vendorId = 0x7C3A;
    uint16_t productId = 0;  // default: 0xA018 / 0xA017
    // Capabilities in enumeration order; default: YUY2 at the camera's size, 60 / 30 fps.
    std::vector<framestream::FormatEntry> formats;
    std::shared_ptr<StereoImageSource> stereoSource;
    std::shared_ptr<ColourImageSource> colourSource;
  };
  explicit SimCameraDevice(Options options);
  ~SimCameraDevice() override;

  bool Start(SimContext& context, std::string* error) override;
  void Stop() override;
  std::string Describe() const override;

  const std::string& SocketPath() const { return socketPath_; }
  int64_t FramesSent() const { return framesSent_.load(); }
  // While stalled the camera keeps its stream open but sends no frame (a host waiting for one
  // runs into its capture time-out); frames resume on the camera's period afterwards.
  void SetStalled(bool stalled) { stalled_.store(stalled); }
  int StreamingClients() const { return streaming_.load(); }
  // The bridge's extension unit over its flash (descriptors in sysfs, a socket beside the video
  // socket).
  XuUnit& ExtensionUnit() { return xu_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  std::string socketPath_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> framesSent_{0};
  std::atomic<int> streaming_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<uint32_t> frameNumber_{0};
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::vector<std::thread> clients_;  // guarded by clientsMutex_
  XuUnit xu_;
  XuUnitServer xuServer_{xu_};
};

}  // namespace orvel::sim
