// Messages of the radio receiver's serial protocol that the service and the simulated receiver
// agree on: the frame layout and the command ids.
#pragma once

#include <cstdint>

namespace tamo::radio {

// Frame layout, little-endian:
//   u16 length A (= payload + 6), u16 marker 0x55AA (bytes AA 55), u16 length B (= payload + 2),
//   u16 command id, payload.
inline constexpr uint16_t kFrameMarker = 0x55AA;
inline constexpr uint32_t kFrameHeaderSize = 8;

// Command ids, sent and received.
enum Command : uint16_t {
  kCmdStartStream = 0x0101,
  kCmdStopStream = 0x0102,
  kCmdStartImuLostAnalyze = 0x012D,
  kCmdStopImuLostAnalyze = 0x012E,
  kCmdReadVddVoltage = 0x012F,
  kCmdDebugLogControl = 0x0130,
  kCmdControllerImuData = 0x026A,
  kCmdHeadNrfData = 0x026B,
  kCmdControllerData = 0x026C,
  kCmdTimestampOffset = 0x026D,
  kCmdTimeSync = 0x1000,
  kCmdHaptic = 0x1001,
  kCmdReadSn = 0x1006,
  kCmdReadVersion = 0x1009,
  kCmdFirmwareUpgrade = 0x100F,
  kCmdPairControl = 0x1010,
  kCmdQueryPairStatus = 0x1011,
  kCmdRadioStatistics = 0x8282,
  kCmdDebugLogOutput = 0x8283,
};

// Sub-commands of kCmdPairControl.
inline constexpr uint8_t kPairStart = 0x04;
inline constexpr uint8_t kPairStop = 0x02;
inline constexpr uint8_t kPairClear = 0x03;

// Received frames that carry a check byte: minimum length and where the byte sits.
inline constexpr uint32_t kImuFrameLength = 33;         // sample at 8..31, check byte at 32
inline constexpr uint32_t kControllerFrameLength = 23;  // record at 8..21, check byte at 22

}  // namespace tamo::radio
