// In-process fake of a V4L2 capture queue: formats to enumerate, frames pushed by the test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/video_stream.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"

namespace camtest {

inline constexpr uint32_t kYuyv = 'Y' | ('U' << 8) | ('Y' << 16) | ('V' << 24);

// Shared between the test and the streams it hands out.
struct FakeCamera {
  std::vector<VideoFormat> formats;
  std::mutex mutex;
  VideoStream::FrameCallback onFrame;  // guarded by mutex; set while streaming
  std::vector<VideoFormat> setFormats;
  bool failStart = false;
  int opened = 0;
  // Delivers one frame as the capture thread would.
  bool Push(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!onFrame) return false;
    onFrame(frame.data(), frame.size());
    return true;
  }
};

class FakeStream final : public VideoStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeCamera> cam) : cam_(std::move(cam)) {}
  ~FakeStream() override { Stop(); }
  std::vector<VideoFormat> Formats() override { return cam_->formats; }
  bool SetFormat(const VideoFormat& f) override {
    cam_->setFormats.push_back(f);
    return true;
  }
  bool Start(FrameCallback cb) override {
    if (cam_->failStart) return false;
    std::lock_guard<std::mutex> lock(cam_->mutex);
    cam_->onFrame = std::move(cb);
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(cam_->mutex);
    cam_->onFrame = nullptr;
  }

 private:
  std::shared_ptr<FakeCamera> cam_;
};

inline VideoStreamOpener OpenerFor(std::shared_ptr<FakeCamera> cam) {
  return [cam](const std::string&) -> std::unique_ptr<VideoStream> {
    ++cam->opened;
    return std::make_unique<FakeStream>(cam);
  };
}

// A fake sysfs root in the environment with video nodes of the given ids.
struct FakeVideoNodes {
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  FakeVideoNodes() {
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
  }
  ~FakeVideoNodes() { unsetenv("ORVEL_SYSFS_ROOT"); }
  void Add(const std::string& name, uint16_t vid, uint16_t pid) {
    sysfs->AddNode("video4linux", name, "/dev/" + name, vid, pid);
  }
};

}  // namespace camtest
