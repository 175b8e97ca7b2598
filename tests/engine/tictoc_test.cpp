// Stage timing registry: tic/toc bookkeeping, the report and its locking.
#include "core/tictoc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using TICTOC::tictoc;

// Must stay the first test of this file: it needs the registry before any stage exists.
TEST(StageTiming, EmptyReportPrintsBannerAndEmptyLine) {
  // Capture has to begin before the report, which prints its text to stdout and returns a
  // separate, here empty, string.
  testing::internal::CaptureStdout();
  EXPECT_EQ(tictoc::GetInstance().Report(), "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            " ========================= hpc tic-toc timing(unit:ms) ========================= \n"
            "tt is empty: 0\n");
}

TEST(StageTiming, TocBookkeeping) {
  tictoc& tt = tictoc::GetInstance();
  tictoc::Stage s;
  // An unknown name yields -1 and creates no entry, as the failed lookup after it confirms.
  EXPECT_EQ(tt.toc("never started"), -1.0);
  EXPECT_FALSE(tt.GetStage("never started", s));

  tt.tic("once");
  const double d = tt.toc("once");
  EXPECT_GE(d, 0.0);
  // A known stage that is not running yields -2, and this extra toc leaves the call count at 1.
  EXPECT_EQ(tt.toc("once"), -2.0);
  ASSERT_TRUE(tt.GetStage("once", s));
  EXPECT_EQ(s.ncalls, 1);
  EXPECT_EQ(s.numblowntics, 0);
  EXPECT_DOUBLE_EQ(s.total, d);
  EXPECT_DOUBLE_EQ(s.max, d);
  EXPECT_DOUBLE_EQ(s.min, d);

  tt.tic("blown");
  tictoc::Stage first;
  ASSERT_TRUE(tt.GetStage("blown", first));
  // The pause keeps the two start times apart, so the strict comparison below cannot fail on a
  // tie.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  tt.tic("blown");
  tictoc::Stage second;
  ASSERT_TRUE(tt.GetStage("blown", second));
  EXPECT_GT(second.start, first.start);  // measured from the second tic
  tt.toc("blown");
  ASSERT_TRUE(tt.GetStage("blown", s));
  // A tic on a running stage restarts it and counts as blown; two tics and one toc therefore make
  // one call.
  EXPECT_EQ(s.numblowntics, 1);
  EXPECT_EQ(s.ncalls, 1);
}

TEST(StageTiming, ReportRowsForFinishedAndUnfinishedStages) {
  tictoc& tt = tictoc::GetInstance();
  // This stage is deliberately never stopped. The registry is shared by the whole process, so it
  // stays there for later tests, which use other stage names.
  tt.tic("zz unfinished");
  testing::internal::CaptureStdout();
  tt.Report();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find(
          "                                    \tncalls\ttotaltime(ms)\tmaxtime(ms)\tmintime(ms)"
          "\tavgtime(ms)\tnumblowntics\n"),
      std::string::npos)
      << out;
  // ncalls 0, min at its initial value in ms, average 0/0.
  EXPECT_NE(out.find("zz unfinished                       "
                     ":\t0\t0.000000\t0.000000\t2147483.647000\t-nan\t0\n"),
            std::string::npos)
      << out;
}

TEST(StageTiming, GuardStopsStageWhenUnwinding) {
  tictoc& tt = tictoc::GetInstance();
  auto body = [&] {
    tt.tic(TICTOC::kStageProcess);
    // The guard must be held in a named variable: a discarded temporary would stop the stage at
    // the end of this statement instead of during unwinding.
    std::shared_ptr<void> TocOnExit_Process = TICTOC::TocOnExit(TICTOC::kStageProcess);
    throw std::runtime_error("stage failed");
  };
  EXPECT_THROW(body(), std::runtime_error);
  tictoc::Stage s;
  ASSERT_TRUE(tt.GetStage(TICTOC::kStageProcess, s));
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.ncalls, 1);
}

// Roads time their stages on their own threads while a report runs (run under TSan too).
TEST(StageTiming, ConcurrentStagesAndReport) {
  tictoc& tt = tictoc::GetInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tt, t] {
      // Each thread has its own stage name, so no tic lands on a stage another thread is running
      // and the count of 500 is exact.
      const std::string name = "thread stage " + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        tt.tic(name.c_str());
        tt.toc(name.c_str());
      }
    });
  }
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) tt.Report();
  testing::internal::GetCapturedStdout();
  // Joining before the lookups ensures that every toc has finished when the counts are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    tictoc::Stage s;
    ASSERT_TRUE(tt.GetStage("thread stage " + std::to_string(t), s));
    EXPECT_EQ(s.ncalls, 500);
  }
}

}  // namespace
