// Feedback sounds and alert windows of a run, as the run's main thread drives them.
#pragma once

namespace orvel::server {

// Opens the button sound engine; false makes the open attempt fail.
bool OpenSoundEngine();
// Releases what OpenSoundEngine made; harmless when nothing was opened.
void CloseSoundEngine();
// Shows alert `alert` (logged, one line per alert).
void ShowAlert(int alert);
// Handles the alert windows' pending events on the calling thread.
void DispatchAlertMessages();
// Closes every alert window still shown.
void CloseAlertWindows();

}  // namespace orvel::server
