// Process-wide registry of named stage timers (tic / toc) and its report.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TICTOC {

// Time base of the registry: microseconds elapsed since it was started (steady clock).
class HpcClock {
 public:
  HpcClock();
  double ElapsedUs();

 private:
  double startUs_ = 0.0;
  double endUs_ = 0.0;
  int stopped_ = 0;
  std::chrono::steady_clock::time_point startCount_;
  std::chrono::steady_clock::time_point endCount_;
};

// Thread-safe: tic, toc and Report take the registry's recursive mutex.
class tictoc {
 public:
  struct Stage {
    int ncalls = 0;
    double start = 0.0;  // microseconds since the registry was created
    double total = 0.0;
    double max = 0.0;
    double min = 2147483647.0;
    bool running = false;
    int numblowntics = 0;
  };

  static tictoc& GetInstance();
  virtual ~tictoc();

  void tic(const char* name);
  // Duration in microseconds; -1.0 for an unknown stage, -2.0 for a stage that is not running.
  double toc(const char* name);
  // Prints the table of every stage (milliseconds) on standard output; returns an empty string.
  std::string Report();

  // Copy of one stage record (for diagnostics and tests); false when the stage does not exist.
  bool GetStage(const std::string& name, Stage& out);
  // Copy of every stage record, by name.
  std::map<std::string, Stage> Stages();

 private:
  tictoc();
  tictoc(const tictoc&) = delete;
  tictoc& operator=(const tictoc&) = delete;

  std::recursive_mutex lock_;
  std::map<std::string, Stage> stages_;  // guarded by lock_
  std::unique_ptr<HpcClock> clock_;      // guarded by lock_
};

// Scope guard: stops `name` when the last copy goes away (return or unwinding). The caller has
// started the stage with tic. `name` must outlive the guard (string literals in practice).
std::shared_ptr<void> TocOnExit(const char* name);
// Starts `name` and returns its TocOnExit guard.
std::shared_ptr<void> TicTocOnExit(const char* name);

// Stage names of the engine's own roads.
inline constexpr char kStageOnImuFrameUpdate[] = "0 OnIMUFrame_Update";
inline constexpr char kStageImuPredict[] = "0.1 ImuPredict";
inline constexpr char kStagePredict[] = "0.2 Predict";
inline constexpr char kStageOnCameraFrameUpdate[] = "1 OnCameraFrame_Update";
inline constexpr char kStagePrepare[] = "1.0 prepare";
inline constexpr char kStageProcess[] = "1.1 process";
inline constexpr char kStageCheck[] = "1.2 check";
inline constexpr char kStageInitCheck[] = "1.2.1 init_check";
inline constexpr char kStageTrackCheck[] = "1.2.2 track_check";
// Stages of the identification driver's frame step.
inline constexpr char kStageProcess111[] = "1.1.1 process";
inline constexpr char kStageProcess112[] = "1.1.2 process";
inline constexpr char kStageProcess113[] = "1.1.3 process";
inline constexpr char kStageProcess114[] = "1.1.4 process";

}  // namespace TICTOC
