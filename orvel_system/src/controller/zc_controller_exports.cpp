// C exports of the controller bridge and the image and number helpers beside them.
#include "controller/zc_controller_exports.h"

#include <cstring>

#include "camera/camera_api.h"
#include "controller/zc_controller.h"
#include "controller/zc_process_utils.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "protocol/byte_order.h"
#include "protocol/service_share.h"

namespace {
// The process-wide bridge; null when none.
ZCController* g_ZCController = nullptr;
constexpr const char* kServiceImageName = "lumoralinkhcsvc";
constexpr int64_t kShareReleaseMs = 5000;

// Waits until no process holds the service share's liveness lock; false when one still does.
bool WaitForServiceShareRelease() {
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowMs() + kShareReleaseMs;
  while (orvel::platform::FileLock::IsHeld(tamo::kServiceShareName)) {
    if (clock.NowMs() >= deadline) return false;
    clock.SleepMs(10);
  }
  return true;
}
}  // namespace

int olSHM_ZCHTOpen() {
  if (g_ZCController) return 0;  // close first
  // The stereo camera's image size (0 and 0 without a camera).
  const int width = bxGetImageWidth(), height = bxGetImageHeight();
  TerminateProcessesByName(kServiceImageName);
  // A killed service may hold its share a little longer than its process state shows (threads
  // still ending): the new one starts only once the share's liveness lock is free.
  if (!WaitForServiceShareRelease()) {
    OL_LOG_ERROR("a stale %s still holds %s; the controller system is not opened",
                 kServiceImageName, tamo::kServiceShareName);
    return 0;
  }
  g_ZCController = new ZCController();
  if (g_ZCController->Initialize(width, height, false)) return 1;
  // The failed bridge is closed and removed, so that a later open can try again.
  delete g_ZCController;
  g_ZCController = nullptr;
  return 0;
}

int olSHM_ZCHTClose() {
  if (!g_ZCController) return 0;
  g_ZCController->Close();
  delete g_ZCController;
  g_ZCController = nullptr;
  return 1;
}

int olSHM_ZCHTAction(int action) {
  if (!g_ZCController) return 0;
  if (action >= 0 && action <= 3) g_ZCController->Action(static_cast<eZCAction>(action));
  return 1;
}

int olSHM_ZCHTDiagCheckConnect(int index) {
  if (!g_ZCController || (index != 1 && index != 2)) return 0;
  return g_ZCController->GetHandControllerStatus(static_cast<eZCDeviceIndex>(index)).connected ? 1
                                                                                               : 0;
}

int olSHM_ZCHTDiagCheckPair(int index) {
  if (!g_ZCController || (index != 1 && index != 2)) return 0;
  return g_ZCController->GetHandControllerStatus(static_cast<eZCDeviceIndex>(index)).paired ? 1 : 0;
}

int olSHM_ZCHTDiagCheckGripkey(int index) {
  if (!g_ZCController || (index != 1 && index != 2)) return 0;
  // Bit 3 of raw input byte 16 of the status record, returned in place.
  const auto& status = g_ZCController->GetHandControllerStatus(static_cast<eZCDeviceIndex>(index));
  const uint8_t byte16 = reinterpret_cast<const uint8_t*>(&status)[16];
  return byte16 & 0x08;
}

ZCController* olSHM_ZCHT_GetInstance() { return g_ZCController; }

float olUnpackFloatLE(const uint8_t bytes[4]) { return orvel::protocol::ReadF32(bytes); }

float olUnpackFloatBE(const uint8_t bytes[4]) {
  const uint8_t le[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
  return olUnpackFloatLE(le);
}

void olHconcatImage(const uint8_t* left, const uint8_t* right, int width, int height,
                    uint8_t* output) {
  if (!left || !right || !output || width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    memcpy(output + row * 2 * w, left + row * w, w);
    memcpy(output + row * 2 * w + w, right + row * w, w);
  }
}
