// Device information of the radio receiver and the two controllers, as the service keeps it.
#pragma once

#include <cstdint>

namespace ZC {

enum DeviceType : uint32_t {
  kDeviceReceiver = 0,
  kDeviceLeftController = 1,
  kDeviceRightController = 2,
  kDeviceAuxiliary = 256,
};

}  // namespace ZC

namespace tamo {

struct TvrDeviceInfo {
  uint64_t device_id;
  uint32_t state;  // controllers: 1 while their IMU samples arrive; receiver: 1 once its version is
                   // known
  uint32_t enable;  // 1 once a version reply for this record has arrived
  uint32_t device_type;
  char software_version[42];  // "a.b.c", empty until known
  char hardware_version[42];
  char sn[64];  // 34 upper-case hexadecimal digits
};

}  // namespace tamo
