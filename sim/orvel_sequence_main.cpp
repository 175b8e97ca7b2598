// orvel-sequence: writes a named synthetic stereo + IMU sequence as a folder.
//   orvel-sequence --trajectory NAME --out DIR [--seconds S] [--seed N] [--focal F]
//                  [--mild-distortion] [--depth]
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/sequence_generator.h"

namespace {
int Usage() {
  std::cerr << "usage: orvel-sequence --trajectory NAME --out DIR [--seconds S] [--seed N]"
               " [--focal F] [--mild-distortion] [--depth]\n";
  return 2;
}
bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0';
}
}  // namespace

int main(int argc, char** argv) {
  std::string trajectory, out;
  orvel::sim::GeneratorOptions options;
  bool depth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    double value = 0;
    if (arg == "--trajectory" && i + 1 < argc) {
      trajectory = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc && ParseNumber(argv[i + 1], &value) &&
               value > 0) {
      options.maxDurationS = value;
      ++i;
    } else if (arg == "--seed" && i + 1 < argc && ParseNumber(argv[i + 1], &value) && value >= 0) {
      options.seed = static_cast<uint64_t>(value);
      ++i;
    } else if (arg == "--focal" && i + 1 < argc && ParseNumber(argv[i + 1], &value) && value > 50 &&
               value < 2000) {
      options.rig.focal = value;
      ++i;
    } else if (arg == "--mild-distortion") {
      options.rig.mildDistortion = true;
    } else if (arg == "--depth") {
      depth = true;
    } else {
      return Usage();
    }
  }
  if (trajectory.empty() || out.empty()) return Usage();
  std::string error;
  auto generator = orvel::sim::SequenceGenerator::Create(trajectory, options, &error);
  if (!generator) {
    std::cerr << "orvel-sequence: " << error << "\n";
    return 2;
  }
  if (!generator->WriteFolder(out, depth, &error)) {
    std::cerr << "orvel-sequence: " << error << "\n";
    return 1;
  }
  std::cout << "orvel-sequence: " << trajectory << ", " << generator->PairCount()
            << " stereo pairs, " << generator->ImuCount() << " IMU samples in " << out << "\n";
  return 0;
}
