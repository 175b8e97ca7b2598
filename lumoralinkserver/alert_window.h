// Alerts: when the headset overheats, a small always-on-top window on each desktop monitor (or,
// without a desktop, one log line per alert). All alert code runs on the run's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::server {

struct AlertRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const AlertRect&) const = default;
};

struct AlertTexts {
  std::string title, line1, line2;  // UTF-8
};
// The texts of alert `number`; nothing for numbers outside the table (0 to 7).
std::optional<AlertTexts> AlertTextsFor(int number);

// The alert image as 8-bit RGBA, row 0 first.
struct AlertImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// Decodes the PNG at `path`; nothing when it is missing or not a valid PNG (the alert then shows
// without its image). Reports the size on standard output, a failure on standard error.
std::shared_ptr<const AlertImage> LoadAlertImage(const std::string& path);

constexpr int kAlertWidth = 700;
constexpr int kAlertHeight = 300;
constexpr int64_t kAlertTimeoutMs = 9500;
inline constexpr char kAlertCaption[] = "LumoraLink ALERT";
inline constexpr char kAlertImagePath[] = "TempFireImg.png";
inline constexpr char kSteamVrRenderTitle[] = "ORVEL-SteamVR Render";

// One alert window as it is to be created.
struct AlertWindowLayout {
  int x = 0, y = 0;  // top-left corner on the desktop
  int width = kAlertWidth, height = kAlertHeight;
  std::string caption = kAlertCaption;
  AlertTexts texts;
  std::shared_ptr<const AlertImage> image;  // may be empty
};

// Events of the alert windows since the last look.
struct AlertEvents {
  std::vector<int> okClicked;       // windows whose "OK" button was clicked
  std::vector<int> closeRequested;  // windows the desktop asked to close
};

// The desktop the alert windows are shown on (X11, or a test double). Main thread only.
class AlertWindowSystem {
 public:
  virtual ~AlertWindowSystem() = default;
  // The desktop's monitors in the system's order.
  virtual std::vector<AlertRect> Monitors() = 0;
  // The monitor holding the top-level window titled `title`; nothing when there is no such
  // window or it lies on no monitor.
  virtual std::optional<AlertRect> WindowMonitor(const std::string& title) = 0;
  // Creates the window above all others, with its "OK" button, and shows it; its id, or -1.
  virtual int CreateWindow(const AlertWindowLayout& layout) = 0;
  virtual void ShowWindow(int id) = 0;
  virtual void DestroyWindow(int id) = 0;
  // Handles the pending events of all windows.
  virtual AlertEvents ProcessEvents() = 0;
  // True once the desktop went away (its windows are gone with it).
  virtual bool Lost() const { return false; }
};

// The alert-window list and its rules: one window per monitor, centred; "OK" or the first
// timer closes every window of the alert; a new alert while windows are open shows them again.
class AlertWindows {
 public:
  explicit AlertWindows(AlertWindowSystem& system) : system_(system) {}
  ~AlertWindows() { CloseAll(); }
  AlertWindows(const AlertWindows&) = delete;
  AlertWindows& operator=(const AlertWindows&) = delete;

  // Shows alert `number`; in SteamVR mode the render window's monitor is left out, and without
  // that window the alert is dropped.
  void ShowAlert(int number, bool steamVrMode);
  // Sets the texts for `number` and creates one window centred on `monitor`.
  void CreateAlertWindow(int number, const AlertRect& monitor);
  // Handles the windows' events and timers.
  void PumpAlertMessages();
  // Destroys every window (end of a run).
  void CloseAll();

  std::vector<int> WindowIds() const;
  const AlertTexts& Texts() const { return texts_; }

 private:
  struct Window {
    int id;
    int64_t deadlineMs;  // the window's 9.5 s timer
  };
  void DestroyEveryWindow();
  void Forget(int id);

  AlertWindowSystem& system_;
  std::vector<Window> windows_;  // creation order
  AlertTexts texts_;
  std::shared_ptr<const AlertImage> image_;  // the current alert's image, loaded once
};

// Where the run's alerts appear. Makes the window system when an alert is shown while no
// window is open; nullptr means no desktop (alerts become log lines).
using AlertWindowSystemFactory = std::function<std::unique_ptr<AlertWindowSystem>()>;
// Tests install their own; nullptr restores the X11 desktop of $DISPLAY.
void SetAlertWindowSystemFactory(AlertWindowSystemFactory factory);

// The run's alerts (main thread): shown, pumped and closed by the supervision loop.
void ShowAlert(int number, bool steamVrMode);
void PumpAlertMessages();
void CloseAllAlertWindows();

}  // namespace orvel::server
