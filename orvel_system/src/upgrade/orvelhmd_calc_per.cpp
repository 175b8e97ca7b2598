// Firmware update progress: the process-wide value and its byte and step calculators.
#include "upgrade/orvelhmd_calc_per.h"

#include <atomic>

#include "orvelhmd_log.h"
#include "platform/utf.h"

namespace {

// Keeps one process-wide progress number and two ways of computing it. The byte calculator
// collects volumes up front, freezes their sum as the total and scales the bytes left into a
// percentage. The step calculator spreads up to three parts over fixed bands of the same scale.
// Both store into the one atomic value that GetUpgradeProgress reads, and the claim helper lets
// one start at a time take it.
std::atomic<int32_t> g_UpgradeProgress{-1};

// Byte calculator state: written by the update thread (and the programmers it calls).
std::atomic<int32_t> m_Filesize{0};
std::atomic<int32_t> g_ByteVolumeTotal{0};

// Step calculator state: the update thread and the controller bridge's receive thread.
std::atomic<int32_t> g_StepVolume{0};
std::atomic<int32_t> g_StepVolumeInitial{0};
std::atomic<int32_t> g_StepVolumeCurrent{0};
std::atomic<int32_t> g_ProgStep{0};

struct StepBand {
  float volume, lower, upper;
};
// The bands cover 10 to 29, 30 to 59 and 60 to 95 percent. `volume` is what remains at the start
// of that step when three parts of 100 were queued.
constexpr StepBand kSteps[3] = {
    {300.0f, 0.1f, 0.29f},
    {200.0f, 0.29999998f, 0.59f},
    {100.0f, 0.59999996f, 0.95f},
};

}  // namespace

extern "C" int GetUpgradeProgress() { return g_UpgradeProgress.load(); }

namespace orvel::upgrade {

void SetUpgradeProgress(int value) { g_UpgradeProgress.store(value); }

bool IsUpgradeIdle(int progress) { return uint32_t(progress) > 100u; }

bool ClaimUpgradeProgress() {
  int32_t current = g_UpgradeProgress.load();
  while (IsUpgradeIdle(current)) {
    // A failed exchange reloads `current`, so the loop tests the fresh value and two racing starts
    // cannot both succeed.
    if (g_UpgradeProgress.compare_exchange_weak(current, 0)) return true;
  }
  return false;
}

void ReleaseUpgradeProgress(int previous) {
  int32_t expected = 0;
  g_UpgradeProgress.compare_exchange_strong(expected, previous);
}

}  // namespace orvel::upgrade

void ByteProgressInitializeVolume() {
  m_Filesize = 0;
  g_ByteVolumeTotal = 0;
  OL_LOG_INFO("InitializeVolume done");
}

void ByteProgressAddVolume(int bytes) {
  m_Filesize += bytes;
  OL_LOG_INFO("AddVolume %d", bytes);
}

void ByteProgressSetTotal() { g_ByteVolumeTotal = m_Filesize.load(); }

void ByteProgressVolume2Progress(int bytes, std::wstring who) {
  int32_t left = m_Filesize.load() - bytes;
  if (left < 1) left = 1;
  m_Filesize = left;
  int32_t total = g_ByteVolumeTotal.load();
  // Without a recorded volume (a programmer used outside an update) there is nothing to scale.
  if (total <= 0) return;
  float fraction = 1.0f - float(left) / float(total);
  // With a total of 1000, 500 bytes left give 0.525 and so 52, and the floor of 1 byte left gives
  // 94.
  int value = int((fraction * 0.84999996f + 0.1f) * 100.0f);
  int old = g_UpgradeProgress.load();
  if (value != old) {
    std::string label = orvel::platform::WideToUtf8(who);
    OL_LOG_INFO("%s m_Filesize=%d value:%d g_rog:%d", label.c_str(), left, value, old);
  }
  g_UpgradeProgress = value;
}

void ProgProgressInitializeVolume() {
  g_StepVolume = 0;
  OL_LOG_INFO("Initialize done");
}

void ProgProgressAddVolume() {
  g_StepVolume += 100;
  OL_LOG_INFO("TotalProg=%d", g_StepVolume.load());
}

void ProgProgressStartSteps() {
  g_StepVolumeInitial = g_StepVolume.load();
  g_StepVolumeCurrent = g_StepVolume.load();
  g_ProgStep = 0;
}

void ProgProgressFinishStep(const std::wstring& label) {
  g_StepVolume -= 100;
  OL_LOG_INFO("TotalProg=%d", g_StepVolume.load());
  // The report must come before the step counter moves: after the first of three parts the volume
  // is 200, which is 29 in step 0.
  ProgProgressVolume2Progress(0, label);
  g_ProgStep += 1;
}

void ProgProgressVolume2Progress(int percent, std::wstring who) {
  int32_t current = g_StepVolume.load() - percent;
  g_StepVolumeCurrent = current;
  int step = g_ProgStep.load();
  if (step < 0 || step > 2) return;
  const StepBand& band = kSteps[step];
  int lo = int(band.lower * 100.0f + 0.5f);
  int hi = int(band.upper * 100.0f + 0.5f);
  // At 40 percent of the first of three parts, `current` is 260 and the value is 10 + int(0.19 *
  // 0.4 * 100 + 0.5) = 18.
  int value =
      lo +
      int((band.upper - band.lower) * ((band.volume - float(current)) / 100.0f) * 100.0f + 0.5f);
  if (value < lo) value = lo;
  if (value > hi) value = hi;
  int32_t initial = g_StepVolumeInitial.load();
  float scale = initial != 0 ? 1.0f - float(current) / float(initial) : 0.0f;
  OL_LOG_INFO("TotalProgInStep=%d scale=%.3f value=%d", current, double(scale), value);
  g_UpgradeProgress = value;
}
