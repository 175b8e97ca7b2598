// Unload hook of the plug-in library (not part of the static core that unit tests link).
#include "sources/driver_factory.h"

namespace {

// Runs when the library is unloaded, before its static objects are destroyed: a host that
// unloads it after a failed Init, without Cleanup, must not leave the shared-memory thread
// running in unmapped code.
__attribute__((destructor)) void StopDriverOnUnload() { orvel::driver::ReleaseDriverInstances(); }

}  // namespace
