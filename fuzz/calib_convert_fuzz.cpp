// libFuzzer target: the conversion of the headset calibration ("orvelhmd_conf.json") into the
// engine's camera-rig file ("head.yaml"). Whenever the conversion reports success, the engine
// must accept the file it wrote (with the test assets' hand files); when it fails, the previous
// "head.yaml" must be left as it was.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/hand_calib_config.h"
#include "fuzz_env.h"
#include "service/calib_convert.h"
#include "service_common/async_logger.h"

namespace {

const std::string kData = ORVEL_FUZZ_DATA_DIR;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::WriteFile("orvelhmd_conf.json", data, size);
  const std::string previous = "# an earlier head.yaml\n";
  orvel::fuzz::WriteFile("head.yaml", previous);
  if (!tamo::CalibConvert::ConvertFile("orvelhmd_conf.json", "head.yaml")) {
    if (ReadAll("head.yaml") != previous) std::abort();
    tamo::AsyncFileLogger::Instance().Flush(10000);
    return 0;
  }
  tamo_hand::HandCalibConfig config;
  std::string error;
  if (!tamo_hand::HandCalibConfig::Load(config, "head.yaml", kData + "/template_left_hand.yaml",
                                        kData + "/template_right_hand.yaml", error)) {
    std::fprintf(stderr, "converted head.yaml refused by the engine: %s\n", error.c_str());
    std::abort();
  }
  // The log lines of this input are written and freed before the next one, so that the leak
  // check sees no memory held over from it.
  tamo::AsyncFileLogger::Instance().Flush(10000);
  return 0;
}
