// The engine's iterative perspective-n-point solver, seeded with the caller's pose.
#pragma once

#include <opencv2/core/core_c.h>

#include <opencv2/core.hpp>

namespace tamo_hand {

// Stateless; any thread. Precondition failures raise cv::Exception (code -215) naming the routine.
// A distortion vector of exactly four rows (4x1) selects the equidistant fisheye model; anything
// else (absent, empty, a 1x4 row, five values, ...) the general model.
class Pnp {
 public:
  // Refines rvec/tvec (three floats or doubles each, 1x3 or 3x1) from their current values; with
  // exactly three points the rotation stays as given. True when a solution came back.
  static bool SolvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints,
                       cv::InputArray cameraMatrix, cv::InputArray distCoeffs,
                       cv::InputOutputArray rvec, cv::InputOutputArray tvec);

  // Always the iterative method with rvec/tvec as the guess; useExtrinsicGuess, flags and
  // reprojectionError are not consulted. Returns the number of solutions (1).
  static int SolvePnPGeneric(cv::InputArray objectPoints, cv::InputArray imagePoints,
                             cv::InputArray cameraMatrix, cv::InputArray distCoeffs,
                             cv::OutputArrayOfArrays rvecs, cv::OutputArrayOfArrays tvecs,
                             bool useExtrinsicGuess, int flags, cv::InputArray rvec,
                             cv::InputArray tvec,
                             cv::OutputArray reprojectionError = cv::noArray());

  static void FindExtrinsicCameraParams2(const CvMat* objectPoints, const CvMat* imagePoints,
                                         const CvMat* A, const CvMat* distCoeffs, CvMat* rvec,
                                         CvMat* tvec, int useExtrinsicGuess);
};

}  // namespace tamo_hand
