// Reads what the region detector needs from an ONNX model file (a protobuf ModelProto): the
// name and shape of the graph's first input and the names of its outputs in model order.
// The file is outside input: every length, count and nesting level is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamo_hand {

struct OnnxGraphInfo {
  std::string inputName;
  bool inputHasShape = false;
  std::vector<int64_t> inputShape;  // -1 for a symbolic or missing dimension
  std::vector<std::string> outputNames;
};

// Limits on what a model may hold before it is refused.
inline constexpr size_t kOnnxMaxFileBytes = size_t{256} << 20;
inline constexpr size_t kOnnxMaxNameBytes = 4096;
inline constexpr size_t kOnnxMaxDims = 16;
inline constexpr size_t kOnnxMaxOutputs = 256;

// Parses a serialised ModelProto. False with a one-line reason in `error` when the bytes are not
// a well-formed model or hold no graph with an input and an output.
bool ParseOnnxGraphInfo(const uint8_t* data, size_t size, OnnxGraphInfo& info, std::string& error);
bool ReadOnnxGraphInfo(const std::string& path, OnnxGraphInfo& info, std::string& error);

}  // namespace tamo_hand
