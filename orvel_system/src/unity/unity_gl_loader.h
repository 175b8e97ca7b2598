// Inside the runtime library: where the Unity upload takes its OpenGL entry points from, and
// the renderer type the device events left (for tests).
#pragma once

namespace orvel::unity {

// By default the symbols of the GL the host has loaded. Tests hand in their own; the table is
// resolved again at the next render event. Call it while no render event runs.
using GlLoader = void* (*)(const char* name);
void SetGlLoader(GlLoader loader);
int CurrentRenderer();

}  // namespace orvel::unity
