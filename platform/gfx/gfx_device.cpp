// Surfaceless EGL display, the share-group root context and the device scopes.
#include "platform/gfx/gfx_device.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <cstring>

#include "platform/gfx/gfx_texture.h"

namespace orvel::gfx {
namespace {

// The process's display and the root context that every device shares with. The root is never
// made current; it only anchors the share group so that devices can come and go.
struct Process {
  // Guards the one-time setup and also serialises context creation in Device::Create.
  std::mutex mu;
  bool initialised = false;
  // Once initialised is set, an empty string here means that setup succeeded.
  std::string error;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext root = EGL_NO_CONTEXT;
  PFNGLCLIPCONTROLEXTPROC clipControl = nullptr;

  // Separate from mu and held only for a push or a swap, so a destructor that queues an object
  // does not wait for EGL setup.
  std::mutex pendingMu;
  std::vector<GLuint> pendingTextures;
  std::vector<GLsync> pendingSyncs;
};

Process& Proc() {
  static Process* p = new Process;  // lives until exit: contexts may be destroyed late
  return *p;
}

// Mirrors what eglMakeCurrent last did on this thread. Only DeviceScope writes it, so a context
// switched elsewhere would make it wrong.
thread_local Device* tCurrent = nullptr;

// Matches whole space-separated names only: "GL_EXT_foo" is not found in "GL_EXT_foo_bar", because
// the character after the match is '_'. A null list contains nothing.
bool HasToken(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// Passing no config relies on EGL_KHR_no_config_context, which InitProcess checks before its first
// call here.
EGLContext CreateContext(EGLDisplay display, EGLContext share) {
  const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 0,
                            EGL_NONE};
  return eglCreateContext(display, EGL_NO_CONFIG_KHR, share, attribs);
}

// Runs the setup once per process and remembers the outcome. Later callers get the stored result,
// so a failure is final and its message is repeated to each of them.
bool InitProcess(std::string* error) {
  Process& p = Proc();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.initialised) {
    if (!p.error.empty() && error) *error = p.error;
    return p.error.empty();
  }
  // Set before the first step, so that a failure at any point below is also remembered.
  p.initialised = true;
  auto fail = [&](const std::string& why) {
    p.error = why;
    if (error) *error = why;
    return false;
  };
  auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) return fail("eglGetPlatformDisplayEXT is not available");
  p.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (p.display == EGL_NO_DISPLAY) return fail("no surfaceless EGL display");
  EGLint major = 0, minor = 0;
  if (!eglInitialize(p.display, &major, &minor)) return fail("eglInitialize failed");
  const char* ext = eglQueryString(p.display, EGL_EXTENSIONS);
  if (!HasToken(ext, "EGL_KHR_no_config_context") || !HasToken(ext, "EGL_KHR_surfaceless_context"))
    return fail("EGL lacks EGL_KHR_no_config_context or EGL_KHR_surfaceless_context");
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return fail("eglBindAPI(EGL_OPENGL_ES_API) failed");
  p.root = CreateContext(p.display, EGL_NO_CONTEXT);
  if (p.root == EGL_NO_CONTEXT) return fail("no OpenGL ES 3 context");
  // eglGetProcAddress may return a pointer for a function the driver does not support, so
  // Device::Create also looks for the extension in each context.
  p.clipControl = reinterpret_cast<PFNGLCLIPCONTROLEXTPROC>(eglGetProcAddress("glClipControlEXT"));
  if (!p.clipControl) return fail("glClipControlEXT is not available");
  return true;
}

// Needs a current context. Because all contexts share one group, any of them can delete names
// queued by another. The lists are swapped out under the lock so that the GL calls run without it.
void DrainPending() {
  Process& p = Proc();
  std::vector<GLuint> textures;
  std::vector<GLsync> syncs;
  {
    std::lock_guard<std::mutex> lock(p.pendingMu);
    textures.swap(p.pendingTextures);
    syncs.swap(p.pendingSyncs);
  }
  if (!textures.empty()) glDeleteTextures(GLsizei(textures.size()), textures.data());
  for (GLsync s : syncs) glDeleteSync(s);
}
}  // namespace

std::unique_ptr<Device> Device::Create(std::string* error) {
  if (!InitProcess(error)) return nullptr;
  Process& p = Proc();
  std::unique_ptr<Device> d(new Device());
  {
    // Context creation with a shared context must not race with another creation.
    std::lock_guard<std::mutex> lock(p.mu);
    d->context_ = CreateContext(p.display, p.root);
  }
  if (d->context_ == EGL_NO_CONTEXT) {
    if (error) *error = "eglCreateContext failed";
    return nullptr;
  }
  // Declared after d, so on an early return the scope ends first and unlocks the device's mutex
  // before the device is destroyed.
  DeviceScope scope(*d);
  if (!scope.ok()) {
    if (error) *error = "eglMakeCurrent failed";
    return nullptr;
  }
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  d->renderer_ = renderer ? renderer : "";
  d->extensions_ = extensions ? extensions : "";
  if (!d->HasExtension("GL_EXT_clip_control")) {
    if (error) *error = "GL_EXT_clip_control is not supported";
    return nullptr;
  }
  // Clip control is state of the context, so setting it once here holds for every later scope of
  // this device.
  p.clipControl(GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
  // The default alignment of 4 assumes padded rows; 1 makes GL treat rows as tightly packed.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  return d;
}

// Framebuffers are not shared between contexts, so they must be deleted with this one current. The
// inner block ends the scope before eglDestroyContext, which leaves the mutex unlocked before it
// is destroyed too.
Device::~Device() {
  // Create also destroys a device whose context was never made.
  if (context_ == nullptr) return;
  {
    DeviceScope scope(*this);
    if (scope.ok()) {
      for (auto& f : fbos_) glDeleteFramebuffers(1, &f.fbo);
      glFinish();
    }
    fbos_.clear();
  }
  eglDestroyContext(Proc().display, context_);
}

bool Device::HasExtension(const char* name) const { return HasToken(extensions_.c_str(), name); }

bool Device::ClipControlIsDirect3D() {
  GLint origin = 0, depth = 0;
  glGetIntegerv(GL_CLIP_ORIGIN_EXT, &origin);
  glGetIntegerv(GL_CLIP_DEPTH_MODE_EXT, &depth);
  return origin == GL_UPPER_LEFT_EXT && depth == GL_ZERO_TO_ONE_EXT;
}

// A framebuffer is stale once a texture it was built with is gone. The id test matters because an
// empty weak_ptr also reports expired: without it, each colour-only framebuffer would be dropped
// at every scope entry.
void Device::DropStaleFramebuffers() {
  for (size_t i = 0; i < fbos_.size();) {
    const bool colorGone = fbos_[i].colorId != 0 && fbos_[i].color.expired();
    const bool depthGone = fbos_[i].depthId != 0 && fbos_[i].depth.expired();
    if (colorGone || depthGone) {
      glDeleteFramebuffers(1, &fbos_[i].fbo);
      // The last entry fills the gap, so i stays put to examine it next.
      fbos_[i] = fbos_.back();
      fbos_.pop_back();
    } else {
      ++i;
    }
  }
}

// Looks the pair up by texture id, with 0 for an absent texture, and builds a framebuffer only on
// a miss. Ids are used rather than GL names because GL may hand out a deleted name again.
GLuint Device::Framebuffer(const std::shared_ptr<Texture>& color,
                           const std::shared_ptr<Texture>& depth) {
  const uint64_t colorId = color ? color->Id() : 0;
  const uint64_t depthId = depth ? depth->Id() : 0;
  for (auto& f : fbos_) {
    if (f.colorId == colorId && f.depthId == depthId) return f.fbo;
  }
  CachedFbo f;
  // Held weakly, so the cache does not keep textures alive and DropStaleFramebuffers can notice
  // their end.
  f.color = color;
  f.depth = depth;
  f.colorId = colorId;
  f.depthId = depthId;
  // Draw and read bindings are saved separately because binding GL_FRAMEBUFFER below replaces
  // both; the caller's bindings survive the call.
  GLint drawBinding = 0, readBinding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawBinding);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readBinding);
  glGenFramebuffers(1, &f.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, f.fbo);
  if (color)
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color->Name(), 0);
  if (depth) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                           depth->Name(), 0);
  }
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawBinding));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readBinding));
  // A failure is not cached, so the next call for the same pair tries again.
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glDeleteFramebuffers(1, &f.fbo);
    return 0;
  }
  fbos_.push_back(f);
  return f.fbo;
}

// The lock comes first, so that no other thread has the context current when it is bound here. The
// mutex is recursive, which lets the same thread nest scopes of one device. Each successful entry,
// nested ones included, also deletes queued objects and stale framebuffers.
DeviceScope::DeviceScope(Device& device) : device_(device) {
  device_.mutex_.lock();
  previous_ = tCurrent;
  if (previous_ == &device_) {
    ok_ = true;
  } else {
    ok_ = eglMakeCurrent(Proc().display, EGL_NO_SURFACE, EGL_NO_SURFACE, device_.context_) ==
          EGL_TRUE;
  }
  if (ok_) {
    tCurrent = &device_;
    DrainPending();
    device_.DropStaleFramebuffers();
  }
}

// A nested scope of the same device leaves the context current for the outer one. Otherwise the
// work is flushed, so that other contexts can see it progress, and the previous context comes
// back. The mutex is released last: unlocked earlier, another thread could try to bind a context
// that is still current here.
DeviceScope::~DeviceScope() {
  if (ok_ && previous_ != &device_) {
    glFlush();
    eglMakeCurrent(Proc().display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                   previous_ ? previous_->context_ : EGL_NO_CONTEXT);
    tCurrent = previous_;
  }
  device_.mutex_.unlock();
}

Device* CurrentDevice() { return tCurrent; }

// With any device current the name is deleted at once, since the share group makes it valid there.
// Otherwise it waits in the queue until some thread enters a DeviceScope.
void DeferDeleteTexture(GLuint name) {
  if (name == 0) return;
  if (tCurrent) {
    glDeleteTextures(1, &name);
    return;
  }
  std::lock_guard<std::mutex> lock(Proc().pendingMu);
  Proc().pendingTextures.push_back(name);
}

// Takes the same two routes as DeferDeleteTexture. Null is accepted, so callers need not check
// whether a fence was ever made.
void DeferDeleteSync(GLsync sync) {
  if (sync == nullptr) return;
  if (tCurrent) {
    glDeleteSync(sync);
    return;
  }
  std::lock_guard<std::mutex> lock(Proc().pendingMu);
  Proc().pendingSyncs.push_back(sync);
}

GLuint CompileShader(GLenum type, const std::string& source, std::string* log) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) {
    if (log) *log = "glCreateShader failed";
    return 0;
  }
  const char* text = source.c_str();
  const GLint length = GLint(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    if (log) {
      GLint len = 0;
      glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
      // The reported length includes the terminating NUL, which the loop below trims along with
      // trailing newlines.
      std::string text2(size_t(len > 0 ? len : 0), '\0');
      if (len > 0) glGetShaderInfoLog(shader, len, nullptr, text2.data());
      while (!text2.empty() && (text2.back() == '\0' || text2.back() == '\n')) text2.pop_back();
      *log = text2;
    }
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint LinkProgram(GLuint vertexShader, GLuint fragmentShader, std::string* log) {
  GLuint program = glCreateProgram();
  if (program == 0) {
    if (log) *log = "glCreateProgram failed";
    return 0;
  }
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  // Locations take effect only at link time, so they must be bound before glLinkProgram. Fixed
  // numbers let one vertex layout serve each program linked here.
  glBindAttribLocation(program, 0, "inPos");
  glBindAttribLocation(program, 1, "inTexCoord");
  glLinkProgram(program);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  // The linked program keeps its code. Detaching lets the caller's glDeleteShader free the shaders
  // at once instead of when the program goes.
  glDetachShader(program, vertexShader);
  glDetachShader(program, fragmentShader);
  if (ok != GL_TRUE) {
    if (log) {
      GLint len = 0;
      glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
      std::string text(size_t(len > 0 ? len : 0), '\0');
      if (len > 0) glGetProgramInfoLog(program, len, nullptr, text.data());
      while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
      *log = text;
    }
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

}  // namespace orvel::gfx
