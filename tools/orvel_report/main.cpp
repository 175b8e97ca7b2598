// orvel-report: accuracy and latency of a run's poses against the simulator's ground truth.
//   orvel-report --truth FILE --poses FILE [--cpu FILE] [--scenario NAME] [--seed N]
//                [--commit ID] [--seconds S] --out DIR      writes DIR/accuracy-latency.md, .json
//   orvel-report --truth FILE --poses FILE --line            one status line (files may grow)
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/cli_args.h"
#include "tools/orvel_report/pose_report.h"

namespace {
const orvel::platform::CliTable kCli{
    "orvel-report",
    "",
    "Measures the poses that reached the driver host against the simulator's ground truth:\n"
    "head ATE and rotation error after a rigid fit, per-hand errors and tracked share,\n"
    "latency per stage, end-to-end lag, CPU per process.",
    {{"--truth", "FILE", "ground truth, \"BODY T_NS PX PY PZ QW QX QY QZ\" a line"},
     {"--poses", "FILE",
      "received poses, \"BODY STATE T_SAMPLE T_SHARE T_HOST PX PY PZ QW QX QY QZ\""},
     {"--cpu", "FILE", "CPU time per process, \"NAME CPU_SECONDS WALL_SECONDS\" a line"},
     {"--scenario", "NAME", "the scenario's name, for the report"},
     {"--seed", "N", "the scenario's seed, for the report"},
     {"--commit", "ID", "the build's commit, for the report"},
     {"--seconds", "S", "length of the run, for the report"},
     {"--out", "DIR", "write DIR/accuracy-latency.md and DIR/accuracy-latency.json"},
     {"--line", "", "print one line: each body's latest pose beside the truth"}},
    0,
    0,
    "Exit status: 0 written, 1 an input file that cannot be read, 2 a usage error."};
}  // namespace

// The report and the live line share option checks and file reading, then part ways. Refuse
// supplies the exit status for a bad option; a file that cannot be read or written ends with 1.
int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  if (!args.Has("--truth") || !args.Has("--poses"))
    return args.Refuse("--truth FILE and --poses FILE are required");
  const bool line = args.Has("--line");
  // Both flags being equal means that both or neither were given, so this one comparison demands
  // exactly one of them.
  if (line == args.Has("--out")) return args.Refuse("give either --out DIR or --line");

  orvel::report::RunInfo run;
  run.scenario = args.Value("--scenario", "unnamed");
  run.commit = args.Value("--commit", "unknown");
  if (args.Has("--seed")) {
    const std::string text = args.Value("--seed");
    char* end = nullptr;
    // strtoull reports overflow through errno and never resets it, so a stale value from an
    // earlier call would make a good seed look bad.
    errno = 0;
    run.seed = std::strtoull(text.c_str(), &end, 10);
    // The empty test comes first, as strtoull quietly gives 0 for an empty string. A minus sign is
    // turned down because strtoull wraps it: -1 would become 18446744073709551615.
    if (text.empty() || *end || errno || text[0] == '-')
      return args.Refuse("--seed " + text + ": not a number");
  }
  if (args.Has("--seconds")) {
    const std::string text = args.Value("--seconds");
    char* end = nullptr;
    run.seconds = std::strtod(text.c_str(), &end);
    // Written as a negated comparison so that NaN, which strtod accepts as text, is refused along
    // with negative numbers.
    if (text.empty() || *end || !(run.seconds >= 0))
      return args.Refuse("--seconds " + text + ": not a duration");
  }

  std::string error;
  std::map<std::string, orvel::report::TruthTrack> truth;
  std::map<std::string, std::vector<orvel::report::PoseRecord>> poses;
  // Passing line as the last argument lets the live mode drop a half-written last line, while a
  // report insists that each line parses.
  if (!orvel::report::ReadTruth(args.Value("--truth"), &truth, &error, line) ||
      !orvel::report::ReadPoses(args.Value("--poses"), &poses, &error, line)) {
    std::cerr << "orvel-report: " << error << "\n";
    return 1;
  }
  if (line) {
    std::cout << orvel::report::LiveLine(truth, poses) << std::endl;
    return 0;
  }
  std::vector<orvel::report::CpuRecord> cpu;
  if (args.Has("--cpu") && !orvel::report::ReadCpu(args.Value("--cpu"), &cpu, &error)) {
    std::cerr << "orvel-report: " << error << "\n";
    return 1;
  }
  const orvel::report::Report report = orvel::report::MakeReport(run, truth, poses, cpu);
  const std::filesystem::path out = args.Value("--out");
  std::error_code ec;
  // The error code keeps this call from throwing. If the directory could not be made, opening the
  // first file below fails and gives the message.
  std::filesystem::create_directories(out, ec);
  // Both texts are rendered before the first file is opened, so an exception while rendering
  // leaves earlier reports untouched.
  for (const auto& [name, text] :
       {std::pair{std::string("accuracy-latency.md"), orvel::report::Markdown(report)},
        std::pair{std::string("accuracy-latency.json"), orvel::report::Json(report)}}) {
    std::ofstream file(out / name, std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next and not
    // after the program has claimed success.
    file.close();
    if (!file) {
      std::cerr << "orvel-report: cannot write " << (out / name).string() << "\n";
      return 1;
    }
  }
  std::cout << "orvel-report: wrote " << (out / "accuracy-latency.md").string() << " and .json\n";
  return 0;
}
