// The headset side's bridge to the controller tracking service (through the controller manager).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "orvelhmd_export.h"

namespace ZC {
class ControllerManager;
}

enum eZCDeviceIndex : int32_t {
  ZC_DEVICE_RECEIVER = 0,
  ZC_DEVICE_LEFT = 1,
  ZC_DEVICE_RIGHT = 2,
};

enum eZCAction : int32_t {
  ZC_ACTION_PAIR_START = 0,
  ZC_ACTION_PAIR_COMPLETE = 1,
  ZC_ACTION_RESUME = 2,
  ZC_ACTION_PAUSE = 3,
  ZC_ACTION_PAIR_CLEAR = 4,
  ZC_ACTION_RF_VERSION = 5,
  ZC_ACTION_LEFT_VERSION = 6,
  ZC_ACTION_RIGHT_VERSION = 7,
  ZC_ACTION_CAMERA_PARAMETER = 8,
};

// One side-by-side stereo frame (left and right camera images, width twice the camera width).
struct ZCImageData {
  uint64_t reserved0;  // 0
  uint32_t reserved1;  // 64
  uint32_t frameNumber;
  uint32_t width;
  uint32_t height;
  const uint8_t* pixels;
};

struct ZCHeadTrackingData {
  float position[3];  // metres
  float quaternion[4];
  float acceleration[3];  // g
  float angularRate[3];   // degrees per second
  uint64_t timestampNs;
};

// Pose of one device: bytes 0-39 and 64-91 of the service's 128-byte hand pose record.
struct ZCHeadTracking6Dof {
  uint64_t timestampNs;
  uint32_t reserved0;
  float position[3];
  float quaternion[4];  // x, y, z, w
  float velocity[3];
  float angularVelocity[3];
  int32_t trackingState;
  uint32_t reserved1;
};

struct ZCHeadTrackingStatus {
  int32_t reserved;
  int32_t deviceIndex;
  uint8_t connected;
  uint8_t charging;
  uint8_t paired;
  uint8_t reserved1;
  int32_t battery;
  uint8_t rawInput[12];  // raw device bytes 1-8 and 10-13; 6 and 7 are the joystick axes
};

static_assert(sizeof(ZCHeadTracking6Dof) == 72);
static_assert(sizeof(ZCHeadTrackingStatus) == 28);

// Firmware-update progress hook: percent and the reporting source.
typedef void (*FWLDProgCallBack)(int percent, std::wstring source);

// Longest wait for a firmware update that runs in the service to end: a whole controller or
// receiver transfer with its retries, the reset and the return to the data stream.
constexpr int64_t kZCUpdateEndWaitMs = 20 * 60 * 1000;

// Process-wide update state of the controller side.
enum eZCFwUpdateState : int {
  ZC_FW_IDLE = 0,
  ZC_FW_RUNNING = 1,
  ZC_FW_SUCCEEDED = 2,
  ZC_FW_FAILED = 3
};

// The bridge. The server calls ImageSubmit from its camera thread, HeadDataSubmit from its head
// data thread and the rest from its VR system thread; the event callback runs on the manager's
// receive thread. The manager is safe for such use, and the process-wide state below is atomic;
// the status records are refreshed under a lock of the bridge's own, since the server's controller
// check asks for the status while its VR system thread does.
class LL_EXPORT ZCController {
 public:
  ZCController();
  ~ZCController();
  ZCController(const ZCController& other) = default;
  ZCController& operator=(const ZCController& other) = default;

  // width and height are not used. Unless noSpawn, starts the service first.
  bool Initialize(int width, int height, bool noSpawn);
  void Close();
  bool IsProcessRunning();
  bool Action(eZCAction action);
  bool ImageSubmit(ZCImageData image);
  bool HeadDataSubmit(ZCHeadTrackingData data);
  void HapticOneShot(eZCDeviceIndex index, float duration, float frequency, float amplitude);
  ZCHeadTracking6Dof& GetHandControllerData(eZCDeviceIndex index);
  ZCHeadTrackingStatus& GetHandControllerStatus(eZCDeviceIndex index);
  // The same status, refreshed as GetHandControllerStatus does, as a copy taken under the status
  // lock: for a thread that reads it while another (the controller check) refreshes the records
  // that GetHandControllerStatus hands out. It keeps records of its own.
  ZCHeadTrackingStatus HandControllerStatusCopy(eZCDeviceIndex index);
  void GetVersion(eZCDeviceIndex index, int32_t out[3]) const;

  // Controller-side firmware update through the service.
  static void SetFWLDProgCallBack(FWLDProgCallBack callback);
  bool InitStartFirmwareUpdate(std::wstring path, eZCDeviceIndex index);
  void StopFirmwareUpdate();
  bool IsRunningFirmwareUpdate();
  bool IsSucceededFirmwareUpdate();
  // Whether a tracking service runs: it holds its share's lock for as long as it does, and the
  // lock goes with the process however that ends.
  static bool ServiceRuns();

  // The id of the service process this bridge started (0 when none).
  pid_t ServicePid() const { return servicePid_; }

 private:
  bool Ready() const;
  // Refreshes `rec` from the service for a valid index (the caller holds the status lock).
  void RefreshStatus(eZCDeviceIndex index, ZCHeadTrackingStatus& rec);
  void GetVersionFromDumpedJson(const std::string& reply, int32_t triplet[3]);
  bool QueryVersion(int deviceType, int32_t triplet[3], const char* found, const wchar_t* timeout);
  bool StartService();
  bool ServiceEnded();
  // Waits, bounded, while the service reports a firmware update in progress.
  void WaitForServiceUpdateEnd();

  ZC::ControllerManager* manager_ = nullptr;
  // The service process (on Windows its process and thread handles and ids).
  pid_t servicePid_ = 0;
  // Set once the service process has ended and been reaped, with its wait status (-1 when it
  // could not be read). Its pid is never signalled after that: the number may be reused.
  bool serviceEnded_ = false;
  int serviceExitStatus_ = -1;
  int32_t versions_[3][3] = {};
  ZCHeadTracking6Dof data_[3] = {};
  ZCHeadTrackingStatus status_[3] = {};
  ZCHeadTrackingStatus statusCopies_[3] = {};  // what HandControllerStatusCopy refreshes
};

// Event callback handed to the controller manager (runs on its receive thread).
LL_EXPORT void ZCController_CALLBACK(int event, const char* text, int length);

// Process-wide state of the bridge.
LL_EXPORT extern std::atomic<FWLDProgCallBack> g_FWLDProgCallBack;
LL_EXPORT extern std::atomic<int> g_ZCFwUpdateState;

// How the bridge obtains its manager (zc_get_controler_manager unless a test replaces it).
using ZCManagerFactory = ZC::ControllerManager* (*)(const char* name);
void ZCController_SetManagerFactory(ZCManagerFactory factory);
// Where the service program lives: the bin folder beside this library's own folder.
std::string ZCController_ServicePath();
