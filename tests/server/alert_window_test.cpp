// Alerts: the layout and closing rules on a recording desktop, the image, the log lines without
// a desktop, and real X11 windows on a private Xvfb server.
#include "lumoralinkserver/alert_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lumoralinkserver/run_feedback.h"
#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "tests/common/test_env.h"
#include "xvfb_display.h"

// After the project's headers: Xlib defines short macro names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

namespace fs = std::filesystem;
using orvel::server::AlertEvents;
using orvel::server::AlertRect;
using orvel::server::AlertWindowLayout;
using orvel::server::AlertWindows;
using orvel::server::AlertWindowSystem;

namespace {

// A 2 x 3 red PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x08, 0x06, 0x00, 0x00, 0x00, 0xb9,
    0xea, 0xde, 0x81, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x19, 0x30, 0x18, 0x00, 0xa1, 0x79, 0x0b, 0xf5, 0x4d, 0xc4,
    0x9a, 0x07, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Records what the alert code asks of the desktop.
class FakeDesktop final : public AlertWindowSystem {
 public:
  std::vector<AlertRect> monitors;
  std::optional<AlertRect> renderMonitor;
  // Ordered by id, and ids rise with each creation, so walking the map gives the windows in the
  // order they were created.
  std::map<int, AlertWindowLayout> open;
  // Counts ShowWindow calls only; creating a window does not add to it.
  int shows = 0;
  // Events a test puts here are handed out by the next ProcessEvents call and then gone, so one
  // click is seen once.
  AlertEvents pending;

  std::vector<AlertRect> Monitors() override { return monitors; }
  std::optional<AlertRect> WindowMonitor(const std::string& title) override {
    // Only the exact title finds the monitor; any other title gets no result, as if no such window
    // existed.
    return title == "ORVEL-SteamVR Render" ? renderMonitor : std::nullopt;
  }
  int CreateWindow(const AlertWindowLayout& layout) override {
    open.emplace(nextId_, layout);
    return nextId_++;
  }
  void ShowWindow(int) override { ++shows; }
  void DestroyWindow(int id) override { open.erase(id); }
  AlertEvents ProcessEvents() override { return std::exchange(pending, {}); }

 private:
  int nextId_ = 1;
};

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// for its lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The alert image is looked up by a relative path, so each test works in its own empty folder
    // and finds no image unless it writes one.
    fs::current_path(orvel::test::MakeTempSubdir("alert"));
    logPath_ = fs::current_path().string() + "/server.log";
    orvel::server::SetServerLogFilePath(logPath_);
  }
  void TearDown() override {
    // Windows are closed while their window system is still set. The factory goes next, because a
    // test's factory may refer to that test's local variables.
    orvel::server::CloseAllAlertWindows();
    orvel::server::SetAlertWindowSystemFactory(nullptr);
    orvel::server::SetServerLogFilePath("");
    fs::current_path(old_);
  }
  fs::path old_;
  std::string logPath_;
};

// The rectangles are left, top, right, bottom. A 700 x 300 window on the second monitor starts at
// 1920 + (1920 - 700) / 2 = 2530 and (1080 - 300) / 2 = 390. On a monitor 500 pixels wide the
// offset is negative: 1000 - 100 = 900.
TEST_F(AlertTest, WindowsAreCentredOnTheChosenMonitors) {
  const AlertRect one{0, 0, 1920, 1080}, two{1920, 0, 3840, 1080};
  struct Case {
    const char* name;
    std::vector<AlertRect> monitors;
    bool steamVr;
    std::optional<AlertRect> render;
    std::vector<std::pair<int, int>> corners;
  };
  // In the last case the monitor is 1367 x 769, so the offsets 333.5 and 234.5 are cut to 333 and
  // 234 before the edge is added: -1281 + 333 = -948 and -1 + 234 = 233. Halving the sum of the
  // edges instead would give -947 for x.
  const std::vector<Case> cases = {
      {"two monitors, mirror mode", {one, two}, false, std::nullopt, {{610, 390}, {2530, 390}}},
      {"SteamVR renders on monitor 2", {one, two}, true, two, {{610, 390}}},
      {"SteamVR renders on monitor 1", {one, two}, true, one, {{2530, 390}}},
      {"SteamVR without its render window", {one, two}, true, std::nullopt, {}},
      {"monitor 500 pixels wide", {{1000, 0, 1500, 400}}, false, std::nullopt, {{900, 50}}},
      {"odd sizes, left of the origin", {{-1281, -1, 86, 768}}, false, std::nullopt, {{-948, 233}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.monitors = c.monitors;
    desktop.renderMonitor = c.render;
    // Declared after `desktop`, which it works on, so it is destroyed first.
    AlertWindows alerts(desktop);
    alerts.ShowAlert(3, c.steamVr);
    std::vector<std::pair<int, int>> corners;
    for (const auto& [id, layout] : desktop.open) {
      corners.emplace_back(layout.x, layout.y);
      EXPECT_EQ(layout.width, 700);
      EXPECT_EQ(layout.height, 300);
      EXPECT_EQ(layout.caption, "LumoraLink ALERT");
      EXPECT_EQ(layout.texts.line1, "表示およびオーディオ機能を制限します。");
    }
    // Compares number and order as well: one window per chosen monitor, in the order the monitors
    // are listed.
    EXPECT_EQ(corners, c.corners);
  }
}

TEST_F(AlertTest, OkOrTheTimerClosesAllWindowsAndANewAlertShowsThemAgain) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock useClock(clock);
  FakeDesktop desktop;
  desktop.monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  AlertWindows alerts(desktop);

  // "OK" on the second window closes both.
  alerts.ShowAlert(2, false);
  ASSERT_EQ(alerts.WindowIds().size(), 2u);
  // The click names the second window only; closing both shows that "OK" ends the alert and not
  // just its window.
  desktop.pending.okClicked = {alerts.WindowIds()[1]};
  alerts.PumpAlertMessages();
  EXPECT_TRUE(desktop.open.empty());
  EXPECT_TRUE(alerts.WindowIds().empty());

  // Alert 5 while alert 2 is shown: the same windows again, with alert 2's texts.
  alerts.ShowAlert(2, false);
  clock.AdvanceMs(5000);
  alerts.ShowAlert(5, false);
  EXPECT_EQ(desktop.open.size(), 2u);
  // Two windows were shown again by the second call. The four created so far in this test add
  // nothing, so a recreation instead of a repeated show would be noticed here.
  EXPECT_EQ(desktop.shows, 2);
  EXPECT_EQ(alerts.Texts().line1, "以下の機能を制限しました。");
  for (const auto& [id, layout] : desktop.open) EXPECT_EQ(layout.texts.title, "HMDが高温です");

  // The first window's 9.5 s timer, not restarted by showing again, closes both.
  clock.AdvanceMs(4499);
  alerts.PumpAlertMessages();
  EXPECT_EQ(desktop.open.size(), 2u);
  clock.AdvanceMs(1);
  alerts.PumpAlertMessages();
  EXPECT_TRUE(desktop.open.empty());

  // Closing one window from the desktop closes only that one.
  alerts.ShowAlert(5, false);
  // With the old windows gone, alert 5 now gets new ones with its own texts; its second line is
  // empty.
  EXPECT_EQ(desktop.open.begin()->second.texts.title, "HMDの温度が正常に戻りました");
  EXPECT_EQ(desktop.open.begin()->second.texts.line2, "");
  // A close request, unlike "OK", takes away the one window it names, so the other has to be
  // closed separately.
  desktop.pending.closeRequested = {alerts.WindowIds()[0]};
  alerts.PumpAlertMessages();
  EXPECT_EQ(desktop.open.size(), 1u);
  alerts.CloseAll();
  EXPECT_TRUE(desktop.open.empty());
}

TEST_F(AlertTest, ImageIsLoadedOncePerAlertAndIsOptional) {
  FakeDesktop desktop;
  desktop.monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  AlertWindows alerts(desktop);
  // The temporary stream is closed at the end of the statement, so the whole image is on disk
  // before the alert loads it.
  std::ofstream(orvel::server::kAlertImagePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  testing::internal::CaptureStdout();
  alerts.ShowAlert(6, false);
  // Two windows but one pair of size lines: the image was decoded once.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "witdh: 2\nheigh: 3\n");
  ASSERT_EQ(desktop.open.size(), 2u);
  auto image = desktop.open.begin()->second.image;
  ASSERT_TRUE(image);
  // Four bytes for each of the 2 x 3 pixels, 24 in all.
  EXPECT_EQ(image->rgba.size(), 2u * 3u * 4u);
  EXPECT_EQ(desktop.open.rbegin()->second.image, image);  // one image for both windows
  alerts.CloseAll();

  // The first 40 bytes only: the file can be opened, but the image in it is incomplete.
  const std::string corrupt(reinterpret_cast<const char*>(kPng), 40);
  for (const char* variant : {"corrupt", "missing"}) {
    SCOPED_TRACE(variant);
    if (std::string(variant) == "corrupt")
      std::ofstream(orvel::server::kAlertImagePath, std::ios::binary) << corrupt;
    else
      fs::remove(orvel::server::kAlertImagePath);
    testing::internal::CaptureStderr();
    // The windows of the round before are closed by now, so this creates new ones and tries the
    // image again. The failure is reported on stderr, but both windows still open, and without the
    // image loaded earlier.
    alerts.ShowAlert(6, false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("画像の読み込み失敗: TempFireImg.png"),
              std::string::npos);
    ASSERT_EQ(desktop.open.size(), 2u);
    EXPECT_FALSE(desktop.open.begin()->second.image);
    alerts.CloseAll();
  }
}

// The run's alerts: the driver record's display mode tells SteamVR mode.
TEST_F(AlertTest, RunAlertsFollowTheDisplayModeOfTheDriverRecord) {
  // Borrowed: the alert code owns the desktop, and the factory sets this pointer anew whenever it
  // is asked for one.
  FakeDesktop* desktop = nullptr;
  orvel::server::SetAlertWindowSystemFactory([&] {
    auto d = std::make_unique<FakeDesktop>();
    d->monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    d->renderMonitor = AlertRect{1920, 0, 3840, 1080};
    desktop = d.get();
    return d;
  });
  sShmOpenVRDriver record{};
  // Mode 1 selects SteamVR behaviour: the render window is on the second monitor, so the single
  // alert goes to the first at (1920 - 700) / 2 = 610. Mode 0 ignores the render window and uses
  // both.
  record.displayMode = 1;
  orvel::server::ShowAlert(&record, 0);
  ASSERT_TRUE(desktop);
  ASSERT_EQ(desktop->open.size(), 1u);
  EXPECT_EQ(desktop->open.begin()->second.x, 610);
  orvel::server::CloseAlertWindows();

  record.displayMode = 0;
  orvel::server::ShowAlert(&record, 0);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->open.size(), 2u);
  orvel::server::CloseAlertWindows();
}

TEST_F(AlertTest, WithoutADesktopEachAlertIsALogLine) {
  // A factory that returns null stands for a machine without a desktop; alerts then go to the
  // server log.
  orvel::server::SetAlertWindowSystemFactory([] { return nullptr; });
  orvel::server::ShowAlert(3, false);
  orvel::server::ShowAlert(5, true);   // SteamVR mode changes nothing here
  orvel::server::ShowAlert(8, false);  // outside the table: the last texts stay
  orvel::server::PumpAlertMessages();
  const std::string log = ReadFile(logPath_);
  // An empty second line still leaves its " / " at the end. Alert 8 has its own number in the log
  // but repeats the texts of alert 5, the last one that was in the table.
  for (const char* line :
       {"[INFO]Alert 3: HMDが高温です / 表示およびオーディオ機能を制限します。 / "
        "温度が正常に戻るまで使用を控えてください。\n",
        "[INFO]Alert 5: HMDの温度が正常に戻りました / すべての機能の制限を解除しました。 / \n",
        "[INFO]Alert 8: HMDの温度が正常に戻りました / すべての機能の制限を解除しました。 / \n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Real windows on a private X server with two RandR monitors side by side.
class X11AlertTest : public AlertTest {
 protected:
  void SetUp() override {
    if (!orvel::test::XvfbDisplay::Installed()) GTEST_SKIP() << "Xvfb not installed";
    AlertTest::SetUp();
    ASSERT_TRUE(xvfb_.Start());
    // The value is copied because setenv may invalidate the pointer from getenv. The separate flag
    // tells an unset variable from an empty one, so that TearDown can restore either.
    const char* display = std::getenv("DISPLAY");
    oldDisplay_ = display ? display : "";
    hadDisplay_ = display != nullptr;
    // The alert code opens its own connection, so the variable leads it to the private server;
    // `dpy_` is the test's connection for looking on from outside.
    setenv("DISPLAY", xvfb_.Name().c_str(), 1);
    dpy_ = XOpenDisplay(xvfb_.Name().c_str());
    ASSERT_TRUE(dpy_);
    root_ = DefaultRootWindow(dpy_);
    // Monitor 1 takes over the screen's output, monitor 2 has none.
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root_);
    ASSERT_TRUE(res && res->noutput > 0);
    SetMonitor("LEFT", 0, res->outputs[0]);
    SetMonitor("RIGHT", 960, 0);
    XRRFreeScreenResources(res);
    // Waits until the server has processed both monitors. The alert code asks over another
    // connection and could otherwise still see the old layout.
    XSync(dpy_, False);
  }
  void TearDown() override {
    // Comes first, so the alert windows are closed while DISPLAY still names the private server.
    AlertTest::TearDown();
    // Null when the connection was never made or the test has closed it itself.
    if (dpy_) XCloseDisplay(dpy_);
    if (hadDisplay_)
      setenv("DISPLAY", oldDisplay_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
  void SetMonitor(const char* name, int x, RROutput output) {
    // An output of 0 means none, so the monitor is allocated without an output list and nothing
    // may be stored in it below.
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, output ? 1 : 0);
    m->name = XInternAtom(dpy_, name, False);
    m->x = x;
    m->y = 0;
    m->width = 960;
    m->height = 1080;
    // Physical size in millimetres: 960 pixels over 254 mm are 96 dpi.
    m->mwidth = 254;
    m->mheight = 286;
    if (output) m->outputs[0] = output;
    XRRSetMonitor(dpy_, root_, m);
    XRRFreeMonitors(m);
  }
  // Top-level windows titled `title`, with their top-left corners.
  std::vector<std::pair<Window, std::pair<int, int>>> Windows(const char* title) {
    XSync(dpy_, False);
    std::vector<std::pair<Window, std::pair<int, int>>> found;
    Window rootReturn, parent, *children = nullptr;
    unsigned int count = 0;
    // Lists the direct children of the root window only; buttons inside the alert windows do not
    // appear.
    XQueryTree(dpy_, root_, &rootReturn, &parent, &children, &count);
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      // The attributes are asked for only after the title matched. Windows that exist but are not
      // mapped are left out, so the result is what a user could see.
      if (XFetchName(dpy_, children[i], &name) && name && std::string(name) == title &&
          XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable) {
        // The position is relative to the parent, here the root, so it is a screen position.
        found.push_back({children[i], {a.x, a.y}});
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }
  // Clicks the "OK" button (the window's only child) as a pointer would.
  void ClickOk(Window window) {
    Window rootReturn, parent, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(dpy_, window, &rootReturn, &parent, &children, &count);
    ASSERT_EQ(count, 1u);
    const Window button = children[0];
    XFree(children);
    // A click needs both events. They are sent straight to the button, with coordinates relative
    // to it, so the real pointer does not have to move.
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.display = dpy_;
      e.xbutton.window = button;
      e.xbutton.root = root_;
      e.xbutton.x = 72;
      e.xbutton.y = 20;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      XSendEvent(dpy_, button, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                 &e);
    }
    XSync(dpy_, False);
  }
  // Pumps the alert windows until `pred` holds (the server handles events as they come).
  bool PumpUntil(const std::function<bool()>& pred) {
    // The alert code handles its X events and its timer only when pumped, so waiting without
    // pumping would never see a change.
    return orvel::test::WaitFor(
        [&] {
          orvel::server::PumpAlertMessages();
          return pred();
        },
        10000);
  }

  orvel::test::XvfbDisplay xvfb_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::string oldDisplay_;
  bool hadDisplay_ = false;
};

using Corners = std::vector<std::pair<int, int>>;
Corners CornersOf(const std::vector<std::pair<Window, std::pair<int, int>>>& windows) {
  Corners c;
  for (const auto& w : windows) c.push_back(w.second);
  // The server lists windows in stacking order, which says nothing about left and right; sorting
  // makes the comparison stable.
  std::sort(c.begin(), c.end());
  return c;
}

TEST_F(X11AlertTest, WindowsOnBothMonitorsCloseTogether) {
  std::ofstream(orvel::server::kAlertImagePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  orvel::server::ShowAlert(6, false);
  ASSERT_TRUE(PumpUntil([&] { return Windows("LumoraLink ALERT").size() == 2; }));
  auto windows = Windows("LumoraLink ALERT");
  // Each monitor is 960 wide: (960 - 700) / 2 = 130, and 960 + 130 = 1090 on the right one.
  EXPECT_EQ(CornersOf(windows), (Corners{{130, 390}, {1090, 390}}));
  // Painted: the red image at its place, grey text in the title's band.
  EXPECT_TRUE(PumpUntil([&] {
    XImage* shot = XGetImage(dpy_, windows[0].first, 0, 0, 700, 300, AllPlanes, ZPixmap);
    // A failed capture counts as not painted yet and is tried again by the next round.
    if (!shot) return false;
    const bool red = XGetPixel(shot, 350, 53) == 0xFF0000;
    int grey = 0;
    // Counts pixels of exactly this grey in a band of 400 x 28. Blended edge pixels do not match,
    // so a low threshold of 20 is enough to prove text.
    for (int y = 97; y < 125; ++y)
      for (int x = 150; x < 550; ++x) grey += XGetPixel(shot, x, y) == 0x4D4D4D;
    XDestroyImage(shot);
    return red && grey > 20;
  }));
  // Rounded corners: the outline is more than one rectangle, and the corner pixel is cut off.
  int count = 0, ordering = 0;
  XRectangle* outline =
      XShapeGetRectangles(dpy_, windows[0].first, ShapeBounding, &count, &ordering);
  EXPECT_GT(count, 1);
  bool cornerInside = false;
  // The outline lies within the window, so the pixel at 0,0 belongs to it only if some rectangle
  // starts exactly there.
  for (int i = 0; i < count; ++i) cornerInside |= outline[i].x == 0 && outline[i].y == 0;
  EXPECT_FALSE(cornerInside);
  if (outline) XFree(outline);
  ClickOk(windows[1].first);
  EXPECT_TRUE(PumpUntil([&] { return Windows("LumoraLink ALERT").empty(); }));

  // The timer closes them too.
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock useClock(clock);
  orvel::server::ShowAlert(1, false);
  ASSERT_TRUE(PumpUntil([&] { return Windows("LumoraLink ALERT").size() == 2; }));
  clock.AdvanceMs(9500);
  EXPECT_TRUE(PumpUntil([&] { return Windows("LumoraLink ALERT").empty(); }));
}

TEST_F(X11AlertTest, SteamVrModeAvoidsTheRenderWindowsMonitor) {
  orvel::server::ShowAlert(4, true);  // no render window: dropped
  // Gives a wrongly created window the chance to appear before the check that there is none.
  orvel::server::PumpAlertMessages();
  EXPECT_TRUE(Windows("LumoraLink ALERT").empty());

  // Spans x 1200 to 1600, wholly on the right monitor that begins at 960, so the alert may only
  // use the left one.
  const Window render = XCreateSimpleWindow(dpy_, root_, 1200, 300, 400, 300, 0, 0, 0);
  XStoreName(dpy_, render, "ORVEL-SteamVR Render");
  XMapWindow(dpy_, render);
  // The window and its title must have reached the server before the alert code searches for them
  // over its own connection.
  XSync(dpy_, False);
  orvel::server::ShowAlert(4, true);
  ASSERT_TRUE(PumpUntil([&] { return !Windows("LumoraLink ALERT").empty(); }));
  EXPECT_EQ(CornersOf(Windows("LumoraLink ALERT")), (Corners{{130, 390}}));
  orvel::server::CloseAllAlertWindows();
  EXPECT_TRUE(Windows("LumoraLink ALERT").empty());
}

TEST_F(X11AlertTest, LostDisplayEndsNothingAndLaterAlertsAreLogged) {
  orvel::server::ShowAlert(2, false);
  ASSERT_TRUE(PumpUntil([&] { return Windows("LumoraLink ALERT").size() == 2; }));
  // The test's own connection is closed while the server still runs, since Xlib ends the process
  // by default when a connection breaks. Clearing the pointer keeps TearDown from closing it
  // twice.
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  xvfb_.Stop();
  // Getting past this call is part of the test: the alert code has to survive the broken
  // connection and switch to the log for alert 7.
  orvel::server::PumpAlertMessages();  // finds the connection gone
  orvel::server::PumpAlertMessages();
  orvel::server::ShowAlert(7, false);
  EXPECT_NE(ReadFile(logPath_).find("[INFO]Alert 7: HMDが高温です / 以下の機能を制限しました。 / "
                                    "(ディスプレイの明るさ変更)"),
            std::string::npos)
      << ReadFile(logPath_);
}

}  // namespace
