// The global projection check: a hand's LED model through its predicted pose into one camera,
// the LEDs that face the camera kept as that camera's projected-LED map.
#include <cmath>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>

#include "core/id_rec.h"

namespace tamo_hand {
namespace {

// Projects one hand's LEDs into one camera and keeps those turned far enough towards it.
// ProjectHandModel empties the camera's maps, then has SelectCameraAndHand load the model,
// intrinsics, distortion and extrinsic into members that the rest of the projection reads, so
// selection must succeed first. Each LED then passes a finiteness test and the view angle test
// before it enters the map. The drawing helpers at the end show the kept pixels on the camera
// image.
constexpr double kWideSpreadPx = 540.0;

bool Finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

bool IDRec::SelectCameraAndHand(int c, int n) {
  // Cameras count from 0 but hands from 1. Every check comes before the first member is written,
  // so a false return leaves the previous selection in place.
  if (c < 0 || n < 1 || n > 2) return false;
  const auto& K = calibration_.cameraIntrinsics;
  const auto& D = calibration_.cameraDistortion;
  if (size_t(c) >= K.size() || size_t(c) >= D.size() || K[size_t(c)].size() < 4 ||
      D[size_t(c)].size() < 4) {
    return false;
  }
  const auto& k = K[size_t(c)];
  // A slot without a calibrated camera (zero focal lengths in the converted head.yaml) has no
  // projection: its maps stay empty.
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(k[size_t(i)])) return false;
  }
  if (k[0] == 0.0f || k[1] == 0.0f) return false;
  // Camera 0 has no entry in cameraToCamera, so camera c reads entry c - 1: camera 2 uses
  // cameraToCamera[1].
  if (c > 0 && size_t(c - 1) >= cameraToCamera.size()) return false;

  currentPoints = points_[n - 1];
  currentNormals = normals_[n - 1];
  cameraMatrix = (cv::Mat_<double>(3, 3) << k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
  const auto& d = D[size_t(c)];
  distortion = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
  currentExtrinsic = c > 0 ? cameraToCamera[size_t(c - 1)] : QuatTransformation();
  return true;
}

float IDRec::LedViewAngle(int n, const PoseVec7& cameraFromModel, int id) const {
  return LedViewAngleAt(n, PoseVec7ToTransformation(cameraFromModel), id);
}

float IDRec::LedViewAngleAt(int n, const QuatTransformation& T, int id) const {
  if (n < 1 || n > 2 || id < 1 || size_t(id) > points_[n - 1].size() ||
      size_t(id) > normals_[n - 1].size()) {
    // LED ids count from 1. An id outside the model gets 0 degrees, the value of a normal pointing
    // straight away from the camera.
    return 0.0f;
  }
  const cv::Point3d& p = points_[n - 1][size_t(id - 1)];
  const cv::Point3d& v = normals_[n - 1][size_t(id - 1)];
  const Eigen::Vector3d q = T * Eigen::Vector3d(p.x, p.y, p.z);
  // A normal is a direction, so it is rotated but not translated.
  const Eigen::Vector3d w = T.Rotation() * Eigen::Vector3d(v.x, v.y, v.z);
  // Angle between the camera-to-LED ray and the normal, with lengths divided out. An LED at (0, 0,
  // 1) with normal (0, 0, -1) gives a cosine of -1, so 180 degrees: larger means facing the camera
  // more.
  return float(std::acos(w.dot(q) / (q.norm() * w.norm())) * 180.0 / M_PI);
}

void IDRec::ProjectHandModel(TrackingFrame& frame) {
  const int n = frame.handNumber, c = frame.cameraIndex;
  if (n < 1 || n > 2 || c < 0 || size_t(c) >= frame.predictedLeds.size() ||
      size_t(c) >= frame.predictedLedsCopy.size() || size_t(c) >= frame.cameraFromModel.size()) {
    return;
  }
  auto& map = frame.predictedLeds[size_t(c)];
  // Cleared before the selection, so a camera that cannot be selected ends with empty maps and not
  // those of an earlier call.
  map.clear();
  frame.predictedLedsCopy[size_t(c)].clear();
  if (!SelectCameraAndHand(c, n)) return;

  const QuatTransformation T_pose = PoseVec7ToTransformation(frame.state.cameraInHand);
  frame.cameraFromModel[size_t(c)] =
      TransformationToPoseVec7((T_pose * currentExtrinsic).Inverse());
  const PoseVec7& stored = frame.cameraFromModel[size_t(c)];
  // Rebuilt from the stored vector so that projection and view angle test use the very pose the
  // frame keeps.
  const QuatTransformation T = PoseVec7ToTransformation(stored);

  std::vector<cv::Point2f> normalized;
  normalized.reserve(currentPoints.size());
  for (const auto& p : currentPoints) {
    const Eigen::Vector3d q = T * Eigen::Vector3d(p.x, p.y, p.z);
    normalized.emplace_back(float(q.x() / q.z()), float(q.y() / q.z()));
  }
  std::vector<cv::Point2f> distorted;
  if (!normalized.empty())
    cv::fisheye::distortPoints(normalized, distorted, cameraMatrix, distortion, 0);

  std::vector<cv::Point2f> visible;
  for (size_t j = 0; j < normalized.size(); ++j) {
    const int id = int(j) + 1;
    // A pose that is not finite (or an LED in the camera's plane) projects nowhere.
    if (!Finite(normalized[j]) || !Finite(distorted[j])) continue;
    const float a = LedViewAngle(n, stored, id);
    // The negated comparison also drops an LED whose angle is NaN.
    if (!(a >= minViewAngle)) continue;
    ProjectedLed led;
    led.id = id;
    led.pixel = led.shiftedPixel = distorted[j];
    led.normalized = normalized[j];
    led.modelPoint = Eigen::Vector3d(currentPoints[j].x, currentPoints[j].y, currentPoints[j].z);
    led.viewAngle = a;
    map[id] = led;
    visible.push_back(distorted[j]);
  }
  for (const auto& p : visible) {
    // Distances are taken from the first visible LED only, not between all pairs. With that LED at
    // x = 100, one at x = 641 in the same row is 541 px away and flags the camera; the break keeps
    // it to one entry per call.
    if (cv::norm(p - visible.front()) > kWideSpreadPx) {
      wideSpreadCameras[n - 1].push_back(c);
      break;
    }
  }
  frame.predictedLedsCopy[size_t(c)] = map;
  if (projectionOption && size_t(c) < frame.images.size())
    ShowPoints(frame.images[size_t(c)], visible, "GP-Proj");
  if (frame.predictedLedsCopy[size_t(c)].size() < 3) {
    std::cout << "INFO=Proj2D is less||num=" << frame.predictedLedsCopy[size_t(c)].size()
              << std::endl;
  }
}

cv::Mat ShowPoints(const cv::Mat& image, const std::vector<cv::Point2f>& points,
                   const std::string& window) {
  std::vector<cv::KeyPoint> keyPoints;
  keyPoints.reserve(points.size());
  for (const auto& p : points) keyPoints.emplace_back(p, 1.0f, -1.0f, 0.0f, 0, -1);
  return ShowKeyPoints(image, keyPoints, window);
}

cv::Mat ShowKeyPoints(const cv::Mat& image, const std::vector<cv::KeyPoint>& keyPoints,
                      const std::string& window) {
  cv::namedWindow(window, cv::WINDOW_NORMAL);
  cv::resizeWindow(window, image.cols, image.rows);
  cv::Mat drawn;
  cv::drawKeypoints(image, keyPoints, drawn, cv::Scalar(255, 0, 255),
                    cv::DrawMatchesFlags::DRAW_RICH_KEYPOINTS);
  cv::imshow(window, drawn);
  // HighGUI paints windows while it handles events, so without this short wait the image would not
  // appear.
  cv::waitKey(1);
  return drawn;
}

}  // namespace tamo_hand
