// The OV580 bridges' extension-unit control as the flash programmer uses it: one 384-byte
// request written (SET_CUR) and one 384-byte answer read (GET_CUR) on selector 2.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/sysfs.h"
#include "protocol/ov580_xu.h"

namespace orvel::upgrade {

// One open control of one bridge, used by the thread that opened it. Each call blocks until
// the device (or the simulated unit) answered, at most a few seconds.
class XuChannel {
 public:
  virtual ~XuChannel() = default;
  // True when the control took the request.
  virtual bool SetCur(const ov580::Request& request) = 0;
  // True when the control gave its answer; `answer` holds the 384 bytes.
  virtual bool GetCur(ov580::Request& answer) = 0;
};

// The capture node (sysfs index 0, else the first node) of the USB device with these ids;
// nullopt when none is present.
std::optional<platform::SysfsNode> FindVideoNode(uint16_t vendorId, uint16_t productId);
// The extension unit's id from the node's USB descriptors; nullopt when the device has none.
std::optional<uint8_t> ExtensionUnitId(const platform::SysfsNode& node);

// Opens the control of the bridge at `node`: a V4L2 device, or the simulated unit beside a
// socket node. Null when it cannot be opened (the reason is logged).
std::unique_ptr<XuChannel> OpenXuChannel(const platform::SysfsNode& node);

// The V4L2 backend (UVCIOC_CTRL_QUERY); null when the node does not open.
std::unique_ptr<XuChannel> OpenV4l2XuChannel(const std::string& devNode, uint8_t unitId);
// The simulated backend (one SOCK_SEQPACKET message per query); null when it cannot connect.
std::unique_ptr<XuChannel> OpenSocketXuChannel(const std::string& socketPath, uint8_t unitId);

}  // namespace orvel::upgrade
