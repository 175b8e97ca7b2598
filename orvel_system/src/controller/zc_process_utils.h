// Process utilities of the runtime library: find by image name, ask to close, terminate all of a
// name, start a program without a console.
#pragma once

#include <sys/types.h>

#include <string>

#include "orvelhmd_export.h"

// Id of the first running process of the calling user with this image name (compared without
// regard to case; a ".exe" suffix is ignored), 0 when none.
LL_EXPORT pid_t FindProcessIdByName(const std::wstring& imageName);

// Asks the process to close (its windows' close message on the original platform; SIGTERM here).
// True when the request was delivered.
LL_EXPORT bool CloseProcessWindowsProc(pid_t pid);

// Kills every running process of this image name that belongs to the calling user, whatever its
// folder (a stale copy started from elsewhere still holds the port). Processes of other users
// are left alone. Returns how many were killed.
LL_EXPORT int TerminateProcessesByName(const std::string& imageName);

// Starts the program at `path` (never looked up in the search path) in the caller's working
// folder with the caller's environment and no standard handles of the caller's (they go to
// /dev/null). Returns its id, or 0 with `error` set.
LL_EXPORT pid_t StartProcessHidden(const std::string& path, std::string* error);
