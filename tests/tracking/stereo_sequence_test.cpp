// The synthetic sequences and the stereo front end on them: the renderer against the rig model,
// the IMU against the trajectory, stereo depth against the rendered depth, feature counts, and
// the sequence folder.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"
#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"
#include "orvelhmd_setting.h"
#include "platform/process.h"
#include "sim/sequence_generator.h"
#include "tests/common/test_env.h"
#include "tests/tracking/stereo_test_support.h"

namespace orvel::test {
namespace {

using sim::GeneratorOptions;
using sim::SequenceGenerator;

// Multiplying by this takes degrees to radians and dividing by it takes radians to degrees; both
// directions are used below.
constexpr double kDeg = std::numbers::pi / 180.0;

// A failed Create is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The test then carries on with a null pointer that callers dereference, so pass a name
// that Create accepts.
std::unique_ptr<SequenceGenerator> Generator(const std::string& name, GeneratorOptions o = {}) {
  std::string error;
  auto g = SequenceGenerator::Create(name, o, &error);
  EXPECT_TRUE(g) << error;
  return g;
}

// The true z, in the left rectified frame, of the surface seen at raw left pixel `raw`.
double TrueRectifiedZ(const sim::StereoRig& rig, const cv::Mat& depth, cv::Point2f raw) {
  // The one-pixel margin keeps the 3x3 neighbourhood below inside the image: with 640 columns, u
  // may run from 1 to 638. The four bilinear samples taken later fall inside the same
  // neighbourhood, so this check covers them too.
  const int u = static_cast<int>(std::lround(raw.x)), v = static_cast<int>(std::lround(raw.y));
  if (u < 1 || v < 1 || u >= depth.cols - 1 || v >= depth.rows - 1) return NAN;
  // Only where the surface is smooth around the pixel (no depth edge).
  const float z = depth.at<float>(v, u);
  for (int dv = -1; dv <= 1; ++dv) {
    for (int du = -1; du <= 1; ++du) {
      // The comparison is negated so that a NaN depth is rejected as well. The tolerance scales
      // with depth: at z = 2 m, a neighbour may differ by less than 2 cm.
      if (!(std::fabs(depth.at<float>(v + dv, u + du) - z) < 0.01f * z)) return NAN;
    }
  }
  cv::Mat ray(3, 1, CV_64F);
  std::vector<cv::Point2d> normalised;
  // Without a rectifying rotation or new camera matrix, the result is the point on the plane z = 1
  // of the raw left camera, ready to be scaled by depth.
  cv::fisheye::undistortPoints(std::vector<cv::Point2d>{cv::Point2d(raw)}, normalised, rig.K(0),
                               rig.D(0));
  // Bilinear depth at the sub-pixel position.
  const float fx = raw.x - std::floor(raw.x), fy = raw.y - std::floor(raw.y);
  const int x0 = static_cast<int>(std::floor(raw.x)), y0 = static_cast<int>(std::floor(raw.y));
  // Here fx and fy are the fractional parts of the pixel position, not focal lengths. With fx =
  // 0.25 and fy = 0 this is 0.75 of the left sample plus 0.25 of its right neighbour.
  const double zr =
      (1 - fy) * ((1 - fx) * depth.at<float>(y0, x0) + fx * depth.at<float>(y0, x0 + 1)) +
      fy * ((1 - fx) * depth.at<float>(y0 + 1, x0) + fx * depth.at<float>(y0 + 1, x0 + 1));
  // The rendered depth is taken as z along the optical axis, not as distance along the ray, so it
  // multiplies x and y and stands as z unchanged.
  const Eigen::Vector3d X(normalised[0].x * zr, normalised[0].y * zr, zr);
  // The front end's points are compared in the rectified frame, which is turned by R1 from the raw
  // camera, so the raw z would be the wrong reference.
  return (cvToEigen(rig.R1()) * X).z();
}

// The row median covers all `points`, while the depth median covers just the `compared` ones,
// those with a usable true depth. The relative error is a fraction, so 0.01 means 1 %.
struct DepthFigures {
  size_t points = 0, compared = 0;
  double medianRelativeError = 0;
  double medianRowDifference = 0;
};

// The frame's arrays are parallel, indexed by left keypoint. The raw keypoint looks up the
// rendered depth, while the undistorted one is compared with the right keypoint.
DepthFigures StereoDepthAgainstTruth(const sim::StereoRig& rig, const VSLAM_StereoFrame& frame,
                                     const cv::Mat& depth) {
  DepthFigures f;
  std::vector<double> errors, rows;
  for (size_t i = 0; i < frame.hasDepth.size(); ++i) {
    if (!frame.hasDepth[i]) continue;
    ++f.points;
    // Taken before the truth check, so that points near a depth edge or the image border still
    // count towards row alignment.
    rows.push_back(std::fabs(frame.undistortedKeypoints[i].pt.y - frame.rightKeypoints[i].pt.y));
    const double truth = TrueRectifiedZ(rig, depth, frame.keypoints[i].pt);
    if (!std::isfinite(truth)) continue;
    errors.push_back(std::fabs(frame.points[i].z() - truth) / truth);
  }
  f.compared = errors.size();
  f.medianRelativeError = Median(errors);
  f.medianRowDifference = Median(rows);
  return f;
}

// Stereo depth on a textured wall straight ahead, fronto-parallel.
TEST(StereoDepth, FrontoParallelWallsWithinOnePercent) {
  const double distances[] = {0.5, 1.0, 2.0};
  for (const double focal : {240.0, 270.0}) {
    for (const double distance : distances) {
      SCOPED_TRACE(::testing::Message() << "f " << focal << ", wall at " << distance << " m");
      auto rig = std::make_shared<sim::StereoRig>(sim::RigOptions{640, 480, focal, false});
      const sim::StereoRenderer renderer(
          rig, std::make_shared<sim::Scene>(sim::FacingWall(distance, 7)), 1.5, 7);
      // Render writes through raw pointers, so these must be allocated beforehand at the rig's
      // image size.
      cv::Mat left(480, 640, CV_8UC1), right(480, 640, CV_8UC1), depth(480, 640, CV_32F);
      renderer.Render(sim::TrajectorySample{}, 0, false, left.data, right.data, depth.ptr<float>());
      auto camera = CameraFromRig(*rig);
      VSLAM_StereoFrame frame(0.0, camera.get(), left.data, right.data,
                              Eigen::Matrix3d::Identity());
      VSLAM_FeatureConfig config;
      EXPECT_TRUE(ExtractStereoFeatures(frame, config));
      // Only points on the wall.
      std::vector<double> errors;
      for (size_t i = 0; i < frame.hasDepth.size(); ++i) {
        if (!frame.hasDepth[i]) continue;
        const cv::Point2f raw = frame.keypoints[i].pt;
        // The wall is perpendicular to the optical axis, so its z equals the distance at any
        // viewing angle. One millimetre of tolerance is therefore enough to separate it from other
        // surfaces.
        if (std::fabs(depth.at<float>(cvRound(raw.y), cvRound(raw.x)) - distance) > 1e-3) continue;
        const double truth = TrueRectifiedZ(*rig, depth, raw);
        if (std::isfinite(truth)) errors.push_back(std::fabs(frame.points[i].z() - truth) / truth);
      }
      const double median = Median(errors);
      std::printf(
          "[ info ] f %.0f, wall %.1f m: %zu keypoints, %zu on the wall, median depth error %.3f "
          "%%\n",
          focal, distance, frame.keypoints.size(), errors.size(), median * 100);
      // A minimum count keeps the median from passing on a handful of lucky matches.
      EXPECT_GE(errors.size(), 30u);
      EXPECT_LT(median, 0.01);
    }
  }
}

// Whether the ray origin + s dir (s > 0) meets the box.
bool RayHitsBox(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& lo,
                const Eigen::Vector3d& hi) {
  // Each axis limits the ray to an interval of s between two parallel faces, and the box is hit
  // where the three intervals overlap. From the origin along (0, 0, 1), a box with z from 0.79 to
  // 0.81 and centred on the axis gives tNear = 0.79 and tFar = 0.81.
  double tNear = -1e300, tFar = 1e300;
  for (int k = 0; k < 3; ++k) {
    // A zero direction component relies on floating-point division by zero. Between the faces it
    // gives minus and plus infinity, which leaves the axis unconstrained; outside them both are
    // the same infinity, which empties the interval.
    const double t0 = (lo[k] - o[k]) / d[k], t1 = (hi[k] - o[k]) / d[k];
    tNear = std::max(tNear, std::min(t0, t1));
    tFar = std::min(tFar, std::max(t0, t1));
  }
  // Requiring tNear > 0 also makes an origin inside the box count as a miss.
  return tNear <= tFar && tNear > 0;
}

// Rendering against the rig model: a small bright cube on plain walls is imaged on exactly the
// pixels whose rays, from OpenCV's fisheye undistortion, meet it, and its silhouette centre lies
// where cv::fisheye::projectPoints puts its centre (within the half pixel that point sampling
// allows), in both cameras, out to 72 degrees off axis.
TEST(SequenceOracle, RenderedDotLandsWhereTheRigProjectsIt) {
  auto rig = std::make_shared<sim::StereoRig>(sim::RigOptions{640, 480, 240, true});
  const struct {
    double azimuthDeg, elevationDeg, distance;
  } cases[] = {{0, 0, 0.8},  {30, 10, 0.8}, {-50, -20, 0.6},
               {70, 0, 0.5}, {0, 45, 0.5},  {-72, 5, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "azimuth " << c.azimuthDeg << ", elevation " << c.elevationDeg);
    // A unit vector, so multiplying by the distance places the centre exactly that far from the
    // left camera. Azimuth 30 and elevation 10 give about (0.49, 0.17, 0.85); positive elevation
    // is towards positive y.
    const Eigen::Vector3d dir(std::sin(c.azimuthDeg * kDeg) * std::cos(c.elevationDeg * kDeg),
                              std::sin(c.elevationDeg * kDeg),
                              std::cos(c.azimuthDeg * kDeg) * std::cos(c.elevationDeg * kDeg));
    const Eigen::Vector3d centre = dir * c.distance;
    sim::SceneOptions scene = sim::FacingWall(2.0, 3);
    scene.roomMin = Eigen::Vector3d(-2, -2, -1);
    scene.roomMax = Eigen::Vector3d(2, 2, 2);
    scene.plainBeyondZ = -1e9;  // every wall plain grey 128
    scene.texelM = 0.05;        // (their textures are never seen)
    sim::SceneBox dot;
    // The cube is 2 cm on a side and aligned with the left camera's axes, which is what RayHitsBox
    // needs.
    dot.min = centre - Eigen::Vector3d::Constant(0.01);
    dot.max = centre + Eigen::Vector3d::Constant(0.01);
    // The threshold of 200 used below lies between this grey and the walls' 128, so it isolates
    // the cube.
    dot.plainGrey = 255;
    scene.boxes.push_back(dot);
    const sim::StereoRenderer renderer(rig, std::make_shared<sim::Scene>(scene), 0.0, 1);
    cv::Mat images[2] = {cv::Mat(480, 640, CV_8UC1), cv::Mat(480, 640, CV_8UC1)};
    renderer.Render(sim::TrajectorySample{}, 0, false, images[0].data, images[1].data);
    for (int camera = 0; camera < 2; ++camera) {
      // Camera centre and axes in left-camera coordinates.
      const Eigen::Vector3d origin = camera == 0 ? Eigen::Vector3d::Zero() : rig->p_left_right();
      const Eigen::Matrix3d axes = camera == 0 ? Eigen::Matrix3d::Identity() : rig->R_left_right();
      cv::Point2d expected;
      // The transpose takes the point from left-camera coordinates into the camera's own axes,
      // after its position has been subtracted. For the left camera this changes nothing.
      ASSERT_TRUE(rig->Project(camera, axes.transpose() * (centre - origin), &expected));
      const cv::Mat lit = images[camera] > 200;
      // The binary flag counts each lit pixel as 1 whatever its value, so m00 is the number of lit
      // pixels and m10/m00, m01/m00 are their mean column and row.
      const cv::Moments m = cv::moments(lit, true);
      ASSERT_GT(m.m00, 3.0);
      const cv::Point2d seen(m.m10 / m.m00, m.m01 / m.m00);
      // Every pixel around the dot: lit exactly when its ray meets the cube.
      std::vector<cv::Point2d> pixels, rays;
      // A window of up to 51x51 pixels, clipped to the image for dots near its edge. The lit count
      // it is compared with comes from the whole image, so stray bright pixels elsewhere would
      // show up as a difference.
      for (int v = static_cast<int>(expected.y) - 25; v <= static_cast<int>(expected.y) + 25; ++v) {
        for (int u = static_cast<int>(expected.x) - 25; u <= static_cast<int>(expected.x) + 25;
             ++u) {
          if (u >= 0 && v >= 0 && u < 640 && v < 480) pixels.emplace_back(u, v);
        }
      }
      cv::fisheye::undistortPoints(pixels, rays, rig->K(camera), rig->D(camera));
      int mismatched = 0, hits = 0;
      for (size_t i = 0; i < pixels.size(); ++i) {
        // Rays are turned into left-camera axes so that one box description serves both cameras.
        // They have z = 1 in the camera's frame and need no normalising, as the box test only
        // looks at order and sign.
        const Eigen::Vector3d ray = axes * Eigen::Vector3d(rays[i].x, rays[i].y, 1.0);
        const bool hit = RayHitsBox(origin, ray, dot.min, dot.max);
        hits += hit;
        mismatched += hit != (lit.at<uint8_t>(static_cast<int>(pixels[i].y),
                                              static_cast<int>(pixels[i].x)) != 0);
      }
      std::printf(
          "[ info ] camera %d, azimuth %+.0f elevation %+.0f: %.0f px lit, %d predicted, %d "
          "differ; centre off by %.3f px\n",
          camera, c.azimuthDeg, c.elevationDeg, m.m00, hits, mismatched, cv::norm(seen - expected));
      EXPECT_EQ(static_cast<double>(hits), m.m00);
      // With equal totals, a pixel wrongly lit in the window must be balanced by one wrongly dark.
      // A single mismatch can therefore pass only if one lit pixel lies outside the window.
      EXPECT_LE(mismatched, 1);
      EXPECT_LT(cv::norm(seen - expected), 0.6);
    }
  }
}

// Rectification against the rendering geometry: world points seen by both cameras land on one
// rectified row; stereo matches found by the front end on rendered images do too.
TEST(SequenceOracle, RectifiedMatchesShareARow) {
  for (const bool mild : {false, true}) {
    SCOPED_TRACE(mild ? "mild distortion" : "no distortion");
    auto gen = Generator("room-walk", GeneratorOptions{.rig = {640, 480, 240, mild}});
    const sim::StereoRig& rig = gen->Rig();
    std::vector<cv::Point2d> left, right;
    for (int i = 0; i < 200; ++i) {
      // A grid of 20 azimuths from -50 to 45 degrees and 10 elevations from -35 to 28. For i = 47,
      // the column is 7 and the row is 2, giving azimuth -15 and elevation -21.
      const double az = (i % 20 - 10) * 5 * kDeg, el = (i / 20 - 5) * 7 * kDeg;
      // The scale runs from 0.5 to 1.7 in 13 steps, which does not divide the 20 columns, so depth
      // varies across the grid instead of repeating with azimuth.
      const Eigen::Vector3d X =
          Eigen::Vector3d(std::sin(az), std::sin(el), std::cos(az) * std::cos(el)) *
          (0.5 + 0.1 * (i % 13));
      cv::Point2d l, r;
      // A point is kept only if both cameras image it, which keeps the two lists the same length
      // and paired by index.
      if (!rig.Project(0, X, &l) ||
          !rig.Project(1, rig.R_left_right().transpose() * (X - rig.p_left_right()), &r))
        continue;
      left.push_back(l);
      right.push_back(r);
    }
    std::vector<cv::Point2d> rl, rr;
    // Passing R and P makes the output rectified pixel coordinates instead of normalised ones.
    // Each camera needs its own rotation and projection for the rows to agree.
    cv::fisheye::undistortPoints(left, rl, rig.K(0), rig.D(0), rig.R1(), rig.P1());
    cv::fisheye::undistortPoints(right, rr, rig.K(1), rig.D(1), rig.R2(), rig.P2());
    double worst = 0;
    for (size_t i = 0; i < rl.size(); ++i) worst = std::max(worst, std::fabs(rl[i].y - rr[i].y));
    std::printf("[ info ] %zu projected points: largest rectified row difference %.2e px\n",
                rl.size(), worst);
    // This bound tests geometry alone and can be very tight; matches found in images, checked
    // below, also carry detection error and get 0.1 px.
    EXPECT_LT(worst, 1e-3);

    const sim::StereoPairRecord pair = gen->Pair(30, true);
    auto camera = CameraFromRig(rig);
    // The frame is given pointers into clones, so nothing it does can alter the record, whose
    // depth image is still needed as truth.
    cv::Mat l = pair.left.clone(), r = pair.right.clone();
    VSLAM_StereoFrame frame(1.0, camera.get(), l.data, r.data, Eigen::Matrix3d::Identity());
    VSLAM_FeatureConfig config;
    ASSERT_TRUE(ExtractStereoFeatures(frame, config));
    const DepthFigures f = StereoDepthAgainstTruth(rig, frame, pair.leftDepth);
    std::printf(
        "[ info ] room-walk frame 30: %zu stereo points, median |row difference| %.3f px, median "
        "depth error %.3f %% (%zu compared)\n",
        f.points, f.medianRowDifference, f.medianRelativeError * 100, f.compared);
    EXPECT_LT(f.medianRowDifference, 0.1);
    EXPECT_LT(f.medianRelativeError, 0.01);
  }
}

// Dead reckoning with the synthetic IMU over one second reproduces the trajectory.
TEST(SequenceOracle, IntegratingTheImuReproducesOneSecond) {
  for (const char* name : {"room-walk", "fast-turn"}) {
    SCOPED_TRACE(name);
    GeneratorOptions o;
    o.imuErrors = {};
    auto gen = Generator(name, o);
    const int64_t first = 2000, last = 3000;  // samples of 1 ms
    const sim::ImuRecord start = gen->Imu(first);
    // Starting from the true pose and velocity means that what is measured at the end is the error
    // built up over the 1000 steps.
    Eigen::Matrix3d R = start.truth.R_world_cam;
    Eigen::Vector3d p = start.truth.p_world_cam, v = start.truth.v_world;
    const Eigen::Matrix3d F = sim::ImuFromCamera();
    const double dt = 1e-3, g0 = 9.80665;
    // The accelerometer reading is in units of g along IMU axes. It is scaled to m/s2, turned into
    // camera and then world axes, and gravity is added to leave the acceleration of motion; at
    // rest the two cancel. The explicit Vector3d forces evaluation before temporaries go away.
    auto worldAccel = [&](const sim::ImuRecord& r, const Eigen::Matrix3d& Rwc) {
      return Eigen::Vector3d(Rwc * F.transpose() * r.accelG * g0 + sim::GravityWorld());
    };
    sim::ImuRecord previous = start;
    for (int64_t j = first + 1; j <= last; ++j) {
      const sim::ImuRecord next = gen->Imu(j);
      // Trapezoid on the body rate, then on the world acceleration.
      const Eigen::Vector3d w =
          0.5 * F.transpose() * (previous.gyroDegPerSec + next.gyroDegPerSec) * kDeg;
      const Eigen::Vector3d a0 = worldAccel(previous, R);
      // The rate is in body axes, so the small rotation multiplies on the right. Rn is kept apart
      // from R because a0 belongs to the old attitude and a1 to the new one.
      const Eigen::Matrix3d Rn =
          R * Eigen::AngleAxisd(w.norm() * dt, w.normalized()).toRotationMatrix();
      const Eigen::Vector3d a1 = worldAccel(next, Rn);
      // This is the double integral of an acceleration going linearly from a0 to a1; when they are
      // equal it reduces to the usual half a dt squared. Position must be updated before velocity,
      // since it uses the velocity at the start of the step.
      p += v * dt + (2 * a0 + a1) / 6 * dt * dt;
      v += 0.5 * (a0 + a1) * dt;
      R = Rn;
      previous = next;
    }
    const sim::TrajectorySample truth = gen->Imu(last).truth;
    // The angle of the rotation left between truth and estimate, which is one number whatever the
    // axis of the error.
    const double rotationDeg = Eigen::AngleAxisd(truth.R_world_cam.transpose() * R).angle() / kDeg;
    const double positionMm = (truth.p_world_cam - p).norm() * 1000;
    const double velocityMmS = (truth.v_world - v).norm() * 1000;
    std::printf(
        "[ info ] %s, 1 s of IMU: rotation off %.4f deg, position off %.3f mm, velocity off %.3f "
        "mm/s\n",
        name, rotationDeg, positionMm, velocityMmS);
    EXPECT_LT(rotationDeg, 0.01);
    EXPECT_LT(positionMm, 1.0);
    EXPECT_LT(velocityMmS, 2.0);
  }
}

// The named trajectories stay within the motion they are named for.
TEST(NamedSequences, MotionLimits) {
  const struct {
    const char* name;
    // A maxYaw of 90 switches off all three angle checks for that row, and a minMeanRateDeg of 0
    // asks nothing. The angle limits are compared without slack, unlike offset, speed and rate.
    double maxOffsetM, maxSpeed, maxRateDeg, maxYaw, maxPitch, maxRoll, minMeanRateDeg;
  } cases[] = {
      {"static", 0, 0, 0, 0, 0, 0, 0},
      {"room-slow", 0.3, 0.3, 30, 90, 90, 90, 0},
      {"room-walk", 0.3, 0.8, 90, 40, 15, 5, 0},
      {"fast-turn", 0.1, 0.8, 120, 90, 15, 5, 50},
      {"still-2s", 0.3, 0.3, 30, 90, 90, 90, 0},
      {"cover-right", 0.3, 0.3, 30, 90, 90, 90, 0},
      {"moving-box", 0.3, 0.3, 30, 90, 90, 90, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::NamedSequence q;
    ASSERT_TRUE(sim::MakeNamedSequence(c.name, 1, &q));
    double offset = 0, speed = 0, rate = 0, yaw = 0, pitch = 0, roll = 0, rateSum = 0;
    int n = 0;
    // n counts the samples for the mean rate. The first one is at t = 0, so n is at least 1 when
    // it divides.
    for (double t = 0; t <= q.trajectory->Duration(); t += 1e-3, ++n) {
      const sim::TrajectorySample s = q.trajectory->At(t);
      // The largest single coordinate, not the distance from the origin, so the limit describes a
      // cube around the start.
      offset = std::max(offset, s.p_world_cam.cwiseAbs().maxCoeff());
      speed = std::max(speed, s.v_world.norm());
      rate = std::max(rate, s.omega_cam.norm() / kDeg);
      rateSum += s.omega_cam.norm() / kDeg;
      const Eigen::Vector3d e = s.R_world_cam.eulerAngles(1, 0, 2) / kDeg;  // yaw, pitch, roll
      // Euler angles are not unique, and Eigen can return the other triple: yaw -10, pitch 5, roll
      // 2 may come as 170, 175, -178. Folding by 180 gives -10, -5, 2, whose magnitudes are right.
      const Eigen::Vector3d w = Eigen::Vector3d(
          std::remainder(e[0], 180), std::remainder(e[1], 180), std::remainder(e[2], 180));
      yaw = std::max(yaw, std::fabs(w[0]));
      pitch = std::max(pitch, std::fabs(w[1]));
      roll = std::max(roll, std::fabs(w[2]));
    }
    std::printf(
        "[ info ] %-11s axis offset %.2f m, speed %.2f m/s, rate %.1f deg/s (mean %.1f), yaw %.1f "
        "pitch %.1f roll %.1f deg\n",
        c.name, offset, speed, rate, rateSum / n, yaw, pitch, roll);
    EXPECT_LE(offset, c.maxOffsetM + 1e-9);
    EXPECT_LE(speed, c.maxSpeed + 1e-9);
    EXPECT_LE(rate, c.maxRateDeg + 1e-9);
    // Folded angles never exceed 90 degrees, so a limit of 90 could not fail and is skipped.
    if (c.maxYaw < 90) {
      EXPECT_LE(yaw, c.maxYaw);
      EXPECT_LE(pitch, c.maxPitch);
      EXPECT_LE(roll, c.maxRoll);
    }
    EXPECT_GE(rateSum / n, c.minMeanRateDeg);
  }
  sim::NamedSequence still;
  ASSERT_TRUE(sim::MakeNamedSequence("still-2s", 1, &still));
  // Between 3 s and 5 s the pose must be bit for bit the same with zero velocity, while the
  // position at 2 s must differ, so a trajectory that never moves would not pass.
  const sim::TrajectorySample a = still.trajectory->At(3.0), b = still.trajectory->At(5.0);
  EXPECT_EQ(a.p_world_cam, b.p_world_cam);
  EXPECT_EQ(a.R_world_cam, b.R_world_cam);
  EXPECT_EQ(still.trajectory->At(4.0).v_world, Eigen::Vector3d::Zero());
  EXPECT_NE(still.trajectory->At(2.0).p_world_cam, a.p_world_cam);
  sim::NamedSequence unknown;
  EXPECT_FALSE(sim::MakeNamedSequence("room-run", 1, &unknown));
}

// Played back and forth, a trajectory turns at rest at each end and keeps the derivatives an IMU
// is made of consistent with its poses, across the turns too.
TEST(NamedSequences, BackAndForthTurnsSmoothly) {
  sim::NamedSequence q;
  ASSERT_TRUE(sim::MakeNamedSequence("room-slow", 1, &q));
  const double T = q.trajectory->Duration();
  const sim::BackAndForthTrajectory played(q.trajectory);
  auto same = [](const sim::TrajectorySample& a, const sim::TrajectorySample& b) {
    return (a.p_world_cam - b.p_world_cam).norm() < 1e-9 &&
           (a.R_world_cam - b.R_world_cam).norm() < 1e-9;
  };
  EXPECT_TRUE(same(played.At(0.0), q.trajectory->At(0.0)));
  EXPECT_TRUE(same(played.At(T), q.trajectory->At(T)));
  // One round trip lasts 2T. So 2T is back at the start, and 5T is two full trips plus one way, at
  // the far end.
  EXPECT_TRUE(same(played.At(2 * T), q.trajectory->At(0.0)));
  EXPECT_TRUE(same(played.At(5 * T), q.trajectory->At(T)));
  EXPECT_LT(played.At(T).v_world.norm(), 1e-9);
  EXPECT_LT(played.At(T).omega_cam.norm(), 1e-9);
  EXPECT_GT(played.Duration(), 86400.0);

  // Half the spacing of the central differences below. The chosen times cover both directions, the
  // turn at T itself and points 10 ms from the turns; 7.4T is 1.4T into a round trip, on the way
  // back.
  const double h = 1e-4;
  double worstV = 0, worstA = 0, worstW = 0, speed = 0;
  for (const double t :
       {0.3 * T, T - 0.01, T, T + 0.01, 1.7 * T, 2 * T - 0.01, 2 * T + 0.01, 7.4 * T}) {
    const sim::TrajectorySample a = played.At(t - h), s = played.At(t), b = played.At(t + h);
    worstV = std::max(worstV, ((b.p_world_cam - a.p_world_cam) / (2 * h) - s.v_world).norm());
    worstA = std::max(worstA, ((b.v_world - a.v_world) / (2 * h) - s.a_world).norm());
    // The transposed rotation times its time derivative is the skew matrix of the body rate, and
    // entries (2,1), (0,2) and (1,0) are its x, y and z.
    const Eigen::Matrix3d dR =
        s.R_world_cam.transpose() * (b.R_world_cam - a.R_world_cam) / (2 * h);
    worstW = std::max(worstW, (Eigen::Vector3d(dR(2, 1), dR(0, 2), dR(1, 0)) - s.omega_cam).norm());
    speed = std::max(speed, s.v_world.norm());
  }
  std::printf(
      "[ info ] room-slow back and forth: derivative mismatch v %.2e m/s, a %.2e m/s2, "
      "w %.2e rad/s\n",
      worstV, worstA, worstW);
  EXPECT_LT(worstV, 1e-6);
  EXPECT_LT(worstA, 1e-5);
  EXPECT_LT(worstW, 1e-6);
  // A trajectory at rest would have no derivative mismatch at all, so this makes sure the checks
  // above saw real motion.
  EXPECT_GT(speed, 0.01);
}

// At least 200 features per frame wherever the view is not blank or covered; a blank wall and a
// covered lens give no valid frame.
TEST(NamedSequences, FeaturesPerFrame) {
  VSLAM_FeatureConfig config;
  for (const std::string& name : sim::SequenceNames()) {
    SCOPED_TRACE(name);
    auto gen = Generator(name);
    auto camera = CameraFromRig(gen->Rig());
    const sim::NamedSequence& q = gen->Sequence();
    // One moment at 45 % of the run for each sequence, plus the middle of the blank or covered
    // interval where there is one.
    std::vector<double> times = {gen->Duration() * 0.45};
    if (q.blankView) times.push_back(0.5 * (q.blankView->first + q.blankView->second));
    if (q.rightCovered) times.push_back(0.5 * (q.rightCovered->first + q.rightCovered->second));
    for (const double t : times) {
      const int k = static_cast<int>(std::lround(t * sim::kStereoPairsPerSecond));
      // Rounding can give an index past the last pair, so it is clamped. The blank check then uses
      // the pair's own time, which can differ from the requested t.
      const sim::StereoPairRecord pair = gen->Pair(std::min(k, gen->PairCount() - 1));
      const double pairTime = pair.timeNs * 1e-9;
      const bool blank =
          q.blankView && pairTime >= q.blankView->first && pairTime < q.blankView->second;
      cv::Mat l = pair.left.clone(), r = pair.right.clone();
      VSLAM_StereoFrame frame(pairTime, camera.get(), l.data, r.data, Eigen::Matrix3d::Identity());
      const bool valid = ExtractStereoFeatures(frame, config);
      const auto points = std::count(frame.hasDepth.begin(), frame.hasDepth.end(), 1);
      std::printf("[ info ] %-11s t %5.2f s%s%s: %zu features, %ld stereo points\n", name.c_str(),
                  pairTime, blank ? " (blank)" : "", pair.rightCovered ? " (covered)" : "",
                  frame.keypoints.size(), static_cast<long>(points));
      if (blank || pair.rightCovered) {
        EXPECT_FALSE(valid);
      } else {
        EXPECT_GE(frame.keypoints.size(), 200u);
        EXPECT_TRUE(valid);
      }
    }
  }
}

TEST(SequenceGenerator, SameSeedSameBytes) {
  auto a = Generator("moving-box"), b = Generator("moving-box");
  auto c = Generator("moving-box", GeneratorOptions{.seed = 2});
  const sim::StereoPairRecord pa = a->Pair(40), pb = b->Pair(40), pc = c->Pair(40);
  EXPECT_EQ(cv::norm(pa.left, pb.left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(pa.right, pb.right, cv::NORM_INF), 0.0);
  // The summed difference divided by the pixel count: a new seed must change the left image by
  // more than 5 grey levels on average, not just a few pixels.
  EXPECT_GT(cv::norm(pa.left, pc.left, cv::NORM_L1) / pa.left.total(), 5.0);
  EXPECT_EQ(a->Imu(1234).accelG, b->Imu(1234).accelG);
  // Pair 40 at 30 pairs per second falls at 40/30 s, cut to whole nanoseconds; IMU sample 1234
  // falls at 1234 ms.
  EXPECT_EQ(pa.timeNs, 1'333'333'333);
  EXPECT_EQ(a->Imu(1234).timeNs, 1'234'000'000);
}

TEST(SequenceGenerator, UnknownNameIsRefused) {
  std::string error;
  EXPECT_FALSE(SequenceGenerator::Create("room-run", {}, &error));
  EXPECT_NE(error.find("unknown trajectory \"room-run\""), std::string::npos) << error;
}

TEST(SequenceFolder, WritesTheAslLayoutAndReadsItBack) {
  GeneratorOptions o;
  o.maxDurationS = 0.2;
  auto gen = Generator("room-slow", o);
  const std::string dir = MakeTempSubdir("asl") + "/room-slow";
  std::string error;
  ASSERT_TRUE(gen->WriteFolder(dir, true, &error)) << error;
  namespace fs = std::filesystem;
  for (const char* f :
       {"cam0/data.csv", "cam1/data.csv", "cam0/sensor.yaml", "cam1/sensor.yaml", "imu0/data.csv",
        "imu0/sensor.yaml", "groundtruth.csv", "orvelhmd_conf.json", "depth0/data.csv",
        "cam0/data/0.png", "cam1/data/200000000.png"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  }
  // Comment lines starting with # and empty lines are left out, so the counts below are data rows
  // only.
  auto lines = [](const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] != '#';
    return n;
  };
  // Both ends of the 0.2 s are included: pairs 0 to 6 at 30 per second make 7, and samples 0 to
  // 200 at 1 ms make 201.
  EXPECT_EQ(lines(dir + "/cam0/data.csv"), 7);
  EXPECT_EQ(lines(dir + "/imu0/data.csv"), 201);
  EXPECT_EQ(lines(dir + "/groundtruth.csv"), 201 + 7 - 3);  // 0, 0.1 and 0.2 s are shared

  // The calibration document, read as head tracking reads a data set's.
  OLHMD::OrvelHMDSetting setting;
  ASSERT_TRUE(setting.ReadConfigFromFile(dir + "/orvelhmd_conf.json"));
  // P2 holds the focal length times the baseline in its last column, so dividing by the focal
  // length leaves millimetres and 0.001 turns them into metres. The sign is dropped because only
  // the length matters.
  const double baseline =
      std::fabs(setting.P2.at<double>(0, 3) / setting.P1.at<double>(0, 0)) * 0.001;
  EXPECT_NEAR(baseline, 0.064, 1e-9);
  EXPECT_NEAR(cv::norm(setting.T), 64.0, 1e-9);
  const VSLAM_StereoCamera camera(setting.PixelSizeW, setting.PixelSizeH, 0.3f, 3.0f, baseline,
                                  setting.LeftCameraInstric, setting.RightCameraInstric,
                                  setting.LeftCameraDistortion, setting.RightCameraDistortion,
                                  setting.R1, setting.R2, setting.P1, setting.P2);

  sim::SequenceFolder folder;
  ASSERT_TRUE(folder.Open(dir, &error)) << error;
  ASSERT_EQ(folder.PairCount(), 7u);
  cv::Mat left, right;
  ASSERT_TRUE(folder.ReadPair(3, &left, &right, &error)) << error;
  const sim::StereoPairRecord inProcess = gen->Pair(3);
  EXPECT_EQ(folder.PairTimeNs(3), inProcess.timeNs);
  // PNG is lossless, so the images read back must match the generated ones exactly.
  EXPECT_EQ(cv::norm(left, inProcess.left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(right, inProcess.right, cv::NORM_INF), 0.0);
  VSLAM_StereoFrame frame(folder.PairTimeNs(3) * 1e-9, &camera, left.data, right.data,
                          Eigen::Matrix3d::Identity());
  VSLAM_FeatureConfig config;
  EXPECT_TRUE(ExtractStereoFeatures(frame, config));

  // Bad images are refused with a message.
  cv::imwrite(dir + "/cam1/data/100000000.png", cv::Mat(240, 320, CV_8UC1, cv::Scalar(9)));
  // The file just replaced is the right image of pair 3, at 0.1 s. The folder is already open, so
  // this shows that size is checked when a pair is read.
  EXPECT_FALSE(folder.ReadPair(3, &left, &right, &error));
  EXPECT_NE(error.find("is 320x240, the calibration's size is 640x480"), std::string::npos)
      << error;
  // This is the left image of pair 4, at 4/30 s. The temporary stream closes at the end of the
  // statement, so the text is on disk before the read.
  std::ofstream(dir + "/cam0/data/133333333.png") << "not a png";
  EXPECT_FALSE(folder.ReadPair(4, &left, &right, &error));
  EXPECT_NE(error.find("cannot read image"), std::string::npos) << error;
  EXPECT_FALSE(folder.ReadPair(99, &left, &right, &error));

  // The added row has a time that is not a number and a path that climbs out of the folder, and
  // one such row makes Open refuse the whole sequence. It comes last because the folder cannot be
  // opened afterwards.
  std::ofstream(dir + "/cam0/data.csv", std::ios::app) << "12x,../../etc/passwd\n";
  EXPECT_FALSE(folder.Open(dir, &error));
  EXPECT_FALSE(sim::SequenceFolder().Open(dir + "/missing", &error));
}

TEST(SequenceFolder, UnwritableFolderIsRefused) {
  // A regular file stands where a parent directory is needed, so creation fails even for a user
  // whom permissions would not stop.
  const std::string file = MakeTempSubdir("asl-bad") + "/a-file";
  std::ofstream(file) << "x";
  GeneratorOptions o;
  o.maxDurationS = 0.05;
  auto gen = Generator("static", o);
  std::string error;
  EXPECT_FALSE(gen->WriteFolder(file + "/sequence", false, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// The generator program refuses an unknown name and an unwritable folder with a message and a
// non-zero exit.
TEST(SequenceProgram, RefusesBadArguments) {
  const std::string dir = MakeTempSubdir("seq-program");
  std::ofstream(dir + "/a-file") << "x";
  // Exit code 2 goes with an unknown name, 1 with a failed write and 0 with success. The last case
  // differs from the second only in its folder; its 0.05 s holds the pairs at 0 and 33 ms, hence
  // 2.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"--trajectory", "room-run", "--out", dir + "/x"}, 2, "unknown trajectory"},
      {{"--trajectory", "static", "--out", dir + "/a-file/x", "--seconds", "0.05"},
       1,
       "cannot create"},
      {{"--trajectory", "static", "--out", dir + "/ok", "--seconds", "0.05"}, 0, "2 stereo pairs"},
  };
  for (const auto& c : cases) {
    // The trace reads the arguments by position, so each case must keep the trajectory name second
    // and the folder fourth.
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    const std::string log = dir + "/out.txt";
    std::string command = "'" + BuildBinDir() + "/orvel-sequence'";
    // Single quotes keep the shell from splitting or expanding an argument, which also means that
    // none may contain a single quote itself.
    for (const auto& a : c.args) command += " '" + a + "'";
    const int status = std::system((command + " >'" + log + "' 2>&1").c_str());
    // A program ended by a signal has no exit code to compare, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    std::ifstream in(log);
    // The extra parentheses around the first argument stop this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvel::test
