// A headset camera as the system sees it: stream start/stop with retries, frames split or
// converted into image slots, optional undistortion.
#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "camera/bx_capture_device.h"
#include "orvelhmd_export.h"

namespace OLHMD {
class OrvelHMDSetting;
}

// Polled by one thread (the server's camera thread or the calibration tool); the stream may be
// started and stopped from another (the server's VR system thread): VideoTransfer, TakeFrame and
// Close take one lock, so a stop never frees the device under a frame being taken. Slots are
// overwritten by the next PreStoreCamData; a reader keeping a slot pointer copies before then.
class LL_EXPORT OrvelHMDCam {
 public:
  static constexpr int kSlotCount = 8;

  OrvelHMDCam(BxCaptureMode mode, int undistort, VideoStreamOpener opener = OpenVideoStream);
  virtual ~OrvelHMDCam();
  OrvelHMDCam(const OrvelHMDCam&) = delete;
  OrvelHMDCam& operator=(const OrvelHMDCam&) = delete;

  int Open();  // 1 opened; 0 when already open
  void Close();
  // Start: 0 when streaming, 1 when no attempt succeeded. Stop: 1.
  int VideoTransfer(bool start);
  // Takes the next frame into the slots; the frame's parity (1 only for a parity-1 frame), else 0.
  int PreStoreCamData();
  // The same, but -1 when no frame could be taken (not open, not streaming, or none arrived
  // within the capture time-out): the slots then still hold the previous frame.
  int TakeFrame();
  double GetStereoBaseline() const;

  bool IsOpen() const { return open_; }
  bool IsStreaming() const { return device_.State() == 3; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int FrameRate() const { return frameRate_; }
  int PixelSize() const { return pixelSize_; }
  int VendorId() const { return vendorId_; }
  int ProductId() const { return productId_; }
  BxCaptureMode Mode() const { return device_.Mode(); }
  // Slot 0..7, or nullptr when out of range or not open.
  uint8_t* Slot(int slot);
  OLHMD::OrvelHMDSetting* Settings() { return settings_.get(); }
  const BxCaptureDevice& Device() const { return device_; }

 private:
  bool StartStream(uint16_t vendorId, uint16_t productId);
  void ComputeMaps();

  int undistort_;
  BxCaptureDevice device_;
  std::vector<uint8_t> frameA_, frameB_;
  std::vector<uint8_t> slots_[kSlotCount];
  std::unique_ptr<OLHMD::OrvelHMDSetting> settings_;
  int width_ = 640, height_ = 480, frameRate_ = 60, pixelSize_ = 4;
  int vendorId_ = 0x7C3A, productId_ = 0xA018;
  bool open_ = false;
  std::mutex streamMutex_;
  cv::Mat maps_[4];
  bool mapsValid_ = false;
};
