// Host accessors of the data bus.
#include "shm_accessor_api.h"

#include <cstring>

#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/upgrade_bus.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace {

// Holds the process's single bus object and gives hosts C functions that read and write individual
// fields of its shared records. Each accessor finds its record anew through g_Bus, and a null
// record leads to the neutral return value, so calls before opening or after closing are harmless
// no-ops. State, request and flag fields use the atomic helpers' default ordering, while plain
// values go through Get and Put. Only olSHMGetImuData takes the bus mutex. g_Bus itself is an
// unguarded pointer, so opening and closing must not overlap with other calls.
SharedHMDDataBus* g_Bus = nullptr;

constexpr char kBuildVersion[] = "LL " __DATE__ " " __TIME__;
// 3 characters for "LL ", 11 for the date, 1 blank, 8 for the time and the terminator make 24.
// Both version getters use this size as their minimum buffer length.
static_assert(sizeof(kBuildVersion) == 24);

unsigned char* Region(eShmParam param) { return g_Bus ? g_Bus->GetData(param) : nullptr; }

// The result points into the mapped region and is no copy, so it must not be kept beyond
// olSHMReaderClose.
sShmOpenVRDriver* Driver() {
  unsigned char* p = Region(eShmVrDriver);
  return p ? g_Bus->ByteToOpenVRDriverDataPtr(p) : nullptr;
}

sShmZCCtrlSystem* ZCSystem() {
  unsigned char* p = Region(eShmZcSystem);
  return p ? g_Bus->ByteToZCSystemDataPtr(p) : nullptr;
}

// Plain fields are still read and written whole, without tearing, through relaxed atomics.
template <class T>
T Get(T& field) {
  return AtomicLoad(field, std::memory_order_relaxed);
}
// Relaxed order promises nothing about when other fields become visible, so setters that announce
// a change follow Put with an AtomicStore to a flag.
template <class T>
void Put(T& field, T value) {
  AtomicStore(field, value, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int olSHMReaderOpen(bool create) {
  if (g_Bus) return 1;
  auto* bus = new SharedHMDDataBus();
  // The object stays local until Initialize succeeds, so accessors never meet a bus that failed to
  // open.
  if (!bus->Initialize(create)) {
    bus->Close();
    delete bus;
    return 0;
  }
  g_Bus = bus;
  // Driver() reads g_Bus, so this has to come after the assignment above.
  orvel::upgrade::SetUpgradeDriverRecord(Driver());
  return 1;
}

int olSHMReaderClose() {
  if (!g_Bus) return -1;
  // The upgrade code holds a pointer into the driver region; it is withdrawn before Close gives
  // that region up.
  orvel::upgrade::SetUpgradeDriverRecord(nullptr);
  g_Bus->Close();
  delete g_Bus;
  g_Bus = nullptr;
  return 0;
}

SharedHMDDataBus* olSHMReader_GetInstance() { return g_Bus; }

void olSHMGetImuData(sShmHIDPackData* out) {
  unsigned char* p = Region(eShmHmdData);
  if (!p || !out) return;
  // The server copies each sample into the region under the bus mutex: copying it out under the
  // mutex gives a whole record, never half of one. Without the mutex in time, out stays as it is.
  if (!g_Bus->Mutex(100)) return;
  std::memcpy(out, p, sizeof(sShmHIDPackData));
  g_Bus->MutexRelease();
}

int olSHMGetHMDRunStatus() {
  auto* d = Driver();
  return d ? AtomicLoad(d->runState) : -1;
}

// Without a bus the result is -1, so callers should compare with 1 and not merely test for
// non-zero.
int olSHMCheckHMDStatus() {
  auto* d = Driver();
  if (!d) return -1;
  return AtomicLoad(d->runState) != kRunStateStopped ? 1 : 0;
}

// Reads the request field, the same one olSetUpgradeMode writes.
int olSHMGetHMDRunMode() {
  auto* d = Driver();
  return d ? AtomicLoad(d->request) : -1;
}

void olLuminanceSetVolume(int level) {
  auto* d = Driver();
  if (!d) return;
  // Limits are applied before the narrowing to uint8_t, which would otherwise turn 256 into 0.
  // Thus -3 becomes 1, 9 becomes 5 and 0 stays 0.
  if (level < 0) level = 1;
  if (level > 5) level = 5;
  Put(d->luminance, uint8_t(level));
}

int olLuminanceGetVolume() {
  auto* d = Driver();
  return d ? Get(d->luminance) : -1;
}

uint8_t olGetTrackingQLevel() {
  auto* d = Driver();
  return d ? Get(d->trackingDegraded) : 0;
}

void olUserHeightSetVolume(uint8_t value) {
  if (auto* d = Driver()) Put(d->userHeight, value);
}

int olUserHeightGetVolume() {
  auto* d = Driver();
  return d ? Get(d->userHeight) : -1;
}

int olTempLimitationGetVolume() {
  auto* d = Driver();
  return d ? Get(d->limitationFlags) : -1;
}

void olSetChapPlayAreaSize(int value) {
  auto* d = Driver();
  if (!d) return;
  Put(d->chapPlayAreaSize, int32_t(value));
  // Raised after the size is written; in the reverse order a reader could see the flag and still
  // pick up the old size.
  AtomicStore(d->chaperoneChanged, uint8_t(1));
}

int olGetChapPlayAreaSize() {
  auto* d = Driver();
  return d ? Get(d->chapPlayAreaSize) : -1;
}

void olSetChapNumPolygon(int value) {
  auto* d = Driver();
  if (!d) return;
  Put(d->chapNumPolygon, int32_t(value));
  // Shares one flag with olSetChapPlayAreaSize, so the flag alone does not tell which of the two
  // values changed.
  AtomicStore(d->chaperoneChanged, uint8_t(1));
}

int olGetChapNumPolygon() {
  auto* d = Driver();
  return d ? Get(d->chapNumPolygon) : -1;
}

void olSetAudioPreview(uint8_t value) {
  OL_LOGW(L"INFO", L"olSetAudioPreview %d", int(value));
  if (auto* d = Driver()) Put(d->audioPreview, value);
}

uint8_t olGetAudioPreview() {
  auto* d = Driver();
  return d ? Get(d->audioPreview) : 0;
}

void olZCSystemRequest(int request) {
  auto* z = ZCSystem();
  if (!z) return;
  // The result is reset before the request becomes visible.
  AtomicStore(z->result, int32_t(0));
  AtomicStore(z->request, int32_t(request));
}

int olZCSystemResult() {
  auto* z = ZCSystem();
  return z ? AtomicLoad(z->result) : -1;
}

int olSHMReaderZCHTGetResult() { return olZCSystemResult(); }

// Unlike olZCSystemRequest this leaves the result field alone, so olZCSystemResult may still
// return the value from an earlier request.
void olSHMReaderZCHTGetRequest(int request) {
  if (auto* z = ZCSystem()) AtomicStore(z->request, int32_t(request));
}

// -1 means there is no driver record. An unknown code gives 0, which looks the same as a field
// that really holds 0.
int olZCGetControllerState(int code) {
  auto* d = Driver();
  if (!d) return -1;
  switch (code) {
    case 10:
      return Get(d->pairedLeft);
    case 11:
      return Get(d->pairedRight);
    case 12:
      return Get(d->controllerInput[kControllerInputBatteryLeft]);
    case 13:
      return Get(d->controllerInput[kControllerInputBatteryRight]);
    case 14:
      return Get(d->chargingLeft);
    case 15:
      return Get(d->chargingRight);
    case 18:
      return Get(d->connectedLeft);
    case 19:
      return Get(d->connectedRight);
    case 30:
      // Only bit 0 is reported: an input of 3 gives 1, an input of 2 gives 0.
      return Get(d->controllerInput[kControllerInputButtonLeft]) & 1;
    case 31:
      return Get(d->controllerInput[kControllerInputButtonRight]) & 1;
    default:
      return 0;
  }
}

sShmVersionBlock olHmdGetVersion() {
  sShmVersionBlock v{};
  // The block is zeroed first, so a missing bus yields all zeros.
  if (auto* d = Driver()) std::memcpy(&v, &d->versionBlock, sizeof(v));
  return v;
}

int olGetUpgradeNotification() {
  auto* d = Driver();
  return d ? AtomicLoad(d->upgradeNotification) : 0;
}

bool olSetUpgradeMode(int mode) {
  OL_LOG_INFO("olSetUpgradeMode");
  // Checked before anything is written, so a refused call leaves the shared record unchanged.
  if (!orvel::upgrade::IsUpgradeIdle(GetUpgradeProgress()) || !g_Bus) return false;
  OL_LOG_INFO("olUpgradeSelect into");
  auto* d = Driver();
  if (!d) return false;
  // Cleared before the request is posted, so that progress left from an earlier update is not
  // taken for the new one's.
  AtomicExchange(d->upgradeProgress, int32_t(0));
  switch (mode) {
    case 0:
      AtomicExchange(d->request, uint8_t(kRequestHmdUpgrade));
      break;
    case 1:
      AtomicExchange(d->request, uint8_t(kRequestControllerUpgrade));
      break;
    case 2:
      AtomicExchange(d->request, uint8_t(kRequestReset));
      break;
    default:
      break;
  }
  // Comes after the request, so whoever reacts to the detach flag finds the mode already in place.
  AtomicExchange(d->hmdDetachRequest, uint8_t(1));
  OL_LOG_INFO("Set hmd_detach_request true.");
  OL_LOG_INFO("olUpgradeSelect finish");
  return true;
}

int olGetUpgradeProgress() {
  auto* d = Driver();
  return d ? AtomicLoad(d->upgradeProgress) : 0;
}

bool olSetReconnectCableRequest(uint8_t value) {
  auto* d = Driver();
  if (!d) return false;
  AtomicExchange(d->reconnectCableRequest, value);
  return true;
}

uint8_t olGetReconnectCableRequest() {
  auto* d = Driver();
  return d ? AtomicLoad(d->reconnectCableRequest) : 0;
}

uint8_t olSetHmdDetachRequest(uint8_t value) {
  auto* d = Driver();
  if (!d) return 0;
  AtomicExchange(d->hmdDetachRequest, value);
  // Read back from shared memory, so it can differ from value if another process has written the
  // field in between.
  return AtomicLoad(d->hmdDetachRequest);
}

uint8_t olGetHmdDetachRequest() {
  auto* d = Driver();
  return d ? AtomicLoad(d->hmdDetachRequest) : 0;
}

int olGetBuildVersion(char* buffer, uint64_t size) {
  if (!buffer || size < sizeof(kBuildVersion)) return 0;
  std::memcpy(buffer, kBuildVersion, sizeof(kBuildVersion));
  return 1;
}

int olGetBuildVersionW(wchar_t* buffer, uint64_t size) {
  // Here size counts wchar_t elements and not bytes: 24 are needed, terminator included.
  if (!buffer || size < sizeof(kBuildVersion)) return 0;
  std::wstring wide = orvel::platform::Utf8ToWide(kBuildVersion);
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return 1;
}

void bxSHMCamImageForUnityBGRA(unsigned char* left, unsigned char* right) {
  unsigned char* l = Region(eShmLeft);
  unsigned char* r = Region(eShmRight);
  // Both images are copied or neither: one missing region or null destination leaves both buffers
  // as they were.
  if (!l || !r || !left || !right) return;
  std::memcpy(left, l, 640 * 480);
  std::memcpy(right, r, 640 * 480);
}

void bxSHMCamImageRGBForUnityBGRA(unsigned char* rgb) {
  unsigned char* p = Region(eShmRgb);
  if (!p || !rgb) return;
  // Copies all 7996800 bytes, including the last row, which starts at byte 1224 * 1632 * 4 =
  // 7990272 and carries the frame counter instead of picture data.
  std::memcpy(rgb, p, 1632 * 1225 * 4);
}

}  // extern "C"

std::string olWtrting2String(std::wstring text) {
  std::string out = orvel::platform::WideToUtf8(text);
  // Makes the terminator part of the length: "ab" returns a string of size 3.
  out.push_back('\0');
  return out;
}
