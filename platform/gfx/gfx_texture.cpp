// Textures, the shared-handle registry and keyed mutexes.
#include "platform/gfx/gfx_texture.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "platform/gfx/gfx_device.h"

namespace orvel::gfx {
namespace {
// Creates, fills, reads back and shares GL textures through calls shaped like Direct3D's.
// CreateTexture2D allocates storage, uploads any initial data and enters shared textures in a
// process-wide registry, where OpenSharedTexture finds them by handle. KeyedMutex passes a GL
// fence from the releasing device to the next one to acquire, so that GPU work follows the order
// of the lock. Creating, updating and reading need a current device and return kEFail without one.
std::atomic<uint64_t> gNextId{1};

struct Registry {
  std::mutex mu;
  // Weak, so that registration does not keep a texture alive.
  std::unordered_map<uint64_t, std::weak_ptr<Texture>> byHandle;
  uint64_t nextHandle = 0x40000000;  // looks like a handle value, never 0
};
Registry& Reg() {
  // Never freed, so a texture destroyed during process exit can still take itself out of the map.
  static Registry* r = new Registry;
  return *r;
}

bool IsBgra(uint32_t f) {
  return f == kFormatB8G8R8A8Unorm || f == kFormatB8G8R8A8UnormSrgb || f == kFormatB8G8R8A8Typeless;
}
bool IsColour8(uint32_t f) {
  return f == kFormatR8G8B8A8Unorm || f == kFormatR8G8B8A8UnormSrgb ||
         f == kFormatR8G8B8A8Typeless || IsBgra(f);
}

// Copies rows into a tightly packed RGBA buffer, swapping red and blue for BGRA formats.
std::vector<uint8_t> PackRgba(const TextureDesc& d, const void* data, uint32_t rowPitch) {
  const size_t row = size_t(d.width) * 4;
  std::vector<uint8_t> out(row * d.height);
  const auto* src = static_cast<const uint8_t*>(data);
  for (uint32_t y = 0; y < d.height; ++y) {
    // The source advances by rowPitch, the output by the packed row. At width 100 and pitch 512,
    // 400 bytes are copied and 112 bytes of padding skipped.
    const uint8_t* s = src + size_t(y) * rowPitch;
    uint8_t* o = out.data() + y * row;
    if (IsBgra(d.format)) {
      for (uint32_t x = 0; x < d.width; ++x) {
        o[4 * x + 0] = s[4 * x + 2];
        o[4 * x + 1] = s[4 * x + 1];
        o[4 * x + 2] = s[4 * x + 0];
        o[4 * x + 3] = s[4 * x + 3];
      }
    } else {
      std::copy(s, s + row, o);
    }
  }
  return out;
}

// Only waits: the sync is neither deleted nor cleared here, and the caller still has to dispose of
// it. With no device current it returns at once.
void WaitAndDrop(GLsync& sync, GLuint64 timeoutNs) {
  if (sync == nullptr) return;
  if (CurrentDevice() != nullptr) {
    glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNs);
  }
}
}  // namespace

bool IsDepthFormat(uint32_t f) {
  switch (f) {
    case 19:
    case 20:
    case 21:
    case 22:
    case 39:
    case 40:
    case 44:
    case 45:
    case 46:
    case 47:
    case 53:
    case 55:
      return true;
    default:
      return false;
  }
}

// BGRA formats map to the same storage as RGBA because PackRgba swaps the channels before upload.
// 0 means unsupported, and CreateTexture2D then refuses the format.
GLenum GlInternalFormat(uint32_t f) {
  switch (f) {
    case kFormatR8G8B8A8Unorm:
    case kFormatR8G8B8A8Typeless:
    case kFormatB8G8R8A8Unorm:
    case kFormatB8G8R8A8Typeless:
      return GL_RGBA8;
    case kFormatR8G8B8A8UnormSrgb:
    case kFormatB8G8R8A8UnormSrgb:
      return GL_SRGB8_ALPHA8;
    case kFormatR16G16B16A16Float:
      return GL_RGBA16F;
    case kFormatR10G10B10A2Unorm:
      return GL_RGB10_A2;
    case kFormatD24UnormS8Uint:
      return GL_DEPTH24_STENCIL8;
    case kFormatD32Float:
      return GL_DEPTH_COMPONENT32F;
    default:
      return 0;
  }
}

KeyedMutex::~KeyedMutex() { DeferDeleteSync(lastWork_); }

// Waits in two stages against one deadline: first on the CPU until the mutex is free under the
// wanted key, then for the GPU work the releaser left behind.
HRESULT KeyedMutex::AcquireSync(uint64_t key, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  GLsync work = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !held_ && releasedKey_ == key; }))
      return kWaitTimeout;
    held_ = true;
    // The fence is moved out under the lock, so exactly one thread waits on it and deletes it. The
    // GPU wait then runs without blocking users of mu_.
    work = lastWork_;
    lastWork_ = nullptr;
  }
  // The releasing device's work must be finished before this device samples or draws.
  if (work != nullptr) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Time already used up gives 0 rather than a negative number that would wrap to a huge
    // timeout.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    WaitAndDrop(work, GLuint64(ns > 0 ? ns : 0));
    DeferDeleteSync(work);
  }
  return kSOk;
}

// The fence is made and flushed before the mutex is given up, so the next holder finds it in
// lastWork_ and its wait can finish. With no device current no fence is stored, and the next
// acquirer has no GPU work to wait for.
HRESULT KeyedMutex::ReleaseSync(uint64_t key) {
  GLsync fence = nullptr;
  if (CurrentDevice() != nullptr) {
    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
  }
  GLsync old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Releasing a mutex that is not held changes nothing; the new fence is discarded.
    if (!held_) {
      DeferDeleteSync(fence);
      return kEFail;
    }
    held_ = false;
    releasedKey_ = key;
    old = lastWork_;
    lastWork_ = fence;
  }
  DeferDeleteSync(old);
  // Waiters may want different keys, so all are woken; waking one could pick a thread whose key
  // does not match.
  cv_.notify_all();
  return kSOk;
}

// Takes the handle out of the registry before the GL name goes. May run without a current device,
// because the name and the mutex's fence go through the deferred deletes.
Texture::~Texture() {
  if (sharedHandle_ != 0) {
    std::lock_guard<std::mutex> lock(Reg().mu);
    Reg().byHandle.erase(sharedHandle_);
  }
  keyedMutex_.reset();
  DeferDeleteTexture(name_);
}

HRESULT CreateTexture2D(const TextureDesc& desc, const void* initialData, uint32_t rowPitch,
                        TexturePtr* out) {
  if (out == nullptr || desc.width == 0 || desc.height == 0 || desc.width > 16384 ||
      desc.height > 16384)
    return kEInvalidArg;
  const GLenum internal = GlInternalFormat(desc.format);
  if (internal == 0) return kEInvalidArg;
  if (CurrentDevice() == nullptr) return kEFail;
  // Initial data is accepted only for formats with four 8-bit channels, the layout PackRgba
  // expects, and each source row must hold at least width * 4 bytes.
  if (initialData != nullptr && (!IsColour8(desc.format) || rowPitch < desc.width * 4))
    return kEInvalidArg;

  TexturePtr t(new Texture());
  t->desc_ = desc;
  t->id_ = gNextId.fetch_add(1);
  // Empties GL's error flags, so that the check below reports only errors of this creation.
  while (glGetError() != GL_NO_ERROR) {
  }
  glGenTextures(1, &t->name_);
  glBindTexture(GL_TEXTURE_2D, t->name_);
  glTexStorage2D(GL_TEXTURE_2D, 1, internal, GLsizei(desc.width), GLsizei(desc.height));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  if (initialData != nullptr) {
    const std::vector<uint8_t> rgba = PackRgba(desc, initialData, rowPitch);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(desc.width), GLsizei(desc.height), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba.data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  const GLenum err = glGetError();
  if (err != GL_NO_ERROR) {
    return err == GL_OUT_OF_MEMORY ? kEOutOfMemory : kEFail;  // t's destructor frees the name
  }
  // Other devices may use the texture as soon as it is returned.
  glFinish();
  if (desc.miscFlags & (kMiscShared | kMiscSharedKeyedMutex)) {
    std::lock_guard<std::mutex> lock(Reg().mu);
    // Handles run 0x40000000, 0x40000004 and so on, and one is not handed out again after its
    // texture is gone.
    t->sharedHandle_ = Reg().nextHandle;
    Reg().nextHandle += 4;
    Reg().byHandle[t->sharedHandle_] = t;
  }
  if (desc.miscFlags & kMiscSharedKeyedMutex) t->keyedMutex_ = std::make_unique<KeyedMutex>();
  *out = std::move(t);
  return kSOk;
}

HRESULT OpenSharedTexture(uint64_t sharedHandle, TexturePtr* out) {
  if (out == nullptr) return kEInvalidArg;
  std::lock_guard<std::mutex> lock(Reg().mu);
  auto it = Reg().byHandle.find(sharedHandle);
  if (it == Reg().byHandle.end()) return kEInvalidArg;
  // The last owner may be gone while the destructor still waits for this mutex to erase the entry;
  // such a texture counts as unknown.
  TexturePtr t = it->second.lock();
  if (!t) return kEInvalidArg;
  *out = std::move(t);
  return kSOk;
}

HRESULT UpdateTexture(const TexturePtr& texture, const void* data, uint32_t rowPitch) {
  if (!texture || data == nullptr) return kEInvalidArg;
  const TextureDesc& d = texture->Desc();
  if (!IsColour8(d.format) || rowPitch < d.width * 4) return kEInvalidArg;
  if (CurrentDevice() == nullptr) return kEFail;
  // Replaces the whole image; there is no partial update.
  const std::vector<uint8_t> rgba = PackRgba(d, data, rowPitch);
  glBindTexture(GL_TEXTURE_2D, texture->Name());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(d.width), GLsizei(d.height), GL_RGBA,
                  GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return glGetError() == GL_NO_ERROR ? kSOk : kEFail;
}

HRESULT ReadTexture(Device& device, const TexturePtr& texture, std::vector<uint8_t>* rgba) {
  if (!texture || rgba == nullptr || !IsColour8(texture->Desc().format)) return kEInvalidArg;
  // It must be this very device, since the framebuffer belongs to its context and is not shared.
  if (CurrentDevice() != &device) return kEFail;
  const GLuint fbo = device.Framebuffer(texture);
  if (fbo == 0) return kEFail;
  const TextureDesc& d = texture->Desc();
  rgba->assign(size_t(d.width) * d.height * 4, 0);
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Bytes come out as RGBA for BGRA formats too, because the upload already swapped them; a caller
  // that wants BGRA must swap again.
  glReadPixels(0, 0, GLsizei(d.width), GLsizei(d.height), GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previous));
  return glGetError() == GL_NO_ERROR ? kSOk : kEFail;
}

}  // namespace orvel::gfx
