// Alert texts, image, window list and the choice between desktop windows and log lines.
#include "lumoralinkserver/alert_window.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "lumoralinkserver/alert_presenter_x11.h"
#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "platform/gfx/png_image.h"

namespace orvel::server {
namespace {

const char kHot[] = "HMDが高温です";
const char kCameraAndBrightness[] = "(カメラスルー / ディスプレイの明るさ変更)";
const char kRefrain[] = "温度が正常に戻るまで使用を控えてください。";

// The array index is the alert number, so the order is part of the contract: 5 is the all-clear
// and 6 the hot USB connector. A new text goes at the end, with the array size raised to match.
const std::array<AlertTexts, 8> kAlertTexts = {{
    {kHot, "以下の機能を制限しています。", kCameraAndBrightness},
    {kHot, "以下の機能を制限します。", kCameraAndBrightness},
    {kHot, "以下の機能を制限しました。", kCameraAndBrightness},
    {kHot, "表示およびオーディオ機能を制限します。", kRefrain},
    {kHot, "表示およびオーディオ機能を制限しました。", kRefrain},
    {"HMDの温度が正常に戻りました", "すべての機能の制限を解除しました。", ""},
    {"USB接続端子が高温です", "安全のため、HMDとPCを接続しているケーブルを抜いてください。",
     kRefrain},
    {kHot, "以下の機能を制限しました。", "(ディスプレイの明るさ変更)"},
}};

// An icon file larger than this is not read.
constexpr std::streamsize kMaxImageFileBytes = 16 << 20;

int64_t NowMs() { return platform::GetClock().NowMs(); }

}  // namespace

std::optional<AlertTexts> AlertTextsFor(int number) {
  if (number < 0 || number >= static_cast<int>(kAlertTexts.size())) return std::nullopt;
  return kAlertTexts[number];
}

std::shared_ptr<const AlertImage> LoadAlertImage(const std::string& path) {
  std::vector<uint8_t> bytes;
  // Opened at the end so that tellg gives the size at once. If tellg fails it returns -1, which
  // matches neither branch below and leaves the buffer empty, like an empty file.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string error = "cannot read the file";
  if (file) {
    const std::streamsize size = file.tellg();
    if (size > kMaxImageFileBytes) {
      error = "file too large";
    } else if (size > 0) {
      bytes.resize(static_cast<size_t>(size));
      file.seekg(0);
      // A short read empties the buffer again, so a partly read file takes the failure path
      // instead of reaching the decoder.
      if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) bytes.clear();
    }
  }
  gfx::RgbaImage decoded;
  // DecodePng runs only when there are bytes, so for a missing, empty, oversized or half-read file
  // the message set above is the one printed.
  if (bytes.empty() || !gfx::DecodePng(bytes.data(), bytes.size(), &decoded, &error)) {
    std::fprintf(stderr, "画像の読み込み失敗: %s (%s)\n", path.c_str(), error.c_str());
    return nullptr;
  }
  std::printf("witdh: %u\nheigh: %u\n", decoded.width, decoded.height);
  std::fflush(stdout);
  auto image = std::make_shared<AlertImage>();
  image->width = decoded.width;
  image->height = decoded.height;
  image->rgba = std::move(decoded.pixels);
  return image;
}

void AlertWindows::ShowAlert(int number, bool steamVrMode) {
  // While windows are open the new number is not used: texts, image and deadlines stay those of
  // the open alert, so repeated alerts do not extend its time on screen.
  if (!windows_.empty()) {
    for (const Window& w : windows_) system_.ShowWindow(w.id);
    return;
  }
  std::vector<AlertRect> monitors = system_.Monitors();
  if (steamVrMode) {
    // Keep the alert off the headset: leave out the monitor SteamVR renders on.
    const std::optional<AlertRect> render = system_.WindowMonitor(kSteamVrRenderTitle);
    if (!render) return;
    // Removes entries whose four edges all equal the render monitor's. With a single monitor this
    // empties the list, and the alert ends below before the image is loaded.
    std::erase(monitors, *render);
  }
  if (monitors.empty()) return;
  // One image for all windows of this alert, kept until they are closed.
  image_ = LoadAlertImage(kAlertImagePath);
  for (const AlertRect& m : monitors) CreateAlertWindow(number, m);
  // When no window could be created, no later close would release the image, so it is dropped
  // here.
  if (windows_.empty()) image_.reset();
}

void AlertWindows::CreateAlertWindow(int number, const AlertRect& r) {
  // A number outside the table keeps the texts of the previous alert, or empty ones if there was
  // none.
  if (std::optional<AlertTexts> texts = AlertTextsFor(number)) texts_ = *texts;
  AlertWindowLayout layout;
  // Centres the window in desktop coordinates. A 1920x1080 monitor whose left edge is at 1920
  // gives x = 1920 + 960 - 350 = 2530 and y = 540 - 150 = 390.
  layout.x = r.left + (r.right - r.left) / 2 - kAlertWidth / 2;
  layout.y = r.top + (r.bottom - r.top) / 2 - kAlertHeight / 2;
  layout.texts = texts_;
  layout.image = image_;
  const int id = system_.CreateWindow(layout);
  if (id < 0) return;
  windows_.push_back(Window{id, NowMs() + kAlertTimeoutMs});
}

void AlertWindows::PumpAlertMessages() {
  if (windows_.empty()) return;
  const AlertEvents events = system_.ProcessEvents();
  // A close request removes just that window. It happens before the timer check, so a window
  // already gone no longer counts there.
  for (int id : events.closeRequested) {
    system_.DestroyWindow(id);
    Forget(id);
  }
  bool closeAll = !events.okClicked.empty();
  const int64_t now = NowMs();
  // One expired deadline is enough. Windows created at 1000 and 1020 ms have deadlines 10500 and
  // 10520, and both close on the first pass at or after 10500.
  for (const Window& w : windows_) closeAll = closeAll || now >= w.deadlineMs;
  if (closeAll) DestroyEveryWindow();
}

void AlertWindows::CloseAll() {
  DestroyEveryWindow();
  system_.ProcessEvents();
}

std::vector<int> AlertWindows::WindowIds() const {
  std::vector<int> ids;
  for (const Window& w : windows_) ids.push_back(w.id);
  return ids;
}

void AlertWindows::DestroyEveryWindow() {
  std::vector<Window> windows;
  // The list is emptied before the first destroy call, so windows_ does not hold ids of windows
  // already destroyed.
  windows.swap(windows_);
  for (const Window& w : windows) system_.DestroyWindow(w.id);
  image_.reset();
}

void AlertWindows::Forget(int id) {
  std::erase_if(windows_, [id](const Window& w) { return w.id == id; });
  if (windows_.empty()) image_.reset();
}

namespace {

// Member order matters: windows refers to *system and calls it in its destructor, so it is
// declared later and therefore destroyed first.
struct RunAlerts {
  AlertWindowSystemFactory factory;
  std::unique_ptr<AlertWindowSystem> system;
  std::unique_ptr<AlertWindows> windows;
  AlertTexts logTexts;
};

RunAlerts& Alerts() {
  static RunAlerts alerts;
  return alerts;
}

}  // namespace

void SetAlertWindowSystemFactory(AlertWindowSystemFactory factory) {
  Alerts().factory = std::move(factory);
}

void ShowAlert(int number, bool steamVrMode) {
  RunAlerts& a = Alerts();
  if (a.system && a.system->Lost()) {  // the desktop went away: look for one again
    // The window list goes first, because its destructor still calls DestroyWindow and
    // ProcessEvents on the system.
    a.windows.reset();
    a.system.reset();
  }
  if (!a.system) {
    // A null result is not remembered, so each later alert tries again to find a desktop.
    a.system = a.factory ? a.factory() : MakeX11AlertWindowSystem();
    if (a.system) a.windows = std::make_unique<AlertWindows>(*a.system);
  }
  if (a.windows) {
    a.windows->ShowAlert(number, steamVrMode);
    return;
  }
  // No desktop: the alert is a log line.
  if (std::optional<AlertTexts> texts = AlertTextsFor(number)) a.logTexts = *texts;
  SERVER_LOG_INFO("Alert %d: %s / %s / %s", number, a.logTexts.title.c_str(),
                  a.logTexts.line1.c_str(), a.logTexts.line2.c_str());
}

void PumpAlertMessages() {
  if (RunAlerts& a = Alerts(); a.windows) a.windows->PumpAlertMessages();
}

void CloseAllAlertWindows() {
  RunAlerts& a = Alerts();
  a.windows.reset();  // destroys its windows
  a.system.reset();
}

}  // namespace orvel::server
