// USB control transfers through libusb, or through a simulated endpoint's socket.
#include "upgrade/usb_control.h"

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sysfs.h"
#include "protocol/usb_dfu.h"

namespace orvel::upgrade {
namespace fs = std::filesystem;

namespace {

// Finds USB devices by their ids in sysfs and carries control transfers to them.
// FindUsbDeviceNodes supplies the node paths, and OpenUsbControl chooses the libusb or the socket
// backend from the kind of node. Both backends report a failed transfer as -1 with an errno value,
// so a caller need not know which one it holds. Transfer needs a successful Open first; the
// destructors clean up after a partial Open as well.
constexpr unsigned kTransferTimeoutMs = 5000;

// Reads the first line only. A file that does not open gives an empty string, which callers treat
// as no value.
std::string ReadTrimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool ReadHex16(const fs::path& p, uint16_t* value) {
  std::string t = ReadTrimmed(p);
  // At most four characters, all hex digits, so stoul cannot throw and the value fits 16 bits:
  // "1a2b" gives 0x1A2B, while "0x12" is refused for its x.
  if (t.empty() || t.size() > 4 ||
      t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *value = uint16_t(std::stoul(t, nullptr, 16));
  return true;
}

std::string DevNodeOf(const fs::path& dir) {
  std::ifstream in(dir / "uevent", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DEVNAME=", 0) != 0) continue;
    std::string name = line.substr(8);
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (name.empty()) return {};
    // The kernel gives the name relative to /dev: "bus/usb/001/004" becomes
    // "/dev/bus/usb/001/004". A name that is already absolute is kept.
    return name.front() == '/' ? name : "/dev/" + name;
  }
  return {};
}

// Translates libusb codes to errno values, the form the socket backend reports too; codes without
// a case become EIO.
unsigned long LibusbErrno(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_TIMEOUT:
      return ETIMEDOUT;
    case LIBUSB_ERROR_PIPE:
      return EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
      return ENODEV;
    case LIBUSB_ERROR_OVERFLOW:
      return EOVERFLOW;
    case LIBUSB_ERROR_BUSY:
      return EBUSY;
    default:
      return EIO;
  }
}

class LibusbControl final : public UsbControl {
 public:
  // The order matters: the interface is released while the handle is open, the handle is closed
  // before its context goes, and the descriptor comes last because libusb does not close a wrapped
  // one. The tests let this run after an Open that stopped halfway.
  ~LibusbControl() override {
    if (handle_) {
      if (claimed_) libusb_release_interface(handle_, interface_);
      libusb_close(handle_);
    }
    if (context_) libusb_exit(context_);
    if (fd_ >= 0) close(fd_);
  }

  bool Open(const std::string& node, int interfaceNumber, UsbOpenError* failure,
            std::string* error) {
    fd_ = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      *failure = UsbOpenError::kOpen;
      *error = node + ": " + std::strerror(errno);
      return false;
    }
    *failure = UsbOpenError::kInitialize;
    int rc = libusb_init(&context_);
    if (rc == 0) rc = libusb_wrap_sys_device(context_, intptr_t(fd_), &handle_);
    if (rc == 0) {
      // Lets libusb detach a kernel driver when the interface is claimed and attach it again on
      // release. The result is not checked, since the claim on the next line shows whether the
      // interface can be had.
      libusb_set_auto_detach_kernel_driver(handle_, 1);
      rc = libusb_claim_interface(handle_, interfaceNumber);
    }
    if (rc != 0) {
      *error = node + ": " + libusb_error_name(rc);
      return false;
    }
    // Set only after the claim succeeded, so the destructor does not release an interface that was
    // never claimed.
    claimed_ = true;
    interface_ = interfaceNumber;
    *failure = UsbOpenError::kNone;
    return true;
  }

  int Transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint8_t* data,
               uint16_t wLength, unsigned long* errorCode) override {
    int rc = libusb_control_transfer(handle_, bmRequestType, bRequest, wValue, 0, data, wLength,
                                     kTransferTimeoutMs);
    if (rc < 0) {
      if (errorCode) *errorCode = LibusbErrno(rc);
      return -1;
    }
    return rc;
  }

 private:
  int fd_ = -1;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
  int interface_ = 0;
};

// A simulated interface: one request message and one reply message per transfer.
class SocketControl final : public UsbControl {
 public:
  ~SocketControl() override {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(const std::string& node, UsbOpenError* failure, std::string* error) {
    *failure = UsbOpenError::kOpen;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, since the terminating zero needs the last byte.
    if (node.size() >= sizeof(addr.sun_path)) {
      *error = node + ": socket path too long";
      return false;
    }
    std::memcpy(addr.sun_path, node.c_str(), node.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns one whole reply and no length
    // framing is needed.
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *error = node + ": " + std::strerror(errno);
      return false;
    }
    *failure = UsbOpenError::kNone;
    return true;
  }

  int Transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint8_t* data,
               uint16_t wLength, unsigned long* error) override {
    dfu::SetupPacket setup{bmRequestType, bRequest, wValue, 0, wLength};
    if (wLength > dfu::kMaxTransfer) return Fail(error, EOVERFLOW);
    // An IN request sends its setup alone; its data come back in the reply.
    std::vector<uint8_t> request = dfu::EncodeRequest(setup, data, setup.IsIn() ? 0 : wLength);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return Fail(error, errno);
    pollfd p{fd_, POLLIN, 0};
    int ready;
    // A signal only restarts the wait, with the full timeout again.
    do {
      ready = poll(&p, 1, int(kTransferTimeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Fail(error, ready == 0 ? ETIMEDOUT : errno);
    uint8_t reply[dfu::kMaxTransfer + 4];
    ssize_t n = recv(fd_, reply, sizeof reply, 0);
    // Zero bytes mean the peer has closed, reported as ENODEV like an unplugged device.
    if (n <= 0) return Fail(error, n == 0 ? ENODEV : errno);
    int32_t result = 0;
    const uint8_t* in = nullptr;
    size_t inSize = 0;
    if (!dfu::DecodeReply(reply, size_t(n), &result, &in, &inSize)) return Fail(error, EPROTO);
    if (result < 0) return Fail(error, EPIPE);  // the endpoint stalled the request
    if (setup.IsIn()) {
      // Bounded by the bytes received, the caller's buffer and the reported result: 64 received,
      // wLength 18 and result 64 copy 18. A negative result has returned above, so the cast cannot
      // wrap.
      size_t got = std::min<size_t>({inSize, wLength, size_t(result)});
      if (got > 0) std::memcpy(data, in, got);
      return int(got);
    }
    return std::min<int>(result, wLength);
  }

 private:
  static int Fail(unsigned long* error, int code) {
    if (error) *error = (unsigned long)code;
    return -1;
  }
  int fd_ = -1;
};

}  // namespace

std::vector<std::string> FindUsbDeviceNodes(uint16_t vendorId, uint16_t productId, bool* listed) {
  std::vector<std::string> nodes;
  const fs::path dir = fs::path(platform::SysfsRoot()) / "bus" / "usb" / "devices";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (listed) *listed = !ec;
  if (ec) return nodes;
  for (const auto& entry : it) {
    uint16_t vid = 0, pid = 0;
    // Interface entries such as "1-1:1.0" have no id files of their own and drop out here.
    if (!ReadHex16(entry.path() / "idVendor", &vid) || !ReadHex16(entry.path() / "idProduct", &pid))
      continue;
    if (vid != vendorId || pid != productId) continue;
    std::string node = DevNodeOf(entry.path());
    if (!node.empty()) nodes.push_back(node);
  }
  // Directory iteration has no defined order; sorting makes the same devices come out in the same
  // order each time.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::unique_ptr<UsbControl> OpenUsbControl(const std::string& node, int interfaceNumber,
                                           UsbOpenError* failure, std::string* error) {
  // Stand in for pointers the caller left null, so both Open methods can write through them
  // without a test.
  UsbOpenError dummyFailure;
  std::string dummyError;
  if (!failure) failure = &dummyFailure;
  if (!error) error = &dummyError;
  if (platform::IsSocketNode(node)) {
    auto control = std::make_unique<SocketControl>();
    if (!control->Open(node, failure, error)) return nullptr;
    return control;
  }
  auto control = std::make_unique<LibusbControl>();
  if (!control->Open(node, interfaceNumber, failure, error)) return nullptr;
  return control;
}

}  // namespace orvel::upgrade
