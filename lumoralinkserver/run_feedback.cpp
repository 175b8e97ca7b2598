// Sounds and alerts of a run: the sound engine and the alert windows behind the run's calls.
#include "lumoralinkserver/run_feedback.h"

#include "lumoralinkserver/alert_window.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/sound_engine.h"

namespace orvel::server {

bool OpenSoundEngine() {
  if (!ButtonSoundEngine().Open())
    SERVER_LOG_ERROR("WARNING No sound server: the button sounds are off.");
  return true;
}

void CloseSoundEngine() { ButtonSoundEngine().Close(); }

void ShowAlert(sShmOpenVRDriver* record, int alert) {
  ShowAlert(alert, bus::AtomicLoad(record->displayMode) != 0);
}

void DispatchAlertMessages() { PumpAlertMessages(); }

void CloseAlertWindows() { CloseAllAlertWindows(); }

}  // namespace orvel::server
