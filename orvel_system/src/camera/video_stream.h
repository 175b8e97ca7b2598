// The capture layer under BxCaptureDevice: one video device's formats and frame stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One capture format of a device: fourcc, size, frame interval (num/den seconds).
struct VideoFormat {
  uint32_t fourcc = 0;
  uint32_t width = 0, height = 0;
  uint32_t intervalNum = 0, intervalDen = 0;
};

// Open, SetFormat, Start and Stop run on the consumer's thread. Frames are handed to the
// callback on the stream's own thread, one at a time; the bytes are valid during the call only.
// Stop joins that thread: no callback runs after it returns.
class VideoStream {
 public:
  using FrameCallback = std::function<void(const uint8_t* data, size_t size)>;
  virtual ~VideoStream() = default;
  virtual std::vector<VideoFormat> Formats() = 0;  // in the device's enumeration order
  virtual bool SetFormat(const VideoFormat& format) = 0;
  virtual bool Start(FrameCallback onFrame) = 0;
  virtual void Stop() = 0;
};

// Opens a device node: V4L2 for a video node, the frame-stream protocol for a simulated camera's
// socket. nullptr when the node is not a capture device or cannot be opened.
using VideoStreamOpener = std::function<std::unique_ptr<VideoStream>(const std::string& devNode)>;
std::unique_ptr<VideoStream> OpenVideoStream(const std::string& devNode);
std::unique_ptr<VideoStream> OpenV4l2Stream(const std::string& devNode);
std::unique_ptr<VideoStream> OpenFrameStreamSocket(const std::string& socketPath);
