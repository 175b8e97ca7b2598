// A second process on the camera-pose section: prints the pose block, the point count and the
// first N point records ("camerapos_peer N"). Exit 1 when the section cannot be mapped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "orvelhmd_6dof/vslam_camera_pose_mapping.h"
#include "platform/shared_memory.h"

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string error;
  auto view = orvel::platform::SharedMemory::Map(VSLAM_CameraPoseMapping::kName,
                                                 VSLAM_CameraPoseMapping::kSize,
                                                 orvel::platform::SharedMemory::Mode::kOpen,
                                                 &error);
  if (!view) {
    std::cerr << "camerapos_peer: " << error << "\n";
    return 1;
  }
  const uint8_t* base = view->As<uint8_t>();
  float pose[7];
  std::memcpy(pose, base + VSLAM_CameraPoseMapping::kPoseOffset, sizeof pose);
  std::cout << "pose";
  for (float v : pose) std::cout << ' ' << v;
  int32_t count = 0;
  std::memcpy(&count, base + VSLAM_CameraPoseMapping::kPointOffset, sizeof count);
  std::cout << "\ncount " << count << "\n";
  for (int i = 0; i < wanted && i < count; ++i) {
    const uint8_t* r = base + VSLAM_CameraPoseMapping::kPointRecordsOffset +
                       static_cast<size_t>(i) * VSLAM_CameraPoseMapping::kPointRecordSize;
    float xyz[3];
    int32_t flag = 0;
    std::memcpy(xyz, r, sizeof xyz);
    std::memcpy(&flag, r + 12, sizeof flag);
    std::cout << "point " << xyz[0] << ' ' << xyz[1] << ' ' << xyz[2] << ' ' << flag << "\n";
  }
  return 0;
}
