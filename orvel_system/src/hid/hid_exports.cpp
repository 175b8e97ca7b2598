// olHID exports over the process-wide HmdHidReader.
#include <cstring>
#include <memory>

#include "device_api.h"
#include "hid/hmd_hid_reader.h"

namespace {
// Puts one process-wide HmdHidReader behind C functions. olHIDOpen creates it, olHIDGetDataPolling
// replaces its records, and olHIDGetData copies out single records of that last poll, so a poll
// has to come first. Nothing here takes a lock.
std::unique_ptr<HmdHidReader> g_HidReader;
int g_LastPollCount = 0;
}  // namespace

extern "C" {

int olHIDOpen(int kind) {
  // Destroying the old reader first closes its device before the new one opens. If the open then
  // fails, a closed reader remains, and polling it returns 0 rather than -1.
  g_HidReader.reset();
  g_LastPollCount = 0;
  g_HidReader = std::make_unique<HmdHidReader>();
  return g_HidReader->Open(static_cast<uint32_t>(kind)) ? 1 : 0;
}

int olHIDGetDataPolling() {
  if (!g_HidReader) return -1;
  g_HidReader->Poll();
  g_LastPollCount = static_cast<int>(g_HidReader->Records().size());
  return g_LastPollCount;
}

int olHIDGetData(int index, sShmHIDPackData* data) {
  if (!g_HidReader) return -1;
  const auto& records = g_HidReader->Records();
  // The index is compared unsigned, so a negative one is out of range too.
  if (data == nullptr || static_cast<unsigned>(index) >= records.size()) return 0;
  std::memcpy(data, &records[static_cast<size_t>(index)], sizeof(sShmHIDPackData));
  // Only the low byte counts as the level: 0x0106 gives 6 and returns 52, 0x0107 gives 7 and
  // returns 1.
  return (records[static_cast<size_t>(index)].thermalStatus & 0xFF) < 7 ? 52 : 1;
}

int olHIDClose() {
  if (!g_HidReader) return 0;
  // Closing keeps the records, so olHIDGetData can still copy those of the last poll.
  g_HidReader->Close();
  return 1;
}

int olHIDGetThermistorFault() {
  if (!g_HidReader) return -1;
  return static_cast<int>(g_HidReader->ThermistorFaultMask());
}

int olHIDGetReadableFd() {
  if (!g_HidReader) return -1;
  return g_HidReader->ReadableFd();
}

}  // extern "C"
