// X11 alert windows: Xlib windows with an "OK" child button, Xft text, RandR monitors.
#include "lumoralinkserver/alert_presenter_x11.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "lumoralinkserver/server_log.h"

namespace orvel::server {
namespace {

// Window layout, in pixels of the 700 x 300 window.
constexpr int kButtonX = 278, kButtonY = 216, kButtonWidth = 144, kButtonHeight = 40;
constexpr int kImageX = 326, kImageY = 29, kImageSide = 48;
constexpr int kTextCentreX = 350;
constexpr int kTitleY = 97, kLine1Y = 134, kLine2Y = 160;
constexpr int kButtonCorner = 3;
constexpr int kWindowCorner = 2;  // the window's outline is a rectangle with rounded corners
constexpr uint16_t kTextGrey = 77;
// Japanese-capable families first; fontconfig falls back to any sans face.
constexpr char kTitleFont[] = "IPAGothic,IPAPGothic,Noto Sans CJK JP,sans-serif:pixelsize=24";
constexpr char kLineFont[] = "IPAGothic,IPAPGothic,Noto Sans CJK JP,sans-serif:pixelsize=20";

int OnXError(Display*, XErrorEvent* e) {
  // A window that went away while we looked at it: not fatal.
  SERVER_LOG_ERROR("X11 error %d (request %d).", e->error_code, e->request_code);
  return 0;
}
int OnXIoError(Display*) { return 0; }

int Overlap(const AlertRect& a, const AlertRect& b) {
  const int w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const int h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Pixel value of an 8-bit colour in a TrueColor visual.
unsigned long PixelOf(const Visual* v, uint8_t r, uint8_t g, uint8_t b) {
  auto place = [](unsigned long mask, uint8_t value) {
    if (mask == 0) return 0ul;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) ++bits;
    const unsigned long scaled =
        bits >= 8 ? (unsigned long)value << (bits - 8) : value >> (8 - bits);
    return (scaled << shift) & mask;
  };
  return place(v->red_mask, r) | place(v->green_mask, g) | place(v->blue_mask, b);
}

class X11AlertWindowSystem final : public AlertWindowSystem {
 public:
  explicit X11AlertWindowSystem(Display* display) : dpy_(display) {
    XSetErrorHandler(&OnXError);
    XSetIOErrorHandler(&OnXIoError);
    XSetIOErrorExitHandler(dpy_, &X11AlertWindowSystem::OnConnectionLost, this);
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    visual_ = DefaultVisual(dpy_, screen_);
    colormap_ = DefaultColormap(dpy_, screen_);
    titleFont_ = XftFontOpenName(dpy_, screen_, kTitleFont);
    lineFont_ = XftFontOpenName(dpy_, screen_, kLineFont);
    const XRenderColor grey{kTextGrey * 257, kTextGrey * 257, kTextGrey * 257, 0xFFFF};
    haveColour_ = XftColorAllocValue(dpy_, visual_, colormap_, &grey, &textColour_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    XSetForeground(dpy_, gc_, haveColour_ ? textColour_.pixel : BlackPixel(dpy_, screen_));
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    netWmName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    netWmState_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
    netWmStateAbove_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    motifHints_ = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
    int eventBase, errorBase;
    haveRandr_ = XRRQueryExtension(dpy_, &eventBase, &errorBase);
  }

  ~X11AlertWindowSystem() override {
    // After a lost connection Xlib sends nothing more; the calls below then free our side only.
    while (!windows_.empty()) DestroyWindow(windows_.begin()->first);
    if (titleFont_) XftFontClose(dpy_, titleFont_);
    if (lineFont_) XftFontClose(dpy_, lineFont_);
    if (haveColour_) XftColorFree(dpy_, visual_, colormap_, &textColour_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }

  std::vector<AlertRect> Monitors() override {
    std::vector<AlertRect> result;
    if (lost_) return result;
    int count = 0;
    XRRMonitorInfo* monitors = haveRandr_ ? XRRGetMonitors(dpy_, root_, True, &count) : nullptr;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      result.push_back(AlertRect{m.x, m.y, m.x + m.width, m.y + m.height});
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (result.empty() && !lost_)
      result.push_back(AlertRect{0, 0, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_)});
    return result;
  }

  std::optional<AlertRect> WindowMonitor(const std::string& title) override {
    if (lost_) return std::nullopt;
    const std::optional<AlertRect> where = FindTopLevel(title);
    if (!where) return std::nullopt;
    std::optional<AlertRect> best;
    int bestOverlap = 0;
    for (const AlertRect& m : Monitors()) {
      const int overlap = Overlap(*where, m);
      if (overlap > bestOverlap) {
        bestOverlap = overlap;
        best = m;
      }
    }
    return best;
  }

  int CreateWindow(const AlertWindowLayout& window) override {
    if (lost_) return -1;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(dpy_, screen_);
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    const ::Window frame = XCreateWindow(dpy_, root_, window.x, window.y, window.width,
                                         window.height, 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    if (!frame) return -1;
    std::printf("WM_CREATE\n");
    std::fflush(stdout);
    SetTitle(frame, window.caption);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize | PMinSize | PMaxSize;
    hints->x = window.x;
    hints->y = window.y;
    hints->width = hints->min_width = hints->max_width = window.width;
    hints->height = hints->min_height = hints->max_height = window.height;
    XSetWMNormalHints(dpy_, frame, hints);
    XFree(hints);
    Atom protocols[] = {wmDelete_};
    XSetWMProtocols(dpy_, frame, protocols, 1);
    // Kept above the other windows, without a frame (a popup).
    XChangeProperty(dpy_, frame, netWmState_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&netWmStateAbove_), 1);
    const long motif[5] = {2 /* decorations given */, 0, 0 /* no decorations */, 0, 0};
    XChangeProperty(dpy_, frame, motifHints_, motifHints_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);

    const ::Window button =
        XCreateSimpleWindow(dpy_, frame, kButtonX, kButtonY, kButtonWidth, kButtonHeight, 0,
                            BlackPixel(dpy_, screen_), WhitePixel(dpy_, screen_));
    XSelectInput(dpy_, button, ExposureMask | ButtonPressMask | ButtonReleaseMask);
    XMapWindow(dpy_, button);

    X11Window w;
    w.frame = frame;
    w.button = button;
    w.texts = window.texts;
    w.draw = XftDrawCreate(dpy_, frame, visual_, colormap_);
    w.buttonDraw = XftDrawCreate(dpy_, button, visual_, colormap_);
    w.image = MakeImagePixmap(frame, window.image.get());
    RoundCorners(frame, window.width, window.height);
    XMapRaised(dpy_, frame);
    XFlush(dpy_);
    const int id = nextId_++;
    windows_.emplace(id, w);
    return id;
  }

  void ShowWindow(int id) override {
    auto it = windows_.find(id);
    if (lost_ || it == windows_.end()) return;
    XMapRaised(dpy_, it->second.frame);
    XFlush(dpy_);
  }

  void DestroyWindow(int id) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    X11Window& w = it->second;
    if (w.draw) XftDrawDestroy(w.draw);
    if (w.buttonDraw) XftDrawDestroy(w.buttonDraw);
    if (w.image) XFreePixmap(dpy_, w.image);
    XDestroyWindow(dpy_, w.frame);
    XFlush(dpy_);
    windows_.erase(it);
  }

  bool Lost() const override { return lost_; }

  AlertEvents ProcessEvents() override {
    AlertEvents events;
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (lost_) break;
      for (auto& [id, w] : windows_) {
        if (e.xany.window == w.frame) {
          if (e.type == Expose && e.xexpose.count == 0) Paint(w);
          if (e.type == ClientMessage && e.xclient.message_type == wmProtocols_ &&
              static_cast<Atom>(e.xclient.data.l[0]) == wmDelete_) {
            events.closeRequested.push_back(id);
          }
        } else if (e.xany.window == w.button) {
          if (e.type == Expose && e.xexpose.count == 0) PaintButton(w);
          if (e.type == ButtonPress && e.xbutton.button == Button1) w.pressed = true;
          if (e.type == ButtonRelease && e.xbutton.button == Button1) {
            const bool inside = e.xbutton.x >= 0 && e.xbutton.y >= 0 &&
                                e.xbutton.x < kButtonWidth && e.xbutton.y < kButtonHeight;
            if (w.pressed && inside) events.okClicked.push_back(id);
            w.pressed = false;
          }
        }
      }
    }
    return events;
  }

 private:
  struct X11Window {
    ::Window frame = 0, button = 0;
    XftDraw* draw = nullptr;
    XftDraw* buttonDraw = nullptr;
    Pixmap image = 0;
    AlertTexts texts;
    bool pressed = false;
  };

  static void OnConnectionLost(Display*, void* self) {
    static_cast<X11AlertWindowSystem*>(self)->lost_ = true;
    SERVER_LOG_ERROR("The X display was lost; alerts are no longer shown.");
  }

  void SetTitle(::Window w, const std::string& title) {
    XStoreName(dpy_, w, title.c_str());
    XChangeProperty(dpy_, w, netWmName_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  }

  void RoundCorners(::Window frame, int width, int height) {
    int eventBase, errorBase;
    if (!XShapeQueryExtension(dpy_, &eventBase, &errorBase)) return;
    const Pixmap mask = XCreatePixmap(dpy_, frame, width, height, 1);
    const GC gc = XCreateGC(dpy_, mask, 0, nullptr);
    XSetForeground(dpy_, gc, 0);
    XFillRectangle(dpy_, mask, gc, 0, 0, width, height);
    XSetForeground(dpy_, gc, 1);
    const int r = kWindowCorner, d = 2 * kWindowCorner;
    XFillRectangle(dpy_, mask, gc, r, 0, width - d, height);
    XFillRectangle(dpy_, mask, gc, 0, r, width, height - d);
    XFillArc(dpy_, mask, gc, 0, 0, d, d, 0, 360 * 64);
    XFillArc(dpy_, mask, gc, width - d, 0, d, d, 0, 360 * 64);
    XFillArc(dpy_, mask, gc, 0, height - d, d, d, 0, 360 * 64);
    XFillArc(dpy_, mask, gc, width - d, height - d, d, d, 0, 360 * 64);
    XShapeCombineMask(dpy_, frame, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, mask);
  }

  std::string TitleOf(::Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy_, w, netWmName_, 0, 1024, False, utf8_, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8) {
      title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(dpy_, w, &name) && name) title = name;
      if (name) XFree(name);
    }
    return title;
  }

  // The desktop rectangle of the top-level window titled `title` (looked for among the root's
  // children and, for window managers that frame their clients, one level below).
  std::optional<AlertRect> FindTopLevel(const std::string& title) {
    ::Window rootReturn, parent;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy_, root_, &rootReturn, &parent, &children, &count)) return std::nullopt;
    std::optional<AlertRect> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      if (TitleOf(children[i]) == title) {
        found = RectOf(children[i]);
        break;
      }
      ::Window* inner = nullptr;
      unsigned int innerCount = 0;
      if (XQueryTree(dpy_, children[i], &rootReturn, &parent, &inner, &innerCount)) {
        for (unsigned int j = 0; j < innerCount && !found; ++j)
          if (TitleOf(inner[j]) == title) found = RectOf(inner[j]);
      }
      if (inner) XFree(inner);
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<AlertRect> RectOf(::Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child;
    if (!XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return AlertRect{x, y, x + a.width, y + a.height};
  }

  // The image scaled to 48 x 48 over the white background; 0 without an image.
  Pixmap MakeImagePixmap(::Window frame, const AlertImage* image) {
    if (!image || image->width == 0 || image->height == 0 || visual_->c_class != TrueColor)
      return 0;
    const int depth = DefaultDepth(dpy_, screen_);
    XImage* ximage =
        XCreateImage(dpy_, visual_, depth, ZPixmap, 0, nullptr, kImageSide, kImageSide, 32, 0);
    if (!ximage) return 0;
    ximage->data = static_cast<char*>(std::malloc(ximage->bytes_per_line * kImageSide));
    if (!ximage->data) {
      XDestroyImage(ximage);
      return 0;
    }
    for (int y = 0; y < kImageSide; ++y) {
      for (int x = 0; x < kImageSide; ++x) {
        const size_t sx = static_cast<size_t>(x) * image->width / kImageSide;
        const size_t sy = static_cast<size_t>(y) * image->height / kImageSide;
        const uint8_t* p = &image->rgba[(sy * image->width + sx) * 4];
        auto over = [a = p[3]](uint8_t c) { return uint8_t((c * a + 255 * (255 - a)) / 255); };
        XPutPixel(ximage, x, y, PixelOf(visual_, over(p[0]), over(p[1]), over(p[2])));
      }
    }
    const Pixmap pixmap = XCreatePixmap(dpy_, frame, kImageSide, kImageSide, depth);
    XPutImage(dpy_, pixmap, gc_, ximage, 0, 0, 0, 0, kImageSide, kImageSide);
    XDestroyImage(ximage);  // frees the pixel data too
    return pixmap;
  }

  void DrawCentred(XftDraw* draw, XftFont* font, const std::string& text, int centreX, int top) {
    if (!draw || !font || text.empty() || !haveColour_) return;
    const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
    const int length = static_cast<int>(text.size());
    XGlyphInfo extents;
    XftTextExtentsUtf8(dpy_, font, bytes, length, &extents);
    XftDrawStringUtf8(draw, &textColour_, font, centreX - extents.xOff / 2, top + font->ascent,
                      bytes, length);
  }

  void Paint(X11Window& w) {
    XClearWindow(dpy_, w.frame);
    if (w.image)
      XCopyArea(dpy_, w.image, w.frame, gc_, 0, 0, kImageSide, kImageSide, kImageX, kImageY);
    DrawCentred(w.draw, titleFont_, w.texts.title, kTextCentreX, kTitleY);
    DrawCentred(w.draw, lineFont_, w.texts.line1, kTextCentreX, kLine1Y);
    DrawCentred(w.draw, lineFont_, w.texts.line2, kTextCentreX, kLine2Y);
    XFlush(dpy_);
  }

  void PaintButton(X11Window& w) {
    std::printf("WM_CTLCOLORBTN\nWM_DRAWITEM\n");
    std::fflush(stdout);
    XClearWindow(dpy_, w.button);  // white
    const int r = kButtonCorner, right = kButtonWidth - 1, bottom = kButtonHeight - 1;
    XDrawLine(dpy_, w.button, gc_, r, 0, right - r, 0);
    XDrawLine(dpy_, w.button, gc_, r, bottom, right - r, bottom);
    XDrawLine(dpy_, w.button, gc_, 0, r, 0, bottom - r);
    XDrawLine(dpy_, w.button, gc_, right, r, right, bottom - r);
    XDrawArc(dpy_, w.button, gc_, 0, 0, 2 * r, 2 * r, 90 * 64, 90 * 64);
    XDrawArc(dpy_, w.button, gc_, right - 2 * r, 0, 2 * r, 2 * r, 0, 90 * 64);
    XDrawArc(dpy_, w.button, gc_, 0, bottom - 2 * r, 2 * r, 2 * r, 180 * 64, 90 * 64);
    XDrawArc(dpy_, w.button, gc_, right - 2 * r, bottom - 2 * r, 2 * r, 2 * r, 270 * 64, 90 * 64);
    if (lineFont_) {
      const int top = (kButtonHeight - (lineFont_->ascent + lineFont_->descent)) / 2;
      DrawCentred(w.buttonDraw, lineFont_, "OK", kButtonWidth / 2, top);
    }
    XFlush(dpy_);
  }

  Display* dpy_;
  int screen_ = 0;
  ::Window root_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  XftFont* titleFont_ = nullptr;
  XftFont* lineFont_ = nullptr;
  XftColor textColour_{};
  bool haveColour_ = false;
  GC gc_ = nullptr;
  bool haveRandr_ = false;
  bool lost_ = false;
  Atom wmProtocols_ = 0, wmDelete_ = 0, netWmName_ = 0, utf8_ = 0, netWmState_ = 0,
       netWmStateAbove_ = 0, motifHints_ = 0;
  std::map<int, X11Window> windows_;
  int nextId_ = 1;
};

}  // namespace

std::unique_ptr<AlertWindowSystem> MakeX11AlertWindowSystem() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11AlertWindowSystem>(display);
}

}  // namespace orvel::server
