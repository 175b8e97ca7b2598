// A program that draws its texture unchanged over the bound target: the benchmarks' plain copy.
#pragma once

namespace orvel::bench {

inline const char* const kCopyProgram = R"glsl(
precision highp float;
layout(std140) uniform CbAtwPos { mat4 SHIFT; vec4 BOUNDS; vec2 UV; };
#ifdef VS
layout(location = 0) in vec4 inPos;
layout(location = 1) in vec2 inTexCoord;
out vec2 TexCoord;
void main() { gl_Position = inPos; TexCoord = inTexCoord; }
#else
uniform highp sampler2D ObjTexture;
in vec2 TexCoord;
out vec4 outColor;
void main() { outColor = texture(ObjTexture, TexCoord); }
#endif
)glsl";

}  // namespace orvel::bench
