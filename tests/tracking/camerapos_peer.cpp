// A second process on the camera-pose section: prints the pose block, the point count and the
// first N point records ("camerapos_peer N"). Exit 1 when the section cannot be mapped.
// "camerapos_peer take-over" first makes a head-tracking holder of the section of its own (as a
// second server would), prints "holder mapped 0|1", then the pose block and the count while the
// holder lives, and ends (the holder removing the name when it owns it). "camerapos_peer crash"
// makes a holder, writes the pose (1, 2, 3), prints "holder mapped 0|1" and ends at once, as a
// crashed process would: the section stays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "orvelhmd_6dof/vslam_camera_pose_mapping.h"
#include "platform/cli_args.h"
#include "platform/shared_memory.h"

namespace {

int Print(int wanted) {
  std::string error;
  auto view = orvel::platform::SharedMemory::Map(
      VSLAM_CameraPoseMapping::kName, VSLAM_CameraPoseMapping::kSize,
      orvel::platform::SharedMemory::Mode::kOpen, &error);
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

const orvel::platform::CliTable kCli{
    "camerapos_peer",
    "[N|take-over|crash]",
    "A second process on the camera-pose section: prints the pose block, the point count and the\n"
    "first N point records; take-over first makes a holder of the section of its own, crash makes\n"
    "one, writes a pose and ends at once.",
    {},
    0,
    1,
    "exit status: 0 done, 1 the section could not be mapped, 2 a refused argument"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  if (argc > 1 && std::string(argv[1]) == "crash") {
    auto* holder = new VSLAM_CameraPoseMapping;
    holder->WritePose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 0, 0, 1));
    std::cout << "holder mapped " << holder->IsMapped() << std::endl;
    std::_Exit(0);
  }
  if (argc > 1 && std::string(argv[1]) == "take-over") {
    VSLAM_CameraPoseMapping holder;
    std::cout << "holder mapped " << holder.IsMapped() << "\n";
    return Print(0);
  }
  return Print(argc > 1 ? std::atoi(argv[1]) : 0);
}
