// Receiver and hand-controller firmware update through the controller bridge.
#include "upgrade/orvelhmd_zc_upgrade.h"

#include <climits>
#include <stdexcept>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "upgrade/orvelhmd_calc_per.h"

namespace orvel::upgrade {
namespace {

// Updates the receiver and both hand controllers, one after the other in table order.
// UpgradeCheckZCCtrl stores versions and an update mark under each part's key,
// CalcUpgradeZCCtrlVolume checks the marked images and sets up progress, and ProgProgressSubVolume
// writes what is marked. The marks are the link between these steps, so the version check has to
// run first. Each write goes through olProgrammerZCCtrl_forThread, which blocks until the bridge
// stops reporting a running update.
struct ZCPart {
  const char* key;
  const char* head;
  const char* foot;
  const char* crc;
  const wchar_t* label;
};
// The position in this table is also the device index given to the bridge (0 receiver, 1 left, 2
// right), and the arrays in ProgProgressSubVolume follow it too, so the rows cannot be reordered
// alone.
constexpr ZCPart kZCParts[3] = {
    {"RF_VER", "RF_HEAD", "RF_FOOT", "RF_CRC32", L"ZCHMD Rf"},
    {"LCT_VER", "LCT_HEAD", "LCT_FOOT", "LCT_CRC32", L"ZCCtrl Left"},
    {"RCT_VER", "RCT_HEAD", "RCT_FOOT", "RCT_CRC32", L"ZCCtrl Right"},
};

void Sleep(int64_t ms) { platform::GetClock().SleepMs(ms); }

std::wstring ImageName(const ZCPart& p) { return MakeFirmwareFileName(p.head, p.key, p.foot); }

bool IsZero(const VersionTriple& t) { return t.major == 0 && t.minor == 0 && t.patch == 0; }

// Compares major first, then minor, then patch, as numbers: 1.9.5 is lower than 1.10.0. Equal
// versions are not lower, so they cause no update.
bool IsLower(const VersionTriple& a, const VersionTriple& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

// A target version text whose numbers do not fit an int.
bool FitsInt(const std::wstring& text) {
  long long value = 0;
  bool inNumber = false;
  for (wchar_t c : text) {
    if (c >= L'0' && c <= L'9') {
      value = inNumber ? value * 10 + (c - L'0') : (c - L'0');
      inNumber = true;
      // Testing after each digit stops the sum just past INT_MAX, long before a long long could
      // overflow: 9999999999 is refused at its tenth digit.
      if (value > INT_MAX) return false;
    } else {
      inNumber = false;
    }
  }
  // A text without digits also gets here and passes; only the size of the numbers is judged.
  return true;
}

VersionTriple BridgeVersion(ZCController* controller, eZCDeviceIndex index) {
  // Starts at zero, so a slot GetVersion leaves alone reads as 0, and 0.0.0 counts as an unknown
  // version.
  int32_t v[3] = {0, 0, 0};
  controller->GetVersion(index, v);
  return VersionTriple{v[0], v[1], v[2]};
}

// Whether the part is to be written: marked and with a known installed version.
bool ToWrite(const ZCPart& p) {
  if (!GetZCPartUpdateNeeded(p.key)) return false;
  VersionTriple installed, target;
  GetZCPartVersion(p.key, installed, target);
  return !IsZero(installed);
}

// Returns false so that a caller can publish the failed progress value and leave in one statement.
bool Failed() {
  SetUpgradeProgress(-1);
  return false;
}

}  // namespace

bool UpgradeCheckZCCtrl(ZCController* controller) {
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  if (manifest.empty() || !controller) return false;
  // Taken once, so the version requests and the later reads agree on which controllers are there.
  // The receiver counts as present without a query.
  const bool connected[3] = {true,
                             controller->GetHandControllerStatus(ZC_DEVICE_LEFT).connected != 0,
                             controller->GetHandControllerStatus(ZC_DEVICE_RIGHT).connected != 0};
  // Requesting a version and reading it are separate steps: the requests go out here with pauses
  // between them, and BridgeVersion fetches the results in the loop below.
  controller->Action(ZC_ACTION_RF_VERSION);
  Sleep(100);
  if (connected[1]) controller->Action(ZC_ACTION_LEFT_VERSION);
  Sleep(100);
  if (connected[2]) controller->Action(ZC_ACTION_RIGHT_VERSION);
  Sleep(100);

  VersionTriple installed[3], target[3];
  for (int i = 0; i < 3; ++i) {
    if (connected[i]) installed[i] = BridgeVersion(controller, static_cast<eZCDeviceIndex>(i));
    auto it = manifest.find(kZCParts[i].key);
    // The range test comes before ParseVersionTriple, which therefore sees only numbers that fit
    // an int. Returning here leaves the stored versions and marks of all three parts as they were.
    if (it == manifest.end() || !FitsInt(it->second)) {
      OL_LOG_ERROR("GetVersionInfomation File Error!");
      return false;
    }
    target[i] = ParseVersionTriple(it->second);
  }
  for (int i = 0; i < 3; ++i) {
    std::string line =
        platform::WideToUtf8(FormatVersionChange(kZCParts[i].label, installed[i], target[i]));
    OL_LOG_INFO("%s", line.c_str());
  }
  for (int i = 0; i < 3; ++i) {
    // Installed 1.2.3 with target 1.3.0 is marked; 1.3.0 with 1.3.0 is not, and neither is an
    // installed 0.0.0.
    const bool needed = !IsZero(installed[i]) && IsLower(installed[i], target[i]);
    SetZCPartVersion(kZCParts[i].key, installed[i], target[i]);
    SetZCPartUpdateNeeded(kZCParts[i].key, needed);
  }
  return true;
}

bool CalcUpgradeZCCtrlVolume() {
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  bool intact = true;
  if (!manifest.empty()) {
    for (const ZCPart& p : kZCParts) {
      if (!GetZCPartUpdateNeeded(p.key)) continue;
      // The rule is that a part without a checksum is not checked; it is said, not hidden.
      if (manifest.find(p.crc) == manifest.end())
        OL_LOG("[WARN]", "%s has no %s: its image is written unchecked", p.key, p.crc);
      // The loop goes on after a mismatch, so every marked part is checked before the upgrade is
      // refused.
      if (!VerifyFirmwareCRC32(ImageName(p), manifest, p.crc)) intact = false;
    }
  }
  if (!intact) {
    OL_LOG_ERROR("FW file integrity check failed. Aborting upgrade.");
    return Failed();
  }
  ProgProgressInitializeVolume();
  // One volume for each part, marked or not, because ProgProgressSubVolume finishes a step for
  // skipped parts as well.
  for (int i = 0; i < 3; ++i) ProgProgressAddVolume();
  ProgProgressStartSteps();
  return true;
}

bool WaitPressControllerButton(const std::string& button) {
  OL_LOG_INFO("%s", ("Waiting for the " + button + " button to be pressed").c_str());
  if (button != "A" && button != "X") {
    OL_LOG_ERROR("Expected button is invalid.");
    return false;
  }
  auto& clock = platform::GetClock();
  const int64_t start = clock.NowMs();
  int countA = 0, countX = 0;
  for (;;) {
    // Fetched anew at each poll, so a bridge that appears or goes away during the wait is noticed;
    // while there is none, both counts restart.
    ZCController* bridge = olSHM_ZCHT_GetInstance();
    if (bridge) {
      const bool right = (bridge->GetHandControllerStatus(ZC_DEVICE_RIGHT).rawInput[0] & 1) != 0;
      const bool left = (bridge->GetHandControllerStatus(ZC_DEVICE_LEFT).rawInput[0] & 1) != 0;
      // Counts readings in a row: a single released reading sets the count back to 0.
      countA = right ? countA + 1 : 0;
      countX = left ? countX + 1 : 0;
    } else {
      countA = countX = 0;
    }
    const int count = button == "A" ? countA : countX;
    if (count > 0) OL_LOG_INFO("Press %s %dframes", button.c_str(), count);
    // The sixth pressed reading in a row succeeds, after at least five sleeps of 5 ms. This is
    // tested before the time limit, so a press completed right at the limit still counts.
    if (count > 5) {
      OL_LOG_INFO("Pressed %s while %d frames", button.c_str(), 5);
      return true;
    }
    if (clock.NowMs() - start >= kButtonWaitMs) {
      OL_LOG_ERROR("Timeout.");
      return false;
    }
    clock.SleepMs(kButtonPollMs);  // the status changes at the controllers' report rate at most
  }
}

bool ProgProgressSubVolume(ZCController* controller) {
  ProgProgressStartSteps();
  Sleep(500);
  // The receiver has no button, so its write starts without a prompt.
  const char* buttons[3] = {nullptr, "X", "A"};
  const int prompts[3] = {0, 30, 60};
  const wchar_t* finished[3] = {L"Finished_RF_Update", L"Finished_Left_Controller_Update",
                                L"Finished_Right_Controller_Update"};
  for (int i = 0; i < 3; ++i) {
    const ZCPart& p = kZCParts[i];
    if (ToWrite(p)) {
      if (buttons[i]) {
        SetUpgradeProgress(prompts[i]);
        // A timeout ends the whole sequence: parts already written stay written, later ones are
        // not touched.
        if (!WaitPressControllerButton(buttons[i])) return Failed();
      }
      const std::wstring image = ImageName(p);
      if (image.empty() || !olProgrammerZCCtrl_forThread(image.c_str(), i, controller))
        return Failed();
      Sleep(5000);
    }
    // Reached for skipped parts too, which keeps the finished steps in line with the three volumes
    // added beforehand.
    ProgProgressFinishStep(finished[i]);
    Sleep(500);
  }
  return true;
}

}  // namespace orvel::upgrade

extern "C" int olProgrammerZCCtrl_forThread(const wchar_t* fileName, int deviceIndex,
                                            ZCController* controller) {
  using namespace orvel::upgrade;
  if (!fileName || !controller || deviceIndex < 0 || deviceIndex > 2) return 0;
  const std::wstring name(fileName);
  // Refuses the name before anything is registered or sent to the bridge.
  if (name.size() > 260 || !IsFirmwareImagePath(name)) {
    OL_LOG_ERROR("%s is not a firmware image in %s", orvel::platform::WideToUtf8(name).c_str(),
                 kFirmwareFolder);
    return 0;
  }
  // Registered before the update starts, so that the first progress reports already find it.
  ZCController::SetFWLDProgCallBack(&ProgProgressVolume2Progress);
  if (!controller->InitStartFirmwareUpdate(name, static_cast<eZCDeviceIndex>(deviceIndex)))
    return 0;
  // The service's end-of-update event ends the wait; a service that never sends it is stopped
  // once a whole transfer with its retries would have ended.
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowMs() + kZCUpdateEndWaitMs;
  // A service that has gone sends no end, and there is nobody left to stop. It is taken as gone
  // when two looks in a row miss it, so that an end it sent just before it went is still read.
  int goneLooks = 0;
  while (controller->IsRunningFirmwareUpdate()) {
    // One successful look clears the count, so only two misses in a row, about 300 ms apart, end
    // the wait.
    goneLooks = ZCController::ServiceRuns() ? 0 : goneLooks + 1;
    if (goneLooks >= 2) {
      OL_LOG_ERROR("device %d: the tracking service ended during the firmware update", deviceIndex);
      int running = ZC_FW_RUNNING;
      // Changes the state only if it still says running; a result recorded in the meantime is not
      // overwritten.
      g_ZCFwUpdateState.compare_exchange_strong(running, ZC_FW_FAILED);
      return 0;
    }
    if (clock.NowMs() >= deadline) {
      OL_LOG_ERROR("device %d: the firmware update did not end within %lld s", deviceIndex,
                   static_cast<long long>(kZCUpdateEndWaitMs / 1000));
      controller->StopFirmwareUpdate();
      return 0;
    }
    clock.SleepMs(300);
  }
  // The loop ending only means the update no longer runs; whether it worked is asked separately.
  return controller->IsSucceededFirmwareUpdate() ? 1 : 0;
}
