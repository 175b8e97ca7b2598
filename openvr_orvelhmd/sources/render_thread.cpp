// The render thread's refresh: time warp of the newest ring slot, lens distortion into the scan-out
// surface, pass-through, notices, present fence and scan-out.
#include <GLES3/gl3.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gfx/test_panel.h"
#include "platform/time_units.h"
#include "sources/direct_mode_component.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"
#include "sources/driver_context.h"

namespace orvel::driver {
namespace {
// Draws one display refresh and scans it out. DrawRefresh holds the ring lock and both eyes' keyed
// mutexes from the choice of the slot until after scan-out. In between, ApplyTimeWarp redraws the
// slot's images into the warp targets with a matrix from the head pose, and the distortion and
// pass-through draws fill the scan-out surface, with a notice on top if one is set. The steps hand
// GL state to each other, so a step that changes program, viewport or constant buffer must leave
// what the next one expects.
unsigned Hex(gfx::HRESULT hr) { return unsigned(uint32_t(hr)); }
constexpr float kPi = 3.14159265358979323846f;

// Matrix4 is laid out for row vectors, with the translation in row 3, and SHIFT takes its
// transpose. The eye, warp and notice matrices all pass through here; one copied to SHIFT directly
// would be the wrong way round.
void SetShift(float shift[16], const Matrix4& m) {
  const Matrix4 t = Transpose(m);
  std::memcpy(shift, t.m, 16 * sizeof(float));
}

// The eye program's constants for one eye: the half-screen placement of its quad (`yScale` the
// vertical scale, `depth` its depth), the lens of `d`, and the screen rectangle the eye may draw
// into, from `top` to `H` in the eye's half of a W-wide screen. SCALEIN is the lens's own; the
// caller scales it for its source.
CbEyePos EyeConstants(const EyeDistortion& d, float yScale, float depth, float W, float top,
                      float H) {
  // The lens centre also says which half the eye owns: the sign of sx picks the clamp rectangle
  // below, and 0.5 * sx moves the half-width quad. With sx = -1, a corner at x = 1 lands on 0.5 -
  // 0.5 = 0, the middle of the screen.
  const float sx = d.lensScreenCenter[2], sy = d.lensScreenCenter[3];
  Matrix4 m;
  m.m[0][0] = 0.5f;
  m.m[1][1] = yScale;
  m.m[2][2] = 1;
  m.m[3][0] = 0.5f * sx;
  m.m[3][1] = yScale * sy;
  m.m[3][2] = depth;
  m.m[3][3] = 1;
  CbEyePos cb{};
  SetShift(cb.SHIFT, m);
  std::memcpy(cb.HMDWARPPARAM, d.hmdWarpParam, sizeof cb.HMDWARPPARAM);
  std::memcpy(cb.LENSSCREENCENTER, d.lensScreenCenter, sizeof cb.LENSSCREENCENTER);
  std::memcpy(cb.SCALEIN, d.scaleIn, sizeof cb.SCALEIN);
  std::memcpy(cb.CHROMATICABERRATION, d.chromaticAberration, sizeof cb.CHROMATICABERRATION);
  const float clamp[4] = {sx < 0 ? 0 : W / 2, sx < 0 ? W / 2 : W, top, H};
  std::memcpy(cb.SCREENCLAMP, clamp, sizeof clamp);
  cb.ROTATE = d.rotate;
  return cb;
}

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Determinant of the rotation part of a 3 x 4 row-major pose.
double RotationDeterminant(const float p[12]) {
  const double a = p[0], b = p[1], c = p[2], d = p[4], e = p[5], f = p[6], g = p[8], h = p[9],
               i = p[10];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Sheet, row and column of a notice index.
struct NoticeCell {
  bool battery;
  int row;
  float column;
};
// Indexes 0 to 3 lie on the battery sheet, two to a row: 2 gives row 1, right column. Other values
// use the thermal sheet, where the columns do not follow parity: 11, 13 and 14 are right, 12 and
// 15 left. A value with no case of its own, such as 10, shows row 0, left.
NoticeCell CellOf(int32_t index) {
  if (index >= 0 && index <= 3) {
    return {true, index / 2, (index == 0 || index == 2) ? 0.5f : 0.0f};
  }
  int row = 0;
  switch (index) {
    case 12:
    case 13:
      row = 1;
      break;
    case 14:
    case 15:
      row = 2;
      break;
    default:
      row = 0;
      break;
  }
  const bool right = index == 11 || index == 13 || index == 14;
  return {false, row, right ? 0.5f : 0.0f};
}
}  // namespace

// Gives the matrix that re-aims a frame drawn with pose r at the head pose h. On false, *out is
// the identity, so the caller can draw with it either way. Only rotation enters the result;
// elements 3, 7 and 11 are merely checked for finite values.
bool TavDriverDirectModeComponent::TimeWarpMatrix(const float h[12], const float r[12],
                                                  float eyeWidth, float eyeHeight, float sx,
                                                  float sy, Matrix4* out) {
  *out = Matrix4::Identity();
  if (!AllFinite(h, 12) || !AllFinite(r, 12) || !std::isfinite(sx) || !std::isfinite(sy) ||
      sx == 0.0f || sy == 0.0f || !(eyeWidth > 0) || !(eyeHeight > 0))
    return false;
  // A rotation has determinant 1; a zeroed or degenerate pose is far from it.
  if (std::fabs(RotationDeterminant(h)) < 1e-3 || std::fabs(RotationDeterminant(r)) < 1e-3)
    return false;
  // l is the transpose of h's rotation and rs is r's rotation as it stands, both with the sign
  // flipped where exactly one index is z, to suit the left-handed projection. With h equal to r
  // the two cancel and the result is the identity.
  Matrix4 l, rs;
  const float L[4][4] = {
      {h[0], h[4], -h[8], 0}, {h[1], h[5], -h[9], 0}, {-h[2], -h[6], h[10], 0}, {0, 0, 0, 1}};
  const float R[4][4] = {
      {r[0], r[1], -r[2], 0}, {r[4], r[5], -r[6], 0}, {-r[8], -r[9], r[10], 0}, {0, 0, 0, 1}};
  std::memcpy(l.m, L, sizeof L);
  std::memcpy(rs.m, R, sizeof R);
  Matrix4 scale;
  scale.m[0][0] = sx;
  scale.m[1][1] = sy;
  scale.m[2][2] = 1;
  scale.m[3][3] = 1;
  const Matrix4 p = Multiply(scale, PerspectiveFovLH(kPi / 2, eyeWidth / eyeHeight, 0.01f, 2.0f));
  // Read for a row vector, from left to right: out of the projection, through the head's rotation,
  // back through the frame's, and into the projection again.
  const Matrix4 m = Multiply(Multiply(Multiply(InvertMatrix(p), l), rs), p);
  if (!AllFinite(&m.m[0][0], 16)) return false;
  *out = m;
  return true;
}

// Copies the recorded head pose and motion into the context under the bus mutex. When the bus is
// closed, the mutex does not come in time or the run state is stopped, nothing is stored and the
// context keeps the sample it had.
void TavDriverDirectModeComponent::RefreshHeadPose() {
  DriverContext* ctx = context_;
  if (ctx == nullptr || !ctx->Connected()) return;
  SharedHMDDataBus* bus = ctx->Bus();
  if (bus == nullptr || !bus->Mutex(DriverContext::kMutexWaitMs)) return;
  sShmOpenVRDriver* record = ctx->DriverRecord();
  if (record != nullptr && ctx->RunState() != kRunStateStopped) {
    // One value: a reader never takes the pose of one sample with the motion of another.
    HeadPoseSample sample;
    std::memcpy(sample.pose, record->headPose, sizeof sample.pose);
    std::memcpy(sample.angularVelocity, record->headAngularVelocity, sizeof sample.angularVelocity);
    sample.timeNs = orvel::platform::NsFromHeadPoseTime(record->headPoseTime);
    ctx->StoreHeadSample(sample);
  }
  bus->MutexRelease();
}

void TavDriverDirectModeComponent::DrawRefresh(int s) {
  // The ring stays as it is for the whole refresh; after a rebuild nothing new is shown until a
  // Present has filled the new ring.
  std::shared_lock<std::shared_mutex> ringLock(ringLock_);
  if (!ringFilled_.load()) return;
  gfx::Device* disp = DisplayDevice();
  if (disp == nullptr) return;

  overrun_.store(false);
  int r;
  {
    std::lock_guard<std::mutex> lock(ringMutex_);
    // The newest slot is the one before the write index. Adding kRingSize first keeps the sum from
    // going negative: write index 0 gives kRingSize - 1.
    readIndex_.store((writeIndex_.load() + kRingSize - 1) % kRingSize);
    r = readIndex_.load();
  }
  gfx::DeviceScope scope(*disp);
  gfx::KeyedMutex* held[2] = {};
  for (int e = 0; e < 2; ++e) {
    const gfx::TexturePtr& t = ring_.slots[e][r].displayTexture;
    gfx::KeyedMutex* km = t ? t->GetKeyedMutex() : nullptr;
    // Both eyes or none: if either texture is missing or its mutex does not come in time, those
    // already taken are given back and the refresh ends without a scan-out. Past this loop both
    // entries of held are set, so the release at the end needs no null check.
    if (km == nullptr || km->AcquireSync(0, kKeyedMutexWaitMs) != gfx::kSOk) {
      for (gfx::KeyedMutex* h : held)
        if (h) h->ReleaseSync(0);
      return;
    }
    held[e] = km;
  }

  const int32_t mode = passThroughMode_.load();
  UploadCamera(mode);
  ApplyTimeWarp(r);

  CompositorPipeline& p = DisplayPipeline();
  const Viewport& full = FullViewport();
  ScanoutSurface& surface = Surface(s);
  BindConstants(p.cbEyePos);
  glUseProgram(p.eyeDistortion);
  SetViewport(full.x, full.y, full.width, full.height, full.minDepth, full.maxDepth);
  glClearColor(0, 0, 0, 1);
  if (mode == 0) {
    glBindFramebuffer(GL_FRAMEBUFFER, surface.renderTarget);
    glClear(GL_COLOR_BUFFER_BIT);
    DrawDistortedEyes(s);
  } else if (mode == 1) {
    glBindFramebuffer(GL_FRAMEBUFFER, surface.depthRenderTarget);
    glClearDepthf(1.0f);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    SetDepthStencilState();
    SetAlphaBlend();
    DrawPassThroughEye(0, false);
    DrawPassThroughEye(1, false);
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, surface.renderTarget);
    glClear(GL_COLOR_BUFFER_BIT);
    SetDepthStencilState();  // no depth buffer is bound: the test passes everywhere
    DrawDistortedEyes(s);
    SetAlphaBlend();
    DrawPassThroughEye(0, true);
    DrawPassThroughEye(1, true);
  }
  glDisable(GL_DEPTH_TEST);

  const int32_t notice = noticeIndex_.load();
  if (notice != -1) {
    BindConstants(p.cbLayerPos);
    glUseProgram(p.notice);
    SetViewport(0, 0, full.width / 2, full.height, 0, 1);
    DrawNotice(notice, 0);
    SetViewport(full.width / 2, 0, full.width / 2, full.height, 0, 1);
    DrawNotice(notice, 1);
    SetViewport(full.x, full.y, full.width, full.height, full.minDepth, full.maxDepth);
    BindConstants(p.cbEyePos);
    glUseProgram(p.eyeDistortion);
  }

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (gfx::Fence* fence = PresentFence()) {
    // Each refresh signals a larger value than the last, so an earlier completion cannot satisfy
    // this wait. The wait has a limit: a slow GPU delays the scan-out but does not hold the thread
    // for good.
    const uint64_t value = ++presentFenceValue_;
    fence->Signal(value);
    if (fence->CompletedValue() < value) fence->WaitForValue(value, kFenceWaitMs);
  }
  const gfx::HRESULT hr = gfx::TestPanel::Get().Scanout(*disp, s);
  if (hr != gfx::kSOk) Log("DisplayCore: Scanout failed - HRESULT 0x%08X", Hex(hr));
  for (gfx::KeyedMutex* h : held) h->ReleaseSync(0);
}

void TavDriverDirectModeComponent::UploadCamera(int32_t mode) {
  const uint8_t* frame = colourBuffer_.load();
  const gfx::TexturePtr& camera = CameraTexture();
  if (frame == nullptr || !camera) return;
  constexpr uint32_t kRowBytes = kCameraFrameWidth * 4;
  if (mode == 1 || mode == 2) {
    // Rows 0..1223, pixels 204..1427 of each row; the frame may be refreshed meanwhile.
    gfx::UpdateTexture(camera, frame + kCameraCropX * 4, kRowBytes);
    cameraHasContent_ = true;
  } else if (mode == 0 && cameraHasContent_) {
    // Only the texture is cleared: the frame buffer belongs to the shared-memory thread.
    const std::vector<uint8_t> zeros(size_t(kCameraTextureSize) * kCameraTextureSize * 4, 0);
    gfx::UpdateTexture(camera, zeros.data(), kCameraTextureSize * 4);
    cameraHasContent_ = false;
  }
}

void TavDriverDirectModeComponent::ApplyTimeWarp(int slot) {
  gfx::Device* disp = DisplayDevice();
  CompositorPipeline& p = DisplayPipeline();
  const float width = float(ring_.warp[0].width), height = float(ring_.warp[0].height);
  SetOpaqueBlend();
  BindConstants(p.cbAtwPos);
  glUseProgram(p.atw);
  SetViewport(0, 0, width, height, 0, 1);

  // One matrix serves both eyes, built from the frame pose, projection scale and target size of
  // eye 0. It stays the identity without a context, which shows the frame unwarped.
  Matrix4 m = Matrix4::Identity();
  if (context_ != nullptr) {
    RefreshHeadPose();
    float head[12];
    context_->HeadPose(head);
    float sx, sy;
    {
      std::lock_guard<std::mutex> lock(projectionMu_);
      sx = projectionScale_[0][0];
      sy = projectionScale_[0][1];
    }
    if (TimeWarpMatrix(head, ring_.slots[0][slot].pose, width, height, sx, sy, &m)) {
      warpFallbackLogged_ = false;
    } else if (!warpFallbackLogged_) {
      Log("OrvelHMDLOG ApplyTimeWarp: head pose, frame pose or projection not usable, showing "
          "the frame unwarped");
      // Keeps a run of unusable refreshes to one log line; the next usable one arms the message
      // again.
      warpFallbackLogged_ = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(lastWarpMu_);
    lastWarp_ = m;
  }
  CbAtwPos cb{};
  SetShift(cb.SHIFT, m);
  UploadConstants(p.cbAtwPos, &cb, sizeof cb);
  for (int e = 0; e < 2; ++e) {
    const TimeWarpTarget& t = ring_.warp[e];
    const RingSlot& source = ring_.slots[e][slot];
    if (!t.texture || !source.displayTexture) continue;
    glBindFramebuffer(GL_FRAMEBUFFER, disp->Framebuffer(t.texture));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    BindTexture(source.displayTexture->Name());
    DrawQuad(0);
    BindTexture(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
}

void TavDriverDirectModeComponent::DrawDistortedEyes(int s) {
  CompositorPipeline& p = DisplayPipeline();
  const float W = FullViewport().width, H = FullViewport().height;
  // Makes a unit quad square in pixels: its half width 0.5 * W / 2 and half height a * H / 2 both
  // come to W / 4. With W = 2880 and H = 1600, a is 0.9 and both are 720. SCALEIN is corrected
  // below for a source that is not square.
  const float a = (W / 2) / H;
  for (int e = 0; e < 2; ++e) {
    const EyeDistortion& d = eyes_[e];
    const TimeWarpTarget& t = ring_.warp[e];
    if (!t.texture) continue;
    CbEyePos cb = EyeConstants(d, a, 0.5f, W, 0, H);
    cb.SCALEIN[0] = cb.SCALEIN[0] * float(t.height) / float(t.width);
    SetOpaqueBlend();
    glBindFramebuffer(GL_FRAMEBUFFER, Surface(s).renderTarget);
    BindTexture(t.texture->Name());
    UploadConstants(p.cbEyePos, &cb, sizeof cb);
    DrawQuad(0);
    BindTexture(0);
  }
}

void TavDriverDirectModeComponent::DrawPassThroughEye(int e, bool overlay) {
  CompositorPipeline& p = DisplayPipeline();
  const gfx::TexturePtr& camera = CameraTexture();
  if (!camera) return;
  const float W = FullViewport().width, H = FullViewport().height;
  const EyeDistortion& d = eyes_[e];
  const float scale = passThroughScale_.load();
  // As an overlay the camera is clamped to the part of the screen from H / 2 to H; alone it may
  // use the full height. The depth 0.99 stays just in front of the 1.0 that mode 1 clears to.
  CbEyePos cb = EyeConstants(d, 1, 0.99f, W, overlay ? H / 2 : 0, H);
  cb.SCALEIN[0] *= scale;
  cb.SCALEIN[1] *= scale;
  BindTexture(camera->Name());
  UploadConstants(p.cbEyePos, &cb, sizeof cb);
  glUseProgram(p.rgbCam);
  DrawQuad(0);
  glUseProgram(p.eyeDistortion);
  BindTexture(0);
}

void TavDriverDirectModeComponent::DrawNotice(int32_t index, int e) {
  if (index == -1 || index < 0) return;
  CompositorPipeline& p = DisplayPipeline();
  const NoticeCell cell = CellOf(index);
  const NoticeImage& sheet = cell.battery ? BatteryNotice(0) : ThermalNotice(0);
  if (!sheet.Present()) return;
  const float f = cell.battery ? 0.25f : 0.2857f;
  const float t = 0.15f * f;
  // Opposite shifts towards the middle give the two images a disparity, so the notice fuses at one
  // place in front of the wearer: 0.15 * 0.1 = 0.015 to the right for eye 0, and as much to the
  // left for eye 1.
  const float x = e == 0 ? 0.1f : -0.1f;
  Matrix4 world;
  world.m[0][0] = 0.15f;
  world.m[1][1] = t;
  world.m[2][2] = 1;
  world.m[3][0] = 0.15f * x;
  world.m[3][1] = -0.05f * t;
  world.m[3][2] = 0.336f;
  world.m[3][3] = 1;
  const float eyeW = float(ring_.warp[e].width), eyeH = float(ring_.warp[e].height);
  const float aspect = eyeH > 0 ? eyeW / eyeH : 1.0f;
  const Matrix4 m = Multiply(world, PerspectiveFovLH(kPi / 2, aspect, 0.01f, 1.0f));
  CbAtwPos cb{};
  SetShift(cb.SHIFT, m);
  // The 0.5 and 0.25 match the steps between cells in UV: row 2 in the right column gives an
  // offset of (0.5, 0.5).
  cb.BOUNDS[0] = 0.5f;
  cb.BOUNDS[1] = 0;
  cb.BOUNDS[2] = 0.25f;
  cb.BOUNDS[3] = 0;
  cb.UV[0] = cell.column;
  cb.UV[1] = float(cell.row) * 0.25f;
  BindTexture(sheet.texture->Name());
  UploadConstants(p.cbLayerPos, &cb, sizeof cb);
  DrawQuad(0);
  BindTexture(0);
}

}  // namespace orvel::driver
