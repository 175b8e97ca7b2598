// Simulated MCU with its DFU loader.
#include "sim/sim_dfu_loader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "sim/pty_device.h"
#include "sim/unix_listener.h"

namespace orvel::sim {

// The simulated MCU runs an application or a writer firmware behind a pty, or a DFU loader behind
// a Unix socket. McuLoaderModel holds the state: a command, an accepted image or a writer packet
// starts a restart, and Poll completes it once its delay has passed. DNLOAD blocks gather in
// image_, which is checked and installed only when the host closes its connection. McuDfuSimDevice
// moves bytes between the descriptors and the model in Pump, and the model's callbacks add and
// remove the matching sysfs entries. Locks are taken in the order ioMutex_, the model's mutex_,
// writeMutex_.
uint32_t ImageCrc32(const uint8_t* data, size_t size) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Reflected CRC-32: bits leave at the low end, so the polynomial is written bit-reversed.
      // Entry 1 comes out as 0x77073096.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The all-ones start and the final inversion cancel for empty input, so an empty payload has CRC
  // 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// Little endian whatever the host's byte order: 0x12345678 is appended as 78 56 34 12. Get32 is
// the inverse.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr const char* kTtyName = "ttyACM7";
constexpr const char* kLoaderUsbName = "7-1";
// Only reported to the host. The model does not time it: the busy state ends with the GETSTATUS
// that reports it.
constexpr uint32_t kBusyPollMs = 5;

}  // namespace

// The five header words take 20 bytes and must keep the order in which CheckMcuImage reads them.
// The CRC covers the payload alone.
std::vector<uint8_t> BuildMcuImage(uint32_t version, const std::vector<uint8_t>& payload,
                                   uint32_t kind) {
  std::vector<uint8_t> out;
  out.reserve(McuImageHeader::kSize + payload.size());
  Put32(out, McuImageHeader::kMagic);
  Put32(out, kind);
  Put32(out, version);
  Put32(out, uint32_t(payload.size()));
  Put32(out, ImageCrc32(payload.data(), payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<McuImageHeader> CheckMcuImage(const std::vector<uint8_t>& bytes) {
  // Must come first: the reads below need a full header, and the unsigned subtraction in the
  // length check would wrap on a shorter input.
  if (bytes.size() < McuImageHeader::kSize) return std::nullopt;
  McuImageHeader h;
  h.magic = Get32(bytes.data());
  h.kind = Get32(bytes.data() + 4);
  h.version = Get32(bytes.data() + 8);
  h.length = Get32(bytes.data() + 12);
  h.crc32 = Get32(bytes.data() + 16);
  // The length must match exactly. With a length field of 100, 99 or 101 payload bytes are both
  // refused. This also keeps the CRC below within the buffer. The kind is not judged here;
  // LoaderReleased does that.
  if (h.magic != McuImageHeader::kMagic || bytes.size() - McuImageHeader::kSize != h.length)
    return std::nullopt;
  if (ImageCrc32(bytes.data() + McuImageHeader::kSize, h.length) != h.crc32) return std::nullopt;
  return h;
}

// ---- model ----

// The model's own flash as its firmwares see it; used with mutex_ held.
class McuLoaderModel::Flash final : public McuFlashAccess {
 public:
  explicit Flash(McuLoaderModel& mcu) : mcu_(mcu) {}
  uint8_t Read(uint32_t address) const override { return mcu_.FlashByte(address); }
  void Write(uint32_t address, uint8_t value) override { mcu_.SetFlashByte(address, value); }
  void EraseSector(uint32_t address) override { mcu_.EraseFlashSector(address); }

 private:
  // A reference to the model, so a Flash is made on the stack for one call and must not outlive
  // it.
  McuLoaderModel& mcu_;
};

McuLoaderModel::McuLoaderModel() = default;

uint32_t McuLoaderModel::RunningKind() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Follows the last installed image, not the mode: while the loader runs or a restart is pending,
  // this still names the firmware that was installed last.
  return writer_ ? writer_->Kind() : McuImageHeader::kKindApplication;
}

void McuLoaderModel::SetLoaderFaults(const LoaderFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  loaderFaults_ = faults;
  // Ends a series of failures that is already running, so the new settings start from a clean
  // count.
  failing_ = 0;
}

McuLoaderModel::LoaderFaults McuLoaderModel::GetLoaderFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy shows what is left, not what was set: failTransfers drops to 0 once its series
  // starts, and idleAfterDnload counts down with each block.
  return loaderFaults_;
}

McuLoaderModel::Mode McuLoaderModel::GetMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

uint32_t McuLoaderModel::ApplicationVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return applicationVersion_;
}

void McuLoaderModel::SetApplicationVersion(uint32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  applicationVersion_ = version;
}

void McuLoaderModel::SetLoaderVersion(uint8_t major, uint8_t minor) {
  std::lock_guard<std::mutex> lock(mutex_);
  loaderVersion_[0] = major;
  loaderVersion_[1] = minor;
}

// Switches at once, without the restart delay. A pending restart is dropped, since Poll acts only
// in kRestarting. The callbacks run with mutex_ held, here and in StartRestart and Poll, so they
// must not call a model method that locks it.
void McuLoaderModel::EnterLoaderNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((mode_ == Mode::kApplication || mode_ == Mode::kWriter) && onCommandPort)
    onCommandPort(false);
  mode_ = Mode::kLoader;
  state_ = dfu::kStateIdle;
  if (onLoader) onLoader(true);
}

std::vector<dfu::SetupPacket> McuLoaderModel::SetupLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setupLog_;
}

std::vector<size_t> McuLoaderModel::DnloadSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dnloadSizes_;
}

int McuLoaderModel::ImagesInstalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

int McuLoaderModel::RejectedImages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

// Takes no lock; the caller holds mutex_. The entry of the mode being left is removed now, and
// that of the target appears only when Poll finds the delay over.
void McuLoaderModel::StartRestart(Mode target) {
  if ((mode_ == Mode::kApplication || mode_ == Mode::kWriter) && onCommandPort)
    onCommandPort(false);
  if (mode_ == Mode::kLoader && onLoader) onLoader(false);
  mode_ = Mode::kRestarting;
  restartTarget_ = target;
  // Milliseconds to nanoseconds: a delay of 20 gives a due time 20,000,000 ns from now.
  restartDueNs_ = platform::GetClock().NowNs() + loaderFaults_.restartDelayMs * 1'000'000;
}

void McuLoaderModel::Poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != Mode::kRestarting || platform::GetClock().NowNs() < restartDueNs_) return;
  // With either fault the mode stays kRestarting, so neither the port nor the loader comes back
  // until something else changes the mode.
  if (restartTarget_ == Mode::kApplication && loaderFaults_.neverReturn) return;
  if (restartTarget_ == Mode::kWriter && writer_->neverStarts) return;
  mode_ = restartTarget_;
  if (mode_ == Mode::kApplication || mode_ == Mode::kWriter) {
    // The firmware is started before its port is announced, so a host that opens the port at once
    // meets a ready firmware.
    if (mode_ == Mode::kWriter) writer_->OnStart();
    if (onCommandPort) onCommandPort(true);
  } else {
    // A fresh loader session: nothing of an earlier download may be continued.
    state_ = dfu::kStateIdle;
    image_.clear();
    lastBlock_ = -1;
    if (onLoader) onLoader(true);
  }
}

std::optional<std::string> McuLoaderModel::HandleCommand(const std::string& line) {
  if (mode_ == Mode::kWriter) return writer_->OnCommand(line);
  if (mode_ != Mode::kApplication) return std::nullopt;  // nobody listens on the port
  Flash flash(*this);
  // The writers are asked first, so one of them can answer a line before the built-in commands see
  // it. The first reply wins.
  for (auto& w : writers_)
    if (auto reply = w->ApplicationCommand(line, flash)) return reply;
  if (line == "reboot_loader") {
    // No reply is given, as StartRestart takes the command port away.
    StartRestart(Mode::kLoader);
    return std::nullopt;
  }
  if (line == "sysreset") {
    ++resets;
    StartRestart(Mode::kApplication);
    return std::nullopt;
  }
  if (line == "ver") return std::to_string(applicationVersion_) + "\r\n";
  return McuModel::HandleCommand(line);
}

std::vector<uint8_t> McuLoaderModel::HandlePacket(const std::vector<uint8_t>& packet) {
  if (mode_ != Mode::kWriter) return {};  // only the writer firmwares take packets
  Flash flash(*this);
  McuWriterFirmware::PacketResult result = writer_->OnPacket(packet, flash);
  if (!result.toLoader) return result.reply;
  // The last reply has to go out before StartRestart removes the port. The empty return then keeps
  // the same bytes from being handed back a second time.
  Reply(std::string(result.reply.begin(), result.reply.end()), false);
  StartRestart(Mode::kLoader);
  return {};
}

bool McuLoaderModel::FailThisTransfer(const dfu::SetupPacket& setup) {
  if (failing_ == 0 && loaderFaults_.failTransfers > 0) {
    // A negative failFromBlock starts the series at the next transfer of any kind; otherwise it
    // waits for the DNLOAD of that block.
    bool arm = loaderFaults_.failFromBlock < 0 || (setup.bRequest == dfu::kRequestDnload &&
                                                   setup.wValue == loaderFaults_.failFromBlock);
    if (arm) {
      // The count moves to failing_ and the setting is cleared, so a series runs once. With
      // failTransfers 3 and failFromBlock 5, the DNLOAD of block 5 fails and so do the next two
      // transfers, whatever they are.
      failing_ = loaderFaults_.failTransfers;
      loaderFaults_.failTransfers = 0;
    }
  }
  if (failing_ == 0) return false;
  --failing_;
  return true;
}

int32_t McuLoaderModel::Control(const dfu::SetupPacket& setup, const std::vector<uint8_t>& out,
                                std::vector<uint8_t>* in) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before any check, so refused transfers appear in the log too.
  setupLog_.push_back(setup);
  in->clear();
  if (mode_ != Mode::kLoader || setup.wIndex != 0) return -1;
  // Asked only in loader mode, so requests refused above do not use up the failure count.
  if (FailThisTransfer(setup)) return -1;
  if (setup.bmRequestType == dfu::kTypeVendorIn && setup.bRequest == dfu::kRequestVersion) {
    if (loaderFaults_.failVersionRead || setup.wLength < dfu::kVersionLength) return -1;
    in->assign(loaderVersion_, loaderVersion_ + 2);
    return 2;
  }
  if (setup.bmRequestType == dfu::kTypeClassIn && setup.bRequest == dfu::kRequestGetStatus) {
    if (setup.wLength < dfu::kStatusLength) return -1;
    dfu::Status status;
    status.state = uint8_t(loaderFaults_.stuckError ? dfu::kStateError : state_);
    status.status = loaderFaults_.stuckError ? 0x0E : 0;  // errUNKNOWN
    // Busy is reported once, then the state moves on. After a DNLOAD the first GETSTATUS shows
    // busy with 5 ms and the second shows download-idle. A host that skips GETSTATUS has its next
    // block refused, because DNLOAD is not accepted while busy.
    if (state_ == dfu::kStateDnBusy) {
      status.pollTimeoutMs = kBusyPollMs;
      state_ = dfu::kStateDnloadIdle;
    }
    uint8_t record[dfu::kStatusLength];
    dfu::WriteStatus(status, record);
    in->assign(record, record + dfu::kStatusLength);
    return dfu::kStatusLength;
  }
  if (setup.bmRequestType == dfu::kTypeClassOut && setup.bRequest == dfu::kRequestAbort) {
    // Abort is how a host leaves the error state that a wrong block number or an oversized image
    // sets.
    if (!loaderFaults_.stuckError) state_ = dfu::kStateIdle;
    return 0;
  }
  if (setup.bmRequestType == dfu::kTypeClassOut && setup.bRequest == dfu::kRequestDnload) {
    dnloadSizes_.push_back(out.size());
    if (loaderFaults_.stuckError) return -1;
    if (state_ != dfu::kStateIdle && state_ != dfu::kStateDnloadIdle) return -1;
    const int block = setup.wValue;
    if (block == dfu::kFirstBlockNumber) {
      image_.clear();
      lastBlock_ = -1;
    } else if (block == lastBlock_) {
      // A host that missed the reply may send a block again. With two 64-byte blocks held,
      // repeating the second cuts the image from 128 to 64 bytes, and the append below restores
      // 128.
      image_.resize(image_.size() - lastBlockSize_);  // the same block once more
    } else if (block != lastBlock_ + 1) {
      state_ = dfu::kStateError;
      return -1;
    }
    if (image_.size() + out.size() > kLoaderCapBytes) {
      state_ = dfu::kStateError;
      return -1;
    }
    image_.insert(image_.end(), out.begin(), out.end());
    lastBlock_ = block;
    lastBlockSize_ = out.size();
    // For this many blocks the busy state is left out, so the host may send the next block without
    // asking for the status.
    if (loaderFaults_.idleAfterDnload > 0) {
      --loaderFaults_.idleAfterDnload;
      state_ = dfu::kStateDnloadIdle;
    } else {
      state_ = dfu::kStateDnBusy;
    }
    return int32_t(out.size());
  }
  return -1;
}

void McuLoaderModel::LoaderReleased() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection that sent no data, such as one that only read the version, leaves the loader as
  // it is.
  if (mode_ != Mode::kLoader || image_.empty()) return;
  std::optional<McuImageHeader> header = CheckMcuImage(image_);
  McuWriterFirmware* writer = nullptr;
  for (auto& w : writers_)
    if (header && w->Kind() == header->kind) writer = w.get();
  if (!header || (header->kind != McuImageHeader::kKindApplication && !writer)) {
    ++rejected_;  // the loader stays and waits for a good image
    return;
  }
  // A writer image leaves the application version as it was; writer_ becomes null when an
  // application is installed.
  if (!writer) applicationVersion_ = header->version;
  writer_ = writer;
  ++installed_;
  image_.clear();
  lastBlock_ = -1;
  StartRestart(writer ? Mode::kWriter : Mode::kApplication);
}

// ---- device ----

McuDfuSimDevice::McuDfuSimDevice() = default;
// The thread and the callbacks use this object, so the thread must be joined before the members
// go.
McuDfuSimDevice::~McuDfuSimDevice() { Stop(); }

bool McuDfuSimDevice::Start(SimContext& context, std::string* error) {
  if (!OpenRawPty(masterFd_, keepSlaveFd_, slavePath_, error)) return false;
  socketPath_ = context.dir + "/mcu_dfu.sock";
  // SOCK_SEQPACKET keeps message boundaries, so one recv in Pump yields one whole request.
  listenFd_ = ListenUnixSocket(socketPath_, SOCK_SEQPACKET, 4, "mcu dfu", error);
  if (listenFd_ < 0) return false;
  // Pump accepts until nothing is waiting; a blocking socket would hang it there with ioMutex_
  // held.
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);

  // Only the address is kept, so the context's sysfs must outlive the running device. Stop can
  // still reach it, through Drop and the loader callback.
  sysfs_ = &context.sysfs;
  model_.sendToHost = [this](const uint8_t* data, size_t size) {
    // Keeps masterFd_ from being closed or replaced by HangUpCommandPort or Stop during a write.
    std::lock_guard<std::mutex> lock(writeMutex_);
    WriteToMaster(masterFd_, data, size, [] { return true; });
  };
  model_.onCommandPort = [this](bool present) {
    if (present)
      sysfs_->AddNode("tty", kTtyName, slavePath_, 0x7C3A, 0x9FED, 0);
    else
      sysfs_->RemoveNode("tty", kTtyName);
  };
  model_.onLoader = [this](bool present) {
    if (present)
      sysfs_->AddUsbDevice(kLoaderUsbName, socketPath_, dfu::kLoaderVendorId,
                           dfu::kLoaderProductId);
    else
      sysfs_->RemoveUsbDevice(kLoaderUsbName);
  };
  // The model may already be in the loader before Start, so the entry follows its mode. This is
  // done before the thread runs, as later changes come through the callbacks.
  if (model_.GetMode() == McuLoaderModel::Mode::kApplication)
    sysfs_->AddNode("tty", kTtyName, slavePath_, 0x7C3A, 0x9FED, 0);
  else if (model_.GetMode() == McuLoaderModel::Mode::kLoader)
    sysfs_->AddUsbDevice(kLoaderUsbName, socketPath_, dfu::kLoaderVendorId, dfu::kLoaderProductId);
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void McuDfuSimDevice::Stop() {
  stop_ = true;
  // Joined before ioMutex_ is taken: the thread needs that mutex to finish its round, so joining
  // with it held could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(ioMutex_);
  Drop();
  std::lock_guard<std::mutex> wlock(writeMutex_);
  for (int* fd : {&masterFd_, &keepSlaveFd_, &listenFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
}

std::string McuDfuSimDevice::Describe() const {
  return "mcu 7c3a:9fed " + slavePath_ + ", dfu loader 7c3a:a014 " + socketPath_;
}

void McuDfuSimDevice::Drop() {
  if (connFd_ < 0) return;
  close(connFd_);
  connFd_ = -1;
  // Closing the connection is what ends a download: the model now checks the collected image and
  // may start a restart.
  model_.LoaderReleased();
}

void McuDfuSimDevice::Pump() {
  uint8_t buf[dfu::kSetupSize + dfu::kMaxTransfer + 16];
  for (;;) {
    ssize_t n = read(masterFd_, buf, sizeof buf);
    if (n <= 0) break;
    model_.OnHostBytes(buf, size_t(n));
  }
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    // Dropping the old connection also submits its image, so a new open can itself start a
    // restart. Requests are then refused until the loader is back.
    Drop();  // one host at a time: a new open replaces the old one
    connFd_ = fd;
  }
  while (connFd_ >= 0) {
    ssize_t n = recv(connFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Drop();
      break;
    }
    // Nothing to read for now, or an interrupted call; the next Pump tries again.
    if (n < 0) break;
    std::vector<uint8_t> out, in;
    std::optional<dfu::SetupPacket> setup = dfu::DecodeRequest(buf, size_t(n), &out);
    int32_t result = setup ? model_.Control(*setup, out, &in) : -1;
    // A reply carries no more data than the host asked for in wLength.
    if (setup && setup->IsIn() && in.size() > setup->wLength) in.resize(setup->wLength);
    std::vector<uint8_t> reply = dfu::EncodeReply(result, in.data(), in.size());
    // Without MSG_NOSIGNAL, a host that has just closed would end the process with SIGPIPE.
    send(connFd_, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  model_.OnTick(platform::MonotonicNowNs());
  // Comes last, so a restart begun by the input above with no delay left can complete in the same
  // round.
  model_.Poll();
}

bool McuDfuSimDevice::HangUpCommandPort(std::string* error) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  // The mode is read before writeMutex_ is taken: the model can send while holding its own mutex,
  // and the opposite order could deadlock.
  const bool listed = model_.GetMode() == McuLoaderModel::Mode::kApplication ||
                      model_.GetMode() == McuLoaderModel::Mode::kWriter;
  std::lock_guard<std::mutex> wlock(writeMutex_);
  if (listed) sysfs_->RemoveNode("tty", kTtyName);
  for (int* fd : {&masterFd_, &keepSlaveFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // The new pty may have another path, so the entry is removed first and added again with the new
  // slavePath_ under the same name.
  if (!OpenRawPty(masterFd_, keepSlaveFd_, slavePath_, error)) return false;
  if (listed) sysfs_->AddNode("tty", kTtyName, slavePath_, 0x7C3A, 0x9FED, 0);
  return true;
}

// Changes only what sysfs lists; the model, the pty and an open connection carry on. During a
// restart nothing is added here, and Poll announces the target when it is due.
void McuDfuSimDevice::SetPlugged(bool plugged) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  const McuLoaderModel::Mode mode = model_.GetMode();
  if (!plugged) {
    sysfs_->RemoveNode("tty", kTtyName);
    sysfs_->RemoveUsbDevice(kLoaderUsbName);
  } else if (mode == McuLoaderModel::Mode::kApplication || mode == McuLoaderModel::Mode::kWriter) {
    sysfs_->AddNode("tty", kTtyName, slavePath_, 0x7C3A, 0x9FED, 0);
  } else if (mode == McuLoaderModel::Mode::kLoader) {
    sysfs_->AddUsbDevice(kLoaderUsbName, socketPath_, dfu::kLoaderVendorId, dfu::kLoaderProductId);
  }
}

void McuDfuSimDevice::Sync() {
  std::lock_guard<std::mutex> lock(ioMutex_);
  // Handles the waiting input on the caller's thread instead of waiting for Run. Before Start and
  // after Stop there is no descriptor and nothing happens.
  if (masterFd_ >= 0) Pump();
}

void McuDfuSimDevice::Run() {
  while (!stop_) {
    pollfd p[3] = {{-1, POLLIN, 0}, {listenFd_, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      p[0].fd = masterFd_;  // a hang-up replaces it
      p[2].fd = connFd_;
    }
    // Waits without ioMutex_, so other calls can get in. The 1 ms limit keeps ticks, restarts and
    // stop_ moving without traffic. The results are not looked at, because Pump tries every
    // descriptor; poll ignores those that are -1.
    poll(p, 3, 1);
    if (stop_) break;
    std::lock_guard<std::mutex> lock(ioMutex_);
    Pump();
  }
}

}  // namespace orvel::sim
