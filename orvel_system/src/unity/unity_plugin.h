// Native plug-in entry points for Unity hosts and the render-event upload of the bus camera
// images into three host textures (a public C header).
#pragma once

#include "orvelhmd_export.h"
#include "unity/unity_interfaces.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called by the host on the thread that loads the plug-in.
LL_EXPORT void UnityPluginLoad(IUnityInterfaces* interfaces);
LL_EXPORT void UnityPluginUnload(void);
// Keeps the three texture handles (left, right, colour; for OpenGL the low 32 bits are texture
// names) and returns the render-event callback, which the host issues on its render thread.
LL_EXPORT UnityRenderingEvent olSHMCamImageForUnityNativeGLCall(void* texture1, void* texture2,
                                                                void* texture3);

#ifdef __cplusplus
}  // extern "C"
#endif
