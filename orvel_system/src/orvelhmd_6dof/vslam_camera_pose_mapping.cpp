// The camera-pose section of head tracking.
#include "orvelhmd_6dof/vslam_camera_pose_mapping.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file_lock.h"
#include "platform/shared_memory.h"

namespace {
// The library's holder: the newest mapping. An older instance destroyed later (another thread
// still held it) must not remove the name the newer one uses. Atomic, so that it needs no
// destruction at process exit, when the library's last instance may still be torn down.
std::atomic<const VSLAM_CameraPoseMapping*> g_holder{nullptr};

// This process's hold of the section's lock, shared by its instances (a second flock of one
// process would fail against its own). Never destroyed, like the holder above.
struct OwnerState {
  std::mutex mutex;
  std::weak_ptr<orvel::platform::FileLock> hold;
};

std::shared_ptr<orvel::platform::FileLock> HoldSection(std::string* error) {
  static OwnerState* const state = new OwnerState;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (std::shared_ptr<orvel::platform::FileLock> held = state->hold.lock()) return held;
  bool busy = false;
  std::shared_ptr<orvel::platform::FileLock> held =
      orvel::platform::FileLock::TryAcquire(VSLAM_CameraPoseMapping::kName, &busy, error);
  if (!held) {
    if (busy) *error = "another running process holds it";
    return nullptr;
  }
  state->hold = held;
  return held;
}

void PutFloat(uint8_t* at, double v) {
  const float f = static_cast<float>(v);
  std::memcpy(at, &f, sizeof f);
}
}  // namespace

VSLAM_CameraPoseMapping::VSLAM_CameraPoseMapping() {
  std::string error;
  owner_ = HoldSection(&error);
  if (owner_) {
    view_ = orvel::platform::SharedMemory::Map(
        kName, kSize, orvel::platform::SharedMemory::Mode::kCreateOrOpen, &error);
  }
  if (view_) {
    std::memset(view_->Data(), 0, kSize);
  } else {
    std::fprintf(stderr, "head tracking: no camera-pose section: %s\n", error.c_str());
  }
  g_holder.store(this);
}

VSLAM_CameraPoseMapping::~VSLAM_CameraPoseMapping() {
  const VSLAM_CameraPoseMapping* self = this;
  const bool current = g_holder.compare_exchange_strong(self, nullptr);
  if (view_) {
    view_->Close();
    if (current) orvel::platform::SharedMemory::Unlink(kName);
  }
}

bool VSLAM_CameraPoseMapping::IsMapped() const { return view_ != nullptr; }

void VSLAM_CameraPoseMapping::WritePose(const Eigen::Vector3d& t, const Eigen::Vector4d& q) {
  if (!view_) return;
  uint8_t* base = static_cast<uint8_t*>(view_->Data()) + kPoseOffset;
  for (int i = 0; i < 3; ++i) PutFloat(base + 4 * i, t[i]);
  for (int i = 0; i < 4; ++i) PutFloat(base + 12 + 4 * i, q[i]);
}

void VSLAM_CameraPoseMapping::WritePoints(const std::vector<Eigen::Vector3d>& points,
                                          const std::vector<int32_t>& flags) {
  if (!view_) return;
  const int32_t n = static_cast<int32_t>(
      std::min<size_t>(std::min(points.size(), flags.size()), static_cast<size_t>(kMaxPoints)));
  uint8_t* base = static_cast<uint8_t*>(view_->Data());
  std::memcpy(base + kPointOffset, &n, sizeof n);
  scratch_.resize(static_cast<size_t>(n) * kPointRecordSize);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t* r = scratch_.data() + static_cast<size_t>(i) * kPointRecordSize;
    const Eigen::Vector3d& p = points[static_cast<size_t>(i)];
    PutFloat(r, p.x());
    PutFloat(r + 4, -p.y());
    PutFloat(r + 8, -p.z());
    std::memcpy(r + 12, &flags[static_cast<size_t>(i)], sizeof(int32_t));
  }
  if (n > 0) std::memcpy(base + kPointRecordsOffset, scratch_.data(), scratch_.size());
}
