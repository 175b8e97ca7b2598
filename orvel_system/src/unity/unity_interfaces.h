// Our own declaration of the small part of a Unity host's native plug-in interfaces that the
// runtime library uses: the interface registry, the graphics interface and the render-event and
// device-event callback types. Laid out as the host passes them (tables of C function pointers).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An interface identifier: a GUID as two 64-bit halves.
typedef struct UnityInterfaceGUID {
  uint64_t high;
  uint64_t low;
} UnityInterfaceGUID;

typedef struct IUnityInterface IUnityInterface;

// The host's interface registry, handed to UnityPluginLoad.
typedef struct IUnityInterfaces {
  IUnityInterface* (*GetInterface)(UnityInterfaceGUID guid);
  void (*RegisterInterface)(UnityInterfaceGUID guid, IUnityInterface* ptr);
  IUnityInterface* (*GetInterfaceSplit)(uint64_t high, uint64_t low);
  void (*RegisterInterfaceSplit)(uint64_t high, uint64_t low, IUnityInterface* ptr);
} IUnityInterfaces;

// Renderer numbers of the host.
enum {
  kUnityRendererD3D11 = 2,
  kUnityRendererNull = 4,
  kUnityRendererOpenGLCore = 17,
  kUnityRendererD3D12 = 18,
};

// Graphics device events.
enum {
  kUnityGfxDeviceEventInitialize = 0,
  kUnityGfxDeviceEventShutdown = 1,
  kUnityGfxDeviceEventBeforeReset = 2,
  kUnityGfxDeviceEventAfterReset = 3,
};

typedef void (*IUnityGraphicsDeviceEventCallback)(int eventType);
typedef void (*UnityRenderingEvent)(int eventId);

// The graphics interface: renderer type and device-event registration.
typedef struct IUnityGraphics {
  int (*GetRenderer)(void);
  void (*RegisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  void (*UnregisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  int (*ReserveEventIDRange)(int count);
} IUnityGraphics;

// The Direct3D 12 graphics interface: only its first operation (the device) is used.
typedef struct IUnityGraphicsD3D12 {
  void* (*GetDevice)(void);
} IUnityGraphicsD3D12;

#ifdef __cplusplus
}  // extern "C"

inline constexpr UnityInterfaceGUID kUnityGraphicsGuid{0x7CBA0A9CA4DDB544ULL,
                                                       0x8C5AD4926EB17B11ULL};
inline constexpr UnityInterfaceGUID kUnityGraphicsD3D11Guid{0xAAB37EF87A87D748ULL,
                                                            0xBF76967F07EFB177ULL};
inline constexpr UnityInterfaceGUID kUnityGraphicsD3D12Guid{0x4624B0DA41B64AACULL,
                                                            0x915AABCB9BC3F0D3ULL};
#endif
