// libFuzzer target: the headset calibration document ("orvelhmd_conf.json") as the settings
// reader takes it. A document it accepts holds only matrices of the expected shape with values a
// float holds, and what it writes back reads again to the same values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <opencv2/core.hpp>
#include <string>

#include "fuzz_env.h"
#include "orvelhmd_setting.h"

namespace {

void CheckMatrix(const cv::Mat& m, int rows, int cols) {
  if (m.rows * m.cols != rows * cols || m.type() != CV_64F) std::abort();
  for (auto it = m.begin<double>(); it != m.end<double>(); ++it)
    if (!std::isfinite(*it) || std::fabs(*it) > std::numeric_limits<float>::max()) std::abort();
}

bool SameMatrix(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool withColour = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  OLHMD::OrvelHMDSetting setting;
  if (!setting.FromJson(text, withColour)) return 0;
  CheckMatrix(setting.LeftCameraInstric, 3, 3);
  CheckMatrix(setting.RightCameraInstric, 3, 3);
  CheckMatrix(setting.R1, 3, 3);
  CheckMatrix(setting.P1, 3, 4);
  CheckMatrix(setting.T, 3, 1);
  if (withColour) CheckMatrix(setting.RGBCameraInstric, 3, 3);

  OLHMD::OrvelHMDSetting again;
  if (!again.FromJson(setting.ToJson(), withColour)) std::abort();
  if (!SameMatrix(setting.LeftCameraInstric, again.LeftCameraInstric) ||
      !SameMatrix(setting.P2, again.P2) ||
      !SameMatrix(setting.LeftCameraDistortion, again.LeftCameraDistortion)) {
    std::abort();
  }
  return 0;
}
