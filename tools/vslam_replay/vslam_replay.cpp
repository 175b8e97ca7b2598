// Replay of a sequence folder through the head-tracking exports, and its figures.
#include "tools/vslam_replay/vslam_replay.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

#include "orvelhmd_6dof/vslam_api.h"
#include "orvelhmd_6dof/vslam_camera_pose_mapping.h"
#include "orvelhmd_6dof/vslam_math.h"
#include "orvelhmd_6dof/vslam_system.h"
#include "orvelhmd_setting.h"
#include "platform/shared_memory.h"
#include "sim/sequence_generator.h"

namespace orvel::replay {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Replay feeds a folder's IMU samples and stereo pairs to the head-tracking exports in time order
// and keeps one FrameRecord for each pair it uploads. Evaluate works on that record alone, without
// the tracker, and derives accuracy, loss and timing figures, which PrintFigures formats. Poses
// are stored in the published frame and pass through Tracking just before they are compared with
// the truth. The position of a frame in run.frames is the common key: positionError is indexed by
// it and DisplacementError takes two such indices. A figure of -1 means that there was nothing to
// compute it from.
constexpr int64_t kImuLeadNs = 16'000'000;  // IMU samples run 16 ms ahead of each image
constexpr int kWidth = 640, kHeight = 480;

// The angle of the rotation about its own axis, from 0 to 180 degrees and without a sign, so
// errors in opposite directions do not cancel.
double AngleDeg(const Eigen::Matrix3d& R) { return Eigen::AngleAxisd(R).angle() * 180.0 / M_PI; }

// Empty input gives -1, since 0 would read as a perfect result. Errors of 3 and 4 give sqrt((9 +
// 16) / 2) = 3.54.
double Rms(const std::vector<double>& v) {
  if (v.empty()) return -1;
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// The estimate back in the tracking frame (F is its own inverse).
Eigen::Matrix4d Tracking(const Eigen::Matrix4d& published) {
  return VSLAM_System::ToOutputFrame(published);
}

// The quaternion is normalised first because toRotationMatrix assumes unit length; otherwise the
// block would not be a pure rotation.
Eigen::Matrix4d PoseMatrix(const PoseSample& s) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = s.q.normalized().toRotationMatrix();
  T.topRightCorner<3, 1>() = s.p;
  return T;
}

// SE(3)-aligned position errors (m) of the estimates against the truth; the alignment is fitted
// on the first `fitCount` pairs (all when 0).
std::vector<double> AlignedErrors(const std::vector<Eigen::Vector3d>& est,
                                  const std::vector<Eigen::Vector3d>& truth, size_t fitCount = 0) {
  std::vector<double> errors;
  const size_t n = fitCount > 0 ? std::min(fitCount, est.size()) : est.size();
  // Fewer than three points cannot fix a rigid alignment; the empty result tells the caller that
  // there is no figure.
  if (n < 3) return errors;
  Eigen::Matrix3Xd a(3, n), b(3, n);
  for (size_t i = 0; i < n; ++i) {
    a.col(static_cast<Eigen::Index>(i)) = est[i];
    b.col(static_cast<Eigen::Index>(i)) = truth[i];
  }
  // The last argument keeps the scale at 1, so a track that is too long or too short shows up as
  // error instead of being scaled away.
  const Eigen::Matrix4d T = Eigen::umeyama(a, b, false);
  // The errors cover all pairs, also those after the fitted ones, so drift behind the fitted
  // stretch stays visible.
  for (size_t i = 0; i < est.size(); ++i) {
    const Eigen::Vector3d p = T.topLeftCorner<3, 3>() * est[i] + T.topRightCorner<3, 1>();
    errors.push_back((p - truth[i]).norm());
  }
  return errors;
}

// Unlike Rms, empty input gives 0 here: the timing figures start at 0, not at -1.
double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

ReplayImuPath::ReplayImuPath(const std::vector<std::array<float, 16>>& curves, bool raw)
    : raw_(raw) {
  // Curves beyond the number of tables are ignored, and tables without a curve stay
  // value-initialised.
  for (size_t n = 0; n < curves.size() && n < tables_.size(); ++n)
    tables_[n] = server::ImuCalibrationTableFromCurve(curves[n].data());
}

// One conditioner_ serves the whole replay, so samples are to be passed once each and in time
// order. The raw path leaves it untouched and returns a zero bias.
void ReplayImuPath::Next(const HeadsetImuSample& sample, float accelBias[3], float accel[3],
                         float gyro[3]) {
  if (raw_) {
    for (int k = 0; k < 3; ++k) {
      accelBias[k] = 0.0f;
      accel[k] = sample.accelG[k];
      gyro[k] = sample.gyroDegPerSec[k];
    }
    return;
  }
  server::ConditionedImu out;
  conditioner_.Condition(sample.gyroDegPerSec.data(), sample.accelG.data(), sample.temperatureC,
                         tables_, &out);
  for (int k = 0; k < 3; ++k) {
    accelBias[k] = out.accelBias[k];
    accel[k] = out.accel[k];
    gyro[k] = out.gyro[k];
  }
}

void ReplayImuPath::Upload(double time, const HeadsetImuSample& sample) {
  float accelBias[3], accel[3], gyro[3];
  Next(sample, accelBias, accel, gyro);
  // The bias goes in ahead of the sample it was computed with. Next also returns a bias in raw
  // mode, but it is not uploaded.
  if (!raw_) olVSLAM_UploadIMUAccelBias(accelBias);
  olVSLAM_UploadIMUData(time, accel, gyro, true);
}

// All input except the images is read and checked before head tracking is opened, so a malformed
// row ends the call early. When a later step fails, *run holds the frames gathered up to then.
bool Replay(const ReplayOptions& options, ReplayRun* run, std::string* error) {
  *run = ReplayRun{};
  sim::SequenceFolder folder;
  if (!folder.Open(options.folder, error)) return false;
  // The upload call gets bare pixel pointers without a size, so images of another size have to be
  // turned away here.
  if (folder.Width() != kWidth || folder.Height() != kHeight) {
    *error = options.folder + ": images of " + std::to_string(folder.Width()) + "x" +
             std::to_string(folder.Height()) + "; head tracking takes 640x480 grey images only";
    return false;
  }
  std::vector<HeadsetImuSample> imu;
  if (!ReadHeadsetImu(options.folder, &imu, error)) return false;
  if (!ReadGroundTruth(options.folder, &run->groundTruth, error)) return false;
  std::vector<std::array<float, 16>> curves;
  if (!ReadTemperatureCurves(options.folder, &curves, error)) return false;
  ReplayImuPath imuPath(curves, options.rawImu);

  const std::string calibration = (fs::path(options.folder) / kCalibrationFileName).string();
  olVSLAM_OpenDataSet(calibration);
  olVSLAM_SetRelocalizationEnable(options.relocalization);
  olVSLAM_SetHeuristicSuppressionEnable(options.suppression);
  // Fetched after the data set is opened; the shared pointer keeps the system alive for the whole
  // loop. It may be null, in which case the stage times and the tracker result of each frame keep
  // their defaults.
  const std::shared_ptr<VSLAM_System> system = VSLAM_CurrentSystem();
  std::unique_ptr<platform::SharedMemory> section =
      platform::SharedMemory::Map(VSLAM_CameraPoseMapping::kName, VSLAM_CameraPoseMapping::kSize,
                                  platform::SharedMemory::Mode::kOpen);

  // Time zero is the earlier of the first IMU sample and the first pair, so no uploaded time is
  // negative. With IMU data from 5.000 s and images from 5.020 s, the first pair is uploaded at
  // 0.020 s. Subtracting as integers before the conversion to double keeps the nanoseconds that
  // large absolute times would lose.
  const int64_t origin =
      std::min(imu.front().timeNs, folder.PairCount() ? folder.PairTimeNs(0) : imu.front().timeNs);
  size_t next = 0;
  bool firstChecked = false;
  // `next` lives outside the lambda, so each call resumes where the last one stopped and no sample
  // is uploaded twice. The limit is inclusive. For pairs at 0 and 50 ms the successive limits are
  // 0, 16, 50 and 66 ms.
  auto uploadUntil = [&](int64_t until) -> bool {
    for (; next < imu.size() && imu[next].timeNs <= until; ++next) {
      const HeadsetImuSample& s = imu[next];
      // The measured time includes the conditioning in ReplayImuPath, not just the upload.
      const auto start = SteadyClock::now();
      imuPath.Upload(static_cast<double>(s.timeNs - origin) * 1e-9, s);
      run->imuTotalUs +=
          std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
      ++run->imuSamples;
      if (!firstChecked) {
        firstChecked = true;
        if (olVSLAM_GetTimeStamp() < 0) {
          *error = calibration + ": not read by head tracking (the IMU time stays -1)";
          return false;
        }
      }
    }
    return true;
  };

  cv::Mat left, right;
  for (size_t k = 0; k < folder.PairCount(); ++k) {
    const int64_t t = folder.PairTimeNs(k);
    // The limit counts from `origin`, which can lie before the first pair.
    if (options.maxSeconds > 0 && static_cast<double>(t - origin) * 1e-9 > options.maxSeconds) {
      break;
    }
    // A skipped pair leaves no FrameRecord, and its IMU samples go in with the next pair that is
    // used. A stride of 3 uses pairs 0, 3, 6 and so on.
    if (options.pairStride > 1 && k % static_cast<size_t>(options.pairStride) != 0) continue;
    FrameRecord frame;
    frame.timeNs = t;
    // The order matters: the pose is fetched once the samples up to the image time are in, and
    // only then follow the 16 ms of lead. Uploading the lead first would let samples later than
    // the image into the pose that is compared with the truth at t.
    if (!uploadUntil(t)) return false;
    float pose[OLVSLAM_POSE_FLOATS];
    olVSLAM_GetPose(pose);
    // The 16 floats are row-major: element 7 goes to row 1, column 3, the y of the position.
    for (int i = 0; i < 16; ++i) frame.published(i / 4, i % 4) = pose[i];
    if (!uploadUntil(t + kImuLeadNs)) return false;
    // The images are read before the clock starts, so file access and decoding do not count in
    // totalMs.
    if (!folder.ReadPair(k, &left, &right, error)) return false;
    const auto start = SteadyClock::now();
    olVSLAM_UploadStereoImages(static_cast<double>(t - origin) * 1e-9, left.data, right.data);
    frame.totalMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (system) {
      const VSLAM_System::ImageStageTimes& s = system->LastImageStages();
      frame.tracked = s.tracked;
      frame.trackResult = s.trackResult;
      frame.trackMs = s.trackMs;
      frame.keyframeMs = s.keyframeMs;
      frame.relocalizeMs = s.relocalizeMs;
      frame.fusionMs = s.fusionMs;
    }
    // A pair the tracker did not run on, or lost, gets no visual pose and stays out of the visual
    // accuracy figures.
    frame.exported = frame.tracked && frame.trackResult >= 0;
    if (section && frame.exported) {
      // The section starts with the position, then the quaternion as x, y, z, w; Eigen's
      // constructor takes w first, hence v[6] in front.
      float v[7];
      std::memcpy(v, section->Data(), sizeof v);
      const Eigen::Quaterniond q(v[6], v[3], v[4], v[5]);
      frame.visual.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
      frame.visual.topRightCorner<3, 1>() = Eigen::Vector3d(v[0], v[1], v[2]);
    }
    run->frames.push_back(frame);
  }
  if (system) run->relocalizations = system->RelocalizationCount();
  olVSLAM_Close();
  return true;
}

// The time range restricts the accuracy figures only; tracking share, losses and timings count the
// whole run. All three times are in seconds from the first recorded frame, not from the origin
// used for the uploads.
Figures Evaluate(const ReplayRun& run, double fromS, double toS, double alignUntilS) {
  Figures f;
  f.frames = static_cast<int>(run.frames.size());
  if (run.frames.empty()) return f;
  const int64_t t0 = run.frames.front().timeNs;
  // A bound of 0 or less switches that side off: fromS = 5 with toS = 0 takes everything from 5 s
  // on.
  auto inRange = [&](int64_t t) {
    const double s = static_cast<double>(t - t0) * 1e-9;
    return (fromS <= 0 || s >= fromS) && (toS <= 0 || s <= toS);
  };

  // Accuracy against the ground truth.
  std::vector<Eigen::Vector3d> visEst, visTruth, pubEst, pubTruth;
  std::vector<size_t> visIndex;
  // These count the leading entries that fall within alignUntilS. Frames are in time order, so the
  // entries to fit on form a prefix. Left at 0, AlignedErrors fits on all pairs.
  size_t visFit = 0, pubFit = 0;
  std::vector<Eigen::Matrix3d> rotationOffsets;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    const FrameRecord& fr = run.frames[i];
    PoseSample truth;
    if (!inRange(fr.timeNs) || !TruthAt(run.groundTruth, fr.timeNs, &truth)) continue;
    const Eigen::Matrix4d pub = Tracking(fr.published);
    const bool fit = alignUntilS > 0 && static_cast<double>(fr.timeNs - t0) * 1e-9 <= alignUntilS;
    pubEst.push_back(pub.topRightCorner<3, 1>());
    pubTruth.push_back(truth.p);
    if (fit) pubFit = pubEst.size();
    // If the tracker were perfect, this product would be the same for every frame: the fixed
    // rotation from the tracking frame to the truth's frame. Its spread is the attitude error.
    rotationOffsets.push_back(truth.q.toRotationMatrix() * pub.topLeftCorner<3, 3>().transpose());
    if (fr.exported) {
      visEst.push_back(Tracking(fr.visual).topRightCorner<3, 1>());
      visTruth.push_back(truth.p);
      // Remembers which frame each visual entry came from, since lost frames leave gaps in the
      // compact lists.
      visIndex.push_back(i);
      if (fit) visFit = visEst.size();
    }
  }
  const std::vector<double> visErrors = AlignedErrors(visEst, visTruth, visFit);
  f.ateVisualMm = visErrors.empty() ? -1 : Rms(visErrors) * 1000.0;
  f.atePublishedMm = pubEst.size() < 3 ? -1 : Rms(AlignedErrors(pubEst, pubTruth, pubFit)) * 1000.0;
  // Sized for all frames and filled with NaN, so a frame without a visual pose or truth cannot be
  // mistaken for one with zero error.
  f.positionError.assign(run.frames.size(), std::numeric_limits<double>::quiet_NaN());
  for (size_t i = 0; i < visErrors.size(); ++i) f.positionError[visIndex[i]] = visErrors[i];
  if (!rotationOffsets.empty()) {
    // The constant offset between the two frames: the rotation nearest the offsets' mean.
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    // The sum serves as well as the mean, because a positive factor changes the singular values
    // but not U or V.
    for (const auto& E : rotationOffsets) sum += E;
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d L = svd.matrixU() * svd.matrixV().transpose();
    // A determinant of -1 would be a reflection. Flipping the column of U that belongs to the
    // smallest singular value, the last one, gives the nearest proper rotation.
    if (L.determinant() < 0) {
      Eigen::Matrix3d U = svd.matrixU();
      U.col(2) *= -1;
      L = U * svd.matrixV().transpose();
    }
    std::vector<double> angles;
    for (const auto& E : rotationOffsets) angles.push_back(AngleDeg(L.transpose() * E));
    f.rotationErrorDeg = Rms(angles);
    f.R_truth_tracking = L;
  }

  // Relative motion over one second, visual poses.
  std::vector<double> rpeT, rpeR;
  // Each visual frame is paired with the first later one at least 1.0 s and at most 1.1 s away.
  // With frames 0.3 s apart, 0.9 s is too short and 1.2 s ends the search, so that start adds
  // nothing.
  for (size_t a = 0; a < visIndex.size(); ++a) {
    const FrameRecord& fa = run.frames[visIndex[a]];
    for (size_t b = a + 1; b < visIndex.size(); ++b) {
      const FrameRecord& fb = run.frames[visIndex[b]];
      const double dt = static_cast<double>(fb.timeNs - fa.timeNs) * 1e-9;
      if (dt < 1.0) continue;
      if (dt > 1.1) break;
      PoseSample ta, tb;
      if (!TruthAt(run.groundTruth, fa.timeNs, &ta) || !TruthAt(run.groundTruth, fb.timeNs, &tb)) {
        break;
      }
      // Motion is expressed in the axes of the first pose, so a constant offset between the two
      // world frames cancels and no alignment is needed.
      const Eigen::Matrix4d est = Tracking(fa.visual).inverse() * Tracking(fb.visual);
      const Eigen::Matrix4d gt = PoseMatrix(ta).inverse() * PoseMatrix(tb);
      // Dividing by the actual interval makes it a rate: 21 mm over 1.05 s counts as 20 mm/s.
      rpeT.push_back((est.topRightCorner<3, 1>() - gt.topRightCorner<3, 1>()).norm() / dt);
      rpeR.push_back(AngleDeg(est.topLeftCorner<3, 3>().transpose() * gt.topLeftCorner<3, 3>()) /
                     dt);
      break;
    }
  }
  f.rpeMmPerS = rpeT.empty() ? -1 : Rms(rpeT) * 1000.0;
  f.rpeDegPerS = rpeR.empty() ? -1 : Rms(rpeR);

  // Tracking share and recovery.
  int ran = 0, tracked = 0;
  // -1 means that no loss is open. Frames lost at 2.0 and 2.1 s and tracked again at 2.2 s make a
  // loss of 0.2 s. Frames the tracker did not run on neither start nor end one.
  int64_t lostSince = -1;
  double longest = -1;
  for (const FrameRecord& fr : run.frames) {
    if (!fr.tracked) continue;
    ++ran;
    if (fr.trackResult > 0) ++f.keyframes;
    if (fr.trackResult >= 0) {
      ++tracked;
      if (lostSince >= 0) {
        longest = std::max(longest, static_cast<double>(fr.timeNs - lostSince) * 1e-9);
        lostSince = -1;
      }
    } else if (lostSince < 0) {
      lostSince = fr.timeNs;
    }
  }
  // A loss still open at the end counts up to the last frame. Without any loss `longest` stays -1.
  if (lostSince >= 0) {
    longest = std::max(longest, static_cast<double>(run.frames.back().timeNs - lostSince) * 1e-9);
  }
  f.trackedShare = ran ? static_cast<double>(tracked) / ran : 0.0;
  f.recoveryS = longest;

  // Time per pair (pairs the tracker ran on).
  std::vector<double> total, track, keyframe, reloc, fusion;
  for (const FrameRecord& fr : run.frames) {
    if (!fr.tracked) continue;
    total.push_back(fr.totalMs);
    track.push_back(fr.trackMs);
    keyframe.push_back(fr.keyframeMs);
    reloc.push_back(fr.relocalizeMs);
    fusion.push_back(fr.fusionMs);
  }
  f.msMean = Mean(total);
  if (!total.empty()) {
    std::vector<double> sorted = total;
    std::sort(sorted.begin(), sorted.end());
    // The index is rounded down: 50 pairs give 47, the 48th smallest time.
    f.msP95 = sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.95 * sorted.size()))];
  }
  f.trackMsMean = Mean(track);
  f.keyframeMsMean = Mean(keyframe);
  f.relocalizeMsMean = Mean(reloc);
  f.fusionMsMean = Mean(fusion);
  f.usPerImuSample = run.imuSamples ? run.imuTotalUs / static_cast<double>(run.imuSamples) : 0;
  return f;
}

// `f` has to come from Evaluate on the same run, as its rotation turns the estimate into the
// truth's axes. Taking differences removes the position offset between the frames, so no full
// alignment is needed. An estimated move of 0.50 m against a true 0.48 m in the same direction
// gives 0.02.
double DisplacementError(const ReplayRun& run, const Figures& f, size_t from, size_t to) {
  if (from >= run.frames.size() || to >= run.frames.size()) return -1;
  const FrameRecord& a = run.frames[from];
  const FrameRecord& b = run.frames[to];
  PoseSample ta, tb;
  if (!a.exported || !b.exported || !TruthAt(run.groundTruth, a.timeNs, &ta) ||
      !TruthAt(run.groundTruth, b.timeNs, &tb)) {
    return -1;
  }
  const Eigen::Vector3d moved =
      Tracking(b.visual).topRightCorner<3, 1>() - Tracking(a.visual).topRightCorner<3, 1>();
  return (f.R_truth_tracking * moved - (tb.p - ta.p)).norm();
}

bool WriteTrajectory(const std::string& path, const ReplayRun& run, std::string* error) {
  std::ofstream out(path, std::ios::trunc);
  out << "# time_s published: tx ty tz qx qy qz qw, visual: tx ty tz qx qy qz qw, tracked\n"
      << std::setprecision(9);
  const int64_t t0 = run.frames.empty() ? 0 : run.frames.front().timeNs;
  for (const FrameRecord& fr : run.frames) {
    out << static_cast<double>(fr.timeNs - t0) * 1e-9;
    for (const Eigen::Matrix4d* T : {&fr.published, &fr.visual}) {
      const Eigen::Quaterniond q = orvel::vslam::RotationToQuaternion(T->topLeftCorner<3, 3>());
      out << ' ' << (*T)(0, 3) << ' ' << (*T)(1, 3) << ' ' << (*T)(2, 3) << ' ' << q.x() << ' '
          << q.y() << ' ' << q.z() << ' ' << q.w();
    }
    out << ' ' << (fr.exported ? 1 : 0) << '\n';
  }
  out.close();
  // One check after close covers the whole output: a failed open or write leaves the stream in a
  // failed state, and close flushes what is still buffered.
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

void PrintFigures(std::ostream& out, const Figures& f) {
  // Negative values are the "no figure" marks and print as "-".
  auto num = [](double v, int precision) {
    if (v < 0) return std::string("-");
    std::ostringstream s;
    s << std::fixed << std::setprecision(precision) << v;
    return s.str();
  };
  out << "frames " << f.frames << ", keyframes " << f.keyframes << ", tracked "
      << num(100.0 * f.trackedShare, 1) << " %"
      << ", longest loss " << num(f.recoveryS, 2) << " s\n"
      << "ATE RMSE visual " << num(f.ateVisualMm, 1) << " mm, published "
      << num(f.atePublishedMm, 1) << " mm; rotation error " << num(f.rotationErrorDeg, 2)
      << " deg\n"
      << "RPE per second " << num(f.rpeMmPerS, 1) << " mm, " << num(f.rpeDegPerS, 2) << " deg\n"
      << "ms per pair mean " << num(f.msMean, 2) << ", p95 " << num(f.msP95, 2) << " (track "
      << num(f.trackMsMean, 2) << ", keyframe " << num(f.keyframeMsMean, 2) << ", relocalise "
      << num(f.relocalizeMsMean, 2) << ", fusion " << num(f.fusionMsMean, 2) << "); "
      << num(f.usPerImuSample, 2) << " us per IMU sample\n";
}

}  // namespace orvel::replay
