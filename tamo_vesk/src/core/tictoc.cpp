// Process-wide registry of named stage timers.
#include "core/tictoc.h"

#include <cstdio>
#include <iostream>

namespace TICTOC {

// Measures named stages against one shared steady clock and keeps running totals per name. A tic
// stores the start time in the stage's record, and the matching toc adds the elapsed time to it;
// the guards at the end tie that toc to scope exit. Records are keyed by name alone, so threads
// timing the same name share one.
HpcClock::HpcClock() : startCount_(std::chrono::steady_clock::now()), endCount_(startCount_) {}

double HpcClock::ElapsedUs() {
  if (stopped_ == 0) endCount_ = std::chrono::steady_clock::now();
  const auto epoch = std::chrono::steady_clock::time_point{};
  startUs_ = std::chrono::duration<double, std::micro>(startCount_ - epoch).count();
  endUs_ = std::chrono::duration<double, std::micro>(endCount_ - epoch).count();
  return endUs_ - startUs_;
}

tictoc::tictoc() : clock_(std::make_unique<HpcClock>()) {}
tictoc::~tictoc() = default;

tictoc& tictoc::GetInstance() {
  static tictoc instance;
  return instance;
}

// A tic on a running stage overwrites its start, losing the earlier one, and counts it in
// numblowntics. The start is read after the lock is taken, so waiting for it is not timed.
void tictoc::tic(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Stage& s = stages_[name];
  s.start = clock_->ElapsedUs();
  if (s.running) ++s.numblowntics;
  s.running = true;
}

double tictoc::toc(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = stages_.find(name);
  if (it == stages_.end()) return -1.0;
  Stage& s = it->second;
  if (!s.running) return -2.0;
  // Only completed tic and toc pairs reach ncalls and the statistics.
  ++s.ncalls;
  s.running = false;
  const double d = clock_->ElapsedUs() - s.start;
  s.max = d > s.max ? d : s.max;
  s.min = d < s.min ? d : s.min;
  s.total += d;
  return d;
}

std::string tictoc::Report() {
  // The roads keep timing while a report runs, so the table is read under the lock.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::printf(
      " ========================= hpc tic-toc timing(unit:ms) ========================= \n");
  if (stages_.empty()) {
    std::fflush(stdout);
    std::cout << "tt is empty: " << stages_.size() << std::endl;
    return std::string();
  }
  std::printf(
      "%-35s \tncalls\ttotaltime(ms)\tmaxtime(ms)\tmintime(ms)\tavgtime(ms)\tnumblowntics\n", "");
  for (const auto& [name, s] : stages_) {
    // Stored microseconds become milliseconds: 2500 * 1000 / 1000000 prints 2.5.
    std::printf("%-36s:\t%d\t%lf\t%lf\t%lf\t%lf\t%d\n", name.c_str(), s.ncalls,
                s.total * 1000 / 1000000, s.max * 1000 / 1000000, s.min * 1000 / 1000000,
                s.total * 1000 / (s.ncalls * 1000000.0), s.numblowntics);
  }
  std::fflush(stdout);
  return std::string();
}

std::map<std::string, tictoc::Stage> tictoc::Stages() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The copy is made before the guard releases the lock.
  return stages_;
}

bool tictoc::GetStage(const std::string& name, Stage& out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = stages_.find(name);
  if (it == stages_.end()) return false;
  out = it->second;
  return true;
}

std::shared_ptr<void> TocOnExit(const char* name) {
  // A shared_ptr runs its deleter even for a null pointer, so no object is needed. The lambda
  // keeps the pointer, not the text.
  return std::shared_ptr<void>(nullptr, [name](void*) { tictoc::GetInstance().toc(name); });
}

std::shared_ptr<void> TicTocOnExit(const char* name) {
  tictoc::GetInstance().tic(name);
  return TocOnExit(name);
}

}  // namespace TICTOC
