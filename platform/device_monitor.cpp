// Hot-plug monitor: udev netlink events on a real system, inotify on a simulated sysfs root.
#include "platform/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/sysfs.h"

namespace orvel::platform {

// Watches subsystems for hot-plug changes on a thread of its own and passes them to the callback.
// Start creates the stop eventfd, sets up either udev or inotify, then launches Run, which polls
// both descriptors and drains the active source into Notify. Whether monitor is null tells Run
// which source is in use. Stop writes to the eventfd, joins the thread and only then calls
// Release, because Run uses these handles without a lock.
struct DeviceMonitor::Impl {
  std::vector<std::string> subsystems;
  Callback callback;
  int stopFd = -1;
  // Real system
  udev* udevCtx = nullptr;
  udev_monitor* monitor = nullptr;
  // Simulated root
  int inotifyFd = -1;
  int classWatch = -1;
  std::map<int, std::string> watches;  // watch descriptor -> subsystem
  std::thread thread;
  std::atomic<bool> running{false};

  void AddSubsystemWatch(const std::string& sub) {
    std::string dir = SysfsRoot() + "/class/" + sub;
    // A missing directory is not an error here: the watch on the class folder adds it when it
    // appears. Adding the same directory twice returns the same watch descriptor, so the map gains
    // no second entry.
    int wd = inotify_add_watch(inotifyFd, dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    if (wd >= 0) watches[wd] = sub;
  }

  bool SetUpInotify(std::string* error) {
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
      if (error) *error = std::string("inotify_init1: ") + std::strerror(errno);
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(SysfsRoot() + "/class", ec);
    // Placed before the subsystem watches, so a directory created in between is caught either by
    // this watch or by AddSubsystemWatch.
    classWatch =
        inotify_add_watch(inotifyFd, (SysfsRoot() + "/class").c_str(), IN_CREATE | IN_MOVED_TO);
    if (classWatch < 0) {
      if (error) *error = "cannot watch " + SysfsRoot() + "/class: " + std::strerror(errno);
      return false;
    }
    for (auto& s : subsystems) AddSubsystemWatch(s);
    return true;
  }

  bool SetUpUdev(std::string* error) {
    udevCtx = udev_new();
    if (!udevCtx) {
      if (error) *error = "udev_new failed";
      return false;
    }
    // The "udev" source delivers events after the udev daemon has processed its rules, unlike the
    // "kernel" source.
    monitor = udev_monitor_new_from_netlink(udevCtx, "udev");
    if (!monitor) {
      if (error) *error = "udev netlink monitor unavailable";
      return false;
    }
    for (auto& s : subsystems)
      udev_monitor_filter_add_match_subsystem_devtype(monitor, s.c_str(), nullptr);
    if (udev_monitor_enable_receiving(monitor) < 0) {
      if (error) *error = "udev monitor cannot receive";
      return false;
    }
    return true;
  }

  void DrainInotify() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      // The descriptor is non-blocking, so once the queue is empty the read fails and the loop
      // ends instead of hanging.
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length: len counts the name with its padding and is zero when there is
        // no name.
        p += sizeof(inotify_event) + ev->len;
        if (ev->wd == classWatch) {
          std::string name = ev->len ? ev->name : "";
          if (std::find(subsystems.begin(), subsystems.end(), name) != subsystems.end()) {
            AddSubsystemWatch(name);
            // Entries already inside the new directory give no event of their own, so its arrival
            // is reported as one "add".
            Notify(name, "add");
          }
          continue;
        }
        auto it = watches.find(ev->wd);
        if (it == watches.end()) continue;
        const bool added = ev->mask & (IN_CREATE | IN_MOVED_TO);
        Notify(it->second, added ? "add" : "remove");
      }
    }
  }

  void DrainUdev() {
    while (udev_device* dev = udev_monitor_receive_device(monitor)) {
      const char* sub = udev_device_get_subsystem(dev);
      const char* action = udev_device_get_action(dev);
      // Both strings belong to dev, so the callback has to get them before the unref.
      Notify(sub ? sub : "", action ? action : "change");
      udev_device_unref(dev);
    }
  }

  void Notify(const std::string& sub, const std::string& action) {
    try {
      if (callback) callback(sub, action);
    } catch (...) {
      // A callback's failure must not end the monitor thread.
    }
  }

  void Run() {
    pollfd fds[2] = {{stopFd, POLLIN, 0},
                     {monitor ? udev_monitor_get_fd(monitor) : inotifyFd, POLLIN, 0}};
    while (true) {
      int rc = poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // The stop descriptor is tested first, so pending device events do not delay the end of the
      // thread.
      if (rc < 0 || (fds[0].revents & POLLIN)) break;
      if (fds[1].revents & POLLIN) {
        if (monitor) {
          DrainUdev();
        } else {
          DrainInotify();
        }
      }
    }
  }

  // Also cleans up after a set-up that failed halfway, hence the check on each handle. Resetting
  // them makes a second call harmless and lets the next Start use either source.
  void Release() {
    if (monitor) udev_monitor_unref(monitor);
    if (udevCtx) udev_unref(udevCtx);
    monitor = nullptr;
    udevCtx = nullptr;
    if (inotifyFd >= 0) close(inotifyFd);
    if (stopFd >= 0) close(stopFd);
    inotifyFd = stopFd = classWatch = -1;
    watches.clear();
  }
};

DeviceMonitor::DeviceMonitor() : impl_(std::make_unique<Impl>()) {}
DeviceMonitor::~DeviceMonitor() { Stop(); }

bool DeviceMonitor::Start(const std::vector<std::string>& subsystems, Callback callback,
                          std::string* error) {
  Stop();
  impl_->subsystems = subsystems;
  impl_->callback = std::move(callback);
  impl_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool ok = impl_->stopFd >= 0 &&
            (UsingSimulatedSysfs() ? impl_->SetUpInotify(error) : impl_->SetUpUdev(error));
  if (!ok) {
    if (error && error->empty()) *error = "device monitor set-up failed";
    impl_->Release();
    return false;
  }
  impl_->running = true;
  // The callback may already run before Start returns, so whatever it uses must be ready
  // beforehand.
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

void DeviceMonitor::Stop() {
  if (!impl_->running) return;
  uint64_t one = 1;
  ssize_t ignored = write(impl_->stopFd, &one, sizeof one);
  (void)ignored;
  // The callback must not call Stop, since the thread would then be joining itself.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
  impl_->Release();
}

bool DeviceMonitor::Running() const { return impl_->running; }

}  // namespace orvel::platform
