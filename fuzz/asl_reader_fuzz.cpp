// libFuzzer target: the head-tracking replay's readers of sequence folders (the IMU stream with
// its two extrinsics and its temperature, the temperature curves, and the ground truth). The
// first input byte picks the file the rest replaces: imu0/data.csv, imu0/sensor.yaml,
// cam0/sensor.yaml, groundtruth.csv, imu0/temperature.csv or imu0/temperature_curves.csv; the
// others keep valid contents.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "tools/vslam_replay/asl_reader.h"

namespace {

// Treats each input as one file of a small recorded sequence, writes it beside five fixed ones in
// the process's scratch folder, and runs the three readers over that folder in turn. All six files
// are rewritten for each input, so contents from an earlier input can't affect the next. The
// readers' results are not compared with anything; a finding is a crash or a sanitizer report.
constexpr int kFileCount = 6;
const char* const kFiles[kFileCount] = {"imu0/data.csv",        "imu0/sensor.yaml",
                                        "cam0/sensor.yaml",     "groundtruth.csv",
                                        "imu0/temperature.csv", "imu0/temperature_curves.csv"};
// Entry i is the content for kFiles[i], so both arrays must keep the same order.
const char* const kValid[kFileCount] = {
    ("#timestamp [ns],w x,w y,w z,a x,a y,a z\n"
     "1000000000,0.01,0,0,0,9.8,0\n1005000000,0.02,0,0,0,9.8,0\n1010000000,0.01,0,0,0,9.8,0\n"),
    "T_BS:\n  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]\n",
    "T_BS:\n  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]\n",
    "#timestamp [ns],p x,p y,p z,q w,q x,q y,q z\n1000000000,0,0,0,1,0,0,0\n",
    "#timestamp [ns],temperature [degC]\n1000000000,32\n1010000000,32.5\n",
    ("10,25,0.01,-0.25,0,0,0,0,0,0,0,0,0,0,0,0\n11,35,0.01,-0.25,0,0,0,0,0,0,0,0,0,0,0,0\n"
     "12,45,0.01,-0.25,0,0,0,0,0,0,0,0,0,0,0,0\n13,55,0.01,-0.25,0,0,0,0,0,0,0,0,0,0,0,0\n")};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  std::filesystem::create_directories(orvel::fuzz::Dir() + "/seq/imu0");
  std::filesystem::create_directories(orvel::fuzz::Dir() + "/seq/cam0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string folder = orvel::fuzz::Dir() + "/seq";
  // A first byte of 8 gives 8 % 6 = 2, which replaces cam0/sensor.yaml.
  const int pick = data[0] % kFileCount;
  for (int i = 0; i < kFileCount; ++i) {
    const std::string path = folder + "/" + kFiles[i];
    if (i == pick) {
      // A one-byte input leaves nothing after the selector, so the picked file is written empty.
      orvel::fuzz::WriteFile(path, data + 1, size - 1);
    } else {
      orvel::fuzz::WriteFile(path, kValid[i]);
    }
  }
  std::vector<orvel::replay::HeadsetImuSample> imu;
  std::vector<orvel::replay::PoseSample> truth;
  std::string error;
  orvel::replay::ReadHeadsetImu(folder, &imu, &error);
  std::vector<std::array<float, 16>> curves;
  orvel::replay::ReadTemperatureCurves(folder, &curves, &error);
  // front() needs at least one pose. With the fixed truth file the query is 1000000001 ns, just
  // past its single pose.
  if (orvel::replay::ReadGroundTruth(folder, &truth, &error) && !truth.empty()) {
    orvel::replay::PoseSample at;
    orvel::replay::TruthAt(truth, truth.front().timeNs + 1, &at);
  }
  return 0;
}
