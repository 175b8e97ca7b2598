// One headset USB camera: found by USB ids, streamed in YUY2, latest frame handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/video_stream.h"

namespace orvel::platform {
class FileLock;
}

// 0 stereo interleaved, 1 stereo side by side (frames sorted by parity), 2 colour.
enum BxCaptureMode : int32_t { BxStereoInterleaved = 0, BxStereoSideBySide = 1, BxColour = 2 };

namespace OLHMD {

// Sample buffer between the stream's thread and the consumer: holds one frame until taken;
// frames that arrive meanwhile are dropped. Thread-safe.
class BXSampleGrabberCB {
 public:
  static constexpr size_t kBufferSize = 10'240'000;
  BXSampleGrabberCB() : buffer_(kBufferSize, 0) {}
  // On the stream's thread. Returns false when the frame was dropped.
  bool SampleCB(const uint8_t* data, size_t size);
  // Waits up to timeoutMs for a frame; copies it through `take` (under the lock) and frees the
  // slot. False when none came.
  template <class Take>
  bool TakeFrame(int timeoutMs, Take&& take);

 private:
  std::mutex lock_;
  std::condition_variable frameEvent_;
  bool frameReady_ = false;  // guarded by lock_
  size_t size_ = 0;          // guarded by lock_
  std::vector<uint8_t> buffer_;
  bool oversizeLogged_ = false;
};

template <class Take>
inline bool BXSampleGrabberCB::TakeFrame(int timeoutMs, Take&& take) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!frameEvent_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return frameReady_; }))
    return false;
  const bool taken = take(static_cast<const uint8_t*>(buffer_.data()), size_);
  frameReady_ = false;
  return taken;
}

}  // namespace OLHMD

// Created, started, read and deleted on one consumer thread; frames arrive on the stream's thread.
class BxCaptureDevice {
 public:
  explicit BxCaptureDevice(BxCaptureMode mode, VideoStreamOpener opener = OpenVideoStream);
  ~BxCaptureDevice();
  BxCaptureDevice(const BxCaptureDevice&) = delete;
  BxCaptureDevice& operator=(const BxCaptureDevice&) = delete;

  // 0 when found, locked and set to a YUY2 format of the size (state 2); 1 on any failure.
  int CreateDevice(uint16_t vendorId, uint16_t productId, int width, int height);
  int Start();  // 0 running, 1 failure
  // 0 when a frame was copied into `first` (or `second`, for a parity-1 side-by-side frame),
  // 1 otherwise. Each buffer holds width x height x 2 bytes. A null `first` discards a frame.
  int GetImage(uint8_t* first, uint8_t* second, int unused, int* parity);
  int DeleteDevice();

  BxCaptureMode Mode() const { return mode_; }
  int State() const { return state_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int FrameRate() const { return frameRate_; }
  int SampleSize() const { return sampleSize_; }
  // Time code (125 us counts) of the last side-by-side frame handed out.
  uint16_t LastTimeCode() const { return lastTimeCode_; }

 private:
  void Teardown();

  BxCaptureMode mode_;
  std::atomic<int> state_{0};  // 0 idle, 1 creating, 2 created, 3 running (read from any thread)
  std::string devicePath_;
  int width_ = 0, height_ = 0, frameRate_ = 0;
  int sampleSize_ = 0, frameBytes_ = 0;
  uint16_t lastTimeCode_ = 0;
  VideoStreamOpener opener_;
  std::unique_ptr<VideoStream> stream_;
  std::unique_ptr<orvel::platform::FileLock> cameraLock_;
  std::unique_ptr<OLHMD::BXSampleGrabberCB> callback_;
  bool badFrameLogged_ = false;
};

// True when a device path names both ids ("vid_xxxx" and "pid_xxxx" tokens of one segment).
bool DevicePathMatches(const std::string& path, uint16_t vendorId, uint16_t productId);
// "LumoraCam_VID%04X_PID%04X": the camera's lock name.
std::string CameraLockName(uint16_t vendorId, uint16_t productId);
