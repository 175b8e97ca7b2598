// A fake sysfs tree that maps simulated device nodes to USB vendor/product ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::sim {

// Builds <root>/class/<subsystem>/<name> ->
// <root>/devices/usbN/N-1/N-1:1.<iface>/<subsystem>/<name> with idVendor/idProduct (lower-case hex,
// as the kernel writes them) on the USB device folder and DEVNAME=<absolute device path> in the
// node's uevent. Point ORVEL_SYSFS_ROOT at the root.
class FakeSysfs {
 public:
  explicit FakeSysfs(std::string root);
  const std::string& Root() const { return root_; }

  // Adds a node; returns the node's sysfs folder (for extra attributes such as
  // "device/report_descriptor"). Each call creates its own USB device.
  std::string AddNode(const std::string& subsystem, const std::string& name,
                      const std::string& devNode, uint16_t vendorId, uint16_t productId,
                      int interfaceNumber = 0, const std::string& serial = "");
  // Writes a file under a node folder (creating parents), e.g. the HID report descriptor.
  void WriteAttribute(const std::string& nodeDir, const std::string& relPath,
                      const std::string& bytes);
  // Removes the node's class entry (an unplug as discovery sees it).
  void RemoveNode(const std::string& subsystem, const std::string& name);

  // Adds a DRM connector class/drm/<card>-<connector> below a PCI display adapter, with its
  // "status" ("connected" or "disconnected") and, when not empty, its "edid". Returns the
  // connector's folder.
  std::string AddDrmConnector(int cardIndex, const std::string& connector, bool connected,
                              const std::vector<uint8_t>& edid);
  // The headset panel on card0-DP-1 (HeadsetPanelEdid) and a desktop monitor on card0-HDMI-A-1
  // (DesktopMonitorEdid).
  std::string AddHeadsetPanel();
  std::string AddDesktopMonitor();
  // Marks a connector (a folder AddDrmConnector returned) disconnected, as an unplugged cable.
  void UnplugConnector(const std::string& connectorDir);

  // Adds a whole USB device without a class node, listed as <root>/bus/usb/devices/<name> the
  // way the kernel lists devices that programs open through usbfs; its uevent gives
  // DEVNAME=<devNode>. Returns the device folder.
  std::string AddUsbDevice(const std::string& name, const std::string& devNode, uint16_t vendorId,
                           uint16_t productId);
  // Removes that listing (an unplug).
  void RemoveUsbDevice(const std::string& name);

 private:
  std::string root_;
  int nextBus_ = 1;
};

}  // namespace orvel::sim
