// libFuzzer target: the firmware manifest ("./hmd_firmwares/version.json"): reading it, the image
// file names built from it, the CRC check against it and the version texts it holds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_env.h"
#include "upgrade/orvelhmd_fwdl.h"

namespace up = orvel::upgrade;

namespace {
volatile uint64_t gSink;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  std::filesystem::create_directories(up::kFirmwareFolder);
  orvel::fuzz::WriteFile(std::string(up::kFirmwareFolder) + "mcu_1.2.3.bin", "firmware image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::WriteFile("hmd_firmwares/version.json", data, size);
  const up::FirmwareManifest manifest = up::ReadFirmwareManifest(up::kManifestPath);
  for (const auto& [key, value] : manifest) {
    const up::VersionTriple v = up::ParseVersionTriple(value);
    gSink = gSink + uint64_t(v.major) + up::FormatVersionChange(value, v, v).size() +
            up::VersionFirstToken(value).size() + up::RemoveDots(value).size();
    uint32_t crc = 0;
    if (up::ParseCrcText(value, crc)) gSink = gSink + crc;
  }
  const std::wstring name = up::MakeFirmwareFileName("MCU_HEAD", "MCU_VER", "MCU_FOOT");
  if (!name.empty()) {
    // Always a plain file inside the firmware folder.
    const std::wstring folder = L"./hmd_firmwares/";
    const std::wstring file = name.substr(folder.size());
    if (name.compare(0, folder.size(), folder) != 0 || file.empty() || file == L"." ||
        file == L".." || file.find_first_of(L"/\\") != std::wstring::npos) {
      std::abort();
    }
    gSink = gSink + up::VerifyFirmwareCRC32(name, manifest, "MCU_CRC32");
  }
  return 0;
}
