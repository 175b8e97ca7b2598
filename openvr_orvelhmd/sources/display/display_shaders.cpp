// GLSL ES 3.00 text of the compositor's programs.
#include "sources/display/display_shaders.h"

namespace orvel::driver {
namespace {

// The eye programs' constant block, shared by the distortion program and PS_RGBCam.
const char* kEyeBlock = R"glsl(
precision highp float;
layout(std140) uniform CbEyePos {
  mat4 SHIFT;
  vec4 HMDWARPPARAM;
  vec4 LENSSCREENCENTER;
  vec4 SCALEIN;
  vec4 CHROMATICABERRATION;
  vec4 SCREENCLAMP;
  float ROTATE;
};
)glsl";

// Needs kEyeBlock ahead of it for SHIFT and ROTATE. The texture coordinate turns about the image
// centre, so 0.5 is taken off before the rotation and added back after it. With ROTATE at a
// quarter turn (c = 0, s = 1), (1.0, 0.5) becomes (0.5, 1.0).
const char* kEyeVertex = R"glsl(
layout(location = 0) in vec4 inPos;
layout(location = 1) in vec2 inTexCoord;
out vec2 TexCoord;
void main() {
  gl_Position = inPos * SHIFT;
  vec2 d = inTexCoord - vec2(0.5, 0.5);
  float c = cos(ROTATE);
  float s = sin(ROTATE);
  TexCoord = vec2(d.x * c - d.y * s + 0.5, d.x * s + d.y * c + 0.5);
}
)glsl";

// The lens distortion with its chromatic aberration: where the red, green and blue channels of a
// pixel are read; and the two tests of the eye pixel programs.
const char* kLensWarp = R"glsl(
uniform highp sampler2D ObjTexture;
in vec2 TexCoord;
out vec4 outColor;
void LensWarp(out vec2 red, out vec2 green, out vec2 blue) {
  vec4 k = HMDWARPPARAM * vec4(1.0, 4.0, 8.0, 16.0);
  vec2 theta = (TexCoord - LENSSCREENCENTER.xy) * SCALEIN.zw;
  float rSq = theta.x * theta.x + theta.y * theta.y;
  vec2 theta1 = theta * (k.x + k.y * rSq + k.z * rSq * rSq + k.w * rSq * rSq * rSq);
  red = LENSSCREENCENTER.xy + SCALEIN.xy * theta1 *
        (1.0 + CHROMATICABERRATION.x + rSq * CHROMATICABERRATION.y);
  green = LENSSCREENCENTER.xy + SCALEIN.xy * theta1;
  blue = LENSSCREENCENTER.xy + SCALEIN.xy * theta1 *
         (1.0 + CHROMATICABERRATION.z + rSq * CHROMATICABERRATION.w);
}
// True for a pixel outside the eye's part of the screen.
bool OutsideScreenClamp() {
  vec4 Pos = gl_FragCoord;
  return Pos.x < SCREENCLAMP.x || Pos.x > SCREENCLAMP.y || Pos.y < SCREENCLAMP.z ||
         Pos.y > SCREENCLAMP.w;
}
// True when the green channel is read from outside the image.
bool OutsideImage(vec2 green) {
  return green.x < 0.0 || green.x > 1.0 || green.y < 0.0 || green.y > 1.0;
}
)glsl";

// A pixel outside the clamp is discarded and leaves the target as it was, while one whose green
// lookup misses the image writes transparent black. Alpha is read at the unwarped TexCoord. With
// HMDWARPPARAM (1, 0, 0, 0), no aberration and SCALEIN.xy the inverse of SCALEIN.zw, all three
// channels land on TexCoord again.
const char* kEyeDistortionPixel = R"glsl(
void main() {
  vec2 red, green, blue;
  LensWarp(red, green, blue);
  if (OutsideScreenClamp()) discard;
  if (OutsideImage(green)) {
    outColor = vec4(0.0, 0.0, 0.0, 0.0);
    return;
  }
  outColor = vec4(texture(ObjTexture, red).r, texture(ObjTexture, green).g,
                  texture(ObjTexture, blue).b, texture(ObjTexture, TexCoord).a);
}
)glsl";

// Same tests and warp as the distortion pixel stage, but the colour reads get explicit gradients,
// because implicit ones are undefined after a branch that neighbouring pixels may not share. Each
// channel keeps its own pair, since the aberration scales red and blue differently from green.
const char* kRgbCamPixel = R"glsl(
void main() {
  vec2 red, green, blue;
  LensWarp(red, green, blue);
  // Derivatives before the discard, while every pixel of the quad still runs.
  vec2 redDx = dFdx(red), redDy = dFdy(red);
  vec2 greenDx = dFdx(green), greenDy = dFdy(green);
  vec2 blueDx = dFdx(blue), blueDy = dFdy(blue);
  if (OutsideScreenClamp()) discard;
  if (OutsideImage(green)) {
    outColor = vec4(0.0, 0.0, 0.0, 0.0);
    return;
  }
  outColor = vec4(textureGrad(ObjTexture, red, redDx, redDy).r,
                  textureGrad(ObjTexture, green, greenDx, greenDy).g,
                  textureGrad(ObjTexture, blue, blueDx, blueDy).b,
                  texture(ObjTexture, TexCoord).a);
}
)glsl";

// The distortion program has both stages; PS_RGBCam only a pixel stage.
std::string EyeDistortionProgram() {
  // The block comes first because both stages read it. Each directive must stand on its own line,
  // which the newlines here and at the ends of the raw strings ensure.
  return std::string(kEyeBlock) + "#ifdef VS\n" + kEyeVertex + "#else\n" + kLensWarp +
         kEyeDistortionPixel + "#endif\n";
}

std::string RgbCamProgram() {
  // Built with VS defined, this text has no main, so its pixel stage must be linked with the
  // distortion vertex stage, whose TexCoord output it reads.
  return std::string(kEyeBlock) + "#ifdef PS\n" + kLensWarp + kRgbCamPixel + "#endif\n";
}

// The layer and notice programs are the same code over their own block names.
const char* kLayerBody = R"glsl(
#ifdef VS
layout(location = 0) in vec4 inPos;
layout(location = 1) in vec2 inTexCoord;
out vec2 TexCoord;
void main() {
  gl_Position = inPos * SHIFT;
  vec2 extent = vec2(abs(BOUNDS.y - BOUNDS.x), abs(BOUNDS.w - BOUNDS.z));
  TexCoord = inTexCoord * extent + UV;
}
#else
uniform highp sampler2D ObjTexture;
in vec2 TexCoord;
out vec4 outColor;
void main() {
  outColor = texture(ObjTexture, TexCoord);
}
#endif
)glsl";

// The block has no instance name, so the body reads its members directly whatever blockName is.
// BOUNDS holds two pairs, x to y across and z to w down: with BOUNDS (0, 0.5, 0, 0.25) and UV
// (0.5, 0.25), the corner (1, 1) reads at (1.0, 0.5).
std::string LayerProgram(const char* blockName) {
  // The member order must match CbLayerPos. The precision line is needed because a pixel stage has
  // no default float precision.
  return std::string("precision highp float;\nlayout(std140) uniform ") + blockName +
         " {\n  mat4 SHIFT;\n  vec4 BOUNDS;\n  vec2 UV;\n};\n" + kLayerBody;
}

// The reprojection runs per pixel: TexCoord goes to clip space with y flipped, through SHIFT, then
// back after the divide by w. With an identity SHIFT, (0.25, 0.25) becomes (-0.5, 0.5) and returns
// to (0.25, 0.25). Lookups outside the image give opaque black.
const char* kAtw = R"glsl(
precision highp float;
layout(std140) uniform CbAtwPos {
  mat4 SHIFT;
  vec4 BOUNDS;
  vec2 UV;
};
#ifdef VS
layout(location = 0) in vec4 inPos;
layout(location = 1) in vec2 inTexCoord;
out vec2 TexCoord;
void main() {
  gl_Position = inPos;
  TexCoord = inTexCoord;
}
#else
uniform highp sampler2D ObjTexture;
in vec2 TexCoord;
out vec4 outColor;
void main() {
  vec2 ndc = vec2(2.0 * TexCoord.x - 1.0, 1.0 - 2.0 * TexCoord.y);
  vec4 c = vec4(ndc, 0.0, 1.0) * SHIFT;
  vec2 s = c.xy / c.w;
  vec2 uv = vec2(0.5 * s.x + 0.5, 0.5 - 0.5 * s.y);
  if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) {
    outColor = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  outColor = texture(ObjTexture, uv);
}
#endif
)glsl";

}  // namespace

const ProgramSources& DefaultProgramSources() {
  // Filled by position, so the order must follow the fields of ProgramSources. Built once on the
  // first call, even with several threads calling.
  static const ProgramSources sources{EyeDistortionProgram(), LayerProgram("CbCompositeLayerPos"),
                                      kAtw, RgbCamProgram(), LayerProgram("CbAtwPos")};
  return sources;
}

// The version line must come first in the shader, so text must not carry its own.
std::string StageSource(const std::string& text, bool vertexStage) {
  return std::string("#version 300 es\n") + (vertexStage ? "#define VS\n" : "#define PS\n") + text;
}

}  // namespace orvel::driver
