// libFuzzer target: firmware image files as the service's update and the headset runtime's
// programmers read them: the input is the file in the firmware folder; both readers must give
// back its bytes exactly (or, for the service, refuse an empty file).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "service/firmware_update_manager.h"
#include "upgrade/mcu_text_session.h"

namespace {
// The firmware folder is looked up in the working directory, which the set-up moved into.
std::string gWork;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  gWork = std::filesystem::current_path().string();
  std::filesystem::create_directories(gWork + "/hmd_firmwares");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string relative = "hmd_firmwares/image.bin";
  const std::string path = gWork + "/" + relative;
  orvel::fuzz::WriteFile(path, data, size);
  const std::vector<uint8_t> bytes(data, data + size);

  std::string reason;
  const auto image = tamo::FirmwareUpdateManager::LoadFirmwareFile(size & 1, relative, &reason);
  if (size == 0) {
    if (!image.empty() || reason.empty()) std::abort();
  } else if (image != bytes) {
    std::abort();
  }
  const auto read = orvel::upgrade::ReadImageFile(std::wstring(path.begin(), path.end()));
  if (!read || *read != bytes) std::abort();
  return 0;
}
