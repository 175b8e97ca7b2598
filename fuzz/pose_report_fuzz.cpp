// libFuzzer target: the accuracy report's readers (truth, poses, CPU times) and everything the
// report computes from what they accept. The first input byte picks the file the rest replaces:
// truth, poses or CPU times; the others keep valid contents.
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "tools/orvel_report/pose_report.h"

namespace {

const char* const kNames[3] = {"truth.txt", "poses.txt", "cpu.txt"};
const char* const kValid[3] = {
    "# BODY T_NS PX PY PZ QW QX QY QZ\nhead 1000000000 0 0 0 1 0 0 0\n"
    "head 1005000000 0.01 0 0 0.99995 0.01 0 0\nleft 1000000000 1 0 0 1 0 0 0\n",
    "head tracked 1000000000 0 1002000000 0 0 0 1 0 0 0\n"
    "left searching 0 0 1003000000 0 0 0 1 0 0 0\n",
    "orvel-sim 1.5 30\n"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int pick = data[0] % 3;
  std::string paths[3];
  for (int i = 0; i < 3; ++i) {
    paths[i] = orvel::fuzz::Dir() + "/" + kNames[i];
    if (i == pick)
      orvel::fuzz::WriteFile(paths[i], data + 1, size - 1);
    else
      orvel::fuzz::WriteFile(paths[i], kValid[i]);
  }
  std::map<std::string, orvel::report::TruthTrack> truth;
  std::map<std::string, std::vector<orvel::report::PoseRecord>> poses;
  std::vector<orvel::report::CpuRecord> cpu;
  std::string error;
  for (bool torn : {false, true}) {
    if (!orvel::report::ReadTruth(paths[0], &truth, &error, torn) ||
        !orvel::report::ReadPoses(paths[1], &poses, &error, torn) ||
        !orvel::report::ReadCpu(paths[2], &cpu, &error))
      continue;
    const orvel::report::Report report =
        orvel::report::MakeReport({"fuzz", "none", 1, 1.0}, truth, poses, cpu);
    (void)orvel::report::Markdown(report);
    (void)orvel::report::Json(report);
    (void)orvel::report::LiveLine(truth, poses);
  }
  return 0;
}
