// The simulated receiver's firmware update: its boot loader and the controllers' over-the-air
// update, with scriptable faults.
#include <algorithm>

#include "protocol/firmware_update_messages.h"
#include "protocol/radio_messages.h"
#include "sim/radio_receiver.h"

namespace orvel::sim {

namespace fw = tamo::fwupdate;
using tamo::radio::kCmdFirmwareUpgrade;

// Plays the device side of a firmware update: the receiver's boot loader stores image part 0, the
// controllers' over-the-air path parts 1 and 2. HandleUpgrade routes each payload; an announcement
// sizes the image and its bitmap, data packets fill both, and a finish request goes through
// FlashImage, which checks the image and takes over its version. The handlers share ota_, faults_
// and boot_ and take no lock themselves, because HandleUpgrade runs with mutex_ held. The public
// accessors do lock the same non-recursive mutex, so the handlers must not call them.
void RadioReceiverModel::SetUpdateFaults(const UpdateFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

bool RadioReceiverModel::InBootLoader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boot_;
}

int RadioReceiverModel::OtaDataFrames(int hand) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return otaDataFrames_[hand == 1 ? 0 : 1];
}

int RadioReceiverModel::OtaBitmapRequests(int hand) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return otaBitmapRequests_[hand == 1 ? 0 : 1];
}

std::vector<uint8_t> RadioReceiverModel::MakeFirmwareImage(std::array<uint8_t, 3> version,
                                                           size_t size) {
  // Sizes below 3 are raised to 3 so that the version always fits.
  std::vector<uint8_t> image(std::max<size_t>(size, 3));
  // A byte pattern that differs from neighbour to neighbour and wraps at 256: byte 3 is 24, byte
  // 37 is 262 - 256 = 6. FlashImage later reads the version back from the first three bytes.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
  std::copy(version.begin(), version.end(), image.begin());
  return image;
}

// Called with mutex_ held.
void RadioReceiverModel::HandleUpgrade(const uint8_t* payload, size_t length) {
  // Entering the boot loader sends no reply; the host sees the change only in later answers. The
  // stream stops here too.
  if (length == 1 && payload[0] == fw::kBootEnter) {
    if (faults_.noBootMode) return;
    boot_ = true;
    streaming_.store(false);
    return;
  }
  // A first byte of 1 or 2 is a controller's hand and is routed whether or not boot_ is set. The
  // length test covers the read of payload[1].
  if (length >= 2 && (payload[0] == 1 || payload[0] == 2)) {
    HandleControllerOta(payload, length);
    return;
  }
  // Outside the boot loader its commands are dropped without an answer.
  if (boot_) HandleBootCommand(payload, length);
}

void RadioReceiverModel::HandleBootCommand(const uint8_t* payload, size_t length) {
  const auto command = fw::ParseBootCommand(payload, length);
  if (!command) return;  // a bad CRC or layout gets no answer
  const uint8_t* body = command->body;
  OtaImage& image = ota_[0];
  auto reply = [&](uint8_t kind, bool accepted) {
    SendFrame(kCmdFirmwareUpgrade, fw::BootReplyPayload(kind, accepted));
  };
  switch (body[0]) {
    case fw::kBootKindPackageInfo: {
      if (command->bodyLength < 10) return reply(fw::kBootKindPackageInfo, false);
      image.announced = true;
      image.size = protocol::ReadU32(body + 4);
      image.crc = protocol::ReadU16(body + 8);
      const bool fits = image.size > 0 && image.size <= fw::kMaxImageSize;
      // An image that does not fit gets empty buffers, so a later finish fails in FlashImage.
      image.data.assign(fits ? image.size : 0, 0xFF);
      image.bitmap.assign(fits ? fw::BitmapBytes(fw::PacketCount(image.size)) : 0, 0);
      return reply(fw::kBootKindPackageInfo, fits);
    }
    case fw::kBootKindStartFinish: {
      if (command->bodyLength < 2) return reply(fw::kBootKindStartFinish, false);
      // 0x06 asks for the start and needs only an announced image; any other value is handled as
      // finish.
      if (body[1] == 0x06) return reply(fw::kBootKindStartFinish, image.announced);
      if (faults_.refuseFinish || !FlashImage(0)) return reply(fw::kBootKindStartFinish, false);
      reply(fw::kBootKindStartFinish, true);
      boot_ = false;  // restarts into the new firmware
      image = OtaImage{};
      return;
    }
    case fw::kBootKindData: {
      const size_t offset = size_t(command->index) * fw::kPacketSize;
      const size_t n = command->bodyLength - 1;
      const bool ok = image.announced && n <= fw::kPacketSize && offset + n <= image.data.size();
      if (ok) {
        std::copy(body + 1, body + 1 + n, image.data.begin() + long(offset));
        // One bit per packet, lowest bit first: packet 10 sets bit 2 of byte 1.
        image.bitmap[command->index / 8] |= uint8_t(1u << (command->index % 8));
      }
      return reply(fw::kBootKindData, ok);
    }
    default:
      return;
  }
}

void RadioReceiverModel::HandleControllerOta(const uint8_t* payload, size_t length) {
  const uint8_t hand = payload[0];
  OtaImage& image = ota_[hand];
  auto reply = [&](uint8_t code, const std::vector<uint8_t>& extra = {}) {
    SendFrame(kCmdFirmwareUpgrade, fw::ControllerReplyPayload(hand, code, extra));
  };
  switch (payload[1]) {
    case fw::kCtrlStart: {
      if (length < 8) return;
      if (faults_.nackStart) return reply(fw::kCtrlNack);
      const uint32_t size = protocol::ReadU32(payload + 2);
      const uint16_t crc = protocol::ReadU16(payload + 6);
      if (size == 0 || size > fw::kMaxImageSize) return reply(fw::kCtrlNack);
      // A START with the same size and CRC keeps the data and bitmap, so an interrupted transfer
      // resumes with only the missing packets. Any difference begins anew.
      if (!image.announced || image.size != size || image.crc != crc) {
        image.announced = true;
        image.size = size;
        image.crc = crc;
        image.data.assign(size, 0xFF);
        image.bitmap.assign(fw::BitmapBytes(fw::PacketCount(size)), 0);
      }
      return reply(fw::kCtrlReady);
    }
    case fw::kCtrlData: {
      if (length < 5 || !image.announced) return;
      // Counted before the loss fault is applied, so lost frames are included.
      ++otaDataFrames_[hand - 1];
      // With dataLossEvery = 3, frames 3, 6 and 9 are lost. The count runs over both hands
      // together and advances only while this fault is set.
      if (faults_.dataLossEvery > 0 && ++otaDataCount_ % uint64_t(faults_.dataLossEvery) == 0)
        return;  // lost on the air
      const uint16_t index = protocol::ReadU16(payload + 2);
      const size_t offset = size_t(index) * fw::kPacketSize;
      const size_t n = length - 4;
      if (n > fw::kPacketSize || offset + n > image.data.size()) return;
      std::copy(payload + 4, payload + 4 + n, image.data.begin() + long(offset));
      image.bitmap[index / 8] |= uint8_t(1u << (index % 8));
      return;
    }
    case fw::kCtrlBitmap: {
      ++otaBitmapRequests_[hand - 1];
      if (!image.announced) return;
      if (faults_.lostBitmaps > 0) {
        // The fault counts down in faults_ itself; SetUpdateFaults arms it again.
        --faults_.lostBitmaps;
        return;
      }
      std::vector<uint8_t> bitmap = image.bitmap;
      if (faults_.oversizeBitmaps > 0) {
        --faults_.oversizeBitmaps;
        bitmap.insert(bitmap.end(), 4, 0xFF);
      }
      return reply(fw::kCtrlBitmapReply, bitmap);
    }
    case fw::kCtrlFinish: {
      const bool ok = image.announced && !faults_.verifyFailed && FlashImage(hand);
      reply(fw::kCtrlVerify, {uint8_t(ok ? 1 : 0)});
      // Forgets the image, so a further FINISH without a new START is answered with 0.
      if (ok) image = OtaImage{};
      return;
    }
    default:
      reply(fw::kCtrlNack);
  }
}

// Needs all packets as well as a matching CRC. On failure the image and the old version stay as
// they are, so the host can send missing packets and finish again.
bool RadioReceiverModel::FlashImage(int index) {
  const OtaImage& image = ota_[index];
  if (!image.announced || image.data.size() < 3 ||
      !fw::AllPacketsReceived(image.bitmap, fw::PacketCount(image.size)) ||
      fw::Crc16Kermit(image.data) != image.crc)
    return false;
  // Only the software version changes; the hardware version is left alone.
  std::copy(image.data.begin(), image.data.begin() + 3, versions_[index].software.begin());
  return true;
}

}  // namespace orvel::sim
