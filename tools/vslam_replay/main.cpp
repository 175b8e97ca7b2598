// orvel-vslam-replay: replays a stereo + IMU sequence folder through head tracking and prints its
// accuracy and speed.
#include <iostream>
#include <opencv2/core.hpp>
#include <string>

#include "platform/cli_args.h"
#include "platform/process.h"
#include "tools/vslam_replay/vslam_replay.h"

// Turns the command line into ReplayOptions, runs Replay on them and prints the figures that
// Evaluate derives from the run. Replay fills the ReplayRun that WriteTrajectory and Evaluate then
// read, so it has to succeed first. A failure there or in writing the trajectory puts its message
// on the error stream and returns 1 before any figure is printed.
int main(int argc, char** argv) {
  orvel::platform::CliArgs args(
      {"orvel-vslam-replay",
       "FOLDER",
       "Replays a sequence folder (ASL layout with orvelhmd_conf.json, 640x480 grey images)\n"
       "through head tracking on one thread and prints the figures against its ground truth.",
       {{"--relocalization", "", "enable relocalisation after a tracking loss"},
        {"--no-suppression", "", "disable the heuristic suppression of height changes"},
        {"--raw-imu", "",
         "feed the IMU samples as recorded, without the server's temperature\n"
         "compensation and stillness bias"},
        {"--seconds", "S", "replay only the first S seconds"},
        {"--every", "N", "feed only every Nth stereo pair (as a tracker that keeps up with 1/N)"},
        {"--threads", "N", "threads of the image library (default: all cores)"},
        {"--trajectory", "FILE", "write the estimated trajectory to FILE"}},
       1,
       1,
       "Exit status: 0 after the replay, 1 on a missing or malformed folder, calibration or row."});
  if (auto code = args.Parse(argc, argv)) return *code;
  orvel::platform::KeepFreedMemory();
  orvel::replay::ReplayOptions options;
  options.folder = args.Positionals()[0];
  options.relocalization = args.Has("--relocalization");
  options.suppression = !args.Has("--no-suppression");
  options.rawImu = args.Has("--raw-imu");
  // Absent options go through the same conversions as given ones: "0" seconds means the whole
  // sequence, "1" feeds every pair. std::stod and std::stoi throw on text that does not start with
  // a number.
  try {
    options.maxSeconds = std::stod(args.Value("--seconds", "0"));
    options.pairStride = std::stoi(args.Value("--every", "1"));
    if (args.Has("--threads")) cv::setNumThreads(std::stoi(args.Value("--threads")));
  } catch (const std::exception&) {
    return args.Refuse("--seconds, --every and --threads take numbers");
  }
  // Replay only tests for a stride above 1, so without this check 0 or -3 would quietly replay
  // every pair.
  if (options.pairStride < 1) return args.Refuse("--every takes a count of 1 or more");
  orvel::replay::ReplayRun run;
  std::string error;
  if (!orvel::replay::Replay(options, &run, &error)) {
    std::cerr << "orvel-vslam-replay: " << error << "\n";
    return 1;
  }
  if (args.Has("--trajectory") &&
      !orvel::replay::WriteTrajectory(args.Value("--trajectory"), run, &error)) {
    std::cerr << "orvel-vslam-replay: " << error << "\n";
    return 1;
  }
  const orvel::replay::Figures figures = orvel::replay::Evaluate(run);
  // Without ground truth the accuracy figures keep their -1, which PrintFigures shows as "-".
  if (run.groundTruth.empty()) std::cout << "no ground truth: accuracy figures left out\n";
  orvel::replay::PrintFigures(std::cout, figures);
  return 0;
}
