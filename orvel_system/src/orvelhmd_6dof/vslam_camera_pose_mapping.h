// The named shared-memory section "orvelhmd_test_camerapos": the visual pose and the map points
// of head tracking, for outside viewers.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvel::platform {
class FileLock;
class SharedMemory;
}  // namespace orvel::platform

// Layout: 7 float32 at 0 (tx, ty, tz, qx, qy, qz, qw, published frame); int32 point count at
// 1024; from 1028 one 16-byte record per point (float32 x, -y, -z, int32 flag). Written by the
// head-tracking thread only; readers in other processes see torn frames at worst.
class VSLAM_CameraPoseMapping {
 public:
  static constexpr const char* kName = "orvelhmd_test_camerapos";
  static constexpr size_t kSize = 984068;
  static constexpr size_t kPoseOffset = 0;
  static constexpr size_t kPointOffset = 1024;
  static constexpr size_t kPointRecordsOffset = kPointOffset + 4;
  static constexpr size_t kPointRecordSize = 16;
  static constexpr int32_t kMaxPoints = 10000;

  // Creates (or takes over and zeroes) the section and becomes the library's holder. The section
  // is the process's that holds the lock "<prefix>orvelhmd_test_camerapos.lock" (all instances of
  // one process share that hold): it takes over what it finds (left by a process that ended
  // without removing it) and removes the name at the end. While another live process holds the
  // lock the section is that process's and is left as it is: like a section that cannot be created
  // or mapped, the instance has no view; one line on standard error.
  VSLAM_CameraPoseMapping();
  // Unmaps; removes the name when this is still the library's holder.
  ~VSLAM_CameraPoseMapping();
  VSLAM_CameraPoseMapping(const VSLAM_CameraPoseMapping&) = delete;
  VSLAM_CameraPoseMapping& operator=(const VSLAM_CameraPoseMapping&) = delete;

  bool IsMapped() const;
  // t (3) and q (x, y, z, w) as float32 at offset 0.
  void WritePose(const Eigen::Vector3d& t, const Eigen::Vector4d& qxyzw);
  // min(n, 10000) records of tracking-frame points written in the published frame.
  void WritePoints(const std::vector<Eigen::Vector3d>& points, const std::vector<int32_t>& flags);

 private:
  std::shared_ptr<orvel::platform::FileLock> owner_;  // released after the name is removed
  std::unique_ptr<orvel::platform::SharedMemory> view_;
  std::vector<uint8_t> scratch_;
};
