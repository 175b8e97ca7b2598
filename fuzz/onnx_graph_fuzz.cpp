// libFuzzer target: the controller-region detector's reader of ONNX model files (the graph's
// first input and its outputs). Every input is copied into a buffer of its exact size, so a read
// past the end is caught.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/onnx_graph_reader.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  tamo_hand::OnnxGraphInfo info;
  std::string error;
  if (tamo_hand::ParseOnnxGraphInfo(bytes.data(), bytes.size(), info, error)) {
    if (info.outputNames.empty() || info.outputNames.size() > tamo_hand::kOnnxMaxOutputs ||
        info.inputShape.size() > tamo_hand::kOnnxMaxDims || !error.empty()) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // every refusal says why
  }
  return 0;
}
