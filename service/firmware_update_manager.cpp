// The firmware update manager: image checks, the update thread, and the receiver's boot-loader
// and the controllers' over-the-air update sequences.
#include "service/firmware_update_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "protocol/firmware_update_messages.h"
#include "service/radio/radio_log.h"
#include "service_common/service_utils.h"

namespace tamo {

namespace {
// Runs firmware updates one at a time on a long-lived worker thread. Start stores the request
// under mutex_ and sets updating_, which hands type_, path_ and image_ to the worker until it
// clears the flag. The worker takes the image from the request or the file, compares its checksum
// with the one in the file name, and goes through the receiver or the controller sequence, with a
// second try if the first fails. The outcome goes out as a final progress report; then the radio
// helper leaves update mode and waiters on cv_ wake.
constexpr const char* kTag = "zaric::update_mgr";
constexpr const char* kLoaderTag = "TAG";
constexpr int kAttempts = 2;
constexpr int kControllerPasses = 20;
constexpr int kBitmapRequests = 10;
constexpr int kReadyTries = 15;
constexpr int64_t kResetWaitMs = 12000;
namespace fw = fwupdate;

// Resolves symbolic links and ".." so that paths can be compared as text. An empty result means
// the path does not exist or cannot be resolved, with errno left by realpath for the caller's log
// line.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}
}  // namespace

FirmwareUpdateManager& FirmwareUpdateManager::Instance() {
  static FirmwareUpdateManager manager;
  return manager;
}

FirmwareUpdateManager::~FirmwareUpdateManager() { Shutdown(); }

void FirmwareUpdateManager::SetFirmwareHelper(FirmwareProtocol* protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A change during an update is ignored: the worker uses this pointer without holding mutex_
  // while it flashes.
  if (!updating_) firmware_helper_ = protocol;
}

void FirmwareUpdateManager::SetProgressCallback(ProgressCallback cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!updating_) progress_ = std::move(cb);
}

bool FirmwareUpdateManager::Start(uint32_t type, std::vector<uint8_t> image, std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (updating_) {
    LogPrintf("%s error:Start updating\n", kTag);
    return false;
  }
  if (firmware_helper_ == nullptr) {
    LogPrintf("%s error:Start without a radio protocol\n", kTag);
    return false;
  }
  if (firmware_helper_->is_updating_.load()) {
    LogPrintf("%s error:Start firmware_helper_->is_updating\n", kTag);
    return false;
  }
  path_ = std::move(path);
  updating_ = true;
  type_ = type;
  LogPrintf("%s debug:Start, type = %d\n", kTag, int(type));
  image_ = std::move(image);
  const bool controllerApp = path_.find("ControllerApp") != std::string::npos;
  const bool fp = !controllerApp && path_.find("FP") != std::string::npos;
  // The path must fit the device type: "ControllerApp" is refused for type 0, and "FP" for any
  // other type. "ControllerApp" takes precedence, so a path holding both with type 1 is accepted.
  // A refusal clears updating_ again before the lock is released, so no other thread sees the
  // brief change.
  if ((controllerApp && type == 0) || (fp && type != 0)) {
    LogPrintf("%s error:Invalid type, type = %d, path = %s\n", kTag, controllerApp ? 0 : int(type),
              path_.c_str());
    updating_ = false;
    image_.clear();
    return false;
  }
  // The thread is created once and then sleeps between updates, so later calls only need the
  // notify below to wake it.
  if (!thread_running_) {
    thread_running_ = true;
    thread_ = std::thread([this] { UpdateThread(); });
  }
  cv_.notify_all();
  return true;
}

bool FirmwareUpdateManager::IsUpdating() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updating_;
}

void FirmwareUpdateManager::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !updating_; });
}

void FirmwareUpdateManager::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting for updating_ to clear lets a running update finish, since stopping halfway would
    // leave a device partly flashed. This can take many seconds because of the reset waits.
    cv_.wait(lock, [this] { return !updating_; });
    thread_running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FirmwareUpdateManager::UpdateThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return updating_ || !thread_running_; });
    // Testing updating_ rather than thread_running_ means an update that was already accepted
    // still runs before the thread ends.
    if (!updating_) return;
    FirmwareProtocol* helper = firmware_helper_;
    // The mutex must be free during the update: ReportProgress locks it again on this same thread,
    // and IsUpdating has to answer meanwhile.
    lock.unlock();
    SleepMilliseconds(100);
    try {
      RunUpdate();
    } catch (const std::exception& e) {
      // Never leaves the update thread; the update ends as failed.
      LogPrintf("%s error:update stopped by an exception: %s\n", kTag, e.what());
      ReportProgress(true, 0, "over", "failed", "internal error");
    }
    // Reached after success, failure and a caught exception alike. It comes before updating_ is
    // cleared, so whoever returns from WaitIdle finds the helper already out of update mode.
    helper->LeaveUpdateMode();
    lock.lock();
    updating_ = false;
    image_.clear();
    image_.shrink_to_fit();
    cv_.notify_all();
  }
}

// Copies the callback under the lock and calls it without the lock, so the callback may call
// IsUpdating. It must not call WaitIdle or Shutdown: updating_ stays set until this thread gets
// past the callback, so they would wait forever. For the same reason Start is refused even from
// the final report.
void FirmwareUpdateManager::ReportProgress(bool final, float percent, const std::string& state,
                                           const std::string& result, const std::string& details) {
  ProgressCallback cb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cb = progress_;
  }
  if (cb) cb(final, ZC::DeviceType(type_), percent, state, result, details);
}

std::vector<uint8_t> FirmwareUpdateManager::LoadFirmwareFile(int type, const std::string& path,
                                                             std::string* reason) {
  // The image always comes from the firmware folder; there is no default file.
  LogPrintf(type != 0 ? "%s error:Controller firmware type\n\n" : "%s error:Hmd firmware type\n\n",
            kLoaderTag);
  auto fail = [&](const char* why) {
    if (reason) *reason = why;
    return std::vector<uint8_t>();
  };
  if (path.empty()) {
    LogPrintf("%s error:%s file open error: %s\n\n", kTag, path.c_str(), "no path given");
    return fail("file not found");
  }
  const std::string cwd = CurrentDirectory();
  const std::string root = RealPath(cwd + "/" + kFirmwareFolder);
  const std::string real = RealPath(path[0] == '/' ? path : cwd + "/" + path);
  if (real.empty()) {
    LogPrintf("%s error:%s file open error: %s\n\n", kTag, path.c_str(), std::strerror(errno));
    return fail("file not found");
  }
  // Comparing with the trailing slash included keeps out sibling folders that share the prefix:
  // with root /w/hmd_firmwares, the file /w/hmd_firmwares_old/a.bin fails at the character after
  // the root. Both sides are resolved paths, so a link inside the folder that leads elsewhere is
  // refused too.
  if (root.empty() || real.compare(0, root.size() + 1, root + "/") != 0) {
    LogPrintf("%s error:firmware path outside %s: %s\n", kTag, kFirmwareFolder, path.c_str());
    return fail("path outside hmd_firmwares");
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a final component
  // that has become a link since it was resolved. The type and size checks then use the
  // descriptor, so they apply to the very file that is read.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    LogPrintf("%s error:%s file open error: %s\n\n", kTag, path.c_str(), std::strerror(errno));
    return fail("file not found");
  }
  struct stat st {};
  std::vector<uint8_t> image;
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size <= 0) {
    why = "empty file";
  } else if (uint64_t(st.st_size) > fw::kMaxImageSize) {
    why = "file too large";
  } else {
    image.resize(size_t(st.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues until the buffer is full. A
    // file that shrank after fstat ends the loop with got below the expected size and is rejected
    // as a read error.
    while (got < image.size()) {
      const ssize_t n = ::read(fd, image.data() + got, image.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got != image.size()) {
      LogPrintf("%s error:File read error\n\n", kTag);
      why = "file read error";
    }
  }
  ::close(fd);
  if (why != nullptr) {
    LogPrintf("%s error:invalid firmware image %s: %s\n", kTag, path.c_str(), why);
    return fail(why);
  }
  LogPrintf("%s error:read firmware_data success, size=%d\n\n", kLoaderTag, int(image.size()));
  return image;
}

bool FirmwareUpdateManager::RunUpdate() {
  std::string reason = "file not found";
  if (image_.empty()) image_ = LoadFirmwareFile(int(type_), path_, &reason);
  // The loader has its own size check; this one also covers an image that came with the request
  // and never passed through the loader.
  if (image_.size() > fw::kMaxImageSize) {
    image_.clear();
    reason = "file too large";
  }
  if (image_.empty()) {
    ReportProgress(true, 0, "over", "failed", reason);
    LogPrintf("%s error:invalid firmware file, path = %s\n", kTag, path_.c_str());
    return false;
  }
  // The expected checksum comes from the path, so a request that carries its own image still needs
  // a path whose name holds the CRC.
  const std::optional<uint16_t> nameCrc = fw::NameCrc(path_);
  if (!nameCrc) {
    ReportProgress(true, 0, "over", "failed", "crc_file_error");
    LogPrintf("%s error:invalid file name, file name is not crc value, name = %s\n", kTag,
              path_.c_str());
    return false;
  }
  content_crc_ = fw::Crc16Kermit(image_);
  if (*nameCrc != content_crc_) {
    ReportProgress(true, 0, "over", "failed", "crc_error");
    LogPrintf(
        "%s error:invalid file, crc error, file crc = %u, content crc = %u, file_len = %llu\n",
        kTag, unsigned(*nameCrc), unsigned(content_crc_),
        static_cast<unsigned long long>(image_.size()));
    return false;
  }
  // Values other than 1 and 2 take the receiver sequence; type 5, for instance, becomes 0.
  const int implType = (type_ == 1 || type_ == 2) ? int(type_) : 0;
  LogPrintf("%s debug:StartUpdate, type = %d\n", kTag, implType);
  if (!update_firmware_impl(implType)) return false;
  ReportProgress(true, 1, "over", "success", "");
  return true;
}

// Each attempt starts over from EnterUpdateMode, so progress can fall back to 0 with state
// "start". The sequences only return false on failure; the final "failed" report is sent here once
// both attempts are used up.
bool FirmwareUpdateManager::update_firmware_impl(int type) {
  FirmwareProtocol& proto = *firmware_helper_;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    LogPrintf("%s error:EnterUpdateMode start, type=%d\n", kTag, type);
    proto.EnterUpdateMode(type);
    if (type == 0 ? UpdateReceiver() : UpdateController(type)) return true;
  }
  ReportProgress(true, 0, "over", "failed", "");
  return false;
}

bool FirmwareUpdateManager::UpdateReceiver() {
  FirmwareProtocol& proto = *firmware_helper_;
  // Up to ten tries, a second apart. Running out of them is not an error in itself, because the
  // boot mode check below decides whether to go on.
  for (int i = 0; i < 10; ++i) {
    if (proto.ReStartDataFlow()) break;
    SleepMilliseconds(1000);
    if (!proto.DataFlowStarted()) LogPrintf("%s error:ReStartDataFlow failed\n", kTag);
  }
  if (!proto.IsBootMode()) {
    SleepMilliseconds(200);
    LogPrintf("%s error:Can not enter boot mode\n", kTag);
    return false;
  }
  ReportProgress(false, 0, "start", "", "");
  if (!proto.SendUpgradePackageInfo(0, uint32_t(image_.size()), content_crc_)) {
    LogPrintf("%s error:SendUpgradePackageInfo failed\n", kTag);
    return false;
  }
  if (!proto.StartUpdate(0)) {
    LogPrintf("%s error:StartUpdate failed\n", kTag);
    SleepMilliseconds(200);
    return false;
  }
  ReportProgress(false, 0, "dtu", "", "");
  if (!SendUpdatePacket(0)) {
    LogPrintf("%s error:SendUpdatePacket failed\n", kTag);
    SleepMilliseconds(200);
    return false;
  }
  ReportProgress(false, 1, "verifying", "", "");
  for (int i = 0; i < 3; ++i) {
    SleepMilliseconds(100);
    if (proto.StopUpdate(0)) {
      LogPrintf("%s debug:StopUpdate success\n", kTag);
      // The receiver gets 12 seconds to restart before success is returned; the same wait follows
      // three failed stops, ahead of any new attempt.
      SleepMilliseconds(kResetWaitMs);
      LogPrintf("%s debug:Update success\n", kTag);
      return true;
    }
    LogPrintf("%s error:StopUpdate failed\n", kTag);
    SleepMilliseconds(200);
  }
  SleepMilliseconds(kResetWaitMs);
  return false;
}

// Sends the full packets and then the remainder, stopping at the first failure because this path
// has no list of missing packets to resend. An image shorter than one packet gives n = 0, which
// skips the loop and its division and sends only the remainder as packet 0.
bool FirmwareUpdateManager::SendUpdatePacket(int type) {
  FirmwareProtocol& proto = *firmware_helper_;
  const size_t size = image_.size();
  const size_t n = size / fw::kPacketSize;
  for (size_t i = 0; i < n; ++i) {
    if (!proto.SendOtaPacket(type, uint16_t(i), image_.data() + fw::kPacketSize * i,
                             fw::kPacketSize)) {
      LogPrintf("%s error:update_firmware_impl failed retry\n", kTag);
      return false;
    }
    ReportProgress(false, float(i) / float(n), "updating", "", "");
  }
  if (size % fw::kPacketSize != 0) {
    if (!proto.SendOtaPacket(type, uint16_t(n), image_.data() + fw::kPacketSize * n,
                             uint32_t(size % fw::kPacketSize))) {
      LogPrintf("%s error:update_firmware_impl failed retry\n", kTag);
      return false;
    }
  }
  ReportProgress(false, 1, "updating", "", "");
  return true;
}

bool FirmwareUpdateManager::UpdateController(int type) {
  FirmwareProtocol& proto = *firmware_helper_;
  const size_t size = image_.size();
  ReportProgress(false, 0, "start", "", "");
  LogPrintf("%s debug:Controller OTA: Sending START commands, waiting for READY...\n", kTag);
  proto.StartUpdate(type);
  bool ready = false;
  // Package info is repeated until READY is seen, at most 15 times with 300 ms each, so about 4.5
  // seconds of waiting before the attempt fails.
  for (int i = 0; i < kReadyTries && !ready; ++i) {
    proto.SendUpgradePackageInfo(type, uint32_t(size), content_crc_);
    SleepMilliseconds(300);
    ready = proto.ReadyReceived();
  }
  if (!ready) {
    LogPrintf("%s error:Controller OTA: Timeout waiting for READY\n", kTag);
    return false;
  }
  LogPrintf("%s debug:Controller OTA: READY received, starting data transmission\n", kTag);
  const uint32_t total = fw::PacketCount(size);
  // Holds the indexes still to be sent, at first all of them. The image limit of 65536 packets
  // keeps the highest index at 65535, which just fits uint16_t.
  std::vector<uint16_t> pending(total);
  for (uint32_t i = 0; i < total; ++i) pending[i] = uint16_t(i);
  LogPrintf("%s debug:Controller OTA: Total packets to send: %u (firmware size: %zu bytes)\n", kTag,
            total, size);
  ReportProgress(false, 0, "dtu", "", "");

  bool complete = false;
  for (int pass = 1; pass <= kControllerPasses && !complete; ++pass) {
    LogPrintf("%s debug:Controller OTA: Send attempt %d/%d\n", kTag, pass, kControllerPasses);
    // Packets already confirmed count as sent: with 100 packets and 4 pending, this starts at 96
    // and the pass reports 0.97 up to 1.
    uint32_t sent = total - uint32_t(pending.size());
    for (uint16_t t : pending) {
      const size_t offset = size_t(t) * fw::kPacketSize;
      // The result is not checked, since a lost packet shows up in the bitmap and is sent again in
      // the next pass. The min shortens the last packet to the bytes that remain.
      proto.SendOtaPacket(type, t, image_.data() + offset,
                          uint32_t(std::min<size_t>(fw::kPacketSize, size - offset)));
      ++sent;
      ReportProgress(false, float(sent) / float(total), "updating", "", "");
    }
    ReportProgress(false, 1, "checking", "", "");
    LogPrintf("%s debug:Controller OTA: Requesting bitmap...\n", kTag);
    bool received = false;
    for (int r = 1; r <= kBitmapRequests && !received; ++r) {
      if (!proto.RequestOTABitmap(type)) {
        LogPrintf("%s error:RequestOTABitmap retry %d\n", kTag, r);
        continue;
      }
      received = true;
      LogPrintf("%s debug:RequestOTABitmap success\n", kTag);
      if (proto.IsAllPacketsReceived(total)) {
        LogPrintf("%s debug:Controller OTA: All packets verified complete\n", kTag);
        LogPrintf("%s debug:Controller OTA: All packets received, sending FINISH\n", kTag);
        complete = true;
      } else {
        // pending changes only when a bitmap arrives. If all ten requests fail, the next pass
        // repeats the same packets.
        pending = proto.GetMissingPackets(total);
        LogPrintf("%s debug:Controller OTA: %zu packets missing on attempt %d\n", kTag,
                  pending.size(), pass);
      }
    }
    if (!received) LogPrintf("%s error:Failed to receive bitmap on attempt %d\n", kTag, pass);
  }
  if (!complete) {
    LogPrintf("%s error:Controller OTA failed after %d attempts\n", kTag, kControllerPasses);
    return false;
  }

  ReportProgress(false, 1, "verifying", "", "");
  proto.StopUpdate(type);
  SleepMilliseconds(200);
  LogPrintf("%s debug:Waiting for controller verification and reset...\n", kTag);
  // The controller checks and restarts in this time. An explicit VERIFY FAILED fails the attempt;
  // silence keeps the outcome of a delivered image.
  SleepMilliseconds(kResetWaitMs);
  if (proto.VerifyResult() < 0) {
    LogPrintf("%s error:Controller OTA: controller reported VERIFY FAILED\n", kTag);
    return false;
  }
  LogPrintf("%s debug:Update success\n", kTag);
  return true;
}

}  // namespace tamo
