// The compositor's five programs as GLSL ES 3.00 text, and their constant blocks as the CPU
// writes them (std140 layout, the same offsets as the original packing).
#pragma once

#include <cstddef>
#include <string>

namespace orvel::driver {

// SHIFT holds the transpose of the matrix M in row order (M column by column), so that the
// programs' `inPos * SHIFT` evaluates v x M.
struct CbEyePos {
  float SHIFT[16];
  float HMDWARPPARAM[4];
  float LENSSCREENCENTER[4];
  float SCALEIN[4];
  float CHROMATICABERRATION[4];
  float SCREENCLAMP[4];
  float ROTATE;
  float pad[3];
};
static_assert(offsetof(CbEyePos, SHIFT) == 0);
static_assert(offsetof(CbEyePos, HMDWARPPARAM) == 64);
static_assert(offsetof(CbEyePos, LENSSCREENCENTER) == 80);
static_assert(offsetof(CbEyePos, SCALEIN) == 96);
static_assert(offsetof(CbEyePos, CHROMATICABERRATION) == 112);
static_assert(offsetof(CbEyePos, SCREENCLAMP) == 128);
static_assert(offsetof(CbEyePos, ROTATE) == 144);
static_assert(sizeof(CbEyePos) == 160);

// CbCompositeLayerPos and CbAtwPos share this layout.
struct CbLayerPos {
  float SHIFT[16];
  float BOUNDS[4];
  float UV[2];
  float pad[2];
};
using CbCompositeLayerPos = CbLayerPos;
using CbAtwPos = CbLayerPos;
static_assert(offsetof(CbLayerPos, SHIFT) == 0);
static_assert(offsetof(CbLayerPos, BOUNDS) == 64);
static_assert(offsetof(CbLayerPos, UV) == 80);
static_assert(sizeof(CbLayerPos) == 96);

// Each text holds its constant block and its stages; the stage is chosen by defining VS or PS
// after the version line. PS_RGBCam holds only a PS and runs with the distortion VS.
struct ProgramSources {
  std::string eyeDistortion;   // EyeDistortionShader: CbEyePos, VS and PS
  std::string compositeLayer;  // CompositeLayerShader: CbCompositeLayerPos, VS and PS
  std::string atw;             // AtwShader: CbAtwPos, VS and PS
  std::string rgbCam;          // PS_RGBCam: CbEyePos, PS
  std::string notice;          // NoticeShader: CbAtwPos, VS and PS
};
const ProgramSources& DefaultProgramSources();

// "#version 300 es" + "#define VS" or "#define PS" + the text.
std::string StageSource(const std::string& text, bool vertexStage);

}  // namespace orvel::driver
