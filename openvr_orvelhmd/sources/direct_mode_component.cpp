// The direct-mode component: swap texture sets, layers, Present and layer compositing.
#include "sources/direct_mode_component.h"

#include <GLES3/gl3.h>

#include <cmath>
#include <cstring>

#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"

namespace orvel::driver {
namespace {
// Takes the runtime's eye images from creation to a composited ring slot. Swap texture sets are
// created on the compositing device and found again by shared handle; SubmitLayer queues per-eye
// layer records pointing at those sets, and Present drains the queues into the slot at the write
// index, then advances that index. The sets, queues and compositing share the texture-map mutex,
// and queued records hold raw set pointers, so a set's layers must be purged before it is freed.
// Creating a large set can rebuild the ring, which additionally needs exclusive ownership of the
// ring lock.
unsigned Hex(gfx::HRESULT hr) { return unsigned(uint32_t(hr)); }
constexpr float kPi = 3.14159265358979323846f;
}  // namespace

TavDriverDirectModeComponent::TavDriverDirectModeComponent(DisplayCoreEnvironment env,
                                                           DriverContext* context,
                                                           const EyeDistortion eyes[2])
    : DisplayCore(std::move(env)), context_(context) {
  // A null array keeps the default distortion constants of EyeDistortion for both eyes.
  if (eyes) {
    eyes_[0] = eyes[0];
    eyes_[1] = eyes[1];
  }
}

TavDriverDirectModeComponent::~TavDriverDirectModeComponent() {
  // The render thread reads the ring: stop it first, then release the ring and the sets.
  StopDisplayCore();
  // The queued layers hold raw pointers into sets_, so they go before the sets do.
  for (int e = 0; e < 2; ++e) queues_[e].clear();
  sets_.clear();
  syncTexture_.reset();
  ring_ = Ring{};
}

void TavDriverDirectModeComponent::SetProjectionScale(int eye, float sx, float sy) {
  if (eye < 0 || eye > 1) return;
  // Both factors change under one lock, so CompositeLayerTextures never copies a new x with an old
  // y.
  std::lock_guard<std::mutex> lock(projectionMu_);
  projectionScale_[eye][0] = sx;
  projectionScale_[eye][1] = sy;
}

// Returns false when there is no mutex or when the 3 second wait does not obtain it. Callers then
// leave the shared state untouched and must not call UnlockTextureMap.
bool TavDriverDirectModeComponent::LockTextureMap() {
  platform::NamedMutex* mu = TextureMapMutex();
  return mu != nullptr && platform::NamedMutex::Acquired(mu->Lock(kTextureMapWaitMs));
}

void TavDriverDirectModeComponent::UnlockTextureMap() {
  if (platform::NamedMutex* mu = TextureMapMutex()) mu->Unlock();
}

size_t TavDriverDirectModeComponent::SetCount() {
  // A result of 0 can therefore also mean that the lock was not obtained.
  if (!LockTextureMap()) return 0;
  const size_t n = sets_.size();
  UnlockTextureMap();
  return n;
}

size_t TavDriverDirectModeComponent::QueuedLayers(int eye) {
  if (eye < 0 || eye > 1 || !LockTextureMap()) return 0;
  const size_t n = queues_[eye].size();
  UnlockTextureMap();
  return n;
}

Matrix4 TavDriverDirectModeComponent::LastWarp() {
  std::lock_guard<std::mutex> lock(lastWarpMu_);
  return lastWarp_;
}

uint64_t TavDriverDirectModeComponent::RingSlotHandle(int eye, int slot) {
  if (eye < 0 || eye > 1 || slot < 0 || slot >= kRingSize) return 0;
  // Shared ownership lets this run beside a refresh but makes it wait until a BuildRing in
  // progress has finished replacing the slots.
  std::shared_lock<std::shared_mutex> lock(ringLock_);
  const gfx::TexturePtr& t = ring_.slots[eye][slot].texture;
  return t ? t->SharedHandle() : 0;
}

// Searches the three entries of each set in turn. The caller must hold the texture-map mutex, and
// must keep holding it while using the returned set, since another thread could free it. On a miss
// neither output is written.
bool TavDriverDirectModeComponent::FindHandle(uint64_t handle, SwapTextureSetRecord** set,
                                              int* entry) {
  if (handle == 0) return false;
  for (auto& s : sets_) {
    for (int i = 0; i < 3; ++i) {
      // An entry whose creation failed has no texture and can never match.
      if (s->entries[i].texture && s->entries[i].sharedHandle == handle) {
        *set = s.get();
        *entry = i;
        return true;
      }
    }
  }
  return false;
}

void TavDriverDirectModeComponent::PurgeLayers(const SwapTextureSetRecord* set) {
  for (auto& q : queues_) {
    for (auto it = q.begin(); it != q.end();) {
      // Erasing from a deque invalidates iterators, so the loop continues from the one erase
      // returns. Purging A from the queue A, B, A leaves just B.
      it = it->set == set ? q.erase(it) : it + 1;
    }
  }
}

// The caller holds the texture-map mutex. Layers are purged first because they point at the
// record, and the set pointer is dangling once this returns.
void TavDriverDirectModeComponent::FreeSet(SwapTextureSetRecord* set) {
  PurgeLayers(set);
  gfx::Device* dev = CompositingDevice();
  if (dev) {
    // The textures belong to the compositing device, so they are released inside its scope.
    // Without a device they go with the record when it is erased below.
    gfx::DeviceScope scope(*dev);
    for (auto& e : set->entries) e.texture.reset();
  }
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    if (it->get() == set) {
      sets_.erase(it);
      return;
    }
  }
}

void TavDriverDirectModeComponent::CreateSwapTextureSet(uint32_t unPid,
                                                        const SwapTextureSetDesc_t* desc,
                                                        SwapTextureSet_t* out) {
  gfx::Device* comp = CompositingDevice();
  if (DisplayDevice() == nullptr || comp == nullptr || desc == nullptr || out == nullptr) return;
  // Depth formats get no set at all; the output handles stay as the caller passed them.
  if (gfx::IsDepthFormat(desc->nFormat)) {
    Log("OrvelHMDLOG CreateSwapTextureSet: Depth format=%d, skipping", int(desc->nFormat));
    return;
  }
  auto record = std::make_unique<SwapTextureSetRecord>();
  record->pid = unPid;
  // On failure the unique_ptr frees the unregistered record and nothing else has changed.
  if (!LockTextureMap()) return;
  record->id = nextSetId_++;
  Log("OrvelHMDLOG CreateSwapTextureSet pid=%d Format=%d %dx%d SampleCount=%d TexPtr=%d",
      int(unPid), int(desc->nFormat), int(desc->nWidth), int(desc->nHeight),
      int(desc->nSampleCount), int(record->id));
  int created = 0;
  {
    gfx::DeviceScope scope(*comp);
    for (int i = 0; i < 3; ++i) {
      gfx::TextureDesc td;
      td.width = desc->nWidth;
      td.height = desc->nHeight;
      td.format = desc->nFormat;
      td.bindFlags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
      td.miscFlags = gfx::kMiscShared;
      gfx::TexturePtr tex;
      const gfx::HRESULT hr = gfx::CreateTexture2D(td, nullptr, 0, &tex);
      if (hr != gfx::kSOk) {
        Log("OrvelHMDLOG CreateTexture2D failed: hr=0x%08X", Hex(hr));
        // One failed texture does not end the set: its entry keeps a null texture and handle 0,
        // and the matching output handle is not written.
        continue;
      }
      record->entries[i].index = i;
      record->entries[i].texture = tex;
      record->entries[i].sharedHandle = tex->SharedHandle();
      out->rSharedTextureHandles[i] = tex->SharedHandle();
      ++created;
    }
  }
  // Registering any set, even a small one, discards the layers already queued for both eyes.
  queues_[0].clear();
  queues_[1].clear();
  sets_.push_back(std::move(record));

  // A main set (the eye buffer) keeps or rebuilds the ring. A set none of whose textures could be
  // made (a format the device does not serve) leaves a working ring alone.
  if (desc->nWidth > 511 && desc->nHeight > 511 && created > 0) {
    // The first slot stands for the whole ring. A second set with the same size and format reuses
    // the ring, while an empty first slot forces another build even if nothing else changed.
    const bool same = ring_.slots[0][0].texture && eyeWidth_.load() == desc->nWidth &&
                      eyeHeight_.load() == desc->nHeight && eyeFormat_.load() == desc->nFormat;
    if (!same) BuildRing(desc->nWidth, desc->nHeight, desc->nFormat, unPid);
    eyeWidth_.store(desc->nWidth);
    eyeHeight_.store(desc->nHeight);
    eyeFormat_.store(desc->nFormat);
    Log("OrvelHMDLOG MainSwapTextureSet & Viewport Set. pid=%d", int(unPid));
  }
  UnlockTextureMap();
}

// Runs with the texture-map mutex held by CreateSwapTextureSet. Each slot is made on the
// compositing device and then opened on the display device through its shared handle; a slot that
// fails is left empty and the others are still built.
void TavDriverDirectModeComponent::BuildRing(uint32_t width, uint32_t height, uint32_t format,
                                             uint32_t pid) {
  gfx::Device* comp = CompositingDevice();
  gfx::Device* disp = DisplayDevice();
  // The render thread samples the slots and draws into the time-warp targets: it must be out of
  // its refresh while they are replaced, and shows nothing new until a Present fills the ring.
  std::unique_lock<std::shared_mutex> ringLock(ringLock_);
  ringFilled_.store(false);
  for (int e = 0; e < 2; ++e) {
    for (int i = 0; i < kRingSize; ++i) {
      RingSlot& slot = ring_.slots[e][i];
      // Drops the old textures and pose before the replacement is allocated, so old and new
      // versions of a slot need not exist together.
      slot = RingSlot{};
      gfx::TextureDesc td;
      td.width = width;
      td.height = height;
      td.format = format;
      td.bindFlags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
      // Two devices use this texture, so access to it is handed over through a keyed mutex;
      // Present acquires and releases it with key 0.
      td.miscFlags = gfx::kMiscSharedKeyedMutex;
      bool ok = false;
      {
        gfx::DeviceScope scope(*comp);
        gfx::TexturePtr tex;
        // The framebuffer is requested now so that a format that cannot be rendered to fails here
        // instead of during compositing.
        ok = gfx::CreateTexture2D(td, nullptr, 0, &tex) == gfx::kSOk && comp->Framebuffer(tex) != 0;
        if (ok) slot.texture = tex;
      }
      if (ok) {
        gfx::DeviceScope scope(*disp);
        gfx::TexturePtr opened;
        gfx::HRESULT hr = gfx::OpenSharedTexture(slot.texture->SharedHandle(), &opened);
        if (hr != gfx::kSOk) {
          Log("OrvelHMDLOG ShareCompositedLayerTexture: OpenSharedResource failed - HRESULT "
              "0x%08X",
              Hex(hr));
          ok = false;
        } else if (disp->Framebuffer(opened) == 0) {
          Log("OrvelHMDLOG ShareCompositedLayerTexture: CreateRenderTargetView failed - HRESULT "
              "0x%08X",
              Hex(gfx::kEFail));
          ok = false;
        } else {
          slot.displayTexture = opened;
        }
      }
      if (!ok) {
        Log("OrvelHMDLOG Failed to create composited layer texture. dsp=%d idx=%d pid=%d", e, i,
            int(pid));
        // Clears both views, so a slot is either usable on both devices or wholly empty. Present
        // finds the null texture and skips compositing into it.
        slot = RingSlot{};
      }
    }
    // The time-warp targets stay on the display device, so they need neither a shared handle nor a
    // keyed mutex. On failure the width and height remain 0.
    gfx::DeviceScope scope(*disp);
    TimeWarpTarget& t = ring_.warp[e];
    t = TimeWarpTarget{};
    gfx::TextureDesc td;
    td.width = width;
    td.height = height;
    td.format = format;
    td.bindFlags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    if (gfx::CreateTexture2D(td, nullptr, 0, &t.texture) == gfx::kSOk &&
        disp->Framebuffer(t.texture) != 0) {
      t.width = width;
      t.height = height;
    } else {
      t.texture.reset();
    }
  }
  ringBuilds_.fetch_add(1);
}

void TavDriverDirectModeComponent::DestroySwapTextureSet(vr::SharedTextureHandle_t handle) {
  if (handle == 0 || !LockTextureMap()) return;
  SwapTextureSetRecord* set = nullptr;
  int entry = 0;
  // Any one of the three handles is enough to free the whole set.
  if (FindHandle(handle, &set, &entry)) {
    set->current = entry;
    Log("OrvelHMDLOG DestroySwapTextureSet pid=%d", int(set->pid));
    FreeSet(set);
  }
  UnlockTextureMap();
}

void TavDriverDirectModeComponent::DestroyAllSwapTextureSets(uint32_t unPid) {
  if (!LockTextureMap()) return;
  // FreeSet erases from sets_, which would invalidate the loop's iterator, so the matches are
  // collected first and freed in a second pass.
  std::vector<SwapTextureSetRecord*> doomed;
  for (auto& s : sets_)
    if (s->pid == unPid) doomed.push_back(s.get());
  for (SwapTextureSetRecord* s : doomed) {
    Log("OrvelHMDLOG DestroyAllSwapTextureSets pid=%d", int(unPid));
    FreeSet(s);
  }
  UnlockTextureMap();
}

void TavDriverDirectModeComponent::GetNextSwapTextureSetIndex(vr::SharedTextureHandle_t handles[2],
                                                              uint32_t (*indices)[2]) {
  if (handles == nullptr || indices == nullptr || !LockTextureMap()) return;
  for (int k = 0; k < 2; ++k) {
    SwapTextureSetRecord* set = nullptr;
    int entry = 0;
    // Each handle is resolved on its own; an unknown one leaves its output index unwritten.
    if (!FindHandle(handles[k], &set, &entry)) continue;
    // The handle passed in names the entry in use, and the answer is the one after it, wrapping at
    // three: entry 0 gives 1 and entry 2 gives 0.
    set->current = entry;
    (*indices)[k] = uint32_t((set->entries[entry].index + 1) % 3);
  }
  UnlockTextureMap();
}

// Adds at most one layer per eye. Calls accumulate until the next Present, and their order is the
// blending order, with the first layer at the bottom.
void TavDriverDirectModeComponent::SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) {
  if (!LockTextureMap()) return;
  for (int e = 0; e < 2; ++e) {
    const SubmitLayerPerEye_t& in = perEye[e];
    SwapTextureSetRecord* set = nullptr;
    int entry = 0;
    if (!FindHandle(in.hTexture, &set, &entry)) continue;
    set->current = entry;
    LayerRecord r;
    r.set = set;
    // The order is maximum before minimum for each axis. CompositeLayerTextures uploads the array
    // as it is and subtracts element 3 from element 2 to find the vertical direction.
    r.bounds[0] = in.bounds.uMax;
    r.bounds[1] = in.bounds.uMin;
    r.bounds[2] = in.bounds.vMax;
    r.bounds[3] = in.bounds.vMin;
    std::memcpy(r.pose, in.mHmdPose.m, sizeof r.pose);
    r.desc = set->entries[entry].texture->Desc();
    queues_[e].push_back(r);
  }
  UnlockTextureMap();
}

void TavDriverDirectModeComponent::GetFrameTiming(vr::DriverDirectMode_FrameTiming* timing) {
  // Only the reprojection flags are written; the other fields keep the caller's values.
  if (timing) timing->m_nReprojectionFlags = 0;
}

void TavDriverDirectModeComponent::DropQueuedLayers() {
  if (!LockTextureMap()) return;
  queues_[0].clear();
  queues_[1].clear();
  UnlockTextureMap();
}

void TavDriverDirectModeComponent::Present(vr::SharedTextureHandle_t syncTexture) {
  // Every frame that is not composited drops its layers, so that they are neither kept nor
  // blended into a later frame.
  if (TakeInitPending()) {
    InitDisplayCore();
    DropQueuedLayers();
    return;
  }
  gfx::Device* comp = CompositingDevice();
  if (!HasScanout() || comp == nullptr) return DropQueuedLayers();

  // Locks in this order: Present's own mutex, sync keyed mutex, texture-map mutex, the
  // compositing device's scope, the slot keyed mutexes. The device scope is never held while the
  // texture-map mutex is awaited (the set operations take the two in that order). The sync keyed
  // mutex is awaited inside the device scope, so Presents on several threads go one at a time:
  // a second one waiting there would hold the scope that the first needs to composite.
  std::lock_guard<std::mutex> presentLock(presentMu_);
  gfx::TexturePtr sync;
  {
    std::lock_guard<std::mutex> lock(syncMu_);
    // The shared texture is opened again only when the handle changes; a handle of 0 goes on using
    // the cached one.
    if (syncTexture != 0 && syncTexture != syncHandle_) {
      syncTexture_.reset();
      gfx::OpenSharedTexture(syncTexture, &syncTexture_);
      syncHandle_ = syncTexture;
    }
    sync = syncTexture_;
  }
  if (!sync || sync->GetKeyedMutex() == nullptr) return DropQueuedLayers();
  gfx::KeyedMutex* syncMutex = sync->GetKeyedMutex();
  {
    gfx::DeviceScope scope(*comp);
    if (syncMutex->AcquireSync(0, kKeyedMutexWaitMs) != gfx::kSOk) {
      Log("DisplayCore: Failed to acquire keyed mutex for sync texture. Present may be "
          "skipped.");
      return DropQueuedLayers();
    }
  }
  if (!LockTextureMap()) {
    Log("DisplayCore: Failed to acquire mutex for texture map. Present may be skipped.");
    // The sync mutex is already held here, so it must be given back before leaving, or the next
    // acquire of it would wait for its timeout.
    gfx::DeviceScope scope(*comp);
    syncMutex->ReleaseSync(0);
    return;
  }
  {
    gfx::DeviceScope scope(*comp);
    const int w = writeIndex_.load();
    // Records just the mutexes actually obtained. If eye 0 succeeds and eye 1 fails, the release
    // loop frees eye 0 and skips the null.
    gfx::KeyedMutex* held[2] = {};
    bool acquired = true;
    for (int e = 0; e < 2 && acquired; ++e) {
      const gfx::TexturePtr& t = ring_.slots[e][w].texture;
      gfx::KeyedMutex* km = t ? t->GetKeyedMutex() : nullptr;
      if (km == nullptr || km->AcquireSync(0, kKeyedMutexWaitMs) != gfx::kSOk) {
        acquired = false;
      } else {
        held[e] = km;
      }
    }
    if (!acquired) {
      Log("DisplayCore: Failed to acquire keyed mutex for composited layer textures. Present "
          "may be skipped.");
    } else if (!CompositeLayerTextures(w)) {
      Log("DisplayCore: CompositeLayerTextures failed. Skipping Present.");
    } else if (gfx::Fence* fence = CompositingFence()) {
      const uint64_t value = ++compositingFenceValue_;
      fence->Signal(value);
      // Gives the GPU up to 5 seconds to finish the slot before the index moves on and the render
      // thread is told of it.
      if (fence->CompletedValue() < value) fence->WaitForValue(value, kFenceWaitMs);
      std::lock_guard<std::mutex> lock(ringMutex_);
      const int next = (w + 1) % kRingSize;
      writeIndex_.store(next);
      // The writer has caught up with the reader, so the reader is moved to the slot just
      // completed. With w = 29, next is 0 and the read index becomes (0 + 29) % 30 = 29.
      if (readIndex_.load() == next) {
        overrun_.store(true);
        readIndex_.store((next + kRingSize - 1) % kRingSize);
      }
      frameAvailable_.store(true);
      ringFilled_.store(true);
    }
    // Layers of a frame that was not composited are dropped, not blended into a later one.
    queues_[0].clear();
    queues_[1].clear();
    for (gfx::KeyedMutex* km : held)
      if (km) km->ReleaseSync(0);
    syncMutex->ReleaseSync(0);
  }
  UnlockTextureMap();
}

// Present calls this with the texture-map mutex, the compositing device's scope and both slot
// mutexes held. It empties each eye's queue into that eye's slot, and returns false before
// clearing anything if either eye has no layer.
bool TavDriverDirectModeComponent::CompositeLayerTextures(int slot) {
  gfx::Device* comp = CompositingDevice();
  CompositorPipeline& p = CompositingPipeline();
  const float width = float(eyeWidth_.load()), height = float(eyeHeight_.load());
  BindConstants(p.cbLayerPos);
  glUseProgram(p.compositeLayer);
  SetViewport(0, 0, width, height, 0, 1);
  // A 90 degree field of view makes the vertical factor 1 and the horizontal one height / width,
  // so a 2000 x 1000 eye gets 0.5. The height test avoids dividing by zero.
  const Matrix4 proj = PerspectiveFovLH(kPi / 2, height > 0 ? width / height : 1.0f, 0.01f, 2.0f);
  if (queues_[0].empty() || queues_[1].empty()) {
    Log("DisplayCore: CompositeLayerTextures - no layer texture to composite for ATW. Skipping "
        "compositing.");
    return false;
  }
  float scale[2][2];
  {
    std::lock_guard<std::mutex> lock(projectionMu_);
    std::memcpy(scale, projectionScale_, sizeof scale);
  }
  for (int e = 0; e < 2; ++e) {
    RingSlot& target = ring_.slots[e][slot];
    if (!target.texture) continue;
    glBindFramebuffer(GL_FRAMEBUFFER, comp->Framebuffer(target.texture));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    bool first = true;
    while (!queues_[e].empty()) {
      const LayerRecord r = queues_[e].front();
      queues_[e].pop_front();
      if (first) {
        // The bottom layer replaces the cleared background regardless of its alpha; later ones are
        // blended over it.
        SetOpaqueBlend();
      } else {
        SetAlphaBlend();
      }
      first = false;
      // Scales the quad and moves it to depth 1, between the near plane 0.01 and the far plane 2.
      // Unset elements rely on a default Matrix4 being zero.
      Matrix4 t;
      t.m[0][0] = scale[e][0];
      t.m[1][1] = scale[e][1];
      t.m[2][2] = 1;
      t.m[3][2] = 1;
      t.m[3][3] = 1;
      const Matrix4 m = Transpose(Multiply(t, proj));
      CbCompositeLayerPos cb{};
      std::memcpy(cb.SHIFT, m.m, sizeof cb.SHIFT);
      std::memcpy(cb.BOUNDS, r.bounds, sizeof cb.BOUNDS);
      std::memcpy(cb.UV, r.uv, sizeof cb.UV);
      UploadConstants(p.cbLayerPos, &cb, sizeof cb);
      const gfx::TexturePtr& tex = r.set->entries[r.set->current].texture;
      BindTexture(tex ? tex->Name() : 0);
      // Chooses the quad by vertical direction: vMin 0 and vMax 1 pass 0, while flipped bounds
      // with vMin 1 and vMax 0 pass 6.
      DrawQuad(r.bounds[2] - r.bounds[3] > 0 ? 0 : 6);
      BindTexture(0);
      // Each layer overwrites the pose, so the slot ends up with that of the last layer drawn.
      std::memcpy(target.pose, r.pose, sizeof target.pose);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  SetOpaqueBlend();
  return true;
}

}  // namespace orvel::driver
