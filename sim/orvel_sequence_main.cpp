// orvel-sequence: writes a named synthetic stereo + IMU sequence as a folder.
//   orvel-sequence --trajectory NAME --out DIR [--seconds S] [--seed N] [--focal F]
//                  [--mild-distortion] [--depth] [--perfect-imu]
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/cli_args.h"
#include "sim/sequence_generator.h"

namespace {
const orvel::platform::CliTable kCli{
    "orvel-sequence",
    "",
    "Writes a named synthetic stereo and IMU sequence as a folder.",
    {{"--trajectory", "NAME", "the trajectory to play (required)"},
     {"--out", "DIR", "the folder to write (required)"},
     {"--seconds", "S", "length in seconds, above 0 (default: the whole trajectory)"},
     {"--seed", "N", "noise seed, 0 or more"},
     {"--focal", "F", "focal length in pixels, between 50 and 2000 (exclusive)"},
     {"--mild-distortion", "", "a mild lens distortion"},
     {"--depth", "", "also write the true depth of every pair"},
     {"--perfect-imu", "",
      "exact IMU samples (no bias, drift, noise or temperature effect) instead of a consumer MEMS\n"
      "sensor's"}},
    0,
    0,
    "exit status: 0 written, 1 the folder could not be written, 2 a refused argument or an\n"
    "unknown trajectory"};

// True only if strtod consumes the whole text: "2.5" passes, while "" (nothing read) and "5s" (a
// rest remains) fail. Since strtod also takes "nan" and "inf", callers check the range themselves.
// *out is overwritten even on failure.
bool ParseNumber(const std::string& text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string trajectory = args.Value("--trajectory"), out = args.Value("--out");
  orvel::sim::GeneratorOptions options;
  const bool depth = args.Has("--depth");
  options.rig.mildDistortion = args.Has("--mild-distortion");
  options.perfectImu = args.Has("--perfect-imu");
  double value = 0;
  if (args.Has("--seconds")) {
    // Written as a negated comparison so that NaN is refused too; value <= 0 would let it through.
    if (!ParseNumber(args.Value("--seconds"), &value) || !(value > 0))
      return args.Refuse("--seconds takes a number above 0");
    options.maxDurationS = value;
  }
  if (args.Has("--seed")) {
    if (!ParseNumber(args.Value("--seed"), &value) || !(value >= 0))
      return args.Refuse("--seed takes a number of 0 or more");
    // The cast cuts off a fraction: 3.7 gives seed 3.
    options.seed = static_cast<uint64_t>(value);
    // The sensor errors take the same seed, so one number fixes both; without --seed the options
    // keep their defaults.
    options.imuErrors = orvel::sim::ConsumerMemsImu(options.seed);
  }
  if (args.Has("--focal")) {
    // Both ends are excluded, so exactly 50 or 2000 is refused, as is NaN.
    if (!ParseNumber(args.Value("--focal"), &value) || !(value > 50 && value < 2000))
      return args.Refuse("--focal takes a number between 50 and 2000");
    options.rig.focal = value;
  }
  // Tested after the numeric options, so a malformed number is reported before a missing name or
  // folder.
  if (trajectory.empty()) return args.Refuse("--trajectory NAME is required");
  if (out.empty()) return args.Refuse("--out DIR is required");
  std::string error;
  auto generator = orvel::sim::SequenceGenerator::Create(trajectory, options, &error);
  // A null generator means that the trajectory could not be set up; status 2 groups this with
  // refused arguments, and WriteFolder has not run yet.
  if (!generator) {
    std::cerr << "orvel-sequence: " << error << "\n";
    return 2;
  }
  // Status 1 is kept for a failed write, so a calling script can tell it from a wrong command
  // line.
  if (!generator->WriteFolder(out, depth, &error)) {
    std::cerr << "orvel-sequence: " << error << "\n";
    return 1;
  }
  std::cout << "orvel-sequence: " << trajectory << ", " << generator->PairCount()
            << " stereo pairs, " << generator->ImuCount() << " IMU samples in " << out << "\n";
  return 0;
}
