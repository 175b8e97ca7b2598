// The headset data bus: six named shared-memory regions and the bus mutex of one process.
#pragma once

#include <cstdint>
#include <memory>

#include "orvelhmd_export.h"
#include "protocol/bus_records.h"

// Region index of the bus.
enum eShmParam {
  eShmLeft = 0,      // left tracking camera, 640 x 480 grey
  eShmRight = 1,     // right tracking camera, 640 x 480 grey
  eShmRgb = 2,       // colour camera, 1632 x 1225 x 4 (B, G, R, A); last row: frame counter
  eShmHmdData = 3,   // sShmHIDPackData
  eShmVrDriver = 4,  // sShmOpenVRDriver
  eShmZcSystem = 5,  // sShmZCCtrlSystem
};

// One process's handles on the bus. The server creates the regions (Initialize(true)); the driver
// and other hosts open them (Initialize(false)), which fails while no creator holds the bus.
//
// Lifetime on this platform: the creator holds the lock file "orvelhmd_bus" for as long as its
// bus is open and removes the six region names in Close (the mutex object is never removed), so
// an opener never attaches to regions whose creator has gone, even after a crash; a later creator
// takes over regions left by a crashed one and zero-fills them. Objects are created with mode
// 0600, for the user who runs the server only; a region found owned by another account, or open
// to other accounts, is removed and made anew (the creator fails when it cannot remove it). While
// one creator holds the bus, a second Initialize(true) in any process fails.
//
// Copies made by assignment share the handles: closing either closes them for both.
// Not synchronised: one object is shared by the threads of a process without further guarding;
// the bus mutex (Mutex/MutexRelease) is the only lock between processes.
class LL_EXPORT SharedHMDDataBus {
 public:
  static constexpr int kRegionCount = 6;

  SharedHMDDataBus();
  ~SharedHMDDataBus();
  SharedHMDDataBus(const SharedHMDDataBus& other);
  SharedHMDDataBus& operator=(const SharedHMDDataBus& other);

  bool Initialize(bool create);
  void Close();

  unsigned char* GetData(eShmParam param);
  int GetSizeW(eShmParam param);
  int GetSizeH(eShmParam param);
  int GetSizeZ(eShmParam param);
  int GetMemorySize(eShmParam param);

  sShmHIDPackData* ByteToHIDPackDataPtr(unsigned char* data);
  sShmOpenVRDriver* ByteToOpenVRDriverDataPtr(unsigned char* data);
  sShmZCCtrlSystem* ByteToZCSystemDataPtr(unsigned char* data);

  // Waits up to `milliseconds` for the bus mutex: true when the caller now owns it (also when
  // its previous owner died holding it) or when this object holds no mutex.
  bool Mutex(unsigned long milliseconds);
  void MutexRelease();

 private:
  static int AdjustAlignment(int value, uint64_t alignment);

  struct Handles;
  std::shared_ptr<Handles> handles_;
  int32_t memorySize_[kRegionCount];
};
