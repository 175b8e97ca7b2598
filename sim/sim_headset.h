// The simulated headset as its firmware update sees it: the MCU with its loader and both writer
// firmwares (command port on a pty, loader on a socket), the display controller's and codec's
// flash behind it, and the two camera bridges with their extension units. Every part starts with
// the firmware of FirmwareSet::Current().
#pragma once

#include <memory>
#include <string>

#include "sim/camera_device.h"
#include "sim/fpga_writer_model.h"
#include "sim/sim_device.h"
#include "sim/sim_dfu_loader.h"
#include "sim/usbmux_writer_model.h"

namespace orvel::sim {

class SimHeadset {
 public:
  SimHeadset();
  ~SimHeadset();
  bool Start(SimContext& context, std::string* error);
  void Stop();

  McuDfuSimDevice& McuDevice() { return mcu_; }
  McuLoaderModel& Mcu() { return mcu_.Model(); }
  // Their fields are guarded by the MCU model's lock (Mcu().WithLock).
  FpgaWriterModel& FpgaWriter() { return *fpga_; }
  UsbMuxWriterModel& UsbMuxWriter() { return *mux_; }
  XuUnit& StereoBridge() { return stereo_->ExtensionUnit(); }
  XuUnit& ColourBridge() { return colour_->ExtensionUnit(); }

 private:
  McuDfuSimDevice mcu_;
  FpgaWriterModel* fpga_ = nullptr;
  UsbMuxWriterModel* mux_ = nullptr;
  std::unique_ptr<SimCameraDevice> stereo_, colour_;
};

}  // namespace orvel::sim
