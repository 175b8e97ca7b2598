// Headset camera capture: discovery by USB ids, camera lock, format choice, sample buffer.
#include "camera/bx_capture_device.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "camera/capture_frame.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/sysfs.h"

namespace {

// Finds a headset camera by its USB ids, fixes a YUY2 format and hands single frames to a polling
// consumer. CreateDevice opens the stream, takes the lock and creates the grabber; Start connects
// the stream's callback to SampleCB. From then on the stream's thread fills one slot and GetImage
// empties it, both under the grabber's lock. The callback holds a bare pointer to the grabber, so
// Teardown, which every failed CreateDevice also runs, must stop the stream before it frees the
// grabber.
constexpr uint32_t kFourccYuyv = 'Y' | ('U' << 8) | ('Y' << 16) | ('V' << 24);
// Only this vendor with one of the two products below takes the camera lock in CreateDevice; other
// ids are opened without it.
constexpr uint16_t kHeadsetVendor = 0x7C3A;
constexpr uint16_t kStereoProduct = 0xA018;
constexpr uint16_t kColourProduct = 0xA017;
constexpr int kFrameWaitMs = 300;

}  // namespace

namespace OLHMD {

bool BXSampleGrabberCB::SampleCB(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(lock_);
  // The older frame wins and the new one is lost. This test comes before the size check, so an
  // oversized frame that meets a full slot is not logged.
  if (frameReady_) return false;  // the last frame is not taken yet
  // The buffer is never grown: 2560 x 2000 x 2 = 10,240,000 bytes just fits, one byte more is
  // dropped.
  if (size > buffer_.size()) {
    if (!oversizeLogged_) {
      oversizeLogged_ = true;
      OL_LOG_ERROR("Camera frame of %zu bytes dropped: larger than the sample buffer", size);
    }
    return false;
  }
  std::memcpy(buffer_.data(), data, size);
  // The vector keeps its full capacity as its size, so the real frame length has to be carried
  // separately to TakeFrame.
  size_ = size;
  frameReady_ = true;
  frameEvent_.notify_all();
  return true;
}

}  // namespace OLHMD

// Pads each id to four upper-case hex digits, so 0x7C3A and 0xA018 give
// "LumoraCam_VID7C3A_PIDA018".
std::string CameraLockName(uint16_t vendorId, uint16_t productId) {
  char name[64];
  std::snprintf(name, sizeof name, "LumoraCam_VID%04X_PID%04X", vendorId, productId);
  return name;
}

// Splits the path at '#' into segments and each segment at '&' into tokens. For 0x7C3A and 0xA018,
// "usb#vid_7c3a&pid_a018#1" matches, while "vid_7c3a#pid_a018" does not, as the ids lie in
// different segments. The prefixes must be lower case; the hex digits may be either.
bool DevicePathMatches(const std::string& path, uint16_t vendorId, uint16_t productId) {
  auto readHex = [](const std::string& token, uint16_t* value) {
    if (token.size() <= 4) return false;
    unsigned long v = 0;
    for (size_t i = 4; i < token.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
      v = v * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(token[i]))
                                                  ? token[i] - '0'
                                                  : std::tolower(token[i]) - 'a' + 10);
      // Tested after each digit, so a long token is refused before v can overflow: "vid_10000"
      // fails at its fifth digit.
      if (v > 0xFFFF) return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
  };
  size_t start = 0;
  while (start <= path.size()) {
    // Without a further '#', find gives npos and min turns it into the path's length; start then
    // becomes length + 1 and ends the loop.
    const size_t end = std::min(path.find('#', start), path.size());
    const std::string segment = path.substr(start, end - start);
    bool vid = false, pid = false;
    size_t t = 0;
    while (t <= segment.size()) {
      const size_t te = std::min(segment.find('&', t), segment.size());
      const std::string token = segment.substr(t, te - t);
      uint16_t v;
      if (token.rfind("vid_", 0) == 0 && readHex(token, &v) && v == vendorId) vid = true;
      if (token.rfind("pid_", 0) == 0 && readHex(token, &v) && v == productId) pid = true;
      t = te + 1;
    }
    if (vid && pid) return true;
    start = end + 1;
  }
  return false;
}

BxCaptureDevice::BxCaptureDevice(BxCaptureMode mode, VideoStreamOpener opener)
    : mode_(mode), opener_(std::move(opener)) {}

BxCaptureDevice::~BxCaptureDevice() { DeleteDevice(); }

int BxCaptureDevice::CreateDevice(uint16_t vendorId, uint16_t productId, int width, int height) {
  // A device that is already created or running is refused and left as it was; DeleteDevice has to
  // come first.
  if (state_ != 0) return 1;
  state_ = 1;
  // The first capture node of the camera.
  for (const auto& node : orvel::platform::FindUsbNodes("video4linux", vendorId, productId)) {
    stream_ = opener_(node.devNode);
    if (stream_) {
      devicePath_ = node.devNode.substr(0, 255);
      break;
    }
  }
  if (!stream_) {
    Teardown();
    return 1;
  }
  if (vendorId == kHeadsetVendor && (productId == kStereoProduct || productId == kColourProduct)) {
    const std::string name = CameraLockName(vendorId, productId);
    bool busy = false;
    std::string error;
    cameraLock_ = orvel::platform::FileLock::TryAcquire(name, &busy, &error);
    if (!cameraLock_) {
      // The prefix appears in the log only; the lock itself is taken under the bare name.
      const std::string shown = "Global\\" + name;
      if (busy) {
        OL_LOG_ERROR("%s is already in use", shown.c_str());
      } else {
        OL_LOG_ERROR("%s: %s", shown.c_str(), error.c_str());
      }
      Teardown();
      return 1;
    }
  }
  callback_ = std::make_unique<OLHMD::BXSampleGrabberCB>();
  // Every YUY2 format of the size is set in turn: the last one in the list stays in effect.
  bool found = false;
  for (const auto& format : stream_->Formats()) {
    if (format.fourcc != kFourccYuyv || format.width != static_cast<uint32_t>(width) ||
        format.height != static_cast<uint32_t>(height))
      continue;
    if (!stream_->SetFormat(format)) continue;
    found = true;
    width_ = width;
    height_ = height;
    // Frames per second are the inverted interval, rounded down: 333333/10000000 s gives 30. A
    // zero numerator would divide by zero, so it yields 0.
    frameRate_ =
        format.intervalNum == 0 ? 0 : static_cast<int>(format.intervalDen / format.intervalNum);
  }
  if (!found) {
    Teardown();
    return 1;
  }
  frameBytes_ = width * height * 3;
  state_ = 2;
  return 0;
}

int BxCaptureDevice::Start() {
  if (state_ == 3) return 0;
  if (state_ != 2) return 1;
  OLHMD::BXSampleGrabberCB* callback = callback_.get();
  // On failure the state stays 2, so Start may be called again without a new CreateDevice.
  if (!stream_->Start(
          [callback](const uint8_t* data, size_t size) { callback->SampleCB(data, size); }))
    return 1;
  orvel::platform::GetClock().SleepMs(10);
  state_ = 3;
  return 0;
}

int BxCaptureDevice::GetImage(uint8_t* first, uint8_t* second, int, int* parity) {
  if (state_ != 3) {
    // Keeps a caller that polls a stopped camera from spinning.
    orvel::platform::GetClock().SleepMs(5);
    return 1;
  }
  const size_t expected = static_cast<size_t>(width_) * height_ * 2;
  bool copied = false;
  // The lambda runs under the grabber's lock, so SampleCB waits while the frame is copied. The
  // slot is freed whatever the lambda returns.
  const bool taken = callback_->TakeFrame(kFrameWaitMs, [&](const uint8_t* frame, size_t size) {
    // The slot is emptied but copied stays false, so a discard makes GetImage return 1.
    if (first == nullptr) return true;  // discards the frame
    if (size != expected) {
      // A frame of another size than the format's: it cannot be split or converted safely.
      if (!badFrameLogged_) {
        badFrameLogged_ = true;
        OL_LOG_ERROR("Camera frame of %zu bytes dropped, %zu expected", size, expected);
      }
      return false;
    }
    sampleSize_ = static_cast<int>(size);
    if (mode_ == BxStereoSideBySide) {
      const int32_t number = orvel::camera::FrameNumber(frame, width_, height_);
      const int odd = orvel::camera::FrameParity(number);
      if (parity) *parity = odd;
      lastTimeCode_ = orvel::camera::FrameTimeCode(frame, width_, height_);
      // Frame number 7 goes to second, 8 to first. An odd frame without a second buffer is
      // dropped, though parity and the time code have already been updated.
      uint8_t* out = odd && second ? second : first;
      if (odd && !second) return false;
      orvel::camera::InterleaveSideBySide(frame, width_, height_, out);
    } else {
      if (parity) *parity = 0;
      std::memcpy(first, frame, size);
    }
    copied = true;
    return true;
  });
  return taken && copied ? 0 : 1;
}

// Works from any stage of creation, as each member may still be null. The lock goes after the
// stream, so the next holder does not meet a camera this object still has open.
void BxCaptureDevice::Teardown() {
  if (stream_) stream_->Stop();
  stream_.reset();
  callback_.reset();
  cameraLock_.reset();
  width_ = height_ = frameRate_ = 0;
  sampleSize_ = frameBytes_ = 0;
  devicePath_.clear();
  state_ = 0;
}

int BxCaptureDevice::DeleteDevice() {
  // The stream is always stopped before its buffers go: a capture that delivered no frame for a
  // second is stopped too.
  Teardown();
  return 0;
}
