// Stereo chessboard calibration and the bxCalib exports.
#include "camera/stereo_calibrator.h"

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "camera/calib_api.h"
#include "camera/camera_api.h"
#include "camera/orvelhmd_cam.h"
#include "orvelhmd_log.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "shm_accessor_api_c.h"

namespace {

// Turns chessboard views into a stereo calibration and stores it. FindChess detects the corners
// and passes them to AddView, which keeps one entry per camera for each view; Solve then runs
// Calibrate over the kept views, checks the RMS errors and hands the result to Store. The exported
// functions drive one shared calibrator, which bxCalibInitialize has to create first, and feed it
// from the live camera or from image files.
constexpr double kSensorWidthMm = 1.92;
constexpr double kSensorHeightMm = 1.44;
// Compared with viewCount_, which also counts one-sided views, so reaching it does not mean there
// are ten stereo pairs.
constexpr int kMinViews = 10;
constexpr double kMaxRmsMono = 1.0;
constexpr double kMaxRmsStereo = 0.5;

const cv::TermCriteria kSubPixCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 300,
                                       0.0003);
// The epsilon is so small that the solver usually ends at the limit of 100 iterations.
const cv::TermCriteria kSolveCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                      DBL_EPSILON);

bool MakeFolder(const char* name) {
  std::error_code ec;
  // An existing folder makes create_directory return false without setting an error, so ec decides
  // and not the return value.
  std::filesystem::create_directory(name, ec);
  if (ec) {
    OL_LOG_ERROR("Cannot create folder %s: %s", name, ec.message().c_str());
    return false;
  }
  return true;
}

// A failed write is only logged, whether imwrite throws or returns false, so a full disk does not
// cost the view that was just accepted.
void WriteImage(const std::string& path, const cv::Mat& image) {
  bool written = false;
  try {
    written = cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    OL_LOG_ERROR("%s", e.what());
  }
  if (!written) OL_LOG_ERROR("Cannot write %s", path.c_str());
}

}  // namespace

StereoCalibrator::StereoCalibrator(int width, int height, int boardColumns, int boardRows,
                                   double squareSizeMm)
    : width_(width),
      height_(height),
      columns_(boardColumns),
      rows_(boardRows),
      squareSize_(squareSizeMm) {}

int StereoCalibrator::FindChess(const uint8_t* left, const uint8_t* right, bool saveImages,
                                bool acceptOneSide) {
  if (width_ <= 0 || height_ <= 0 || columns_ < 2 || rows_ < 2) {
    OL_LOG_ERROR("Calibrator set up with image %dx%d and board %dx%d: no view taken", width_,
                 height_, columns_, rows_);
    return kNone;
  }
  // These wrap the caller's memory without copying, so each buffer must hold width * height bytes
  // with no row padding. The const_cast is there because cv::Mat takes a non-const pointer; the
  // images are only read.
  const cv::Mat images[2] = {cv::Mat(height_, width_, CV_8UC1, const_cast<uint8_t*>(left)),
                             cv::Mat(height_, width_, CV_8UC1, const_cast<uint8_t*>(right))};
  std::vector<cv::Point2f> corners[2];
  for (int c = 0; c < 2; ++c) {
    const bool found =
        cv::findChessboardCorners(images[c], cv::Size(columns_, rows_), corners[c],
                                  cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
    if (found) {
      // The window is given as half sizes, so 11 means a 23 x 23 pixel neighbourhood around each
      // corner. The refinement needs corners to start from, hence only after a successful search.
      cv::cornerSubPix(images[c], corners[c], cv::Size(11, 11), cv::Size(-1, -1), kSubPixCriteria);
    } else {
      // A failed search can leave some corners behind; AddView expects an empty set for a camera
      // that did not see the board.
      corners[c].clear();
    }
  }
  const int result = AddView(std::move(corners[0]), std::move(corners[1]), acceptOneSide);
  // Has to follow AddView, because SaveImages takes the file number and the corners from the view
  // just added.
  if (saveImages && result != kNone) SaveImages(images, result);
  return result;
}

// A side counts as found only with the complete set, for instance 54 corners on a 9 x 6 board. Two
// complete sides give kBoth whatever acceptOneSide says; a single one is kept only when
// acceptOneSide is set.
int StereoCalibrator::AddView(std::vector<cv::Point2f> left, std::vector<cv::Point2f> right,
                              bool acceptOneSide) {
  const size_t full = static_cast<size_t>(columns_) * rows_;
  const bool foundLeft = left.size() == full, foundRight = right.size() == full;
  int result = kNone;
  if (foundLeft && foundRight) {
    result = kBoth;
  } else if (acceptOneSide && foundLeft) {
    result = kLeftOnly;
    // Drops a partial set, so that a stored entry is either complete or empty.
    right.clear();
  } else if (acceptOneSide && foundRight) {
    result = kRightOnly;
    left.clear();
  }
  if (result == kNone) return kNone;
  // Both lists grow together, with an empty entry for the side that missed the board. Index v
  // therefore means the same view in both, which the pairing in Calibrate relies on.
  corners_[0].push_back(std::move(left));
  corners_[1].push_back(std::move(right));
  ++viewCount_;
  return result;
}

void StereoCalibrator::SaveImages(const cv::Mat images[2], int result) const {
  const std::string number = std::to_string(viewCount_);
  const char* side[2] = {"l", "r"};
  // Plain images are written only for views seen by both cameras, while the corner drawings below
  // are written for one-sided views too. The first view gives output_l_1.png and output_r_1.png.
  if (result == kBoth && MakeFolder("output_img")) {
    for (int c = 0; c < 2; ++c)
      WriteImage("output_img/output_" + std::string(side[c]) + "_" + number + ".png", images[c]);
  }
  if (!MakeFolder("chessboard_corners")) return;
  for (int c = 0; c < 2; ++c) {
    cv::Mat drawing = images[c].clone();
    const auto& latest = corners_[c].back();
    if (!latest.empty())
      cv::drawChessboardCorners(drawing, cv::Size(columns_, rows_), latest, true);
    cv::Mat colour;
    cv::cvtColor(drawing, colour, cv::COLOR_GRAY2BGR);
    WriteImage("chessboard_corners/output_" + std::string(side[c]) + "_" + number + ".png", colour);
  }
}

// In a well rectified rig a board corner lies on the same row in both images, so the row
// difference measures the remaining error. Rows 241.25 and 240.75 add an offset of 0.5. Without a
// usable pair all figures stay 0.
StereoCalibrator::EpipolarFigures StereoCalibrator::MeasureEpipolar(
    const std::vector<std::vector<cv::Point2f>>& left,
    const std::vector<std::vector<cv::Point2f>>& right, const cv::Mat K[2], const cv::Mat D[2],
    const cv::Mat& R1, const cv::Mat& R2, const cv::Mat& P1, const cv::Mat& P2) {
  EpipolarFigures figures;
  double sum = 0;
  for (size_t v = 0; v < left.size() && v < right.size(); ++v) {
    if (left[v].empty() || left[v].size() != right[v].size()) continue;
    std::vector<cv::Point2f> l, r;
    // Passing the rectification and projection makes the results pixel positions in the rectified
    // image instead of normalised coordinates, so the offsets are in pixels.
    cv::fisheye::undistortPoints(left[v], l, K[0], D[0], R1, P1);
    cv::fisheye::undistortPoints(right[v], r, K[1], D[1], R2, P2);
    for (size_t i = 0; i < l.size(); ++i) {
      const double offset = std::fabs(static_cast<double>(l[i].y) - r[i].y);
      sum += offset;
      figures.max = std::max(figures.max, offset);
      ++figures.pairs;
    }
  }
  if (figures.pairs > 0) figures.mean = sum / figures.pairs;
  return figures;
}

// Works in stages that build on each other: lens parameters per camera, then the pose between the
// cameras, then rectification and its row offsets. A false return or an exception can leave the
// results of earlier stages already replaced.
bool StereoCalibrator::Calibrate() {
  const size_t full = static_cast<size_t>(columns_) * rows_;
  std::vector<cv::Point3f> board;
  board.reserve(full);
  // Board points are listed row by row in the plane z = 0, the order in which the corner search
  // returns its corners. With 30 mm squares, k = 1 and l = 2 give (60, 30, 0). The unit of
  // squareSize_ becomes the unit of T_.
  for (int k = 0; k < rows_; ++k) {
    for (int l = 0; l < columns_; ++l)
      board.emplace_back(static_cast<float>(l * squareSize_), static_cast<float>(k * squareSize_),
                         0.0f);
  }
  const cv::Size size(width_, height_);
  // CALIB_CHECK_COND makes OpenCV throw on ill-conditioned views; Solve catches that, but a direct
  // caller of Calibrate has to do so itself.
  const int monoFlags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_CHECK_COND |
                        cv::fisheye::CALIB_FIX_SKEW;
  for (int c = 0; c < 2; ++c) {
    std::vector<std::vector<cv::Point3f>> objects;
    std::vector<std::vector<cv::Point2f>> images;
    for (const auto& entry : corners_[c]) {
      // One-sided views still count for the camera that saw the board. With 12 views, 3 of them
      // left-only, the left camera uses 12, the right 9 and the stereo stage 9.
      if (entry.size() != full) continue;
      objects.push_back(board);
      images.push_back(entry);
    }
    if (images.empty()) {
      OL_LOG_ERROR("No view of the board in the %s camera", c == 0 ? "left" : "right");
      return false;
    }
    K_[c] = cv::Mat();
    D_[c] = cv::Mat();
    std::vector<cv::Mat> rvecs, tvecs;
    rms_[c] = cv::fisheye::calibrate(objects, images, size, K_[c], D_[c], rvecs, tvecs, monoFlags,
                                     kSolveCriteria);
    double fovx, fovy, aspect;
    cv::Point2d principal;
    // Only the focal length in millimetres is kept, for Store. A focal length of 300 px over a 640
    // px wide image gives 300 * 1.92 / 640 = 0.9 mm.
    cv::calibrationMatrixValues(K_[c], size, kSensorWidthMm, kSensorHeightMm, fovx, fovy,
                                focalMm_[c], principal, aspect);
  }

  std::vector<std::vector<cv::Point3f>> objects;
  std::vector<std::vector<cv::Point2f>> pairs[2];
  for (size_t v = 0; v < corners_[0].size(); ++v) {
    if (corners_[0][v].size() != full || corners_[1][v].size() != full) continue;
    objects.push_back(board);
    pairs[0].push_back(corners_[0][v]);
    pairs[1].push_back(corners_[1][v]);
  }
  if (objects.empty()) {
    OL_LOG_ERROR("No view of the board in both cameras");
    return false;
  }
  R_ = cv::Mat();
  T_ = cv::Mat();
  // The lens parameters are held fixed here, so only the rotation and translation between the
  // cameras are solved for, from views complete on both sides.
  rmsStereo_ = cv::fisheye::stereoCalibrate(
      objects, pairs[0], pairs[1], K_[0], D_[0], K_[1], D_[1], size, R_, T_,
      cv::fisheye::CALIB_FIX_INTRINSIC | cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC |
          cv::fisheye::CALIB_CHECK_COND | cv::fisheye::CALIB_FIX_SKEW,
      kSolveCriteria);
  // Fills Proj_[1], whose fourth column carries the baseline times the focal length; it is stored
  // as P2, the matrix OrvelHMDCam::GetStereoBaseline reads from its settings.
  cv::fisheye::stereoRectify(K_[0], D_[0], K_[1], D_[1], size, R_, T_, Rect_[0], Rect_[1], Proj_[0],
                             Proj_[1], Q_, cv::CALIB_ZERO_DISPARITY, size, 0.0, 1.0);
  epipolar_ = MeasureEpipolar(pairs[0], pairs[1], K_, D_, Rect_[0], Rect_[1], Proj_[0], Proj_[1]);
  return true;
}

// The kept views survive both success and failure, so a caller can add more views after a
// rejection and solve again.
bool StereoCalibrator::Solve(bool writeFile, float focalLengthScale) {
  if (viewCount_ < kMinViews) {
    OL_LOG_ERROR("Calibration needs %d views, has %d", kMinViews, viewCount_);
    return false;
  }
  bool calibrated = false;
  try {
    calibrated = Calibrate();
  } catch (const cv::Exception& e) {
    // Ill-conditioned views make the fisheye routines give up.
    OL_LOG_ERROR("Calibration failed: %s", e.what());
  }
  if (!calibrated) return false;
  OL_LOG_INFO(
      "Calibration RMS left %.4f right %.4f stereo %.4f; rectified row offset mean %.4f "
      "max %.4f px over %d corner pairs",
      rms_[0], rms_[1], rmsStereo_, epipolar_.mean, epipolar_.max, epipolar_.pairs);
  // The limits are inclusive, so a stereo RMS of exactly 0.5 passes, while NaN or infinity is
  // rejected. The row offsets are only logged and have no part in the decision.
  const bool accepted = std::isfinite(rms_[0]) && std::isfinite(rms_[1]) &&
                        std::isfinite(rmsStereo_) && rms_[0] <= kMaxRmsMono &&
                        rms_[1] <= kMaxRmsMono && rmsStereo_ <= kMaxRmsStereo;
  if (!accepted) {
    OL_LOG_ERROR("Calibration rejected: RMS above the limits (%.1f, %.1f, %.1f)", kMaxRmsMono,
                 kMaxRmsMono, kMaxRmsStereo);
    return false;
  }
  return Store(writeFile, focalLengthScale);
}

bool StereoCalibrator::Store(bool writeFile, float focalLengthScale) {
  OLHMD::OrvelHMDSetting setting;
  setting.DeviceID = "Lumora R7";
  char buildId[64] = {};
  olGetBuildVersion(buildId, sizeof buildId);
  setting.CalibrationID = buildId;
  setting.PixelSizeW = width_;
  setting.PixelSizeH = height_;
  // Assigning a cv::Mat shares its data, so the clones keep the setting independent of this
  // calibrator's results.
  setting.LeftCameraInstric = K_[0].clone();
  setting.RightCameraInstric = K_[1].clone();
  setting.LeftCameraDistortion = D_[0].clone();
  setting.RightCameraDistortion = D_[1].clone();
  setting.R1 = Rect_[0].clone();
  setting.R2 = Rect_[1].clone();
  setting.P1 = Proj_[0].clone();
  setting.P2 = Proj_[1].clone();
  // The stored translation is R_ * T_, which differs from the T_ that T() returns.
  setting.T = R_ * T_;
  setting.SetFocalLength = focalLengthScale;
  setting.FPLeft = static_cast<float>(focalMm_[0]);
  setting.FPRight = static_cast<float>(focalMm_[1]);

  auto& clock = orvel::platform::GetClock();
  clock.SleepMs(50);
  // A flash failure does not stop the file from being written. The result is false if either write
  // fails, so false does not mean that nothing was stored.
  bool stored = setting.WriteConfig(false);
  if (!stored) OL_LOG_ERROR("Calibration not stored in the headset flash");
  if (writeFile) {
    clock.SleepMs(50);
    if (!setting.WriteConfig(true)) {
      OL_LOG_ERROR("Calibration not written to %s", kCalibrationFileName);
      stored = false;
    }
  }
  return stored;
}

namespace {

// Owns the only calibrator. The pointer returned by bxCalibInitialize dangles after bxCalibClose
// or another bxCalibInitialize.
std::unique_ptr<StereoCalibrator> g_StereoCalibrator;

}  // namespace

extern "C" {

StereoCalibrator* bxCalibInitialize(int width, int height, int boardColumns, int boardRows,
                                    double squareSize) {
  // The old calibrator and its views are released first, so if building the new one throws, none
  // is left.
  g_StereoCalibrator.reset();
  g_StereoCalibrator =
      std::make_unique<StereoCalibrator>(width, height, boardColumns, boardRows, squareSize);
  return g_StereoCalibrator.get();
}

void bxCalibClose() { g_StereoCalibrator.reset(); }

// Returns a ViewResult value; 0 stands both for a board not found and for any error, with
// exceptions caught here so that they do not cross the C interface.
int bxCalibFindChess(int saveImages, int acceptOneSide) {
  if (!g_StereoCalibrator) return 0;
  OrvelHMDCam* cam = bxOrvelHMDCamObject();
  if (cam == nullptr || !cam->IsOpen()) {
    OL_LOG_ERROR("Chessboard search needs the open stereo camera");
    return 0;
  }
  // FindChess reads the slots using the calibrator's own size, so a larger calibrator would read
  // past the end of the camera's images. A pixel size of 1 rules out the colour camera.
  if (cam->PixelSize() != 1 || cam->Width() != g_StereoCalibrator->Width() ||
      cam->Height() != g_StereoCalibrator->Height()) {
    OL_LOG_ERROR("Stereo camera images are %dx%d, the calibrator expects %dx%d", cam->Width(),
                 cam->Height(), g_StereoCalibrator->Width(), g_StereoCalibrator->Height());
    return 0;
  }
  try {
    cam->PreStoreCamData();
    // Slots 4 and 5 hold the raw parity-0 pair. Calibration needs raw images, as the undistorted
    // ones in slots 0 and 1 already have an earlier calibration applied.
    const uint8_t* left = cam->Slot(4);
    const uint8_t* right = cam->Slot(5);
    if (left == nullptr || right == nullptr) return 0;
    return g_StereoCalibrator->FindChess(left, right, saveImages != 0, acceptOneSide != 0);
  } catch (const std::exception& e) {
    OL_LOG_ERROR("Chessboard search failed: %s", e.what());
    return 0;
  }
}

int bxCalibFindChessFromFile(const char* leftPath, const char* rightPath, int saveImages,
                             int acceptOneSide) {
  if (!g_StereoCalibrator) return 0;
  if (leftPath == nullptr || rightPath == nullptr) return 0;
  try {
    const cv::Mat left = cv::imread(leftPath, cv::IMREAD_GRAYSCALE);
    const cv::Mat right = cv::imread(rightPath, cv::IMREAD_GRAYSCALE);
    // imread reports an unreadable file as an empty image, not as an exception.
    if (left.empty() || right.empty()) {
      OL_LOG_ERROR("Cannot read the image %s", left.empty() ? leftPath : rightPath);
      return 0;
    }
    const cv::Size want(g_StereoCalibrator->Width(), g_StereoCalibrator->Height());
    if (left.size() != want || right.size() != want) {
      const cv::Mat& odd = left.size() != want ? left : right;
      OL_LOG_ERROR("Image %s is %dx%d, the calibrator expects %dx%d",
                   left.size() != want ? leftPath : rightPath, odd.cols, odd.rows, want.width,
                   want.height);
      return 0;
    }
    // FindChess gets a bare pointer and assumes packed rows; cloning removes any row padding.
    const cv::Mat l = left.isContinuous() ? left : left.clone();
    const cv::Mat r = right.isContinuous() ? right : right.clone();
    return g_StereoCalibrator->FindChess(l.data, r.data, saveImages != 0, acceptOneSide != 0);
  } catch (const std::exception& e) {
    OL_LOG_ERROR("Chessboard search failed: %s", e.what());
    return 0;
  }
}

bool bxCalibSolveStereoParameter(int writeFile, float focalLengthScale) {
  if (!g_StereoCalibrator) return false;
  try {
    return g_StereoCalibrator->Solve(writeFile != 0, focalLengthScale);
  } catch (const std::exception& e) {
    OL_LOG_ERROR("Calibration failed: %s", e.what());
    return false;
  }
}

// -1 means there is no calibrator, 0 one without views yet.
int bxCalibGetImageCount() { return g_StereoCalibrator ? g_StereoCalibrator->ViewCount() : -1; }

}  // extern "C"
