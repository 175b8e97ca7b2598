// Head-pose sync link of one client (recording of submitted head poses for a capture peer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tamo {

// Fed with every head pose submitted to its client, from the host's head-data thread.
class HeadPoseSync {
 public:
  virtual ~HeadPoseSync() = default;
  virtual void PushSample(const float* position, const float* orientation, uint64_t timestampNs) = 0;
};

// The link of a new client, or null (today always): the client then records nothing.
std::unique_ptr<HeadPoseSync> CreateHeadPoseSync(const std::string& clientName);

}  // namespace tamo
