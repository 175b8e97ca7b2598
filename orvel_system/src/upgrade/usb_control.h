// Control transfers to one USB interface: libusb for a device node, or a simulated endpoint when
// the node is a Unix socket (the platform's one rule for simulated devices).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvel::upgrade {

// One open interface. Used by one thread at a time (the update thread); closing is the
// destructor's business.
class UsbControl {
 public:
  virtual ~UsbControl() = default;
  // One control transfer with wIndex 0; `data` holds wLength bytes (sent for OUT, filled for IN).
  // Bytes transferred, or -1 when the transfer failed (`errorCode` then holds an errno value).
  virtual int Transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint8_t* data,
                       uint16_t wLength, unsigned long* errorCode) = 0;
};

// Device nodes of present USB devices with that id, in a stable order: "/dev/bus/usb/BBB/DDD"
// on a real system, the simulated node under $ORVEL_SYSFS_ROOT. `listed` is false when the
// device list itself cannot be read.
std::vector<std::string> FindUsbDeviceNodes(uint16_t vendorId, uint16_t productId, bool* listed);

enum class UsbOpenError { kNone, kOpen, kInitialize };
// Opens the node and claims `interfaceNumber`. Null on failure: kOpen when the node does not open,
// kInitialize when the USB layer refuses it (claim, driver); `error` says why.
std::unique_ptr<UsbControl> OpenUsbControl(const std::string& node, int interfaceNumber,
                                           UsbOpenError* failure, std::string* error);

}  // namespace orvel::upgrade
