// Known folders (XDG) in place of the Windows shell folders.
#pragma once

#include <string>

namespace orvel::platform {

std::string HomeDir();
// XDG_DOCUMENTS_DIR from ${XDG_CONFIG_HOME}/user-dirs.dirs, else ~/Documents.
std::string DocumentsDir();
// ${XDG_STATE_HOME:-~/.local/state}: where the roaming application-data files go.
std::string StateDir();
// ${XDG_CONFIG_HOME:-~/.config}
std::string ConfigDir();
// ${XDG_DATA_HOME:-~/.local/share}
std::string DataDir();
// Creates the folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);

}  // namespace orvel::platform
