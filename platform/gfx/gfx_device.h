// Devices of the graphics layer: OpenGL ES 3 contexts on one surfaceless EGL display, all in one
// share group, so that textures, buffers and sync objects made on one are usable on the others.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gfx/gfx_types.h"

namespace orvel::gfx {

class Texture;

// One GL context ("device" and its immediate context in Direct3D terms). A context is current on
// at most one thread at a time: every GL call on a device is made inside a DeviceScope, which
// locks the device and makes its context current on the calling thread. Scopes nest (the same
// device again, or another device; the previous context is restored on exit). Hold a scope only
// while issuing GL work, never across a sleep or a vertical-blank wait.
//
// Every context gets glClipControlEXT(GL_UPPER_LEFT, GL_ZERO_TO_ONE) at creation: normalised y = +1
// is row 0 of a render target and of a readback, gl_FragCoord.y is 0.5 on that row, texture v = 0
// is the first row uploaded, and depth runs 0..1, exactly as in Direct3D.
class Device {
 public:
  // A new context in the process's share group; nullptr with *error when EGL, GLES 3 or
  // GL_EXT_clip_control is not available.
  static std::unique_ptr<Device> Create(std::string* error = nullptr);
  // Releases the device's own objects (framebuffers). Must not be current on another thread.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool HasExtension(const char* name) const;
  const std::string& Renderer() const { return renderer_; }

  // Inside a scope of this device: a framebuffer with the colour texture (mip 0) and, when given,
  // the depth-stencil texture attached, cached per pair for this context. 0 when incomplete.
  GLuint Framebuffer(const std::shared_ptr<Texture>& color,
                     const std::shared_ptr<Texture>& depth = nullptr);

  // The GL context's clip-control state as read back from GL (inside a scope): true when the
  // origin is upper-left and depth is zero-to-one.
  bool ClipControlIsDirect3D();

 private:
  friend class DeviceScope;
  Device() = default;
  void DropStaleFramebuffers();

  std::recursive_mutex mutex_;
  void* context_ = nullptr;  // EGLContext
  std::string renderer_;
  std::string extensions_;
  struct CachedFbo {
    std::weak_ptr<Texture> color, depth;
    uint64_t colorId = 0, depthId = 0;
    GLuint fbo = 0;
  };
  std::vector<CachedFbo> fbos_;
};

// Locks a device and makes its context current on this thread for the scope's life.
class DeviceScope {
 public:
  explicit DeviceScope(Device& device);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
  // False when the context could not be made current (no GL call may be made then).
  bool ok() const { return ok_; }

 private:
  Device& device_;
  Device* previous_ = nullptr;
  bool ok_ = false;
};

// The device whose context is current on this thread, or nullptr.
Device* CurrentDevice();

// Deletes a shared GL object as soon as some device's scope is entered (or right away when a
// device is current). Used by the destructors of shared objects, which may run on any thread.
void DeferDeleteTexture(GLuint name);
void DeferDeleteSync(GLsync sync);

// Shader helpers (inside a scope). Compile returns 0 and the compiler's log on failure; Link
// returns 0 and the linker's log on failure. The shader objects stay owned by the caller.
GLuint CompileShader(GLenum type, const std::string& source, std::string* log);
GLuint LinkProgram(GLuint vertexShader, GLuint fragmentShader, std::string* log);

}  // namespace orvel::gfx
