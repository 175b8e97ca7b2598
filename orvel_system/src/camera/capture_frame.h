// Pure operations on camera frames: embedded frame number and time code, stereo de-interleave,
// colour conversion. The capture and camera code only move buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::camera {

// Bytes 4..7 of the frame's last row, big-endian signed: the frame number a side-by-side stereo
// frame carries. width is the image width (the frame row is 2 x width bytes).
int32_t FrameNumber(const uint8_t* frame, int width, int height);
// 1 for an odd frame number (negative numbers never count as odd), else 0.
inline int FrameParity(int32_t frameNumber) { return frameNumber % 2 == 1 ? 1 : 0; }
// Bytes 2..3 of the last row, big-endian: the cameras' time code in 125 us counts.
uint16_t FrameTimeCode(const uint8_t* frame, int width, int height);

// Side-by-side frame (each row: left row, then right row) to interleaved pairs: output byte
// 2i is left pixel i, 2i + 1 right pixel i. Both buffers are width x height x 2 bytes.
void InterleaveSideBySide(const uint8_t* frame, int width, int height, uint8_t* out);
// Interleaved pairs to two grey images of width x height.
void SplitInterleaved(const uint8_t* pairs, int width, int height, uint8_t* left, uint8_t* right);
// YUY2 (Y0 U Y1 V) to BGRA with the integer coefficients of the headset's colour pipeline.
void Yuy2ToBgra(const uint8_t* yuy2, int width, int height, uint8_t* bgra);

}  // namespace orvel::camera
