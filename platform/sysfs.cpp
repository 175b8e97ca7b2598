// USB-id device discovery over a sysfs tree.
#include "platform/sysfs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::platform {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sysfs attributes usually end in a newline, which has to go before the text is compared or
// parsed.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// At most four hex digits are accepted, so the value fits 16 bits: "00ff\n" gives 255, while
// "0x10" and "12345" give nullopt.
std::optional<uint16_t> ReadHexId(const fs::path& p) {
  auto text = ReadFile(p);
  if (!text) return std::nullopt;
  std::string t = Trim(*text);
  if (t.empty() || t.size() > 4 ||
      t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return uint16_t(std::strtoul(t.c_str(), nullptr, 16));
}

// "DEVNAME=ttyACM0" gives "/dev/ttyACM0"; a name that starts with '/' is kept as it is. Without a
// uevent file or a usable DEVNAME line, the fallback name is put under /dev.
std::string DevNameFromUevent(const fs::path& nodeDir, const std::string& fallback) {
  auto text = ReadFile(nodeDir / "uevent");
  if (text) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("DEVNAME=", 0) == 0) {
        std::string name = Trim(line.substr(8));
        if (name.empty()) break;
        return name.front() == '/' ? name : "/dev/" + name;
      }
    }
  }
  return "/dev/" + fallback;
}
}  // namespace

// An empty variable counts as unset, here and in UsingSimulatedSysfs, so the two agree.
std::string SysfsRoot() {
  const char* root = std::getenv("ORVEL_SYSFS_ROOT");
  return (root && *root) ? root : "/sys";
}

bool UsingSimulatedSysfs() {
  const char* root = std::getenv("ORVEL_SYSFS_ROOT");
  return root && *root;
}

// Resolves each class entry to its real device folder and climbs from there. For
// .../1-2/1-2:1.0/tty/ttyACM0 the interface number comes from 1-2:1.0 and the ids from 1-2. A
// missing class folder gives an empty list, because the iterator reports through `ec` and does not
// throw.
std::vector<SysfsNode> ListUsbNodes(const std::string& subsystem) {
  std::vector<SysfsNode> nodes;
  const fs::path root = fs::path(SysfsRoot());
  const fs::path classDir = root / "class" / subsystem;
  std::error_code ec;
  // The entries are resolved paths, so the root must be resolved too before the lengths are
  // compared.
  const fs::path canonicalRoot = fs::weakly_canonical(root, ec);
  for (auto& entry : fs::directory_iterator(classDir, ec)) {
    std::error_code e2;
    fs::path real = fs::canonical(entry.path(), e2);
    if (e2) continue;
    SysfsNode node;
    node.name = entry.path().filename().string();
    node.sysPath = real.string();
    // Walk up to the USB device (the first ancestor with idVendor/idProduct), staying in the tree.
    for (fs::path p = real; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (p.string().size() < canonicalRoot.string().size()) break;
      // -1 means not found yet, so the interface nearest to the node wins.
      if (node.interfaceNumber < 0 && fs::exists(p / "bInterfaceNumber", e2)) {
        if (auto n = ReadHexId(p / "bInterfaceNumber")) node.interfaceNumber = *n;
      }
      auto vid = ReadHexId(p / "idVendor");
      auto pid = ReadHexId(p / "idProduct");
      // Stopping at the first folder with both ids picks the device itself and not a hub above it,
      // which has ids as well.
      if (vid && pid) {
        node.usbPath = p.string();
        node.vendorId = *vid;
        node.productId = *pid;
        if (auto serial = ReadFile(p / "serial")) node.serial = Trim(*serial);
        break;
      }
    }
    // No USB ancestor was found, so the node is left out.
    if (node.usbPath.empty()) continue;
    node.devNode = DevNameFromUevent(real, node.name);
    nodes.push_back(std::move(node));
  }
  // Directory order is unspecified; sorting makes the result repeatable. The order is by text, so
  // "/dev/ttyACM10" comes before "/dev/ttyACM2".
  std::sort(nodes.begin(), nodes.end(),
            [](const SysfsNode& a, const SysfsNode& b) { return a.devNode < b.devNode; });
  return nodes;
}

std::vector<SysfsNode> FindUsbNodes(const std::string& subsystem, uint16_t vendorId,
                                    uint16_t productId) {
  std::vector<SysfsNode> out;
  for (auto& n : ListUsbNodes(subsystem)) {
    if (n.vendorId == vendorId && n.productId == productId) out.push_back(std::move(n));
  }
  return out;
}

// Any ".." in the path is refused, even inside a file name.
std::optional<std::string> ReadNodeAttribute(const SysfsNode& node, const std::string& relPath) {
  if (relPath.find("..") != std::string::npos) return std::nullopt;
  return ReadFile(fs::path(node.sysPath) / relPath);
}

// stat follows symbolic links, so a link to a socket counts; a missing path gives false.
bool IsSocketNode(const std::string& devNode) {
  struct stat st {};
  return stat(devNode.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace orvel::platform
