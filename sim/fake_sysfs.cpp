// Fake sysfs tree for simulated devices.
#include "sim/fake_sysfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/fake_edid.h"

namespace orvel::sim {
namespace fs = std::filesystem;

namespace {
// Lays out devices the way the kernel shows them: a device's files sit in real folders under
// devices, and a relative symlink under class or bus/usb/devices lists it. The Add methods write
// the files first and the listing link last, so a scan that finds the link also finds the files.
// The Remove methods delete just the link and leave the device folder behind. AddNode and
// AddUsbDevice draw bus numbers from one counter, so no two of their devices share a folder.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}
}  // namespace

FakeSysfs::FakeSysfs(std::string root) : root_(std::move(root)) {
  fs::create_directories(fs::path(root_) / "class");
  fs::create_directories(fs::path(root_) / "devices");
}

std::string FakeSysfs::AddNode(const std::string& subsystem, const std::string& name,
                               const std::string& devNode, uint16_t vendorId, uint16_t productId,
                               int interfaceNumber, const std::string& serial) {
  const int bus = nextBus_++;
  const std::string port = std::to_string(bus) + "-1";
  // The first node added gets bus 1 and port "1-1"; with interface 0 its interface folder is
  // devices/usb1/1-1/1-1:1.0.
  const fs::path usbDev = fs::path(root_) / "devices" / ("usb" + std::to_string(bus)) / port;
  const fs::path iface = usbDev / (port + ":1." + std::to_string(interfaceNumber));
  const fs::path nodeDir = iface / subsystem / name;
  WriteText(usbDev / "idVendor", Hex4(vendorId) + "\n");
  WriteText(usbDev / "idProduct", Hex4(productId) + "\n");
  if (!serial.empty()) WriteText(usbDev / "serial", serial + "\n");
  char ifnum[8];
  // The attribute is two hex digits while the folder name above uses decimal: interface 10 gives
  // "0a" here and ":1.10" there.
  std::snprintf(ifnum, sizeof ifnum, "%02x\n", interfaceNumber);
  WriteText(iface / "bInterfaceNumber", ifnum);
  WriteText(nodeDir / "uevent", "MAJOR=0\nMINOR=0\nDEVNAME=" + devNode + "\n");
  // Like the kernel, "device" points at the parent of the node's class folder.
  std::error_code ec;
  // The target is resolved from nodeDir, so two levels up is the interface folder. A
  // WriteAttribute to "device/report_descriptor" therefore lands beside bInterfaceNumber.
  fs::create_directory_symlink(fs::path("../.."), nodeDir / "device", ec);
  const fs::path classDir = fs::path(root_) / "class" / subsystem;
  fs::create_directories(classDir);
  // A name used before must lose its old link first, since creating a symlink over an existing one
  // throws. This lets a replugged node keep its name while pointing at a new USB device.
  fs::remove(classDir / name, ec);
  fs::create_directory_symlink(fs::relative(nodeDir, classDir), classDir / name);
  return nodeDir.string();
}

void FakeSysfs::WriteAttribute(const std::string& nodeDir, const std::string& relPath,
                               const std::string& bytes) {
  WriteText(fs::path(nodeDir) / relPath, bytes);
}

// Removing a name that is not listed does nothing; the error code keeps filesystem errors from
// throwing.
void FakeSysfs::RemoveNode(const std::string& subsystem, const std::string& name) {
  std::error_code ec;
  fs::remove(fs::path(root_) / "class" / subsystem / name, ec);
}

std::string FakeSysfs::AddDrmConnector(int cardIndex, const std::string& connector, bool connected,
                                       const std::vector<uint8_t>& edid) {
  const std::string card = "card" + std::to_string(cardIndex);
  const std::string name = card + "-" + connector;
  char pci[32];
  // Card 0 sits at 0000:01:00.0, card 1 at 0000:02:00.0, so each card has its own adapter folder.
  std::snprintf(pci, sizeof pci, "0000:%02x:00.0", cardIndex + 1);
  const fs::path cardDir = fs::path(root_) / "devices" / "pci0000:00" / pci / "drm" / card;
  const fs::path dir = cardDir / name;
  WriteText(dir / "status", connected ? "connected\n" : "disconnected\n");
  WriteText(dir / "enabled", connected ? "enabled\n" : "disabled\n");
  // Without EDID bytes no file is written, so a new connector has no "edid" entry at all rather
  // than an empty one.
  if (!edid.empty()) WriteText(dir / "edid", std::string(edid.begin(), edid.end()));
  const fs::path classDir = fs::path(root_) / "class" / "drm";
  fs::create_directories(classDir);
  std::error_code ec;
  // Connectors of one card share its folder, so the card's own link is made by the first of them
  // and kept by the later ones.
  if (!fs::exists(classDir / card, ec)) {
    fs::create_directory_symlink(fs::relative(cardDir, classDir), classDir / card, ec);
  }
  fs::remove(classDir / name, ec);
  fs::create_directory_symlink(fs::relative(dir, classDir), classDir / name);
  return dir.string();
}

// Only "status" is rewritten; the connector stays listed, and its "enabled" and "edid" files keep
// their contents.
void FakeSysfs::UnplugConnector(const std::string& connectorDir) {
  WriteText(std::filesystem::path(connectorDir) / "status", "disconnected\n");
}

std::string FakeSysfs::AddHeadsetPanel() {
  return AddDrmConnector(0, "DP-1", true, HeadsetPanelEdid());
}

std::string FakeSysfs::AddDesktopMonitor() {
  return AddDrmConnector(0, "HDMI-A-1", true, DesktopMonitorEdid());
}

std::string FakeSysfs::AddUsbDevice(const std::string& name, const std::string& devNode,
                                    uint16_t vendorId, uint16_t productId) {
  const int bus = nextBus_++;
  const fs::path usbDev = fs::path(root_) / "devices" / ("usb" + std::to_string(bus)) / name;
  WriteText(usbDev / "idVendor", Hex4(vendorId) + "\n");
  WriteText(usbDev / "idProduct", Hex4(productId) + "\n");
  WriteText(usbDev / "uevent", "MAJOR=189\nMINOR=0\nDEVNAME=" + devNode + "\nDEVTYPE=usb_device\n");
  const fs::path listDir = fs::path(root_) / "bus" / "usb" / "devices";
  fs::create_directories(listDir);
  std::error_code ec;
  // As in AddNode, an earlier listing of the same name gives way to the new device folder.
  fs::remove(listDir / name, ec);
  fs::create_directory_symlink(fs::relative(usbDev, listDir), listDir / name, ec);
  return usbDev.string();
}

void FakeSysfs::RemoveUsbDevice(const std::string& name) {
  std::error_code ec;
  fs::remove(fs::path(root_) / "bus" / "usb" / "devices" / name, ec);
}

}  // namespace orvel::sim
