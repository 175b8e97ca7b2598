// Device discovery by USB vendor/product id over a sysfs tree (/sys, or $ORVEL_SYSFS_ROOT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {

// One device node of a class (tty, hidraw, video4linux, drm) whose parent USB device was found.
struct SysfsNode {
  std::string name;     // the class entry's name, e.g. "ttyACM0"
  std::string sysPath;  // resolved path of the class entry
  std::string usbPath;  // resolved path of the parent USB device (holds idVendor/idProduct)
  std::string devNode;  // "/dev/" + DEVNAME, or the absolute DEVNAME a simulated entry gives
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;        // the USB device's "serial" attribute, if any
  int interfaceNumber = -1;  // bInterfaceNumber of the USB interface above the node, if any
};

// $ORVEL_SYSFS_ROOT when set, else "/sys".
std::string SysfsRoot();
bool UsingSimulatedSysfs();

// Every node of class/<subsystem>/ whose parent USB device has an id, sorted by devNode.
std::vector<SysfsNode> ListUsbNodes(const std::string& subsystem);
// Those with the given ids.
std::vector<SysfsNode> FindUsbNodes(const std::string& subsystem, uint16_t vendorId,
                                    uint16_t productId);
// Reads an attribute file under the node's sysfs entry (following "device" links), e.g.
// "device/report_descriptor". nullopt when missing.
std::optional<std::string> ReadNodeAttribute(const SysfsNode& node, const std::string& relPath);

// True when the path is a Unix socket: a simulated device's stream, read by the same layer.
bool IsSocketNode(const std::string& devNode);

}  // namespace orvel::platform
