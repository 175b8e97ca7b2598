// Serial link to the controllers' radio receiver (USB 1915:5210): discovery, open, the read
// thread, writes, close on errors or unplug, and the automatic reopen.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::platform {
class SerialPort;
class DeviceMonitor;
}  // namespace orvel::platform

namespace tamo {

// Owns the receiver's port. Threads:
// - the read thread (started by the first uart_open) alone reads the port and runs
//   read_data_cb_; while the port is closed it retries the open once a second;
// - writers (socket, timer, update threads) call uart_write; open, close and write share one lock,
//   so a close never releases a port another thread is writing to;
// - the device monitor's thread calls OnRemoveDevice when the receiver's node disappears.
// A close from another thread never closes the descriptor under the read thread: the port object
// lives until the read thread has let go of it.
class UartManager {
 public:
  static constexpr uint16_t kVendorId = 0x1915;
  static constexpr uint16_t kProductId = 0x5210;
  static constexpr int kBaudRate = 460800;
  static constexpr size_t kReadBufferSize = 10240;
  static constexpr int64_t kReopenPauseMs = 1000;
  static constexpr int64_t kSlowCallbackMs = 20;

  UartManager();
  virtual ~UartManager();
  UartManager(const UartManager&) = delete;
  UartManager& operator=(const UartManager&) = delete;

  // Opens the port if it is not open; starts the read thread on the first call either way.
  void uart_open();
  bool uart_write(const void* data, int length);
  void uart_close();
  // The receiver's node has gone: close the port (the read thread reopens it when it returns).
  void OnRemoveDevice();
  // Device path of the first present receiver, or empty.
  static std::wstring FindDonglePort();

  bool IsOpen() const { return is_open_.load(); }
  // The port name of the last successful search (a device path such as /dev/ttyACM0).
  std::string PortName() const;

 protected:
  // Installed before the first uart_open and not changed afterwards.
  std::function<void(const uint8_t* data, uint32_t length)> read_data_cb_;
  std::function<void()> reopen_cb_;

  // Stops the read thread and the monitor and closes the port. A derived class calls it at the
  // start of its destructor, before the state its callbacks use goes away. Idempotent.
  void ShutdownLink();

 private:
  void uart_read_loop();
  void CloseLocked();
  void OnDeviceChange(const std::string& subsystem, const std::string& action);
  void StartReadThreadLocked();
  // Sleeps up to `ms` real milliseconds; returns early when the link shuts down.
  void PauseMs(int64_t ms);

  std::thread read_thread_;
  std::unique_ptr<orvel::platform::DeviceMonitor> monitor_;
  std::atomic<bool> running_{false};
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex
      port_mutex_;  // guards port_, port_name_, the write counter; held across open/close/write
  std::shared_ptr<orvel::platform::SerialPort> port_;
  std::atomic<bool> is_open_{false};
  std::string port_name_;
  uint64_t closed_write_attempts_ = 0;
  bool receiver_missing_ = false;  // under port_mutex_: "no receiver" said, its end not yet
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};

}  // namespace tamo
