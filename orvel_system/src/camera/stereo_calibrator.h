// Calibration of the stereo tracking pair from chessboard views: per-camera fisheye calibration,
// stereo calibration and rectification, stored as the headset's calibration settings.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "orvelhmd_export.h"

// Used from the calibration tool's thread only (no locks).
class LL_EXPORT StereoCalibrator {
 public:
  // Result of taking a view.
  enum ViewResult { kNone = 0, kLeftOnly = 1, kRightOnly = 2, kBoth = 3 };

  // Rectified vertical offsets of the corner pairs of the views with both entries, pixels.
  struct EpipolarFigures {
    double mean = 0;
    double max = 0;
    int pairs = 0;
  };

  StereoCalibrator(int width, int height, int boardColumns, int boardRows, double squareSizeMm);

  // Searches the board in two grey images of width x height bytes and keeps the view as the
  // rules for one-sided views say; with saveImages, writes the images of an accepted view.
  int FindChess(const uint8_t* left, const uint8_t* right, bool saveImages, bool acceptOneSide);
  // Keeps a view from corner sets found elsewhere (an empty set: that camera did not see the
  // board). Sets must hold columns x rows corners or be empty. The result as FindChess.
  int AddView(std::vector<cv::Point2f> left, std::vector<cv::Point2f> right, bool acceptOneSide);
  // Calibrates, judges and, when accepted, stores the calibration (flash, then the file when
  // writeFile). True only when accepted and every write asked for succeeded.
  bool Solve(bool writeFile, float focalLengthScale);
  // The calibration of the kept views alone: nothing judged, nothing stored. False when it
  // cannot be computed; throws the image library's exception for ill-conditioned views.
  bool Calibrate();

  int ViewCount() const { return viewCount_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<std::vector<cv::Point2f>>& LeftCorners() const { return corners_[0]; }
  const std::vector<std::vector<cv::Point2f>>& RightCorners() const { return corners_[1]; }

  // Results of the last solve that got as far as the rectification.
  double RmsLeft() const { return rms_[0]; }
  double RmsRight() const { return rms_[1]; }
  double RmsStereo() const { return rmsStereo_; }
  const cv::Mat& CameraMatrix(int camera) const { return K_[camera]; }
  const cv::Mat& Distortion(int camera) const { return D_[camera]; }
  const cv::Mat& R() const { return R_; }
  const cv::Mat& T() const { return T_; }
  const EpipolarFigures& Epipolar() const { return epipolar_; }

  // The epipolar figures of corner pairs under a rectified rig: both sides undistorted and
  // rotated into the rectified frames, then the differences of their rows.
  static EpipolarFigures MeasureEpipolar(const std::vector<std::vector<cv::Point2f>>& left,
                                         const std::vector<std::vector<cv::Point2f>>& right,
                                         const cv::Mat K[2], const cv::Mat D[2], const cv::Mat& R1,
                                         const cv::Mat& R2, const cv::Mat& P1, const cv::Mat& P2);

 private:
  bool Store(bool writeFile, float focalLengthScale);
  void SaveImages(const cv::Mat images[2], int result) const;

  int width_, height_, columns_, rows_;
  double squareSize_;
  std::vector<std::vector<cv::Point2f>> corners_[2];
  int viewCount_ = 0;

  cv::Mat K_[2], D_[2], Rect_[2], Proj_[2];
  double focalMm_[2] = {0, 0};
  double rms_[2] = {0, 0};
  double rmsStereo_ = 0;
  cv::Mat R_, T_, Q_;
  EpipolarFigures epipolar_;
};
