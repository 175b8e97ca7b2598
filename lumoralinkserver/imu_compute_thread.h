// The IMU compute thread: as each HID report arrives, and at least every millisecond, the headset's
// HID samples go through temperature
// compensation, filters and the stillness bias into head tracking, and the fused pose, with the
// height rule, is published in the driver record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lumoralinkserver/imu_conditioning.h"
#include "protocol/bus_records.h"

namespace orvel::server {

// Latest head buttons for the button controller of the VR system thread (1 pressed).
extern std::atomic<int> headVolumeUpButton;
extern std::atomic<int> headVolumeDownButton;
extern std::atomic<int> headPassthroughButton;
// Seconds of bad tracking samples, for the trackingDegraded flag.
extern std::atomic<float> trackingDegradedTimer;

// Where the thread takes its samples (the runtime library's olHID exports by default). Called
// from the IMU thread only.
class HidSampleSource {
 public:
  virtual ~HidSampleSource() = default;
  // Samples read since the last poll; -1 without an open reader (closed, or the headset gone).
  virtual int Poll() = 0;
  // Sample `index` of the last poll: 52, 1 when its IMU values are unusable, 0 when nothing
  // could be read.
  virtual int Get(int index, sShmHIDPackData* data) = 0;
  // A descriptor that poll() reports readable once a new sample has arrived, or -1 when the
  // source offers none (the thread then keeps its period only).
  virtual int ReadableFd() { return -1; }
};
// Tests install their own; nullptr restores the runtime library's.
void SetHidSampleSource(HidSampleSource* source);

void IMUComputeThread(sShmOpenVRDriver* record);

}  // namespace orvel::server
