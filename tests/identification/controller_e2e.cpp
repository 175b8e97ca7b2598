// The end-to-end scene runner: the engine object with the real identification driver on a
// rendered controller scene, its outputs measured against the truth.
#include "tests/identification/controller_e2e.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/id_rec.h"
#include "core/tictoc.h"
#include "core/vesk_tracker.h"
#include "tests/identification/detect_fixture.h"

namespace orvel::test::e2e {
namespace {

using namespace tamo_hand;
using Clock = std::chrono::steady_clock;

// Must not be 0, because StrapdownState takes time 0 to mean that no sample has come yet.
constexpr uint64_t kT0 = 1'000'000'000'000ull;  // host ns of scene time 0
volatile double benchmark_sink = 0;             // keeps the baselines' results alive
// Frames whose spots a result's LED marks are checked against: the optimiser's window.
constexpr size_t kRecentFrames = 4;
// A result at or above this score is a confirmed pose (the engine starts tracking from it).
constexpr float kConfirmedScore = 0.6f;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The identification driver behind a recorder of each frame's results. The engine keeps the
// hands relation of the identifier it holds (this one); the driver gets the same update, one
// call later, before its next frame, so that its own flag is what the engine's would be.
class RecordingIdentifier final : public HandIdentifier {
 public:
  explicit RecordingIdentifier(std::shared_ptr<IDRec> rec) : rec_(std::move(rec)) {}
  void process(std::vector<HandFrameResult>& results, double timeMs,
               const std::vector<cv::Mat>& images,
               const std::vector<std::vector<ImuFrame>>& imuFrames,
               std::vector<int>& statuses) override {
    // On the first call last is empty and there is nothing to pass on. The copies below are taken
    // after the driver has run, because it receives results and statuses by reference and may
    // rewrite them. The call counter lets RunScene tell whether a camera frame reached the
    // identifier at all.
    if (!last.empty()) rec_->UpdateHandsRelation(last, lastStatuses);
    rec_->process(results, timeMs, images, imuFrames, statuses);
    last = results;
    lastStatuses = statuses;
    ++calls;
  }
  IDRec& rec() { return *rec_; }
  std::vector<HandFrameResult> last;
  std::vector<int> lastStatuses;
  int calls = 0;

 private:
  std::shared_ptr<IDRec> rec_;
};

// The factory handed to the engine. RunScene casts the engine's identifier to RecordingIdentifier
// without a check, so this must keep returning that type.
std::shared_ptr<HandIdentifier> MakeRecording(const HandCalibConfig& bundle,
                                              const std::vector<cv::Point3d> points[2],
                                              const std::vector<cv::Point3d> normals[2],
                                              const std::vector<float>& gravity) {
  return std::make_shared<RecordingIdentifier>(
      std::make_shared<IDRec>(bundle, points, normals, gravity));
}

// The engine built in a scratch working folder that holds the engine's assets (coding table and
// detector model), as the service's working folder does; the folder is removed afterwards.
std::unique_ptr<VeskTracker> BuildEngine() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvel-e2e-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no scratch folder for the engine");
  const std::filesystem::path work(dir);
  std::filesystem::create_directories(work / "assets/hashs");
  std::filesystem::create_directories(work / "assets/models");
  // Links instead of copies: remove_all deletes the links and not what they point to. A relative
  // target would be looked up from the link's own folder, so both macros need absolute paths.
  std::filesystem::create_symlink(ORVEL_CODING_TABLE, work / "assets/hashs/coding_table.bin");
  std::filesystem::create_symlink(ORVEL_DETECTOR_ASSET, work / "assets/models/best_new_int8.onnx");
  // The working folder belongs to the whole process, so it is put back on success and on failure
  // alike, before the scratch folder goes. The assets vanish from it once the constructor has
  // returned, so the engine has to read them during construction.
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(work);
  std::unique_ptr<VeskTracker> engine;
  try {
    engine = std::make_unique<VeskTracker>(
        detect::kSimAssets + "/head.yaml", detect::kSimAssets + "/template_left_hand.yaml",
        detect::kSimAssets + "/template_right_hand.yaml", &MakeRecording);
  } catch (...) {
    std::filesystem::current_path(home);
    std::filesystem::remove_all(work);
    throw;
  }
  std::filesystem::current_path(home);
  std::filesystem::remove_all(work);
  return engine;
}

Pose6DOF HeadOf(const orvel::sim::BodyState& s) {
  Pose6DOF h;
  for (int i = 0; i < 3; ++i) h.position[i] = float(s.p_world[i]);
  h.orientation[0] = float(s.q_world_body.x());
  h.orientation[1] = float(s.q_world_body.y());
  h.orientation[2] = float(s.q_world_body.z());
  h.orientation[3] = float(s.q_world_body.w());
  return h;
}

// Position (mm) and rotation (degrees) error of a seven-float pose against a body state.
void PoseError(const float* pose, const orvel::sim::BodyState& truth, double* mm, double* deg) {
  // The pose is laid out as position x, y, z and then quaternion x, y, z, w, while Eigen's
  // constructor takes w first, hence pose[6] in front. The factor 1e3 turns metres into
  // millimetres.
  const Eigen::Vector3d p(pose[0], pose[1], pose[2]);
  const Eigen::Quaterniond q = Eigen::Quaterniond(pose[6], pose[3], pose[4], pose[5]).normalized();
  *mm = (p - truth.p_world).norm() * 1e3;
  *deg = q.angularDistance(truth.q_world_body) * 180.0 / M_PI;
}

// Checks the reported LED marks of one hand against the spots of the recent frames (newest
// first): a result can carry marks of the frames its hand's optimiser replayed, so a mark is right
// when in one of those frames the spot nearest to its point is that LED of that hand.
void CheckIds(const HandFrameResult& r,
              const std::deque<std::vector<orvel::sim::SceneSpot>>& recent,
              const orvel::sim::ControllerRig& rig, double t, SceneRun& run) {
  for (size_t c = 0; c < r.ledMarks.size() && c < 2; ++c) {
    // Marks and spots are compared on the normalized image plane, so the pixel limit is divided by
    // the focal length: at fx = 300, 3 px would become 0.01.
    const double tolerance = 3.0 / rig.cameras[c].fx;  // 3 pixels
    for (size_t slot = 0; slot < r.ledMarks[c].size(); ++slot) {
      // A zero mark is an empty slot. In a filled one the LED's id is the slot plus one, so slot 4
      // reports id 5.
      if (r.ledMarks[c][slot] == 0) continue;
      ++run.marks;
      const Eigen::Vector2d n(r.ledValuesA[c][slot], r.ledValuesB[c][slot]);
      const int id = int(slot) + 1;
      bool right = false, otherHand = false;
      const orvel::sim::SceneSpot* newest = nullptr;
      double newestDistance = 1e9;
      // Stops at the first frame that confirms the mark. The nearest spot of frame 0 is noted
      // before the tolerance test, so the message can show it even when it is too far away.
      // otherHand stays set once a close spot belongs to the other hand, but it is counted only if
      // no frame confirms the mark.
      for (size_t k = 0; k < recent.size() && !right; ++k) {
        const orvel::sim::SceneSpot* nearest = nullptr;
        double best = 1e9;
        for (const auto& s : recent[k]) {
          if (s.camera != int(c) || s.hand == 0) continue;
          const double d = (s.normalized - n).norm();
          if (d < best) best = d, nearest = &s;
        }
        if (k == 0) newest = nearest, newestDistance = best;
        if (!nearest || best >= tolerance) continue;
        right = nearest->hand == r.hand && nearest->ledId == id;
        otherHand = otherHand || nearest->hand != r.hand;
      }
      if (right) {
        ++run.rightIds;
        continue;
      }
      if (otherHand) ++run.wrongHand;
      if (run.wrongIds.size() < 20) {
        char line[200];
        std::snprintf(line, sizeof(line),
                      "t %.3f s hand %d camera %zu: id %d reported at (%.4f, %.4f); nearest spot "
                      "of this frame: hand %d id %d at %.1f px",
                      t, r.hand, c, id, n.x(), n.y(), newest ? newest->hand : -1,
                      newest ? newest->ledId : -1, newestDistance * rig.cameras[c].fx);
        run.wrongIds.push_back(line);
      }
    }
  }
}

// The baselines of one frame: a plain threshold and connected components over both images, and
// per drawn hand solvePnP on the component centroids nearest to its LEDs, with the true ids.
void Baselines(const orvel::sim::SceneFrame& f, const orvel::sim::ControllerScenePlayer& player,
               SceneRun& run) {
  const auto start = Clock::now();
  std::vector<cv::Point2d> centroids[2];
  for (int c = 0; c < 2; ++c) {
    cv::Mat binary, labels, stats, centres;
    cv::threshold(f.images[size_t(c)], binary, 60, 255, cv::THRESH_BINARY);
    const int n = cv::connectedComponentsWithStats(binary, labels, stats, centres, 8, CV_32S);
    // Label 0 is the background, so the blobs start at 1.
    for (int k = 1; k < n; ++k) {
      centroids[c].emplace_back(centres.at<double>(k, 0), centres.at<double>(k, 1));
    }
  }
  run.componentsMs.push_back(Ms(Clock::now() - start));

  for (int hand = 1; hand <= 2; ++hand) {
    // The camera with most spots of the hand.
    int camera = -1;
    size_t most = 0;
    for (int c = 0; c < 2; ++c) {
      size_t k = 0;
      for (const auto& s : f.spots) k += s.camera == c && s.hand == hand;
      if (k > most) most = k, camera = c;
    }
    if (camera < 0 || most < 4) continue;
    // This timer covers matching, undistortion and the solve, but not the centroids timed above.
    // It is recorded even when the solve fails, so pnpMs can hold more entries than pnpMm.
    const auto pnpStart = Clock::now();
    const orvel::sim::SpotCamera& cam = player.rig().cameras[camera];
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    // Each LED's nearest centroid within 2 px, unless another drawn spot claims it too (merged
    // spots).
    for (const auto& s : f.spots) {
      if (s.camera != camera || s.hand != hand) continue;
      const cv::Point2d* best = nullptr;
      double bestD = 2.0;
      for (const auto& p : centroids[camera]) {
        const double d = std::hypot(p.x - s.pixel.x, p.y - s.pixel.y);
        if (d < bestD) bestD = d, best = &p;
      }
      if (!best) continue;
      // Spots of both hands and strays are counted, the LED's own included: it is within 2 px of
      // the centroid and so within 3. One claim therefore means no other spot is near; with two
      // the centroid may be a mixture and the LED is dropped.
      int claims = 0;
      for (const auto& o : f.spots) {
        claims += o.camera == camera && std::hypot(best->x - o.pixel.x, best->y - o.pixel.y) < 3.0;
      }
      if (claims > 1) continue;
      const Eigen::Vector3d& m = player.rig().points[hand - 1][size_t(s.ledId - 1)];
      object.emplace_back(m.x(), m.y(), m.z());
      image.push_back(*best);
    }
    if (object.size() < 4) continue;
    const cv::Matx33d K(cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1);
    const cv::Vec4d D(cam.k[0], cam.k[1], cam.k[2], cam.k[3]);
    std::vector<cv::Point2d> normalized;
    // The points come out on the normalized plane with the lens distortion removed, which is why
    // solvePnP gets an identity camera matrix and no distortion.
    cv::fisheye::undistortPoints(image, normalized, K, D);
    cv::Mat rvec, tvec;
    const bool ok = cv::solvePnP(object, normalized, cv::Matx33d::eye(), cv::noArray(), rvec, tvec,
                                 false, cv::SOLVEPNP_SQPNP);
    run.pnpMs.push_back(Ms(Clock::now() - pnpStart));
    if (!ok) continue;
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    Eigen::Isometry3d T_cam_model = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) T_cam_model.linear()(r, c) = R.at<double>(r, c);
      T_cam_model.translation()[r] = tvec.at<double>(r);
    }
    // Chains model to camera to world, then steps from the model's frame to the body's by the
    // inverse of T_body_model, since the truth is the body's pose.
    const Eigen::Isometry3d body = player.CameraPose(camera, f.t) * T_cam_model *
                                   player.rig().T_body_model[hand - 1].inverse();
    const orvel::sim::BodyState truth = player.Hand(hand, f.t);
    run.pnpMm.push_back((body.translation() - truth.p_world).norm() * 1e3);
    run.pnpDeg.push_back(Eigen::Quaterniond(body.linear()).angularDistance(truth.q_world_body) *
                         180.0 / M_PI);
  }
}

// The baseline of the IMU road: one plain strapdown step (orientation by the gyro's rotation
// vector, velocity and position by the gravity-free specific force).
struct StrapdownState {
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  Eigen::Vector3d v = Eigen::Vector3d::Zero(), p = Eigen::Vector3d::Zero();
  uint64_t time = 0;
};

void Strapdown(const OriIMUData& imu, StrapdownState& s, SceneRun& run) {
  const auto start = Clock::now();
  // The first sample has no predecessor and is given a step of 4 ms; later steps are the time
  // difference in nanoseconds turned into seconds.
  const double dt = s.time == 0 ? 0.004 : double(imu.time - s.time) * 1e-9;
  const Eigen::Vector3d w(imu.gyro[0], imu.gyro[1], imu.gyro[2]);
  const Eigen::Vector3d f(imu.accel[0], imu.accel[1], imu.accel[2]);
  // Gravity is taken along world x. A controller at rest measures 9.8 along that axis once
  // rotated, which leaves a = 0. The rotation used is the one from before this step's gyro update.
  const Eigen::Vector3d a = s.q * f - Eigen::Vector3d(9.8, 0, 0);
  // Position is advanced first, while v still holds the velocity at the start of the step; the
  // other order would add a * dt * dt too much.
  s.p += s.v * dt + 0.5 * a * dt * dt;
  s.v += a * dt;
  const double angle = w.norm() * dt;
  if (angle > 0)
    s.q = (s.q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, w.normalized()))).normalized();
  s.time = imu.time;
  benchmark_sink = s.p.x() + s.q.w();
  run.strapdownUs.push_back(Ms(Clock::now() - start) * 1e3);
}

}  // namespace

// Takes the values by copy because it sorts them. An empty list returns a count of 0 with the
// other figures at their defaults.
Figures Summarise(std::vector<double> values) {
  Figures f;
  f.count = values.size();
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  f.mean = sum / double(values.size());
  // The nearest-rank percentile: with 30 values, 0.95 * 30 = 28.5 rounds up to rank 29, index 28;
  // with 10 values, 9.5 rounds up to rank 10, the maximum.
  f.p95 = values[std::min(values.size() - 1, size_t(std::ceil(0.95 * double(values.size()))) - 1)];
  f.max = values.back();
  return f;
}

// Loaded on first use and kept for the life of the process, so the reference stays valid. If
// loading throws, the static remains unset and the next call tries again.
const orvel::sim::ControllerRig& SimRig() {
  static const orvel::sim::ControllerRig rig = [] {
    HandCalibConfig calib;
    std::string error;
    if (!HandCalibConfig::Load(calib, detect::kSimAssets + "/head.yaml",
                               detect::kSimAssets + "/template_left_hand.yaml",
                               detect::kSimAssets + "/template_right_hand.yaml", error)) {
      throw std::runtime_error(error);
    }
    return orvel::sim::RigFromCalibration(calib);
  }();
  return rig;
}

const orvel::sim::ControllerRig& TemplateRig() {
  static const orvel::sim::ControllerRig rig = orvel::sim::RigFromTemplateFiles(
      detect::kSimAssets + "/head.yaml", detect::kSimAssets + "/template_left_hand.yaml",
      detect::kSimAssets + "/template_right_hand.yaml");
  return rig;
}

// Plays the scene's events through a new engine: IMU events are measured at once, camera events
// are rendered, processed and compared with the truth. The per-frame lists grow by one entry per
// camera frame and share its index, which the re-acquisition figures at the end rely on.
// options.rig changes just the rendered scene; the engine still loads the calibration named in
// BuildEngine.
SceneRun RunScene(const orvel::sim::ControllerScene& scene, const RunOptions& options) {
  const orvel::sim::ControllerScenePlayer player(scene, options.rig ? *options.rig : SimRig());
  std::unique_ptr<VeskTracker> engine = BuildEngine();
  auto& recorder = static_cast<RecordingIdentifier&>(engine->Identifier());
  auto oracle = std::make_shared<detect::OracleRegionDetector>();
  if (!options.shippedModel) recorder.rec().SetRegionDetector(oracle, 1);
  recorder.rec().recoveryEnabled = options.recovery;
  // Per frame: the hand's pose error when it is tracking with a confirmed pose, else -1.
  std::vector<double> poseMm[2], poseDeg[2];

  SceneRun run;
  run.scene = scene.name;
  // The stage timer is one instance for the whole process, so this copy, taken after the engine is
  // built, is subtracted at the end to leave this run's share.
  const std::map<std::string, TICTOC::tictoc::Stage> before =
      TICTOC::tictoc::GetInstance().Stages();
  int searching[2] = {-1, -1};
  StrapdownState strapdown[2];
  std::deque<std::vector<orvel::sim::SceneSpot>>
      recent;  // spots of the latest frames, newest first
  std::vector<int> occlusionEndFrame(scene.occlusions.size(), -1);
  std::vector<double> lags;  // ms, per moving fused sample

  for (const orvel::sim::SceneEvent& ev : player.Events()) {
    // Leaving the loop at the first late event relies on the events being sorted by time.
    if (options.seconds > 0 && ev.t > options.seconds) break;
    const uint64_t ns = kT0 + uint64_t(std::llround(ev.t * 1e9));
    const Pose6DOF head = HeadOf(player.Head(ev.t));
    if (ev.kind == orvel::sim::SceneEvent::kImu) {
      const orvel::sim::ControllerImuCounts counts = player.ImuCounts(ev.hand, ev.t, ev.index);
      OriIMUData imu;
      imu.time = imu.timeCopy = ns;
      imu.hand = ev.hand;
      std::copy(counts.gyro, counts.gyro + 3, imu.gyroRaw);
      std::copy(counts.accel, counts.accel + 3, imu.accelRaw);
      Vesk_Pose out;
      const auto start = Clock::now();
      // CalibrateImu must come first: only the raw counts are filled in here, and the strapdown
      // baseline below reads the calibrated gyro and accel.
      engine->CalibrateImu(imu);
      const int code = engine->OnImuFrame(out, head, imu);
      run.imuUs.push_back(Ms(Clock::now() - start) * 1e3);
      if (options.baselines) Strapdown(imu, strapdown[ev.hand - 1], run);
      if (code == 5 && out.status == TrackTracking) {
        const orvel::sim::BodyState truth = player.Hand(ev.hand, ev.t);
        double mm, deg;
        PoseError(out.bodyPose, truth, &mm, &deg);
        run.imuMm.push_back(mm);
        run.imuDeg.push_back(deg);
        // An output lagging by tau sits at p(t - tau), about p(t) - tau v(t).
        if (truth.v_world.norm() > 0.1) {
          const Eigen::Vector3d e =
              Eigen::Vector3d(out.bodyPose[0], out.bodyPose[1], out.bodyPose[2]) - truth.p_world;
          // Solves e = -tau * v for tau along the velocity. At 0.5 m/s, a position 1 mm behind
          // gives 1e3 * 0.001 * 0.5 / 0.25 = 2 ms; an output that leads gives a negative value.
          // Slow samples are left out because dividing by a tiny squared speed would magnify
          // noise.
          lags.push_back(-1e3 * e.dot(truth.v_world) / truth.v_world.squaredNorm());
        }
      }
      continue;
    }

    const orvel::sim::SceneFrame f = player.Render(ev.t, ev.index);
    std::vector<orvel::sim::SpotTruth> truth;
    for (const auto& s : f.spots) {
      if (s.hand == 0) continue;
      orvel::sim::SpotTruth t;
      t.camera = s.camera;
      t.hand = s.hand;
      t.ledId = s.ledId;
      t.spot.pixel = s.pixel;
      truth.push_back(t);
    }
    // The oracle needs this frame's truth before OnCameraFrame runs. Strays were skipped above, so
    // it is told about LEDs of the two hands only.
    oracle->SetTruth(truth);
    OriImageData image;
    image.time = ns;
    image.images = f.images;
    const int frame = run.frames++;
    // The statuses here and for the locked flag describe the state that the frame meets, so they
    // are read before OnCameraFrame can change them.
    for (int h = 0; h < 2; ++h) {
      if (searching[h] < 0 && engine->Status(h + 1) >= TrackSearching) searching[h] = frame;
    }
    const int callsBefore = recorder.calls;
    const bool locked = engine->Status(1) == TrackTracking && engine->Status(2) == TrackTracking;
    const auto start = Clock::now();
    engine->OnCameraFrame(head, image);
    run.frameMs.push_back(Ms(Clock::now() - start));
    if (locked) run.lockedMs.push_back(run.frameMs.back());

    for (int h = 0; h < 2; ++h) {
      const int status = engine->Status(h + 1);
      int most = 0;
      for (int c = 0; c < 2; ++c) {
        int n = 0;
        for (const auto& s : f.spots) n += s.camera == c && s.hand == h + 1;
        most = std::max(most, n);
      }
      // A hand counts as showing when at least 5 of its spots fall in one camera; three in one and
      // two in the other are not enough.
      if (most >= 5) {
        ++run.showingFrames[h];
        run.trackedShowingFrames[h] += status == TrackTracking;
      }
      run.status[h].push_back(status);
      run.visible[h].push_back(player.Visible(h + 1, ev.t));
      // Counts from the first frame that met the hand searching: searching before frame 3 and
      // tracking after frame 5 gives 2, and 0 means that one frame was enough.
      if (status == TrackTracking && run.firstTrack[h] < 0 && searching[h] >= 0) {
        run.firstTrack[h] = frame - searching[h];
      }
    }
    for (size_t k = 0; k < scene.occlusions.size(); ++k) {
      const orvel::sim::Occlusion& o = scene.occlusions[k];
      if (occlusionEndFrame[k] < 0 && ev.t >= o.end) occlusionEndFrame[k] = frame;
    }
    // This frame's spots go in before CheckIds runs, because it takes entry 0 as the current
    // frame.
    recent.push_front(f.spots);
    if (recent.size() > kRecentFrames) recent.pop_back();
    const bool processed = recorder.calls != callsBefore;
    for (int h = 0; h < 2; ++h) poseMm[h].push_back(-1), poseDeg[h].push_back(-1);
    for (int h = 0; h < 2; ++h) {
      // The score is 0 when the engine did not call the identifier for this frame, so that an old
      // score still held in recorder.last is not taken for a new one.
      run.score[h].push_back(
          processed && recorder.last.size() > size_t(h) ? recorder.last[size_t(h)].score : 0.0f);
    }
    if (processed) {
      for (const HandFrameResult& r : recorder.last) {
        if (r.hand != 1 && r.hand != 2) continue;
        CheckIds(r, recent, player.rig(), ev.t, run);
        // The poses the engine takes as measurements of a tracked hand.
        if (run.status[r.hand - 1].back() == TrackTracking && r.score >= 0.1f && !r.lost) {
          double mm, deg;
          PoseError(r.trackedPose.data(), player.Hand(r.hand, ev.t), &mm, &deg);
          run.trackedMm.push_back(mm);
          run.trackedDeg.push_back(deg);
          run.worstTrackedMm[r.hand - 1] = std::max(run.worstTrackedMm[r.hand - 1], mm);
          double nearMm, nearDeg;
          PoseError(r.trackedPose.data(), player.Hand(3 - r.hand, ev.t), &nearMm, &nearDeg);
          // 3 - hand swaps 1 and 2. This count needs the other hand to be visible and accepts any
          // pose measured here, while swapFrames below needs a confirmed score but not visibility.
          if (player.Visible(3 - r.hand, ev.t) && nearMm < mm) ++run.nearOtherFrames[r.hand - 1];
          run.lastTrackedMm[r.hand - 1] = mm;
          run.lastTrackedOtherMm[r.hand - 1] = nearMm;
          if (r.score >= kConfirmedScore) {
            poseMm[r.hand - 1].back() = mm;
            poseDeg[r.hand - 1].back() = deg;
            double otherMm, otherDeg;
            PoseError(r.trackedPose.data(), player.Hand(3 - r.hand, ev.t), &otherMm, &otherDeg);
            if (otherMm < mm) ++run.swapFrames[r.hand - 1];
          }
        }
      }
    }
    if (options.baselines) Baselines(f, player, run);
  }

  run.fusedLagSamples = lags.size();
  if (!lags.empty()) {
    // Finds the median without a full sort. For an even count it is the upper of the two middle
    // values, index 2 of 4.
    std::nth_element(lags.begin(), lags.begin() + long(lags.size() / 2), lags.end());
    run.fusedLagMs = lags[lags.size() / 2];
  }
  for (size_t k = 0; k < scene.occlusions.size(); ++k) {
    const int h = scene.occlusions[k].hand - 1;
    int frames = -1;
    // Searches from the first frame at or after the occlusion's end, which itself counts as 1: end
    // frame 10 and a confirmed pose at frame 12 give 3. If the run stopped before the end or no
    // such pose came, frames stays -1.
    for (int i = std::max(0, occlusionEndFrame[k]); occlusionEndFrame[k] >= 0 && i < run.frames;
         ++i) {
      if (run.status[h][size_t(i)] == TrackTracking && run.score[h][size_t(i)] >= kConfirmedScore) {
        frames = i - occlusionEndFrame[k] + 1;
        break;
      }
    }
    run.reacquire.push_back(frames);
    double mm = 0, deg = 0;
    int poses = 0;
    const int from = occlusionEndFrame[k] + frames - 1;  // the re-acquisition frame
    // from turns the count back into an index, 10 + 3 - 1 = 12. Frames without a confirmed pose
    // hold -1 and are skipped without using up kFirstPoses. When the hand was not regained the
    // loop does not run and both means are -1.
    for (int i = from; frames > 0 && i < run.frames && poses < kFirstPoses; ++i) {
      if (poseMm[h][size_t(i)] < 0) continue;
      mm += poseMm[h][size_t(i)], deg += poseDeg[h][size_t(i)], ++poses;
    }
    run.firstPosesMm.push_back(poses ? mm / poses : -1.0);
    run.firstPosesDeg.push_back(poses ? deg / poses : -1.0);
  }
  const IDRec::RecoveryCounts& counts = recorder.rec().Recoveries();
  for (int p = 0; p < 4; ++p) {
    run.recoveryCalls[p] = counts.calls[p];
    for (int h = 0; h < 2; ++h) run.regained[p][h] = counts.regained[p][h];
  }
  for (int h = 0; h < 2; ++h) run.threePointStarts[h] = counts.threePointStarts[h];

  for (const auto& [name, stage] : TICTOC::tictoc::GetInstance().Stages()) {
    // A stage first seen during this run has no earlier figures and is counted from 0. Totals are
    // scaled by 1e-3 to milliseconds, and stages not called in this run are left out.
    const auto it = before.find(name);
    StageTime t;
    t.totalMs = (stage.total - (it == before.end() ? 0.0 : it->second.total)) * 1e-3;
    t.calls = stage.ncalls - (it == before.end() ? 0 : it->second.ncalls);
    if (t.calls > 0) run.stages[name] = t;
  }
  return run;
}

}  // namespace orvel::test::e2e
