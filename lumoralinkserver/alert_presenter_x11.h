// Alert windows on an X11 desktop: monitors from RandR, windows kept above the others, text in a
// Japanese-capable font.
#pragma once

#include <memory>

#include "lumoralinkserver/alert_window.h"

namespace orvel::server {

// Connects to the display of $DISPLAY; nullptr when none opens.
std::unique_ptr<AlertWindowSystem> MakeX11AlertWindowSystem();

}  // namespace orvel::server
