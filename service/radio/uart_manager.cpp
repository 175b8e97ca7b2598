// Serial link to the controllers' radio receiver.
#include "service/radio/uart_manager.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "platform/device_monitor.h"
#include "platform/serial_port.h"
#include "platform/sysfs.h"
#include "platform/utf.h"
#include "service/radio/radio_log.h"

namespace tamo {

namespace {
constexpr const char* kTag = "qv4 UartManager";

// Asks for the modem lines the receiver expects (DTR on, RTS off). A pseudo-terminal has no modem
// lines, so a refusal is not an error.
void SetModemLines(int fd) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &dtr);
  (void)ioctl(fd, TIOCMBIC, &rts);
}

// Checks that the open port is in raw mode at the receiver's line settings.
bool CheckLineSettings(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    LogPrintf("%s error:Error getting serial port state.\n", kTag);
    return false;
  }
  if ((tio.c_cflag & CSIZE) != CS8 || (tio.c_cflag & PARENB) || cfgetispeed(&tio) != B460800) {
    LogPrintf("%s error:Error setting serial port state.\n", kTag);
    return false;
  }
  return true;
}
}  // namespace

UartManager::UartManager() : monitor_(std::make_unique<orvel::platform::DeviceMonitor>()) {
  std::string error;
  if (!monitor_->Start(
          {"tty"}, [this](const std::string& s, const std::string& a) { OnDeviceChange(s, a); },
          &error)) {
    // Unplugs are still seen as a hang-up of the port.
    LogPrintf("%s error:device monitor not started: %s\n", kTag, error.c_str());
  }
}

UartManager::~UartManager() { ShutdownLink(); }

void UartManager::ShutdownLink() {
  if (shutting_down_.exchange(true)) return;
  if (monitor_) monitor_->Stop();
  running_.store(false);
  { std::lock_guard<std::mutex> lock(pause_mutex_); }
  pause_cv_.notify_all();
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(port_mutex_);
    reader = std::move(read_thread_);
  }
  if (reader.joinable()) reader.join();
  uart_close();
}

std::wstring UartManager::FindDonglePort() {
  std::vector<orvel::platform::SysfsNode> nodes =
      orvel::platform::FindUsbNodes("tty", kVendorId, kProductId);
  if (nodes.empty()) return {};
  const orvel::platform::SysfsNode& node = nodes.front();
  LogPrintf("%s debug:dev info = %s\n", "xxx", (node.name + " (" + node.devNode + ")").c_str());
  if (node.devNode.empty()) return {};
  return orvel::platform::Utf8ToWide(node.devNode);
}

std::string UartManager::PortName() const {
  std::lock_guard<std::mutex> lock(port_mutex_);
  return port_name_;
}

void UartManager::StartReadThreadLocked() {
  if (running_.load() || shutting_down_.load()) return;
  running_.store(true);
  read_thread_ = std::thread([this] { uart_read_loop(); });
}

void UartManager::uart_open() {
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(port_mutex_);
    if (is_open_.load() || shutting_down_.load()) return;
    const std::wstring found = FindDonglePort();
    // The retries below say nothing plainly: one line when the receiver goes missing, one when
    // it is back.
    if (found.empty()) {
      if (!receiver_missing_) {
        receiver_missing_ = true;
        LogPrintf("%s warn:no receiver (USB %04x:%04x) found; looking again every %d ms\n", kTag,
                  unsigned(kVendorId), unsigned(kProductId), int(kReopenPauseMs));
      }
      StartReadThreadLocked();
      return;
    }
    if (receiver_missing_) {
      receiver_missing_ = false;
      LogPrintf("%s info:no receiver (USB %04x:%04x) found: ended, receiver at %s\n", kTag,
                unsigned(kVendorId), unsigned(kProductId),
                orvel::platform::WideToUtf8(found).c_str());
    }
    port_name_ = orvel::platform::WideToUtf8(found);
    std::string error;
    bool busy = false;
    std::unique_ptr<orvel::platform::SerialPort> port =
        orvel::platform::SerialPort::Open(port_name_, kBaudRate, &error, &busy);
    // A port that fails to open or configure is retried by the read thread like a missing one,
    // so the thread is started on these paths too.
    if (!port) {
      LogPrintf("%s error:Error opening serial port, code=%d\n", kTag, busy ? EBUSY : errno);
      LogPrintf("%s debug:%s: %s\n", kTag, port_name_.c_str(), error.c_str());
      StartReadThreadLocked();
      return;
    }
    SetModemLines(port->Fd());
    if (!CheckLineSettings(port->Fd())) {
      LogPrintf("%s error:InitUartConfig failed\n", kTag);
      StartReadThreadLocked();
      return;  // the port object closes itself
    }
    port_ = std::move(port);
    closed_write_attempts_ = 0;
    is_open_.store(true);
    opened = true;
  }
  // The callback writes, so it runs after the lock is released.
  if (opened && reopen_cb_) reopen_cb_();
  std::lock_guard<std::mutex> lock(port_mutex_);
  StartReadThreadLocked();
}

bool UartManager::uart_write(const void* data, int length) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  if (!port_) {
    if (closed_write_attempts_++ % 20 == 0) LogPrintf("%s info:Uart is not open!\n", kTag);
    return false;
  }
  if (length <= 0) return true;
  if (!port_->Write(data, size_t(length))) {
    LogPrintf("%s error:Error writing to serial port.\n", kTag);
    CloseLocked();
    return false;
  }
  return true;
}

void UartManager::uart_close() {
  std::lock_guard<std::mutex> lock(port_mutex_);
  CloseLocked();
}

void UartManager::CloseLocked() {
  if (!is_open_.load()) return;
  LogPrintf("%s info:uart_close called\n\n", kTag);
  is_open_.store(false);
  if (!port_) {
    LogPrintf("%s debug:Close uart, fd == -1\n", kTag);
    return;
  }
  // The read thread may still hold the port; it is released when the last holder lets go.
  port_.reset();
  LogPrintf("%s info:uart close over\n", kTag);
}

void UartManager::OnRemoveDevice() {
  LogPrintf("%s info:OnRemoveDevice called\n\n", kTag);
  uart_close();
}

void UartManager::OnDeviceChange(const std::string& subsystem, const std::string& action) {
  if (action != "remove" || !is_open_.load()) return;
  const std::string current = PortName();
  for (const auto& node : orvel::platform::FindUsbNodes("tty", kVendorId, kProductId))
    if (node.devNode == current) return;  // our receiver is still there
  OnRemoveDevice();
}

void UartManager::PauseMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  pause_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void UartManager::uart_read_loop() {
  // Highest priority within the process: two steps above its nice value. An unprivileged process
  // may not raise it; the thread then runs at normal priority.
  const pid_t tid = pid_t(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(tid));
  if ((nice == -1 && errno != 0) || setpriority(PRIO_PROCESS, id_t(tid), nice - 2) != 0)
    LogPrintf("%s error:SetThreadPriority THREAD_PRIORITY_HIGHEST failed\n", kTag);

  std::vector<uint8_t> buffer(kReadBufferSize);
  uint64_t passes = 0;
  uint64_t chunks = 0;
  while (running_.load()) {
    if (passes++ % 5000 == 0) LogPrintf("%s info:uart read loop running\n", kTag);
    std::shared_ptr<orvel::platform::SerialPort> port;
    {
      std::lock_guard<std::mutex> lock(port_mutex_);
      port = port_;
    }
    if (!port) {
      uart_open();
      PauseMs(kReopenPauseMs);
      continue;
    }
    size_t got = 0;
    const auto status = port->Read(buffer.data(), buffer.size(), &got, {0, 0});
    if (status == orvel::platform::SerialPort::ReadStatus::kHangUp ||
        status == orvel::platform::SerialPort::ReadStatus::kError) {
      LogPrintf("%s error:Error reading from serial port.\n", kTag);
      std::lock_guard<std::mutex> lock(port_mutex_);
      if (port_ == port) CloseLocked();
      continue;
    }
    if (got == 0) {
      // Nothing queued: wait at most about half a millisecond (one scheduler tick), or until bytes
      // or a hang-up arrive.
      pollfd pfd{port->Fd(), POLLIN, 0};
      (void)::poll(&pfd, 1, 1);
      continue;
    }
    const int64_t start = NowMilliseconds();
    if (chunks++ % 5000 == 0) LogPrintf("%s info:uart read len=%d\n", kTag, int(got));
    if (read_data_cb_) {
      try {
        read_data_cb_(buffer.data(), uint32_t(got));
      } catch (const std::exception& e) {
        LogPrintf("%s error:read_data_cb_ failed: %s\n", kTag, e.what());
      }
    }
    const int64_t cost = NowMilliseconds() - start;
    if (cost > kSlowCallbackMs)
      LogPrintf("%s debug:read_data_cb_ cost time too long! cost=%llu, len=%u\n", kTag,
                static_cast<unsigned long long>(cost), unsigned(got));
  }
}

}  // namespace tamo
