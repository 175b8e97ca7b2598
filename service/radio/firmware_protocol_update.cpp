// The radio protocol's firmware-update operations (command 0x100F): update mode, the receiver's
// boot-loader commands with their acknowledgements, a controller's over-the-air packets and its
// bitmap of received packets, and the reply handler.
#include <algorithm>
#include <cstring>

#include "protocol/firmware_update_messages.h"
#include "service/radio/firmware_protocol.h"
#include "service/radio/radio_log.h"

namespace tamo {

namespace {
// Carries a firmware image over the radio link to one of two kinds of target: types 1 and 2 take
// the controller path, any other type the receiver's boot-loader path. On the receiver path a
// sender clears an atomic flag, sends its command and waits, while OnFirmwareUpgrade sets the flag
// and publishes upgrade_reply_ to wake it. Controller data packets are not acknowledged one by
// one; losses show up in bitmap_, shared under bitmap_mutex_. EnterUpdateMode empties that bitmap
// and SendUpgradePackageInfo sizes it, so both must come before a bitmap reply can be taken in.
constexpr const char* kTag = "zaric::tesh_proto";
namespace fw = fwupdate;

bool IsController(int type) { return type == 1 || type == 2; }

}  // namespace

using namespace radio;

// The caller clears the flag before it sends, because clearing it afterwards could erase a quick
// reply. The word is published for every handled reply, so a wake-up may belong to another flag;
// the loop then waits again with only the time left. A timeout of 1000 ms becomes a deadline
// 1,000,000,000 ns ahead.
bool FirmwareProtocol::WaitForReply(const std::atomic<bool>& flag, int64_t timeoutMs) {
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowNs() + timeoutMs * 1'000'000;
  for (;;) {
    // The sequence is read before the flag: a reply handled after this read changes it.
    const uint32_t seen = upgrade_reply_.Sequence();
    if (flag.load()) return true;
    const int64_t left = deadline - clock.NowNs();
    if (left <= 0) return false;
    // Ended by its bound: the last look decides (a clock whose time stands still ends here too).
    if (!upgrade_reply_.WaitForChange(clock, seen, left)) return flag.load();
  }
}

// An empty frame means the payload was too long for the 16-bit length fields; nothing is sent
// then.
bool FirmwareProtocol::SendUpgradeCommand(const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> frame = MakeFrame(kCmdFirmwareUpgrade, payload);
  if (frame.empty()) return false;
  return SendFrame(frame.data(), uint32_t(frame.size()));
}

void FirmwareProtocol::EnterUpdateMode(int type) {
  if (IsController(type)) {
    LogPrintf("%s debug:EnterUpdateMode: Controller (type=%d) OTA preparation\n", kTag, type);
    ready_received_.store(false);
    bitmap_received_.store(false);
    {
      std::lock_guard<std::mutex> lock(bitmap_mutex_);
      // An empty bitmap makes SendUpgradePackageInfo allocate a zeroed one, even when the new
      // image has as many packets as the last one.
      bitmap_.clear();
      bitmap_packets_ = 0;
    }
    SleepMilliseconds(100);
    boot_time_.store(0);
    paused_.store(false);
  } else {
    // No acknowledgement is awaited here, so the command is simply repeated. The pauses add up to
    // 2 x 200 + 500 = 900 ms before the update flag is raised.
    for (int i = 0; i < 3; ++i) {
      if (i > 0) SleepMilliseconds(200);
      SendUpgradeCommand({fw::kBootEnter});
    }
    SleepMilliseconds(500);
  }
  is_updating_.store(true);
}

// Blocks its caller for at least five seconds before the data flow is started again.
void FirmwareProtocol::LeaveUpdateMode() {
  SleepMilliseconds(5000);
  {
    // Both controller states are zeroed before the flow starts, so a later 1 comes from after the
    // restart. The lock is released before StartDataFlow is called.
    std::lock_guard<std::mutex> lock(records_mutex_);
    devices_[1].state = 0;
    devices_[2].state = 0;
  }
  StartDataFlow();
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    // Blanks the version strings of all three records, so that the versions from before the update
    // are no longer shown.
    for (int i = 0; i < 3; ++i) {
      devices_[i].software_version[0] = '\0';
      reported_[i] = false;
    }
    for (uint64_t& n : version_receipts_) n = 0;
  }
  // Lowered last, so the update still counts as running during the pause and the restart.
  is_updating_.store(false);
  LogPrintf("%s debug:LeaveUpdateMode\n", kTag);
}

// For a controller this only arms the READY flags, and true does not mean that the controller is
// ready. For the receiver it takes three acknowledged rounds out of at most 30, which need not be
// consecutive: about 600 ms at best and 6 s before it gives up.
bool FirmwareProtocol::StartUpdate(int type) {
  if (IsController(type)) {
    LogPrintf("%s debug:StartUpdate: Controller (type=%d) - wait READY (driven externally)\n", kTag,
              type);
    waiting_ready_.store(true);
    ready_received_.store(false);
    return true;
  }
  LogPrintf("%s debug:StartUpdate ota start id = %d\n", kTag, 0);
  const std::vector<uint8_t> start = fw::BootStart();
  int accepted = 0;
  for (int i = 0; i < 30; ++i) {
    // Cleared in each round, so one acknowledgement is not counted twice.
    current_upgrade_cmd_result_.store(false);
    SendUpgradeCommand(start);
    SleepMilliseconds(200);
    if (current_upgrade_cmd_result_.load()) {
      LogPrintf("%s debug:current_upgrade_cmd_result_ : TRUE\n", kTag);
      if (++accepted > 2) {
        LogPrintf("%s debug:success_count > 2\n", kTag);
        LogPrintf("%s debug:StartUpdate is_success = %d\n", kTag, 1);
        return true;
      }
    }
  }
  LogPrintf("%s debug:StartUpdate is_success = %d\n", kTag, 0);
  return false;
}

// For a controller the result is true once START has been handed over, whatever becomes of it. For
// the receiver it is true only if the acknowledgement arrives within 10 x 100 = 1000 ms.
bool FirmwareProtocol::SendUpgradePackageInfo(int type, uint32_t size, uint16_t crc) {
  if (IsController(type)) {
    const uint32_t packets = fw::PacketCount(size);
    {
      std::lock_guard<std::mutex> lock(bitmap_mutex_);
      // A repeated START for the same packet count keeps the bits already gathered; a different
      // count starts from zeros.
      if (bitmap_.empty() || bitmap_packets_ != packets) {
        bitmap_.assign(fw::BitmapBytes(packets), 0);
        bitmap_packets_ = packets;
        LogPrintf("%s debug:Allocated bitmap: %u packets, %u bytes\n", kTag, packets,
                  unsigned(bitmap_.size()));
      }
    }
    SendUpgradeCommand(fw::ControllerStart(uint8_t(type), size, crc));
    LogPrintf(
        "%s debug:SendUpgradePackageInfo: Controller (type=%d) START sent, total_packets=%u\n",
        kTag, type, packets);
    return true;
  }
  package_info_ack_.store(false);
  SendUpgradeCommand(fw::BootPackageInfo(size, crc));
  const bool ok = WaitForReply(package_info_ack_, 10 * 100);
  LogPrintf("%s debug:SendUpgradePackageInfo is_success = %d\n", kTag, int(ok));
  return ok;
}

bool FirmwareProtocol::RequestOTABitmap(int type) {
  if (!IsController(type)) return true;
  // Cleared before the request, so an earlier bitmap cannot end the wait. A successful VERIFY also
  // sets this flag and ends it, with the bitmap filled with ones.
  bitmap_received_.store(false);
  SendUpgradeCommand(fw::ControllerBitmapRequest(uint8_t(type)));
  LogPrintf("%s debug:RequestOTABitmap: Controller (type=%d)\n", kTag, type);
  if (WaitForReply(bitmap_received_, 5 * 200)) {
    LogPrintf("%s debug:RequestOTABitmap: Bitmap received\n", kTag);
    return true;
  }
  LogPrintf("%s error:RequestOTABitmap: Timeout waiting for bitmap\n", kTag);
  return false;
}

// For a controller, true only says that FINISH was sent; the outcome arrives later in
// verify_result_. The receiver gets three attempts of 20 x 100 = 2000 ms each, and a single
// acknowledgement is enough.
bool FirmwareProtocol::StopUpdate(int type) {
  if (IsController(type)) {
    // 0 stands for no verdict yet; the reply handler stores 1 for success and -1 for failure.
    verify_result_.store(0);
    SendUpgradeCommand(fw::ControllerFinish(uint8_t(type)));
    LogPrintf("%s debug:StopUpdate: Controller (type=%d) FINISH sent\n", kTag, type);
    return true;
  }
  const std::vector<uint8_t> finish = fw::BootFinish();
  for (int i = 0; i < 3; ++i) {
    current_upgrade_cmd_result_.store(false);
    SendUpgradeCommand(finish);
    if (WaitForReply(current_upgrade_cmd_result_, 20 * 100)) {
      LogPrintf("%s debug:current_upgrade_cmd_result_ : TRUE\n", kTag);
      LogPrintf("%s debug:StopUpdate is_success = %d\n", kTag, 1);
      return true;
    }
  }
  LogPrintf("%s debug:StopUpdate is_success = %d\n", kTag, 0);
  return false;
}

bool FirmwareProtocol::SendOtaPacket(int type, uint16_t index, const uint8_t* data,
                                     uint32_t length) {
  if (length > fw::kPacketSize) return false;
  if (IsController(type)) {
    SendUpgradeCommand(fw::ControllerData(uint8_t(type), index, data, length));
    // Spaces the unacknowledged packets: 1000 of them take at least 9 seconds.
    SleepMilliseconds(9);
    return true;
  }
  const std::vector<uint8_t> frame =
      MakeFrame(kCmdFirmwareUpgrade, fw::BootData(index, data, length));
  return SendPacketWithAck(frame.data(), uint32_t(frame.size()));
}

// Sends the same frame up to three times and waits 10 x 30 = 300 ms after each, so a silent
// receiver costs about 900 ms. The flag holds no packet index, so only one packet may be in flight
// at a time.
bool FirmwareProtocol::SendPacketWithAck(const uint8_t* frame, uint32_t length) {
  uint8_t head[24] = {};
  // The log line prints 24 bytes whatever the frame length; a shorter frame is padded with zeros
  // instead of being read past its end.
  std::memcpy(head, frame, std::min<uint32_t>(length, 24));
  for (int i = 0; i < 3; ++i) {
    packet_ack_.store(false);
    LogPrintf(
        "%s debug:PACKET DATA = %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X "
        "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
        kTag, head[0], head[1], head[2], head[3], head[4], head[5], head[6], head[7], head[8],
        head[9], head[10], head[11], head[12], head[13], head[14], head[15], head[16], head[17],
        head[18], head[19], head[20], head[21], head[22], head[23]);
    SendFrame(frame, length);
    if (WaitForReply(packet_ack_, 10 * 30)) return true;
  }
  return false;
}

bool FirmwareProtocol::IsAllPacketsReceived(uint32_t count) {
  std::lock_guard<std::mutex> lock(bitmap_mutex_);
  return fw::AllPacketsReceived(bitmap_, count);
}

// Returns a list of its own, which stays valid after the lock is released. It reflects the last
// bitmap taken in, so RequestOTABitmap comes first when fresh data is needed.
std::vector<uint16_t> FirmwareProtocol::GetMissingPackets(uint32_t count) {
  std::lock_guard<std::mutex> lock(bitmap_mutex_);
  return fw::MissingPackets(bitmap_, count);
}

void FirmwareProtocol::OnFirmwareUpgrade(const uint8_t* f, uint32_t len) {
  // Byte 9 is read for the log below, so at least ten bytes are needed.
  if (len < 10) return;
  // Whatever the reply set, the update thread waiting in WaitForReply looks at its flag again.
  struct PublishOnExit {
    orvel::platform::WakeWord& word;
    // Runs on every return path below, after the flags are stored and bitmap_mutex_ is released.
    ~PublishOnExit() { word.Publish(); }
  } publish{upgrade_reply_};
  LogPrintf("%s debug:OnFirmwareUpgrade data_len=%d, data[9]=0x%02X\n", kTag, int(len),
            unsigned(f[9]));
  const fw::UpgradeReply reply = fw::ParseUpgradeReply(f, len);
  if (reply.from == fw::UpgradeReply::From::kReceiver) {
    // A refusal sets no flag, so the waiting sender runs into its timeout.
    if (!reply.accepted) return;
    switch (reply.kind) {
      case fw::kBootKindStartFinish:
        // Start and finish share one reply kind, hence one flag for StartUpdate and StopUpdate.
        current_upgrade_cmd_result_.store(true);
        break;
      case fw::kBootKindData:
        packet_ack_.store(true);
        break;
      case fw::kBootKindPackageInfo:
        package_info_ack_.store(true);
        break;
      default:
        break;
    }
    return;
  }
  if (reply.from != fw::UpgradeReply::From::kController) return;
  const int c = reply.controller;
  switch (reply.code) {
    case fw::kCtrlAck:
      LogPrintf("%s debug:OTA: Controller %d ACK\n", kTag, c);
      break;
    case fw::kCtrlNack:
      LogPrintf("%s error:OTA: Controller %d NACK\n", kTag, c);
      break;
    case fw::kCtrlReady:
      LogPrintf("%s debug:OTA: Controller %d READY\n", kTag, c);
      waiting_ready_.store(false);
      ready_received_.store(true);
      break;
    case fw::kCtrlBitmapReply: {
      std::lock_guard<std::mutex> lock(bitmap_mutex_);
      // A longer bitmap than the allocated one is refused, since it would overrun the buffer. A
      // shorter one replaces only the front: 4 bytes into a 10-byte bitmap leave bytes 4 to 9 as
      // they were.
      if (reply.bitmap != nullptr && reply.bitmapLength <= bitmap_.size()) {
        if (reply.bitmapLength > 0) std::memcpy(bitmap_.data(), reply.bitmap, reply.bitmapLength);
        bitmap_received_.store(true);
        LogPrintf("%s debug:OTA: Controller %d BITMAP received (%u bytes)\n", kTag, c,
                  unsigned(reply.bitmapLength));
      } else {
        LogPrintf("%s error:OTA: Bitmap size mismatch. Expected max %u, received %u\n", kTag,
                  unsigned(bitmap_.size()), unsigned(reply.bitmapLength));
      }
      break;
    }
    case fw::kCtrlVerify: {
      if (!reply.hasVerify) break;
      std::lock_guard<std::mutex> lock(bitmap_mutex_);
      if (reply.verifyOk) {
        // A verified image implies that all packets arrived, so the bitmap is made to say so and a
        // pending bitmap wait is released.
        std::fill(bitmap_.begin(), bitmap_.end(), uint8_t(0xFF));
        bitmap_received_.store(true);
        verify_result_.store(1);
        LogPrintf("%s debug:OTA: Controller %d VERIFY SUCCESS\n", kTag, c);
      } else {
        LogPrintf("%s error:OTA: Controller %d VERIFY FAILED\n", kTag, c);
        // After a failed check no packet counts as received any more.
        std::fill(bitmap_.begin(), bitmap_.end(), uint8_t(0));
        bitmap_received_.store(false);
        verify_result_.store(-1);
      }
      break;
    }
    default:
      LogPrintf("%s warn:OTA: Unknown response 0x%02X from controller %d\n", kTag,
                unsigned(reply.code), c);
  }
}

}  // namespace tamo
