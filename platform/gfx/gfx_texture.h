// Textures of the graphics layer, their process-wide shared handles and keyed mutexes.
#pragma once

#include <GLES3/gl3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gfx/gfx_types.h"

namespace orvel::gfx {

class Device;

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = kFormatR8G8B8A8Unorm;  // DXGI number
  uint32_t bindFlags = kBindShaderResource;
  uint32_t miscFlags = 0;  // kMiscShared, kMiscSharedKeyedMutex
};

// Cross-device exclusion on a shared texture, as a DXGI keyed mutex: AcquireSync(key) waits until
// the texture is released with that key (a new texture starts released with key 0). Any result
// other than kSOk means "not acquired": a time-out returns kWaitTimeout. Release fences the
// releasing context's GL work; Acquire waits (bounded) for that fence, so the acquiring device
// sees the finished pixels. Both are called inside a DeviceScope, from any thread.
class KeyedMutex {
 public:
  ~KeyedMutex();
  HRESULT AcquireSync(uint64_t key, uint32_t timeoutMs);
  HRESULT ReleaseSync(uint64_t key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t releasedKey_ = 0;
  GLsync lastWork_ = nullptr;  // guarded by mu_
};

// A 2D texture with one mip level, shared by every device of the process. Owned through
// std::shared_ptr: the creator and every device that opened it through its shared handle hold
// one, and the GL texture lives until the last is dropped (from any thread).
class Texture {
 public:
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  GLuint Name() const { return name_; }
  const TextureDesc& Desc() const { return desc_; }
  uint64_t Id() const { return id_; }
  // 0 unless created with kMiscShared or kMiscSharedKeyedMutex.
  uint64_t SharedHandle() const { return sharedHandle_; }
  // nullptr unless created with kMiscSharedKeyedMutex.
  KeyedMutex* GetKeyedMutex() const { return keyedMutex_.get(); }

 private:
  friend HRESULT CreateTexture2D(const TextureDesc&, const void*, uint32_t,
                                 std::shared_ptr<Texture>*);
  Texture() = default;
  GLuint name_ = 0;
  TextureDesc desc_;
  uint64_t id_ = 0;
  uint64_t sharedHandle_ = 0;
  std::unique_ptr<KeyedMutex> keyedMutex_;
};
using TexturePtr = std::shared_ptr<Texture>;

// Inside a DeviceScope. initialData (rows of rowPitch bytes in the format's byte order, BGRA for
// the B8G8R8A8 formats) may be null. E_INVALIDARG for a zero size or an unsupported format.
HRESULT CreateTexture2D(const TextureDesc& desc, const void* initialData, uint32_t rowPitch,
                        TexturePtr* out);
// The texture behind a shared handle while any holder keeps it alive; E_INVALIDARG otherwise.
HRESULT OpenSharedTexture(uint64_t sharedHandle, TexturePtr* out);

// Inside a DeviceScope: replaces the whole image (format byte order, rows of rowPitch bytes).
HRESULT UpdateTexture(const TexturePtr& texture, const void* data, uint32_t rowPitch);
// Inside a DeviceScope of `device`: the whole image as RGBA bytes, row 0 first (8-bit colour
// formats only).
HRESULT ReadTexture(Device& device, const TexturePtr& texture, std::vector<uint8_t>* rgba);

// GL storage of a DXGI format; 0 when unsupported.
GLenum GlInternalFormat(uint32_t dxgiFormat);

}  // namespace orvel::gfx
