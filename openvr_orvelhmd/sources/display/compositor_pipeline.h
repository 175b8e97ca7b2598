// The compositor's pipeline objects on one device: quad geometry, constant buffers, sampler,
// states and the programs compiled there, with the helpers that bind and draw with them.
#pragma once

#include <GLES3/gl3.h>

#include <cstddef>
#include <string>

namespace orvel::driver {

// Objects of one device. Every member is a GL name of that device's context (buffers and programs
// are shareable, the vertex array is not); 0 when not made on this device.
struct CompositorPipeline {
  GLuint vertexArray = 0;   // input layout + vertex and index buffers
  GLuint vertexBuffer = 0;  // 8 vertices of (x, y, z, u, v)
  GLuint indexBuffer = 0;   // 12 indices: upright quad from 0, v-flipped quad from 6
  GLuint cbEyePos = 0;      // 160 bytes
  GLuint cbAtwPos = 0;      // 96 bytes
  GLuint cbLayerPos = 0;    // 96 bytes: notice draws (display), layer compositing (compositing)
  GLuint sampler = 0;
  bool depthClamp = false;  // GL_EXT_depth_clamp present ("depth clipping off")

  GLuint eyeDistortion = 0;    // EyeDistortionShader VS + PS
  GLuint eyeDistortionVs = 0;  // its vertex stage, kept for PS_RGBCam
  GLuint rgbCam = 0;           // distortion VS + PS_RGBCam
  GLuint compositeLayer = 0;
  GLuint atw = 0;
  GLuint notice = 0;
};

// Inside the device's scope. Geometry, buffers, sampler; false when GL reports an error.
// The sampler filters linearly with clamped addressing. It sets no anisotropy: GL anisotropic
// filtering (llvmpipe's at least) blurs a footprint of one texel per pixel, where the original
// anisotropic sampler returns the texel, so an identity distortion would no longer copy.
bool CreatePipelineObjects(CompositorPipeline* p, bool hasDepthClamp);
// Inside the device's scope: deletes everything and zeroes the names.
void ReleasePipeline(CompositorPipeline* p);

// Compiles one stage of a program text; 0 and the compiler's message on failure.
GLuint CompileStage(const std::string& programText, bool vertexStage, std::string* log);
// Links a program, binds its constant block to slot 0 and its texture to unit 0; 0 on failure.
GLuint LinkCompositorProgram(GLuint vs, GLuint ps, const char* blockName);

// The default state: the 160-byte buffer at slot 0, the distortion program, geometry, sampler at
// unit 0 and the rasterizer state.
void BindDefaultState(const CompositorPipeline& p);
void SetRasterizerState(const CompositorPipeline& p);
// Colour ONE/ZERO, alpha ZERO/ONE: the destination alpha is kept.
void SetOpaqueBlend();
// Colour SRC_ALPHA/INV_SRC_ALPHA, alpha ONE/INV_SRC_ALPHA.
void SetAlphaBlend();
// Depth test LESS with writes, no stencil.
void SetDepthStencilState();
void SetViewport(float x, float y, float width, float height, float minDepth, float maxDepth);
void BindConstants(GLuint buffer);  // to slot 0 of both stages
void UploadConstants(GLuint buffer, const void* data, size_t size);
void BindTexture(GLuint texture);  // unit 0; 0 unbinds
// Draws 6 indices from firstIndex (0: upright quad, 6: flipped quad).
void DrawQuad(int firstIndex);

}  // namespace orvel::driver
