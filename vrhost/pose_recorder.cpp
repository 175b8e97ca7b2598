#include "vrhost/pose_recorder.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/time_units.h"

namespace orvel::vrhost {
namespace {

Eigen::Quaterniond Q(const vr::HmdQuaternion_t& q) {
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z);
}
Eigen::Vector3d V(const double* v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

PoseRecorder::~PoseRecorder() {
  if (file_) std::fclose(file_);
}

bool PoseRecorder::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs(
      "# BODY STATE T_SAMPLE T_SHARE T_HOST PX PY PZ QW QX QY QZ (CLOCK_MONOTONIC ns, metres)\n",
      file_);
  std::fflush(file_);
  return true;
}

std::string PoseRecorder::BodyOf(const DeviceEntry& device) {
  if (device.deviceClass == vr::TrackedDeviceClass_HMD) return "head";
  if (device.deviceClass != vr::TrackedDeviceClass_Controller) return {};
  if (EndsWith(device.serial, "_LEFT")) return "left";
  if (EndsWith(device.serial, "_RIGHT")) return "right";
  return {};
}

const char* PoseRecorder::StateOf(const vr::DriverPose_t& pose) {
  if (!pose.deviceIsConnected) return "disconnected";
  if (pose.poseIsValid && pose.result == vr::TrackingResult_Running_OK) return "tracked";
  if (pose.poseIsValid && pose.result == vr::TrackingResult_Running_OutOfRange)
    return "out-of-range";
  if (pose.result == vr::TrackingResult_Uninitialized) return "uninitialized";
  return "searching";
}

std::string PoseRecorder::Line(const std::string& body, const vr::DriverPose_t& pose,
                               int64_t hostNs) {
  const Eigen::Quaterniond qWorldDriver = Q(pose.qWorldFromDriverRotation).normalized();
  const Eigen::Quaterniond qPose = Q(pose.qRotation).normalized();
  const Eigen::Quaterniond qDriverHead = Q(pose.qDriverFromHeadRotation).normalized();
  Eigen::Vector3d p =
      qWorldDriver * (qPose * V(pose.vecDriverFromHeadTranslation) + V(pose.vecPosition)) +
      V(pose.vecWorldFromDriverTranslation);
  Eigen::Quaterniond q = (qWorldDriver * qPose * qDriverHead).normalized();
  // A driver that sends no rotation at all (zero quaternion) or non-numbers still gets a line
  // that every reader takes: its state says the pose is not valid.
  if (!p.allFinite() || !q.coeffs().allFinite() || std::fabs(q.norm() - 1.0) > 1e-6) {
    p.setZero();
    q.setIdentity();
  }
  // The pose's age gives the time of the sample it comes from; a driver that leaves the offset at
  // 0 (the headset's) tells nothing about it, and the sample time stays unknown (0) rather than
  // claiming the pose is as new as its arrival.
  int64_t sampleNs = 0;
  if (std::isfinite(pose.poseTimeOffset) && pose.poseTimeOffset != 0.0 &&
      std::fabs(pose.poseTimeOffset) < 1e3)
    sampleNs = hostNs - orvel::platform::NsFromPoseTimeOffset(pose.poseTimeOffset);
  char line[320];
  std::snprintf(line, sizeof(line), "%s %s %lld 0 %lld %.6f %.6f %.6f %.9f %.9f %.9f %.9f\n",
                body.c_str(), StateOf(pose), static_cast<long long>(sampleNs),
                static_cast<long long>(hostNs), p[0], p[1], p[2], q.w(), q.x(), q.y(), q.z());
  return line;
}

void PoseRecorder::Record(const DeviceEntry& device, const vr::DriverPose_t& pose, int64_t hostNs) {
  const std::string body = BodyOf(device);
  if (body.empty()) return;
  const std::string line = Line(body, pose, hostNs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::fputs(line.c_str(), file_);
  if (hostNs - lastFlushNs_ >= kFlushNs) {
    std::fflush(file_);
    lastFlushNs_ = hostNs;
  }
}

}  // namespace orvel::vrhost
