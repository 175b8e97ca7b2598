// Pipeline objects and state of the compositor.
#include "sources/display/compositor_pipeline.h"

#include <GLES2/gl2ext.h>

#include <cfloat>
#include <cstdint>

#include "platform/gfx/gfx_device.h"
#include "sources/display/display_shaders.h"

namespace orvel::driver {
namespace {
// Creates the GL objects one context needs to draw a textured quad, and wraps the state changes
// around such a draw. CreatePipelineObjects makes the geometry, constant buffers and sampler, and
// CompileStage and LinkCompositorProgram make the programs. A draw then binds a program,
// constants, texture and state before DrawQuad picks one of the two quads below. Constant buffers
// meet programs at uniform slot 0 and textures at unit 0, so the linking and binding helpers must
// agree on both. These functions act on the current context, which the caller must have made
// current.
constexpr float kVertices[8][5] = {
    {-1, -1, 0, 0, 1}, {-1, 1, 0, 0, 0}, {1, 1, 0, 1, 0}, {1, -1, 0, 1, 1},
    {-1, -1, 0, 0, 0}, {-1, 1, 0, 0, 1}, {1, 1, 0, 1, 1}, {1, -1, 0, 1, 0},
};
// Both quads run clockwise, as in (-1,-1), (-1,1), (1,1). The second quad has the same corners
// with v swapped, so choosing it flips the image without another shader.
constexpr uint32_t kIndices[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};

GLuint MakeBuffer(GLenum target, const void* data, size_t size, GLenum usage) {
  GLuint b = 0;
  glGenBuffers(1, &b);
  glBindBuffer(target, b);
  glBufferData(target, GLsizeiptr(size), data, usage);
  return b;
}
}  // namespace

bool CreatePipelineObjects(CompositorPipeline* p, bool hasDepthClamp) {
  // Drains errors left by earlier calls, so that the check at the end reports only what this
  // function caused.
  while (glGetError() != GL_NO_ERROR) {
  }
  p->depthClamp = hasDepthClamp;
  glGenVertexArrays(1, &p->vertexArray);
  glBindVertexArray(p->vertexArray);
  p->vertexBuffer = MakeBuffer(GL_ARRAY_BUFFER, kVertices, sizeof kVertices, GL_STATIC_DRAW);
  // The element buffer binding is stored in the vertex array, so this must run while the vertex
  // array is bound. The array is unbound before further buffer work.
  p->indexBuffer = MakeBuffer(GL_ELEMENT_ARRAY_BUFFER, kIndices, sizeof kIndices, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // The stride is 5 floats of 4 bytes, 20 in all; u and v follow the three position floats, at
  // byte 12.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  // Only storage is reserved here. UploadConstants writes into it and cannot enlarge it.
  p->cbEyePos = MakeBuffer(GL_UNIFORM_BUFFER, nullptr, sizeof(CbEyePos), GL_DYNAMIC_DRAW);
  p->cbAtwPos = MakeBuffer(GL_UNIFORM_BUFFER, nullptr, sizeof(CbAtwPos), GL_DYNAMIC_DRAW);
  p->cbLayerPos = MakeBuffer(GL_UNIFORM_BUFFER, nullptr, sizeof(CbLayerPos), GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);

  glGenSamplers(1, &p->sampler);
  glSamplerParameteri(p->sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glSamplerParameteri(p->sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(p->sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(p->sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(p->sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameterf(p->sampler, GL_TEXTURE_MIN_LOD, 0.0f);
  glSamplerParameterf(p->sampler, GL_TEXTURE_MAX_LOD, FLT_MAX);
  glSamplerParameteri(p->sampler, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  return glGetError() == GL_NO_ERROR;
}

// Zero names are skipped, so a half-built pipeline can be released too, and the final reset makes
// a second call do nothing.
void ReleasePipeline(CompositorPipeline* p) {
  GLuint programs[] = {p->eyeDistortion, p->rgbCam, p->compositeLayer, p->atw, p->notice};
  for (GLuint prog : programs) {
    if (prog) glDeleteProgram(prog);
  }
  if (p->eyeDistortionVs) glDeleteShader(p->eyeDistortionVs);
  GLuint buffers[] = {p->vertexBuffer, p->indexBuffer, p->cbEyePos, p->cbAtwPos, p->cbLayerPos};
  for (GLuint b : buffers) {
    if (b) glDeleteBuffers(1, &b);
  }
  if (p->vertexArray) glDeleteVertexArrays(1, &p->vertexArray);
  if (p->sampler) glDeleteSamplers(1, &p->sampler);
  *p = CompositorPipeline{};
}

GLuint CompileStage(const std::string& programText, bool vertexStage, std::string* log) {
  return gfx::CompileShader(vertexStage ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER,
                            StageSource(programText, vertexStage), log);
}

GLuint LinkCompositorProgram(GLuint vs, GLuint ps, const char* blockName) {
  std::string log;
  const GLuint program = gfx::LinkProgram(vs, ps, &log);
  if (program == 0) return 0;
  // A program without this block or without the texture is still accepted; the binding is just
  // left out.
  const GLuint block = glGetUniformBlockIndex(program, blockName);
  if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
  // glUniform1i writes to the program in use, so the program has to be current for the assignment.
  // Afterwards no program is current.
  glUseProgram(program);
  const GLint tex = glGetUniformLocation(program, "ObjTexture");
  if (tex >= 0) glUniform1i(tex, 0);
  glUseProgram(0);
  return program;
}

void SetRasterizerState(const CompositorPipeline& p) {
  glDisable(GL_CULL_FACE);
  glFrontFace(GL_CW);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  if (p.depthClamp) glEnable(GL_DEPTH_CLAMP_EXT);
}

void BindDefaultState(const CompositorPipeline& p) {
  BindConstants(p.cbEyePos);
  glUseProgram(p.eyeDistortion);
  glBindVertexArray(p.vertexArray);
  glBindSampler(0, p.sampler);
  SetRasterizerState(p);
}

void SetOpaqueBlend() {
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Blending stays on because keeping the destination alpha needs the blend factors: source alpha
  // 0.3 over 0.8 leaves 0.8, while the colour is replaced.
  glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ZERO, GL_ONE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void SetAlphaBlend() {
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // With source alpha 0.25, colour 0.8 over 0.4 gives 0.2 + 0.3 = 0.5, and alpha over 0.5 gives
  // 0.25 + 0.375 = 0.625.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void SetDepthStencilState() {
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glDisable(GL_STENCIL_TEST);
}

void SetViewport(float x, float y, float width, float height, float minDepth, float maxDepth) {
  // The casts drop fractions, so a width of 1079.9 becomes 1079.
  glViewport(GLint(x), GLint(y), GLsizei(width), GLsizei(height));
  glDepthRangef(minDepth, maxDepth);
}

void BindConstants(GLuint buffer) { glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffer); }

void UploadConstants(GLuint buffer, const void* data, size_t size) {
  // Binding the general target leaves the slot 0 binding alone, so an upload does not change which
  // buffer the programs read.
  glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, GLsizeiptr(size), data);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

void BindTexture(GLuint texture) {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
}

void DrawQuad(int firstIndex) {
  // Needs the vertex array bound. The offset is in bytes: firstIndex 6 gives 24 and draws vertices
  // 4, 5, 6 and 4, 6, 7.
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT,
                 reinterpret_cast<const void*>(uintptr_t(firstIndex) * sizeof(uint32_t)));
}

}  // namespace orvel::driver
