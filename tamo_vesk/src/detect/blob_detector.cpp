// LED blob detection: threshold ladder with merging, contour filters, adaptive crop and shape.
#include "detect/blob_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "core/tictoc.h"

namespace blob {
namespace {

constexpr char kStageDetect[] = "1.1.3. detect";
constexpr char kStageDetect0[] = "1.1.3.0 detect";
constexpr char kStageDetect1[] = "1.1.3.1 detect";
constexpr char kStageDetect2[] = "1.1.3.2 detect";

std::shared_ptr<void> StartStage(const char* name) {
  TICTOC::tictoc::GetInstance().tic(name);
  return TICTOC::TocOnExit(name);
}

using Group = std::vector<BlobCenter>;  // ascending radius; empty once discarded

// Merges one pass's centres into the groups that existed before the pass.
void MergePass(const std::vector<BlobCenter>& centers, bool erodedPass, double minDist,
               std::vector<Group>& groups) {
  const size_t existing = groups.size();
  std::vector<Group> fresh;
  for (const BlobCenter& c : centers) {
    bool consumed = false;
    for (size_t g = 0; g < existing && !consumed; ++g) {
      Group& group = groups[g];
      if (group.empty()) continue;
      const BlobCenter& m = group[group.size() / 2];
      // The distance is at least the larger coordinate difference, so a group that far away in
      // x or y is not near.
      const double reach = std::max({minDist, m.radius, c.radius});
      if (std::fabs(m.location.x - c.location.x) >= reach ||
          std::fabs(m.location.y - c.location.y) >= reach) {
        continue;
      }
      const double d = cv::norm(m.location - c.location);
      const bool near = d < minDist || d < m.radius || d < c.radius;
      if (!near) continue;
      const bool higher = erodedPass ? c.threshold >= m.threshold : c.threshold > m.threshold;
      if (d > 1.2 && higher) {
        group.clear();
        continue;
      }
      auto at = std::upper_bound(group.begin(), group.end(), c.radius,
                                 [](double r, const BlobCenter& b) { return r < b.radius; });
      group.insert(at, c);
      consumed = true;
    }
    if (!consumed) fresh.push_back(Group{c});
  }
  for (Group& g : fresh) groups.push_back(std::move(g));
}

// Position of the first non-zero byte of p[0, n), or n; eight bytes at a time over dark runs.
int FirstLit(const uchar* p, int n) {
  int i = 0;
  for (uint64_t word = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    if (word != 0) break;
  }
  while (i < n && p[i] == 0) ++i;
  return i;
}

// Position of the last non-zero byte of p[0, n), or -1.
int LastLit(const uchar* p, int n) {
  int i = n;
  for (uint64_t word = 0; i >= 8; i -= 8) {
    std::memcpy(&word, p + i - 8, 8);
    if (word != 0) break;
  }
  while (i > 0 && p[i - 1] == 0) --i;
  return i - 1;
}

// Bounding box of the non-zero pixels of a binary image, searched inside `within` (which holds
// them all); an empty rectangle when there are none.
cv::Rect LitBounds(const cv::Mat& binary, const cv::Rect& within) {
  int top = -1, bottom = -1, left = within.width, right = -1;
  for (int r = within.y; r < within.y + within.height; ++r) {
    const uchar* row = binary.ptr<uchar>(r) + within.x;
    const int first = FirstLit(row, within.width);
    if (first == within.width) continue;
    if (top < 0) top = r;
    bottom = r;
    left = std::min(left, first);
    right = std::max(right, LastLit(row, within.width));
  }
  if (top < 0) return cv::Rect();
  return cv::Rect(within.x + left, top, right - left + 1, bottom - top + 1);
}

// The view findBlobs searches: the lit part, or one dark pixel when nothing is lit.
cv::Mat LitView(const cv::Mat& binary, const cv::Rect& lit) {
  if (binary.empty()) return binary;
  return lit.empty() ? binary(cv::Rect(0, 0, 1, 1)) : binary(lit);
}

}  // namespace

TAMO_BlobDetector::TAMO_BlobDetector(const cv::SimpleBlobDetector::Params& params)
    : params_(params) {}

void TAMO_BlobDetector::detect(const cv::SimpleBlobDetector::Params& params, cv::InputArray image,
                               std::vector<cv::KeyPoint>& keypoints,
                               std::vector<double>& peakThresholds, cv::InputArray mask) {
  auto TocOnExit_Detect = StartStage(kStageDetect);
  params_ = params;
  keypoints.clear();
  if (params_.minRepeatability == 0) {
    cv::error(cv::Error::StsAssert, "params.minRepeatability != 0",
              "blob::TAMO_BlobDetector::detect", __FILE__, __LINE__);
  }

  cv::Mat grey;
  {
    auto TocOnExit_Detect0 = StartStage(kStageDetect0);
    const cv::Mat in = image.getMat();
    if (in.channels() == 3 || in.channels() == 4) {
      cv::cvtColor(in, grey, cv::COLOR_BGR2GRAY);
    } else {
      grey = in;
    }
    if (grey.type() != CV_8UC1) {
      cv::error(cv::Error::StsUnsupportedFormat, "Blob detector only supports 8-bit images!",
                "blob::TAMO_BlobDetector::detect", __FILE__, __LINE__);
    }
  }

  std::vector<Group> groups;
  {
    auto TocOnExit_Detect1 = StartStage(kStageDetect1);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::Mat binary, eroded, erodedGrey;
    std::vector<BlobCenter> centers;
    // Each binary image goes to findBlobs as the view of its lit part (contours come back in
    // whole-image coordinates). The lit part of a threshold lies inside that of the threshold
    // before, so the search for it narrows as the ladder climbs, and since both binary images
    // are already dark outside it, only that part of them is thresholded again.
    cv::Rect lit(0, 0, grey.cols, grey.rows);
    double t = params_.minThreshold;
    // The first threshold writes the whole binary image, later ones only the part lit before.
    auto rethreshold = [&t](const cv::Mat& source, cv::Mat& binaryImage, const cv::Rect& before) {
      if (binaryImage.empty()) {
        cv::threshold(source, binaryImage, t, 255, cv::THRESH_BINARY);
      } else if (!before.empty()) {
        cv::Mat part = binaryImage(before);
        cv::threshold(source(before), part, t, 255, cv::THRESH_BINARY);
      }
    };
    while (t < params_.maxThreshold) {
      const cv::Rect before = lit;
      rethreshold(grey, binary, before);
      lit = LitBounds(binary, before);
      findBlobs(t, LitView(binary, lit), centers);
      for (BlobCenter& c : centers) c.threshold = t;
      MergePass(centers, false, params_.minDistBetweenBlobs, groups);
      if (t > 50) {
        // Eroding the binary image equals thresholding the eroded grey image (both take the
        // minimum of the 3 x 3 neighbourhood, the border counting as lit), so the grey image is
        // eroded once for all thresholds.
        if (erodedGrey.empty()) {
          cv::erode(grey, erodedGrey, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                    cv::morphologyDefaultBorderValue());
        }
        rethreshold(erodedGrey, eroded, before);
        findBlobs(t, LitView(eroded, LitBounds(eroded, lit)), centers);
        for (BlobCenter& c : centers) c.threshold = t;
        MergePass(centers, true, params_.minDistBetweenBlobs, groups);
      }
      if (t < 50) {
        t += params_.thresholdStep;
      } else if (t < 150) {
        t += 2 * params_.thresholdStep;
      } else {
        t += 3 * params_.thresholdStep;
      }
    }
  }

  auto TocOnExit_Detect2 = StartStage(kStageDetect2);
  for (const Group& group : groups) {
    if (group.size() < params_.minRepeatability) continue;
    cv::Point2d sum(0, 0);
    double norm = 0.0, peak = -std::numeric_limits<double>::infinity();
    for (const BlobCenter& c : group) {
      sum += c.confidence * c.location;
      norm += c.confidence;
      peak = std::max(peak, c.threshold);
    }
    sum *= 1.0 / norm;
    keypoints.emplace_back(cv::Point2f(static_cast<float>(sum.x), static_cast<float>(sum.y)),
                           static_cast<float>(group[group.size() / 2].radius * 2.0));
    peakThresholds.push_back(peak);
  }
  if (!mask.empty()) {
    // Filter key points and their thresholds together.
    const cv::Mat m = mask.getMat();
    std::vector<cv::KeyPoint> kept;
    std::vector<double> keptPeaks;
    const size_t first = peakThresholds.size() - keypoints.size();
    for (size_t i = 0; i < keypoints.size(); ++i) {
      std::vector<cv::KeyPoint> one{keypoints[i]};
      cv::KeyPointsFilter::runByPixelsMask(one, m);
      if (one.empty()) continue;
      kept.push_back(keypoints[i]);
      keptPeaks.push_back(peakThresholds[first + i]);
    }
    keypoints = std::move(kept);
    peakThresholds.resize(first);
    peakThresholds.insert(peakThresholds.end(), keptPeaks.begin(), keptPeaks.end());
  }
}

void TAMO_BlobDetector::findBlobs(double threshold, cv::InputArray binaryImage,
                                  std::vector<BlobCenter>& centers) {
  centers.clear();
  // A view into a larger image is searched in place and reported in the larger image's
  // coordinates; the colour test reads the larger image.
  const cv::Mat view = binaryImage.getMat();
  cv::Mat binary = view;
  cv::Point offset;
  if (view.isSubmatrix()) {
    cv::Size wholeSize;
    view.locateROI(wholeSize, offset);
    binary.adjustROI(offset.y, wholeSize.height - offset.y - view.rows, offset.x,
                     wholeSize.width - offset.x - view.cols);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(view, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, offset);

  for (const std::vector<cv::Point>& contour : contours) {
    BlobCenter center;
    center.confidence = 1.0;
    const cv::Moments moms = cv::moments(contour);
    const double area = moms.m00;
    if (params_.filterByArea && (area < params_.minArea || area >= params_.maxArea)) continue;
    // The filters all have to pass; the cheap ones run first.
    if (params_.filterByInertia) {
      const double denominator =
          std::sqrt(std::pow(2 * moms.mu11, 2) + std::pow(moms.mu20 - moms.mu02, 2));
      double ratio = 1.0;
      if (denominator > 0.01) {
        const double cosmin = (moms.mu20 - moms.mu02) / denominator;
        const double sinmin = 2 * moms.mu11 / denominator;
        const double imin = 0.5 * (moms.mu20 + moms.mu02) - 0.5 * (moms.mu20 - moms.mu02) * cosmin -
                            moms.mu11 * sinmin;
        const double imax = 0.5 * (moms.mu20 + moms.mu02) + 0.5 * (moms.mu20 - moms.mu02) * cosmin +
                            moms.mu11 * sinmin;
        ratio = imin / imax;
      }
      if (ratio < params_.minInertiaRatio || ratio >= params_.maxInertiaRatio) continue;
      center.confidence = ratio * ratio;
    }
    bool pointBlob = false;  // a single bright pixel
    if (area != 0) {
      center.location = cv::Point2d(moms.m10 / area, moms.m01 / area);
    } else if (contour.size() == 1 && threshold > 200) {
      center.location = cv::Point2d(contour[0].x, contour[0].y);
      pointBlob = true;
    } else {
      continue;
    }
    if (params_.filterByColor) {
      const int row = cvRound(center.location.y), col = cvRound(center.location.x);
      // A degenerate contour can put its centroid off the image: no pixel to test, no blob.
      if (row < 0 || col < 0 || row >= binary.rows || col >= binary.cols) continue;
      if (binary.at<uchar>(row, col) != params_.blobColor) continue;
    }
    if (params_.filterByCircularity) {
      const double perimeter = cv::arcLength(contour, true);
      const double ratio = 4 * CV_PI * area / (perimeter * perimeter);
      if (ratio < params_.minCircularity || ratio >= params_.maxCircularity) continue;
    }
    if (params_.filterByConvexity) {
      std::vector<cv::Point> hull;
      cv::convexHull(contour, hull);
      const double contourArea = cv::contourArea(contour);
      const double hullArea = cv::contourArea(hull);
      if (std::fabs(hullArea) < std::numeric_limits<double>::epsilon()) continue;
      const double ratio = contourArea / hullArea;
      if (ratio < params_.minConvexity || ratio >= params_.maxConvexity) continue;
    }
    if (pointBlob || area <= 0.001) {
      center.radius = 0.8;
    } else {
      std::vector<double> dists;
      dists.reserve(contour.size());
      for (const cv::Point& p : contour)
        dists.push_back(cv::norm(center.location - cv::Point2d(p)));
      // The median: the middle value, or the mean of the two middle values.
      const size_t n = dists.size();
      const auto upper = dists.begin() + std::ptrdiff_t(n / 2);
      std::nth_element(dists.begin(), upper, dists.end());
      const double lower = n % 2 == 1 ? *upper : *std::max_element(dists.begin(), upper);
      center.radius = (*upper + lower) / 2.0;
    }
    centers.push_back(center);
  }
}

}  // namespace blob

namespace tamo_hand {

AdaptiveBlobDetector::AdaptiveBlobDetector() {
  params_.thresholdStep = 10;
  params_.minThreshold = 10;
  params_.maxThreshold = 255;
  params_.minRepeatability = 2;
  params_.minDistBetweenBlobs = 2.0f;
  params_.blobColor = 255;
  params_.filterByArea = true;
  params_.minArea = 1;
  params_.maxArea = 8000;
  params_.filterByCircularity = true;
  params_.minCircularity = 0.5f;
  params_.filterByInertia = true;
  params_.minInertiaRatio = 0.04f;
  params_.filterByConvexity = true;
  params_.minConvexity = 0.5f;
  detector_ = std::make_shared<blob::TAMO_BlobDetector>(params_);
}

void AdaptiveBlobDetector::SetReferenceSizes(const std::vector<float>& sizes) {
  for (size_t i = 0; i < sizes.size() && i < kCameras; ++i) referenceSizes_[i] = sizes[i];
}

void AdaptiveBlobDetector::Detect(int camera, const cv::Mat& image,
                                  std::vector<cv::KeyPoint>& keypoints) {
  cv::Mat work = image.clone();  // continuous
  if (work.type() == CV_8UC3 || work.type() == CV_8UC4) {
    cv::cvtColor(work, work, cv::COLOR_BGR2GRAY);
  } else if (!work.empty() && work.type() != CV_8UC1) {
    // The detector raises its error for input of another depth.
    std::vector<double> peaks;
    detector_->detect(params_, work, keypoints, peaks);
    return;
  }
  const int bright =
      static_cast<int>(params_.minThreshold) * static_cast<int>(params_.minRepeatability);
  int minRow = work.rows, maxRow = -1, minCol = work.cols, maxCol = -1;
  for (int r = 0; r < work.rows; ++r) {
    const uchar* row = work.ptr<uchar>(r);
    for (int c = 0; c < work.cols; ++c) {
      if (row[c] > bright) {
        minRow = std::min(minRow, r);
        maxRow = std::max(maxRow, r);
        minCol = std::min(minCol, c);
        maxCol = std::max(maxCol, c);
      }
    }
  }
  if (maxRow < 0) return;
  const int x0 = std::max(minCol - 10, 0), y0 = std::max(minRow - 10, 0);
  const int x1 = std::min(work.cols, maxCol + 10), y1 = std::min(work.rows, maxRow + 10);
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return;
  work = work(cv::Rect(x0, y0, x1 - x0, y1 - y0));

  const float w = (camera >= 0 && camera < kCameras) ? referenceSizes_[camera] : 0.0f;
  double s = 1.0;
  if (w <= 0) {
    params_.minCircularity = 0.5f;
    params_.minConvexity = 0.5f;
  } else if (w < 3.4f) {
    params_.minCircularity = 0.5f;
    cv::resize(work, work, cv::Size(work.cols * 2, work.rows * 2), 0, 0, cv::INTER_LINEAR);
    s = 2.0;
  } else if (w < 6.9f) {
    params_.minCircularity = 0.5f;
    params_.minConvexity = 0.5f;
  } else if (w < 10.02f) {
    params_.minCircularity = (w - 6.9f) * 0.2f / (10.02f - 6.9f) + 0.3f;
    params_.minConvexity = 0.35f;
  } else if (w < 21.55f) {
    params_.minCircularity = 0.2f;
    params_.minConvexity = 0.2f;
  } else {
    params_.minCircularity = 0.1f;
    params_.minConvexity = 0.1f;
  }

  std::vector<double> peaks;
  detector_->detect(params_, work, keypoints, peaks);
  float largest = -1.0f;
  // Pixel centres of the enlarged image sit at (x + 0.5) / s - 0.5 of the crop (cv::resize's
  // convention); x / s alone would shift every enlarged blob by a quarter pixel.
  const double shift = 0.5 / s - 0.5;
  for (cv::KeyPoint& kp : keypoints) {
    kp.pt.x = static_cast<float>(kp.pt.x / s + shift + x0);
    kp.pt.y = static_cast<float>(kp.pt.y / s + shift + y0);
    kp.size = static_cast<float>(kp.size / s);
    largest = std::max(largest, kp.size);
  }
  for (size_t i = 0; i < keypoints.size(); ++i) {
    if (peaks[i] < 60) keypoints[i].size = 1.0f;
  }
  if (camera >= 0 && camera < kCameras) referenceSizes_[camera] = largest;
}

}  // namespace tamo_hand
