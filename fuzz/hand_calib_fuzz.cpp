// libFuzzer target: the controller tracking engine's calibration files (the camera rig
// "head.yaml" and the hand files) as HandCalibConfig reads them. The first input byte picks the
// file the rest replaces (head, left hand, right hand); the other two are the test assets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/hand_calib_config.h"
#include "fuzz_env.h"

namespace {
const std::string kData = ORVEL_FUZZ_DATA_DIR;
volatile float gSink;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string files[3] = {kData + "/head.yaml", kData + "/template_left_hand.yaml",
                          kData + "/template_right_hand.yaml"};
  const int pick = data[0] % 3;
  files[pick] = "input.yaml";
  orvel::fuzz::WriteFile(files[pick], data + 1, size - 1);

  tamo_hand::HandCalibConfig config;
  std::string error;
  if (pick == 0 || (data[0] & 0x80) == 0) {
    if (!tamo_hand::HandCalibConfig::Load(config, files[0], files[1], files[2], error)) return 0;
  } else {
    // A hand file loaded into a bundle that already holds one.
    if (!tamo_hand::HandCalibConfig::Load(config, files[0], kData + "/template_left_hand.yaml",
                                          kData + "/template_right_hand.yaml", error)) {
      std::abort();
    }
    if (!config.LoadHandFile(pick - 1, files[pick], error)) return 0;
  }
  // One entry per camera in each per-camera list (their lengths are the consumers' to check),
  // and both hands' IMU-to-grip transforms.
  const size_t cameras = config.cameraIntrinsics.size();
  if (config.cameraDistortion.size() != cameras || config.T_B_C.size() != cameras) std::abort();
  for (size_t i = 0; i < cameras; ++i)
    gSink = gSink + float(config.cameraIntrinsics[i].size() + config.T_B_C[i].size());
  if (config.T_B_GP.size() != 2 || config.ledModels.size() != 2 || config.ledNormals.size() != 2)
    std::abort();
  for (int hand = 0; hand < 2; ++hand) {
    if (config.T_B_GP[hand].size() < 12) std::abort();
    gSink = gSink + config.AccelT(hand)[8] + config.GyroB(hand)[2];
  }
  return 0;
}
