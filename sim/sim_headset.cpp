// The simulated headset of the firmware update.
#include "sim/sim_headset.h"

#include "sim/firmware_set.h"

namespace orvel::sim {
namespace {

// Builds a headset whose parts all carry one firmware set, then starts and stops them together.
// The constructor hands both writer firmwares to the MCU model, which owns them while plain
// pointers are kept here, and loads versions and flash images before Start() brings the parts up.
std::unique_ptr<SimCameraDevice> Bridge(SimCameraDevice::Kind kind) {
  SimCameraDevice::Options o;
  o.kind = kind;
  return std::make_unique<SimCameraDevice>(o);
}

}  // namespace

SimHeadset::SimHeadset()
    : stereo_(Bridge(SimCameraDevice::Kind::kStereo)),
      colour_(Bridge(SimCameraDevice::Kind::kColour)) {
  fpga_ = &mcu_.Model().AddWriter(std::make_unique<FpgaWriterModel>());
  mux_ = &mcu_.Model().AddWriter(std::make_unique<UsbMuxWriterModel>());
  const FirmwareSet current = FirmwareSet::Current();
  McuLoaderModel& m = mcu_.Model();
  const uint32_t stamp = FpgaTimestamp(current.fpgaDate);
  m.WriteFlash(FpgaWriterModel::kB1Base, FpgaImage(512, 11, stamp));
  m.WriteFlash(FpgaWriterModel::kB2Base, FpgaImage(512, 12, stamp));
  m.SetApplicationVersion(current.mcu);
  // WriteFlash() above takes the model's lock itself; called inside this block it would lock the
  // same non-recursive mutex twice.
  m.WithLock([&] {
    m.stereoCameraVersion = int(current.stereo);
    m.colourCameraVersion = int(current.colour);
    m.partFlash.display.Load(0, PartFlashModel::DisplayImage(current.display, 4096, 1));
    m.partFlash.codec.Load(
        0, PartFlashModel::CodecImage(current.codecFront, current.codecBack, 4096, 2));
    mux_->version = current.usbMux;
    return 0;
  });
}

SimHeadset::~SimHeadset() { Stop(); }

// The MCU last: from its start on its own thread writes the fake sysfs (at its restarts).
bool SimHeadset::Start(SimContext& context, std::string* error) {
  // The first failure skips the later parts; those already started stay so until Stop().
  return stereo_->Start(context, error) && colour_->Start(context, error) &&
         mcu_.Start(context, error);
}

void SimHeadset::Stop() {
  colour_->Stop();
  stereo_->Stop();
  mcu_.Stop();
}

}  // namespace orvel::sim
