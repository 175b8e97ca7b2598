// Feedback sounds and alert windows of a run, as the run's main thread drives them.
#pragma once

#include "protocol/bus_records.h"

namespace orvel::server {

// Opens the button sound engine. Without a sound server one line is logged and the run goes on
// silently; true.
bool OpenSoundEngine();
// Waits for the sounds still playing and releases the engine; harmless when nothing was opened.
void CloseSoundEngine();
// Shows alert `alert` on the desktop (avoiding SteamVR's monitor while the driver owns the
// display), or logs it without a desktop.
void ShowAlert(sShmOpenVRDriver* record, int alert);
// Handles the alert windows' pending events and timers on the calling thread.
void DispatchAlertMessages();
// Closes every alert window still shown.
void CloseAlertWindows();

}  // namespace orvel::server
