// The ten exported functions: each forwards to the one engine object of the process.
#include "core/vesk_api.h"

#include <atomic>
#include <memory>

#include "core/engine_log.h"
#include "core/tictoc.h"
#include "core/vesk_tracker.h"

namespace {

// Set by vesk_Init once the engine is fully built, emptied by vesk_UnInit.
std::atomic<tamo_hand::VeskTracker*> g_engine{nullptr};

}  // namespace

void SetLogFunction(void (*log)(const char* format, ...)) { tamo_hand::SetEngineHostLog(log); }

int vesk_Init(const std::string& head, const std::string& left, const std::string& right) {
  if (g_engine.load() != nullptr) {
    tamo_hand::EngineLog(
        "vesk_Init: the engine exists already; it keeps its calibration (call "
        "vesk_UnInit first to load %s, %s and %s)\n",
        head.c_str(), left.c_str(), right.c_str());
    return 0;
  }
  // A calibration that cannot be read throws out of here; nothing is published then. LED models
  // that the identification cannot use are refused with an error line.
  std::unique_ptr<tamo_hand::VeskTracker> engine;
  try {
    engine = std::make_unique<tamo_hand::VeskTracker>(head, left, right);
  } catch (const tamo_hand::LedModelError& e) {
    tamo_hand::EngineLog("vesk error:%s\n", e.what());
    return -1;
  }
  g_engine.store(engine.release());
  return 0;
}

void calib_Imu(tamo_hand::OriIMUData& imu) {
  if (auto* e = g_engine.load()) e->CalibrateImu(imu);
}

int OnIMUFrame_Update(tamo_hand::Vesk_Pose& out, const tamo_hand::Pose6DOF& head,
                      const tamo_hand::OriIMUData& imu) {
  auto* e = g_engine.load();
  return e ? e->OnImuFrame(out, head, imu) : 0;
}

tamo_hand::Vesk_TrackStatus getStatus(int hand) {
  auto* e = g_engine.load();
  return e ? e->Status(hand) : tamo_hand::TrackNoImu;
}

void OnCameraFrame_Update(const tamo_hand::Pose6DOF& head, const tamo_hand::OriImageData& image) {
  if (auto* e = g_engine.load()) e->OnCameraFrame(head, image);
}

void OnHandCalibFile_Update(const std::string& left, const std::string& right) {
  if (auto* e = g_engine.load()) e->ReloadHandFiles(left, right);
}

int vesk_UnInit() {
  delete g_engine.exchange(nullptr);
  return 0;
}

int SetDebugMask(int mask) {
  if (auto* e = g_engine.load()) e->SetDebugMask(mask);
  return 0;
}

int ReportTimeConsumed() {
  TICTOC::tictoc::GetInstance().Report();
  return 0;
}
