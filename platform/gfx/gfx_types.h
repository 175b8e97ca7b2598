// Result codes and texture formats of the graphics layer, numbered as the Direct3D/DXGI values
// that the compositor's log lines print.
#pragma once

#include <cstdint>

namespace orvel::gfx {

using HRESULT = int32_t;
constexpr HRESULT kSOk = 0;
constexpr HRESULT kEFail = int32_t(0x80004005u);
constexpr HRESULT kEInvalidArg = int32_t(0x80070057u);
constexpr HRESULT kEOutOfMemory = int32_t(0x8007000Eu);
constexpr HRESULT kENotImpl = int32_t(0x80004001u);
// A keyed-mutex or fence wait that ran out of time. It is not negative (as on Windows), so
// callers test Acquired()/== kSOk, never !Failed().
constexpr HRESULT kWaitTimeout = 0x00000102;

inline bool Failed(HRESULT hr) { return hr < 0; }

// DXGI format numbers used by the compositor.
enum DxgiFormat : uint32_t {
  kFormatUnknown = 0,
  kFormatR16G16B16A16Float = 10,
  kFormatR10G10B10A2Unorm = 24,
  kFormatR8G8B8A8Typeless = 27,
  kFormatR8G8B8A8Unorm = 28,
  kFormatR8G8B8A8UnormSrgb = 29,
  kFormatD32Float = 40,
  kFormatD24UnormS8Uint = 45,
  kFormatB8G8R8A8Unorm = 87,
  kFormatB8G8R8A8Typeless = 90,
  kFormatB8G8R8A8UnormSrgb = 91,
};

// True for the depth formats that the compositor does not serve as swap textures.
bool IsDepthFormat(uint32_t dxgiFormat);

// Bind and misc flags of a texture description (Direct3D values).
constexpr uint32_t kBindShaderResource = 0x8;
constexpr uint32_t kBindRenderTarget = 0x20;
constexpr uint32_t kBindDepthStencil = 0x40;
constexpr uint32_t kMiscShared = 0x2;
constexpr uint32_t kMiscSharedKeyedMutex = 0x100;

}  // namespace orvel::gfx
