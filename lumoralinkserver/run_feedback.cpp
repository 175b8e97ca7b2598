// Sounds and alerts of a run. No sound engine or alert window exists yet: opening succeeds with
// nothing to open, and an alert is a log line.
#include "lumoralinkserver/run_feedback.h"

#include "lumoralinkserver/server_log.h"

namespace orvel::server {

bool OpenSoundEngine() { return true; }

void CloseSoundEngine() {}

void ShowAlert(int alert) { SERVER_LOG_INFO("Alert %d.", alert); }

void DispatchAlertMessages() {}

void CloseAlertWindows() {}

}  // namespace orvel::server
