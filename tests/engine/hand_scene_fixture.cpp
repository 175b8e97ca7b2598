// Rendered controller scenes for the pose-recovery tests.
#include "hand_scene_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "engine_fixture.h"

namespace engine_test {

using tamo_hand::QuatTransformation;

// Arrays here are indexed by hand - 1, while the functions below take hand numbers 1 and 2. Camera
// indices start at 0 throughout.
HandScene::HandScene() : calib(kHead, kLeft, kRight) {
  for (int h = 0; h < 2; ++h) {
    const auto& m = calib.ledModels[h];
    const auto& n = calib.ledNormals[h];
    // The LED tables are flat lists of x, y, z. Writing the bound as k + 2 < size() avoids
    // unsigned wrap-around on an empty table and ignores an incomplete triple at the end.
    for (size_t k = 0; k + 2 < m.size(); k += 3)
      ledPoints[h].emplace_back(m[k], m[k + 1], m[k + 2]);
    for (size_t k = 0; k + 2 < n.size(); k += 3)
      ledNormals[h].emplace_back(n[k], n[k + 1], n[k + 2]);
    T_B_GP[h] = tamo_hand::Matrix4fToTransformation(calib.T_B_GP[h]);
  }
  for (int c = 0; c < 2; ++c) {
    const auto& k = calib.cameraIntrinsics[c];
    const auto& d = calib.cameraDistortion[c];
    // The camera constructor takes the four distortion coefficients first and then fx, fy, cx, cy,
    // the reverse of the order in which the two rows are read here.
    cameras.emplace_back("cam" + std::to_string(c), d[0], d[1], d[2], d[3], k[0], k[1], k[2], k[3]);
    T_B_C.push_back(tamo_hand::Matrix4fToTransformation(calib.T_B_C[c]));
  }
}

QuatTransformation HandScene::CameraFromModel(int hand, int camera, const QuatTransformation& T_W_B,
                                              const QuatTransformation& T_W_H) const {
  // T_W_B * T_B_C places the camera in the world, and T_W_H * T_B_GP places the LED model there.
  // Inverting the first and multiplying by the second takes model points straight into the camera
  // frame.
  return (T_W_B * T_B_C[camera]).Inverse() * T_W_H * T_B_GP[hand - 1];
}

QuatTransformation HandScene::HandFromCameraPose(int hand, int camera,
                                                 const QuatTransformation& T_W_B,
                                                 const QuatTransformation& T_C_GP) const {
  // Undoes CameraFromModel: fed with its result for the same hand, camera and T_W_B, this gives
  // T_W_H back up to rounding.
  return T_W_B * T_B_C[camera] * T_C_GP * T_B_GP[hand - 1].Inverse();
}

tamo_hand::TrackingFrame EmptyFrame(double timeMs) {
  // The two entries share one pixel buffer, because copying a cv::Mat copies only its header.
  // Treat these images as read-only, or clone them before drawing.
  std::vector<cv::Mat> images(2, cv::Mat::zeros(480, 640, CV_8UC1));
  tamo_hand::TrackingFrame f(timeMs, images, 0);
  // RenderHand writes to predictedPose, projectedLeds and observations by index without resizing
  // them, so each needs its two camera slots from here.
  for (int h = 0; h < 2; ++h) {
    f.pair.predictedPose[h].assign(2, tamo_hand::PoseVec7{});
    f.pair.projectedLeds[h].assign(2, {});
  }
  f.pair.observations.resize(2);
  return f;
}

namespace {

bool Project(const HandScene& scene, int camera, const Eigen::Vector3d& X, cv::Point2f& pixel) {
  // The fisheye model also gives a pixel for points behind the camera, so they have to be rejected
  // by depth before projecting. This also keeps the later divisions by z valid.
  if (X.z() <= 0.0) return false;
  double P[3] = {X.x(), X.y(), X.z()}, uv[2];
  scene.cameras[camera].Project(P, uv);
  pixel = cv::Point2f(float(uv[0]), float(uv[1]));
  // The upper bounds are exclusive: u = 640 is outside. The pixel is written even when the point
  // falls outside the image, so callers must go by the return value.
  return uv[0] >= 0.0 && uv[0] < 640.0 && uv[1] >= 0.0 && uv[1] < 480.0;
}

float ViewAngleDeg(const Eigen::Vector3d& normal_C, const Eigen::Vector3d& X) {
  // Measured between the LED normal and the ray from the camera to the LED: 180 degrees faces the
  // camera squarely, 90 is edge-on and less faces away. The clamp keeps acos from returning NaN
  // when rounding pushes the cosine just past 1.
  const double c = normal_C.normalized().dot(X.normalized());
  return float(std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / M_PI);
}

tamo_hand::BlobObservation Blob(const HandScene& scene, int camera, cv::Point2f pixel, float size,
                                int label) {
  tamo_hand::BlobObservation b;
  b.keyPoint = cv::KeyPoint(pixel, size);
  const double uv[2] = {pixel.x, pixel.y};
  double ray[3], undistorted[2];
  scene.cameras[camera].Lift(uv, ray, undistorted);
  b.undistortedPixel = cv::Point2f(float(undistorted[0]), float(undistorted[1]));
  // Lift returns a unit ray; dividing by its z moves it to the plane z = 1, the same form as
  // ProjectedLed::normalized. The blob's index is left for the caller to set.
  b.normalizedPoint = cv::Point2f(float(ray[0] / ray[2]), float(ray[1] / ray[2]));
  b.label = label;
  return b;
}

}  // namespace

std::map<int, tamo_hand::ProjectedLed> ProjectLeds(const HandScene& scene, int hand, int camera,
                                                   const QuatTransformation& T_C_GP) {
  std::map<int, tamo_hand::ProjectedLed> leds;
  const auto& points = scene.ledPoints[hand - 1];
  const auto& normals = scene.ledNormals[hand - 1];
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d P(points[i].x, points[i].y, points[i].z);
    const Eigen::Vector3d X = T_C_GP.Transform(P);
    cv::Point2f pixel;
    // Only depth and image bounds remove an LED here. Those facing away stay in the map with their
    // viewAngle, unlike in RenderHand, which skips them.
    if (!Project(scene, camera, X, pixel)) continue;
    tamo_hand::ProjectedLed led;
    // Ids start at 1 because 0 marks a stray blob in RenderTruth::blobIds.
    led.id = int(i) + 1;
    led.pixel = led.shiftedPixel = pixel;
    led.normalized = cv::Point2f(float(X.x() / X.z()), float(X.y() / X.z()));
    led.modelPoint = P;
    const Eigen::Vector3d n(normals[i].x, normals[i].y, normals[i].z);
    led.viewAngle = ViewAngleDeg(T_C_GP.Rotation() * n, X);
    leds[led.id] = led;
  }
  return leds;
}

RenderTruth RenderHand(const HandScene& scene, tamo_hand::TrackingFrame& frame, int hand,
                       const QuatTransformation& T_W_B, const QuatTransformation& T_W_H,
                       const RenderOptions& o) {
  RenderTruth truth;
  // The seed is mixed with the hand number, so a scene repeats exactly while the two hands get
  // different noise. Draws are taken in sequence, so an added or removed draw changes the values
  // that follow it.
  std::mt19937_64 gen(o.seed * 7919 + uint64_t(hand));
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int label = o.label >= 0 ? o.label : hand - 1;
  const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 1.0, 1.0).normalized();
  // The prediction error is multiplied on the right, in the LED model's own frame. Both cameras
  // therefore see the same wrong hand pose, rather than two errors that contradict each other.
  const QuatTransformation delta(
      Eigen::Quaterniond(Eigen::AngleAxisd(o.predictionAngleDeg * M_PI / 180.0, axis)),
      o.predictionOffset * Eigen::Vector3d(1.0, -1.0, 1.0).normalized());
  const int h = hand - 1;
  // The size is only ever raised to 2, so rendering the second hand into the same frame appends to
  // the first hand's keypoints and ids.
  frame.handKeypoints.resize(std::max<size_t>(frame.handKeypoints.size(), 2));
  frame.ledIds.resize(std::max<size_t>(frame.ledIds.size(), 2));
  for (int c = 0; c < 2; ++c) {
    const QuatTransformation T_C_GP = scene.CameraFromModel(hand, c, T_W_B, T_W_H);
    const QuatTransformation predicted = T_C_GP * delta;
    truth.T_C_GP.push_back(T_C_GP);
    truth.predicted.push_back(predicted);
    std::vector<int> ids;
    std::vector<cv::Point2f> placed;
    auto& blobs = frame.pair.observations[c];
    for (size_t i = 0; i < scene.ledPoints[h].size(); ++i) {
      const int id = int(i) + 1;
      const auto& p = scene.ledPoints[h][i];
      const auto& n = scene.ledNormals[h][i];
      const Eigen::Vector3d X = T_C_GP.Transform(Eigen::Vector3d(p.x, p.y, p.z));
      cv::Point2f pixel;
      if (!Project(scene, c, X, pixel)) continue;
      if (ViewAngleDeg(T_C_GP.Rotation() * Eigen::Vector3d(n.x, n.y, n.z), X) <= 90.0f) continue;
      // A skipped LED draws no noise, so dropping one changes the noise given to the LEDs after
      // it.
      if (std::find(o.droppedIds.begin(), o.droppedIds.end(), id) != o.droppedIds.end()) continue;
      pixel.x += float(o.pixelNoise * noise(gen));
      pixel.y += float(o.pixelNoise * noise(gen));
      placed.push_back(pixel);
      blobs.push_back(Blob(scene, c, pixel, o.blobSize, label));
      // The index counts from the frame's first blob, while ids restarts with each call. If hand 1
      // left 8 blobs, hand 2's first blob has index 8 but its id is at position 0 of this call's
      // blobIds.
      blobs.back().index = int(blobs.size()) - 1;
      ids.push_back(id);
      frame.handKeypoints[c].push_back(blobs.back().keyPoint);
      frame.ledIds[c].push_back(id);
    }
    for (int s = 0; s < o.strays; ++s) {
      // Each stray gets up to 100 random positions and is left out if none is more than 40 pixels
      // from this hand's LEDs, so fewer than o.strays may appear. Distances to other strays or to
      // the other hand's blobs are not checked.
      for (int attempt = 0; attempt < 100; ++attempt) {
        const cv::Point2f pixel(float(20.0 + 600.0 * uniform(gen)),
                                float(20.0 + 440.0 * uniform(gen)));
        bool clear = true;
        for (const auto& q : placed) clear = clear && cv::norm(q - pixel) > 40.0;
        if (!clear) continue;
        blobs.push_back(Blob(scene, c, pixel, o.blobSize, o.strayLabel));
        blobs.back().index = int(blobs.size()) - 1;
        ids.push_back(0);
        break;
      }
    }
    truth.blobIds.push_back(ids);
    // The blobs come from the true pose but the prediction and its projected LEDs from the
    // disturbed one, so the gap between them is the error a test has to recover from.
    frame.pair.predictedPose[h][c] = tamo_hand::TransformationToPoseVec7(predicted);
    frame.pair.projectedLeds[h][c] = ProjectLeds(scene, hand, c, predicted);
  }
  return truth;
}

tamo_hand::TrackingFrame HandFrame(const HandScene& scene, int hand, double timeMs,
                                   const QuatTransformation& T_W_B, const QuatTransformation& T_W_H,
                                   const QuatTransformation& inputPose,
                                   const std::vector<tamo_hand::ImuFrame>& imu, double prevMs,
                                   const RenderOptions& options, int camera) {
  tamo_hand::TrackingFrame f = EmptyFrame(timeMs);
  RenderHand(scene, f, hand, T_W_B, T_W_H, options);
  // Both cameras are rendered, then the keypoints and ids of the other camera are emptied. The
  // blobs and predictions in f.pair stay filled for both.
  for (int c = 0; c < 2; ++c) {
    if (c == camera) continue;
    f.handKeypoints[c].clear();
    f.ledIds[c].clear();
  }
  f.handNumber = hand;
  f.cameraIndex = camera;
  f.headPose = tamo_hand::TransformationToPoseVec7(T_W_B);
  f.state = tamo_hand::HandState(timeMs, hand);
  f.state.pose = tamo_hand::TransformationToPoseVec7(inputPose);
  f.state.headPose = f.headPose;
  // A negative prevMs means there is no previous frame. In that case, or when it is not earlier
  // than timeMs, the IMU window is left unfilled.
  if (prevMs >= 0.0 && prevMs < timeMs)
    tamo_hand::InterpolateImuWindow(f.state.imuSincePrevious, prevMs, timeMs, imu);
  return f;
}

std::vector<tamo_hand::ImuFrame> ImuSamples(const orvel::sim::ControllerMotion& motion, int hand,
                                            double t0Ms, double t1Ms, double rateHz) {
  std::vector<tamo_hand::ImuFrame> out;
  const double stepMs = 1000.0 / rateHz;
  // Samples lie on a fixed grid counted from time 0, not from t0Ms, so overlapping calls produce
  // the same sample numbers and times. At 250 Hz the range 10 to 20 ms gives 12, 16 and 20 ms. The
  // 1e-9 keeps a limit that lies on the grid from being lost to rounding.
  const int64_t first = int64_t(std::ceil(t0Ms / stepMs - 1e-9));
  for (int64_t i = first; i * stepMs <= t1Ms + 1e-9; ++i) {
    const double t = double(i) * stepMs;
    // The motion takes seconds, while the frames carry milliseconds.
    const auto r = motion.Imu(hand, t * 0.001, uint64_t(i));
    tamo_hand::ImuFrame f;
    f.hand = hand;
    f.time = t;
    for (int k = 0; k < 3; ++k) {
      f.accel[k] = float(r.accel[k]);
      f.gyro[k] = float(r.gyro[k]);
    }
    out.push_back(f);
  }
  return out;
}

QuatTransformation PoseOf(const orvel::sim::BodyState& s) {
  return QuatTransformation(s.q_world_body, s.p_world);
}

QuatTransformation HeadsetFacingHand(const HandScene& scene,
                                     const orvel::sim::ControllerMotion& motion, int hand,
                                     double distance, double seconds) {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  Eigen::Vector3d face = Eigen::Vector3d::Zero();
  int count = 0;
  // Averages the LED model's position and z axis over the motion in 0.05 s steps. The sample at t
  // = 0 is taken even when seconds is 0, so count is at least 1 for any duration that is not
  // negative.
  for (double t = 0.0; t <= seconds; t += 0.05, ++count) {
    const QuatTransformation T_W_GP = PoseOf(motion.Hand(hand, t)) * scene.T_B_GP[hand - 1];
    centre += T_W_GP.Position();
    face += T_W_GP.Rotation() * Eigen::Vector3d::UnitZ();
  }
  centre /= count;
  face.normalize();
  // Camera 0 sits on the LED face's side and looks back at the hand.
  const Eigen::Vector3d z = -face;
  // Crossing world x with the view axis gives an image x axis perpendicular to both. If the view
  // runs along world x, the product vanishes and world y is used instead. For a face along +Z the
  // axes become x = +Y, y = +X, z = -Z, which is right-handed.
  Eigen::Vector3d x = Eigen::Vector3d::UnitX().cross(z);
  if (x.norm() < 1e-6) x = Eigen::Vector3d::UnitY().cross(z);
  x.normalize();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d R;
  R.col(0) = x;
  R.col(1) = y;
  R.col(2) = z;
  // The wanted pose is that of camera 0, so its mounting on the headset is taken off at the end to
  // get the headset pose that callers pass as T_W_B.
  const QuatTransformation T_W_C(Eigen::Quaterniond(R), centre + distance * face);
  return T_W_C * scene.T_B_C[0].Inverse();
}

double RotationErrorDeg(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  // angularDistance ignores the quaternion's sign, so q and -q, which are the same rotation, give
  // an error of 0.
  return a.angularDistance(b) * 180.0 / M_PI;
}

}  // namespace engine_test
