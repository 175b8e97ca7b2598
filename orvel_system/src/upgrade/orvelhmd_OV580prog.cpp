// OV580 flash programmer over the bridge's extension unit, and the bridges' version records.
#include "upgrade/orvelhmd_OV580prog.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "serial/serial_command.h"
#include "upgrade/mcu_text_session.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"

using orvel::platform::GetClock;
using orvel::upgrade::UpdatePhase;
namespace ov580 = orvel::ov580;

namespace {

// Programs a camera bridge's flash through requests on its extension unit and reads or records the
// bridge version over the MCU command port. Upload opens the channel, loads the image and passes
// it to EraseWriteVerifyFWData, which handles one sector at a time and repeats it until the
// read-back matches. The page and erase methods share the `control` channel, so Open must succeed
// before they can work, and Close releases it. Version numbers travel separately: after a
// successful write the target is stored in an MCU parameter, which a later version check reads
// back.
constexpr int kSetAttempts = 3;
constexpr int64_t kSetRetryMs = 100;
constexpr int64_t kReadSettleMs = 20;
constexpr int kStatusPolls = 12;
// Appears only in the log text of SendAndPoll; the number of polls is set by kStatusPolls.
constexpr int kStatusRetryShown = 10;
constexpr int64_t kStatusPollMs = 100;
constexpr int kSectorAttempts = 10;
constexpr int64_t kEraseSettleMs = 500;
constexpr const wchar_t* kProgressSource = L"OV580Programmer";

const char* BridgeName(int which) { return which == 0 ? "STE" : which == 1 ? "RGB" : "OV580"; }

// Two USB identities for one bridge: the one to look for first and the one to try when it is not
// found.
struct BridgeIds {
  uint16_t vendor, product, fallbackVendor, fallbackProduct;
};

// The default case has the same pair twice, so its second lookup repeats the first.
BridgeIds IdsOf(int which) {
  switch (which) {
    case 0:
      return {ov580::kHeadsetVendorId, ov580::kStereoProductId, ov580::kChipVendorId,
              ov580::kChipStereoProductId};
    case 1:
      return {ov580::kHeadsetVendorId, ov580::kRgbProductId, ov580::kChipVendorId,
              ov580::kChipRgbProductId};
    default:
      return {ov580::kChipVendorId, ov580::kChipOtherProductId, ov580::kChipVendorId,
              ov580::kChipOtherProductId};
  }
}

}  // namespace

// Refuses when a channel is already open, so a live one is not replaced. `nodeId` is set last,
// after the steps that can fail.
bool OV580Programmer::Open(int which) {
  if (control) return false;
  phases = orvel::upgrade::UpdatePhaseLog(BridgeName(which));
  const BridgeIds ids = IdsOf(which);
  auto node = orvel::upgrade::FindVideoNode(ids.vendor, ids.product);
  if (!node) node = orvel::upgrade::FindVideoNode(ids.fallbackVendor, ids.fallbackProduct);
  if (!node) {
    OL_LOG_AS("[ERROR]", "Open", "OV580 %s bridge not found", BridgeName(which));
    return false;
  }
  auto unit = orvel::upgrade::ExtensionUnitId(*node);
  if (!unit) {
    OL_LOG_AS("[ERROR]", "Open", "OV580 %s bridge has no extension unit", BridgeName(which));
    return false;
  }
  control = orvel::upgrade::OpenXuChannel(*node);
  if (!control) return false;
  nodeId = *unit;
  return true;
}

void OV580Programmer::Close() {
  control.reset();
  nodeId = -1;
}

// A read takes two steps: the request is set, then the answer is fetched after 20 ms. Length 0
// still runs the exchange but copies nothing, so `dest` may be null then.
int32_t OV580Programmer::SPI_FlashPageRead(int32_t address, uint8_t* dest, uint16_t length) {
  if (length > ov580::kPageSize || !control || (length > 0 && !dest)) return kOv580Fail;
  const ov580::Request request = ov580::PageRequest(ov580::kSpiRead, uint32_t(address), length);
  bool sent = false;
  // Three attempts, with 100 ms after each failed one, including the last.
  for (int attempt = 0; attempt < kSetAttempts && !sent; ++attempt) {
    sent = control->SetCur(request);
    if (!sent) GetClock().SleepMs(kSetRetryMs);
  }
  if (!sent) {
    OL_LOG_AS("[ERROR]", "SPI_FlashPageRead", "Failed sendcmd SPI_FlashPageRead");
    return kOv580Fail;
  }
  GetClock().SleepMs(kReadSettleMs);
  ov580::Request answer{};
  if (!control->GetCur(answer)) {
    OL_LOG_AS("[ERROR]", "SPI_FlashPageRead", "Failed FlashPageRead");
    return kOv580Fail;
  }
  // The page data does not start at the front of the answer, hence the offset.
  if (length > 0) std::memcpy(dest, answer.data() + ov580::kReadDataOffset, length);
  GetClock().SleepMs(kReadSettleMs);
  return kOv580Ok;
}

namespace {

// Sends a write or erase request (3 attempts) and polls for the finished mark. A mark that never
// comes is logged but not a failure: the read-back is what catches an unwritten page.
int32_t SendAndPoll(orvel::upgrade::XuChannel& control, const ov580::Request& request,
                    const char* function) {
  bool sent = false;
  for (int attempt = 0; attempt < kSetAttempts && !sent; ++attempt) {
    sent = control.SetCur(request);
    if (!sent) GetClock().SleepMs(kSetRetryMs);
  }
  if (!sent) {
    OL_LOG_AS("[ERROR]", function, "Failed sendcmd %s", function);
    return kOv580Fail;
  }
  ov580::Request answer{};
  // Twelve polls with 100 ms between them wait about 1.1 s at most, besides the transfers
  // themselves. The first poll comes without a pause.
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    if (poll > 0) GetClock().SleepMs(kStatusPollMs);
    if (control.GetCur(answer) && answer[0] == ov580::kDone) return kOv580Ok;
  }
  OL_LOG_AS("[ERROR]", function, "Error, retry=%d > retrymax=%d, value[0]=0x%2x", kStatusPolls - 1,
            kStatusRetryShown, unsigned(answer[0]));
  return kOv580Ok;
}

}  // namespace

// Success means that the request was accepted, not that the page holds the data;
// EraseWriteVerifyFWData finds that out by reading back.
int32_t OV580Programmer::SPI_FlashPageWrite(int32_t address, const uint8_t* data, uint16_t length) {
  if (length > ov580::kPageSize || !control || (length > 0 && !data)) return kOv580Fail;
  return SendAndPoll(*control,
                     ov580::PageRequest(ov580::kSpiPageProgram, uint32_t(address), length, data),
                     "SPI_FlashPageWrite");
}

int32_t OV580Programmer::SPI_FlashBlockErase(int32_t address) {
  if (!control) return kOv580Fail;
  return SendAndPoll(*control, ov580::EraseRequest(uint32_t(address)), "SPI_FlashBlockErase");
}

// Addresses are `base` plus an offset, while `data` is indexed by the offset alone. False means
// that a sector used up its ten attempts; sectors before it are already written, and those after
// it are untouched.
bool OV580Programmer::EraseWriteVerifyFWData(const uint8_t* data, int32_t base, int32_t size) {
  if (!control) return false;
  if (size < 0 || (size > 0 && !data)) return false;
  // The end is rounded up past the image: two and a half sectors give 3, and exactly two also give
  // 3, so one further sector is erased. The window caps this for a full-size image. An empty image
  // erases one sector.
  const int32_t sectorEnd =
      std::min<int32_t>((size / int32_t(ov580::kSectorSize) + 1) * int32_t(ov580::kSectorSize),
                        int32_t(ov580::kImageWindow));
  for (int32_t sector = 0; sector < sectorEnd; sector += int32_t(ov580::kSectorSize)) {
    bool verified = false;
    // A failure on any page repeats the whole sector, because flash has to be erased before
    // changed bytes can be programmed again.
    for (int attempt = 0; attempt < kSectorAttempts && !verified; ++attempt) {
      phases.Set(UpdatePhase::kErase);
      if (SPI_FlashBlockErase(base + sector) != kOv580Ok) {
        OL_LOG_AS("[ERROR]", "EraseWriteVerifyFWData", "Failed EraseFWData 0x%04x",
                  unsigned(base + sector));
        // `verified` is still false here, so a failed erase uses up one attempt and skips the
        // write.
        continue;
      }
      GetClock().SleepMs(kEraseSettleMs);
      phases.Set(UpdatePhase::kWrite);
      // Assumed true until a page fails. A sector beyond the image has no pages and so passes on
      // its erase alone.
      verified = true;
      const int32_t pagesEnd = std::min<int32_t>(sector + int32_t(ov580::kSectorSize), size);
      for (int32_t offset = sector; offset < pagesEnd && verified;
           offset += int32_t(ov580::kPageSize)) {
        // The last page is cut to the bytes that remain, and the same length is used for its
        // read-back.
        const uint16_t length =
            uint16_t(std::min<int32_t>(int32_t(ov580::kPageSize), size - offset));
        if (SPI_FlashPageWrite(base + offset, data + offset, length) < 0) {
          OL_LOG_AS("[ERROR]", "EraseWriteVerifyFWData", "Failed SPI_FlashPageWrite 0x%04x",
                    unsigned(base + offset));
          verified = false;
          break;
        }
        // Reported before the read-back, so the bytes of a repeated sector are reported again.
        if (progressCallback) progressCallback(length, kProgressSource);
        uint8_t readBack[ov580::kPageSize] = {};
        // The buffer is compared only after a successful read, and a mismatch ends the page loop
        // through its condition.
        verified = SPI_FlashPageRead(base + offset, readBack, length) >= 0 &&
                   std::memcmp(readBack, data + offset, length) == 0;
      }
    }
    if (!verified) {
      phases.Set(UpdatePhase::kFailed);
      return false;
    }
  }
  phases.Set(UpdatePhase::kDone);
  return true;
}

// Returns 1 or 0, not a byte count. Once Open has succeeded, the ways through the method meet at
// Close.
int OV580Programmer::Upload(int which, const std::wstring& path, bool upperOffset) {
  if (!Open(which)) return 0;
  int result = 0;
  phases.Set(UpdatePhase::kPrepare);
  if (auto image = orvel::upgrade::ReadImageFile(path)) {
    if (image->size() > ov580::kImageWindow) {
      // Only the first 128 KiB would reach the flash: refuse before anything is erased.
      OL_LOG_AS("[ERROR]", "Upload",
                "OV580 %s image of %zu bytes is larger than %u bytes; not written",
                BridgeName(which), image->size(), unsigned(ov580::kImageWindow));
      phases.Set(UpdatePhase::kFailed);
    } else {
      // `upperOffset` moves the whole image to kUpperBase; the thread entry below passes false and
      // writes from address 0.
      result = EraseWriteVerifyFWData(image->data(), upperOffset ? int32_t(ov580::kUpperBase) : 0,
                                      int32_t(image->size()))
                   ? 1
                   : 0;
    }
  } else {
    OL_LOG_AS("[ERROR]", "Upload", "OV580 %s image cannot be read", BridgeName(which));
  }
  Close();
  return result;
}

// Asks the MCU and not the bridge, so no video node has to be open. Parameter 16 belongs to bridge
// 0, and 17 is used for any other number.
int OV580Programmer::GetVersion(int which) {
  if (!olCommanderOpen()) {
    OL_LOG_AS("[ERROR]", "GetVersion", "come here Open port failed");
    return kOv580Fail;
  }
  // Closes the command port on every path, also when reading throws.
  struct PortCloser {
    ~PortCloser() { olCommanderClose(); }
  } closer;
  const int value = g_SerialCommand ? g_SerialCommand->GetParamValue(which == 0 ? 16 : 17) : -1;
  // The command port reports a missing or non-numeric reply as -1, which is no version.
  if (value == -1) {
    OL_LOG_AS("[ERROR]", "GetVersion", "OV580 Version failed: %s", BridgeName(which));
    return kOv580Fail;
  }
  return value;
}

// Mode 0 gives Upload's 1 or 0, while mode 2 gives the image size in bytes, or -1.
int olProgrammerOV580_forThread(int which, const wchar_t* path, int mode) {
  if (!path) return mode == 2 ? -1 : 0;
  OV580Programmer programmer;
  if (mode == 0) {
    programmer.progressCallback = ByteProgressVolume2Progress;
    return programmer.Upload(which, path, false);
  }
  if (mode == 2) {
    return orvel::upgrade::ImageFileSize(path);
  }
  return 0;
}

int olProgrammerOV580(int which) {
  if (which != 0 && which != 1) return 0;
  const char* verKey = which == 0 ? "STE_VER" : "RGB_VER";
  const std::wstring path =
      which == 0 ? orvel::upgrade::MakeFirmwareFileName("STE_HEAD", "STE_VER", "STE_FOOT")
                 : orvel::upgrade::MakeFirmwareFileName("RGB_HEAD", "RGB_VER", "RGB_FOOT");
  // The version is recorded only after this write succeeds, so a failed one leaves the MCU's
  // record alone.
  if (olProgrammerOV580_forThread(which, path.c_str(), 0) < 1) {
    OL_LOG_AS("[ERROR]", "olProgrammerOV580",
              which == 0 ? "OV580 STEREO Programmer FAILED" : "OV580 RGB Programmer FAILED");
    return 0;
  }
  // Only a target that the version check read from the manifest is recorded; without one the
  // MCU keeps its old record rather than a made-up 0.
  const uint64_t pair = orvel::upgrade::GetHmdPartVersion(verKey);
  // The target is in the high half. The failure pair 0x800000007FFFFFFF gives 0x80000000 here,
  // which is INT_MIN.
  const int32_t target = int32_t(uint32_t(pair >> 32));
  if (pair == 0 || target == INT_MIN) {
    OL_LOG_AS("[INFO]", "olProgrammerOV580", "no target version for %s; version not recorded",
              verKey);
    return 1;
  }
  // The flash is already written, so a command port that does not open still counts as success.
  if (!olCommanderOpen()) return 1;
  if (g_SerialCommand) g_SerialCommand->SetParamValue(which == 0 ? 16 : 17, target);
  olCommanderClose();
  return 1;
}

// The installed version goes into the first place of the pair and the target into the second. The
// failure pair has INT_MAX and INT_MIN there. Any `which` but 1 is read as bridge 0.
int64_t olProgrammerOV580_Ver(int which, std::wstring target) {
  const int64_t failure = int64_t(orvel::upgrade::MakeVersionPair(INT_MAX, INT_MIN));
  const int installed = OV580Programmer::GetVersion(which == 1 ? 1 : 0);
  if (installed == kOv580Fail) return failure;
  int wanted = 0;
  try {
    // stoi takes the leading number, so "12a" gives 12; text that does not begin with a number
    // ends in the failure pair.
    wanted = std::stoi(target);
  } catch (const std::invalid_argument&) {
    OL_LOG_AS("[ERROR]", "olProgrammerOV580_Ver", "OV580 Version failed");
    return failure;
  }
  OL_LOG_AS("[INFO]", "olProgrammerOV580_Ver", "OV580 Version installed: %d target: %d", installed,
            wanted);
  return int64_t(orvel::upgrade::MakeVersionPair(installed, wanted));
}
