// Camera objects: start retries with the bridge's generic ids as fallback, frame to image slots.
#include "camera/orvelhmd_cam.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "camera/capture_frame.h"
#include "orvelhmd_log.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"

namespace {
// Runs one headset camera from opening to finished images. Open fixes the image geometry from the
// capture mode and sizes the buffers, VideoTransfer starts the device and computes the
// undistortion maps, and TakeFrame turns raw frames into slot images. Open has to come first,
// because VideoTransfer and TakeFrame give up while open_ is false.
constexpr int kStartAttempts = 20;
constexpr int kAttemptPauseMs = 500;
constexpr uint16_t kHeadsetVendor = 0x7C3A;
constexpr uint16_t kBridgeVendor = 0x05A9;
}  // namespace

OrvelHMDCam::OrvelHMDCam(BxCaptureMode mode, int undistort, VideoStreamOpener opener)
    : undistort_(undistort), device_(mode, std::move(opener)) {}

OrvelHMDCam::~OrvelHMDCam() { Close(); }

int OrvelHMDCam::Open() {
  if (open_) return 0;
  if (device_.Mode() == BxColour) {
    productId_ = 0xA017;
    pixelSize_ = 4;
    width_ = 1632;
    height_ = 1224;
  } else {
    productId_ = 0xA018;
    pixelSize_ = 1;
    width_ = 640;
    height_ = 480;
  }
  vendorId_ = kHeadsetVendor;
  // Two bytes per pixel in both modes: YUY2 for colour, a left and a right grey byte for stereo. A
  // stereo frame is 640 * 480 * 2 = 614400 bytes.
  const size_t frameBytes = static_cast<size_t>(width_) * height_ * 2;
  frameA_.assign(frameBytes, 0);
  frameB_.assign(frameBytes, 0);
  for (auto& slot : slots_) slot.assign(static_cast<size_t>(width_) * height_ * pixelSize_, 0);
  settings_ = std::make_unique<OLHMD::OrvelHMDSetting>(GlobalOrvelHMDSetting());
  frameRate_ = -1;
  open_ = true;
  return 1;
}

void OrvelHMDCam::Close() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  device_.DeleteDevice();
  frameA_ = {};
  frameB_ = {};
  for (auto& slot : slots_) slot = {};
  open_ = false;
}

// Makes up to 20 attempts with a 500 ms pause after each failure, so an id pair that never works
// costs at least 10 seconds. VideoTransfer holds streamMutex_ throughout, so TakeFrame and Close
// wait that long. The ids are recorded only on success.
bool OrvelHMDCam::StartStream(uint16_t vendorId, uint16_t productId) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (device_.CreateDevice(vendorId, productId, width_, height_) == 0) {
      if (device_.Start() == 0) {
        vendorId_ = vendorId;
        productId_ = productId;
        return true;
      }
      device_.DeleteDevice();
    }
    orvel::platform::GetClock().SleepMs(kAttemptPauseMs);
  }
  return false;
}

void OrvelHMDCam::ComputeMaps() {
  // Cleared first, so that an exception below leaves TakeFrame delivering raw images only.
  mapsValid_ = false;
  for (auto& m : maps_) m.release();
  try {
    if (device_.Mode() == BxColour) {
      settings_->RGBPixelSizeW = width_;
      settings_->RGBPixelSizeH = height_;
      settings_->GetUndistortionMatrix(bx_left, maps_[0], maps_[1], true);
    } else {
      settings_->GetUndistortionMatrix(bx_left, maps_[0], maps_[1], false);
      settings_->GetUndistortionMatrix(bx_right, maps_[2], maps_[3], false);
    }
    mapsValid_ = true;
  } catch (const cv::Exception& e) {
    // A calibration the undistortion cannot use: raw images only.
    OL_LOG_ERROR("Undistortion maps not computed: %s", e.what());
  }
}

int OrvelHMDCam::VideoTransfer(bool start) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (!open_) return 1;
  if (!start) {
    device_.DeleteDevice();
    return 1;
  }
  if (device_.State() == 3) return 0;  // already streaming
  const bool colour = device_.Mode() == BxColour;
  // The bridge ids are tried only after all attempts with the headset ids have failed.
  if (!StartStream(kHeadsetVendor, colour ? 0xA017 : 0xA018) &&
      !StartStream(kBridgeVendor, colour ? 0x0584 : 0x0583)) {
    return 1;
  }
  frameRate_ = device_.FrameRate();
  ComputeMaps();
  return 0;
}

// Turns the -1 of a failed take into 0, so callers who must tell a missing frame from a parity-0
// frame need TakeFrame.
int OrvelHMDCam::PreStoreCamData() { return std::max(TakeFrame(), 0); }

int OrvelHMDCam::TakeFrame() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (!open_) {
    // Keeps a polling loop from spinning while the camera is closed.
    orvel::platform::GetClock().SleepMs(10);
    return -1;
  }
  int parity = 0;
  if (device_.GetImage(frameA_.data(), frameB_.data(), 0, &parity) != 0) return -1;
  const cv::Size size(width_, height_);
  if (device_.Mode() == BxColour) {
    orvel::camera::Yuy2ToBgra(frameA_.data(), width_, height_, slots_[4].data());
    if (undistort_ && mapsValid_) {
      cv::Mat raw(size, CV_8UC4, slots_[4].data());
      cv::Mat out(size, CV_8UC4, slots_[0].data());
      cv::remap(raw, out, maps_[0], maps_[1], cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    }
    return 0;
  }
  // Parity selects buffer and slots together: parity 0 goes from frameA_ to slots 4 and 5, parity
  // 1 from frameB_ to 6 and 7. Only parity-0 frames are undistorted, into slots 0 and 1.
  const uint8_t* pairs = parity ? frameB_.data() : frameA_.data();
  uint8_t* left = slots_[parity ? 6 : 4].data();
  uint8_t* right = slots_[parity ? 7 : 5].data();
  orvel::camera::SplitInterleaved(pairs, width_, height_, left, right);
  if (parity == 0 && undistort_ && mapsValid_) {
    cv::Mat outLeft(size, CV_8UC1, slots_[0].data());
    cv::Mat outRight(size, CV_8UC1, slots_[1].data());
    cv::remap(cv::Mat(size, CV_8UC1, left), outLeft, maps_[0], maps_[1], cv::INTER_NEAREST,
              cv::BORDER_CONSTANT, cv::Scalar());
    cv::remap(cv::Mat(size, CV_8UC1, right), outRight, maps_[2], maps_[3], cv::INTER_NEAREST,
              cv::BORDER_CONSTANT, cv::Scalar());
  }
  return parity;
}

double OrvelHMDCam::GetStereoBaseline() const {
  if (!settings_ || settings_->P1.empty() || settings_->P2.empty()) return 0.0;
  const double f = settings_->P1.at<double>(0, 0);
  if (f == 0.0) return 0.0;
  // P2(0,3) is the focal length times the baseline, so dividing by the focal length leaves
  // millimetres, returned as metres. With f = 300 and P2(0,3) = -19200 the result is 64 mm, or
  // 0.064.
  return std::fabs(settings_->P2.at<double>(0, 3) / f) * 0.001;
}

uint8_t* OrvelHMDCam::Slot(int slot) {
  if (!open_ || slot < 0 || slot >= kSlotCount || slots_[slot].empty()) return nullptr;
  return slots_[slot].data();
}
