// Stereo calibration of 20 rendered chessboard views: the solve's time beside a single-camera
// fisheye calibration of the same views (same run), and the recovered errors against the rig's
// truth (reprojection px, focal px, baseline mm).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "camera/stereo_calibrator.h"
#include "sim/chessboard_source.h"
#include "sim/stereo_rig.h"

namespace {

using orvel::sim::ChessboardOptions;
using orvel::sim::ChessboardStereoSource;

// Corners of the two cameras in parallel lists: left[i] and right[i] come from the same pose,
// which the stereo solve relies on when it pairs them. The rig is kept beside them as the truth
// the solved values are compared with.
struct Views {
  std::shared_ptr<const orvel::sim::StereoRig> rig;
  std::vector<std::vector<cv::Point2f>> left, right;
};

// Corners found in rendered images, as the calibration tool would find them.
const Views& RenderedViews() {
  // The function-local static runs the rendering and the corner search once, on the first call.
  // The benchmark makes that call before its timed loop, so neither cost enters the figures.
  static const Views views = [] {
    Views v;
    orvel::sim::RigOptions options;
    options.mildDistortion = true;
    v.rig = std::make_shared<orvel::sim::StereoRig>(options);
    const ChessboardOptions board;
    ChessboardStereoSource source(v.rig, board,
                                  ChessboardStereoSource::ScriptedPoses(v.rig, board, 20, 11));
    // This calibrator does nothing but find corners. The benchmark solves with a second one that
    // is fed the stored lists, so the solve can be repeated without images.
    StereoCalibrator finder(640, 480, board.columns, board.rows, board.squareMm);
    // One grey byte per pixel, 640 * 480 = 307200 bytes for each camera, reused for every pose.
    std::vector<uint8_t> l(640 * 480), r(l.size());
    for (size_t i = 0; i < source.Poses().size(); ++i) {
      source.RenderPair(source.Poses()[i], i, l.data(), r.data());
      finder.FindChess(l.data(), r.data(), false, false);
    }
    v.left = finder.LeftCorners();
    v.right = finder.RightCorners();
    return v;
  }();
  return views;
}

void BM_StereoSolve20Views(benchmark::State& state) {
  const Views& views = RenderedViews();
  const ChessboardOptions board;
  double solveMs = 0, monoMs = 0;
  int runs = 0;
  // The views are added once, ahead of the loop, so solveMs covers Calibrate() alone and each
  // iteration solves the same set again.
  StereoCalibrator calibrator(640, 480, board.columns, board.rows, board.squareMm);
  for (size_t i = 0; i < views.left.size(); ++i)
    calibrator.AddView(views.left[i], views.right[i], false);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = calibrator.Calibrate();
    solveMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("calibration failed");
    // Baseline: one fisheye calibration of the left views.
    std::vector<std::vector<cv::Point3f>> objects;
    // Board points in the plane z = 0, row by row with the column running fastest: row 1, column 2
    // lands at index columns + 2 with x = 2 squares and y = 1 square. The order has to match that
    // of the corners, since calibrate pairs the two lists by index.
    for (size_t v = 0; v < views.left.size(); ++v) {
      std::vector<cv::Point3f> object;
      for (int k = 0; k < board.rows; ++k)
        for (int l = 0; l < board.columns; ++l)
          object.emplace_back(static_cast<float>(l * board.squareMm),
                              static_cast<float>(k * board.squareMm), 0.f);
      objects.push_back(object);
    }
    cv::Mat K, D;
    std::vector<cv::Mat> rvecs, tvecs;
    // The clock is restarted here so that building the object points stays out of monoMs. The
    // iteration time the library reports still spans both calibrations; the counters keep them
    // apart.
    start = std::chrono::steady_clock::now();
    cv::fisheye::calibrate(
        objects, views.left, cv::Size(640, 480), K, D, rvecs, tvecs,
        cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON));
    monoMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const auto& rig = *views.rig;
  state.counters["views"] = static_cast<double>(calibrator.ViewCount());
  state.counters["solve_ms"] = solveMs / runs;
  state.counters["mono_calib_ms"] = monoMs / runs;
  state.counters["rms_left_px"] = calibrator.RmsLeft();
  state.counters["rms_right_px"] = calibrator.RmsRight();
  state.counters["rms_stereo_px"] = calibrator.RmsStereo();
  // The worse of the two cameras, judged on the horizontal focal length, element (0, 0), alone.
  state.counters["focal_err_px"] =
      std::max(std::fabs(calibrator.CameraMatrix(0).at<double>(0, 0) - rig.K(0).at<double>(0, 0)),
               std::fabs(calibrator.CameraMatrix(1).at<double>(0, 0) - rig.K(1).at<double>(0, 0)));
  // The norm is the length of the translation, so a wrong direction does not show in this counter.
  state.counters["baseline_err_mm"] =
      std::fabs(cv::norm(calibrator.T()) - rig.Options().baselineMm);
  state.counters["row_offset_mean_px"] = calibrator.Epipolar().mean;
}

}  // namespace

BENCHMARK(BM_StereoSolve20Views)->Unit(benchmark::kMillisecond)->Iterations(3);
