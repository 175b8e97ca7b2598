// Process-wide cache of the host's interfaces, fetched by version on first use. Every component
// of the driver fetches through it.
#pragma once

#include <atomic>

#include "api/vr_interfaces.h"

namespace orvel::driver {

// Thread-safe: each slot is only ever filled with the pointer the host hands out for its
// version, so a race on first use is harmless. The provider's context is preferred for fetches;
// the watchdog's context serves a process without a provider.
class InterfaceCache {
 public:
  enum Slot {
    kServerDriverHost,
    kSettings,
    kProperties,
    kDriverLog,
    kDriverManager,
    kResources,
    kDriverInput,
    kWatchdogHost,
    kSlotCount
  };

  static InterfaceCache& Get();

  // Provider Init: keeps the context and forgets every slot.
  void ResetForProvider(vr::IVRDriverContext* context);
  // Watchdog Init: keeps its own context and forgets only the watchdog host; slots the provider
  // filled stay as they are.
  void ResetForWatchdog(vr::IVRDriverContext* context);
  // Provider or watchdog Cleanup: the context is no longer valid.
  void ForgetProviderContext();
  void ForgetWatchdogContext();

  // Stores an interface the watchdog fetched from its own context, unless the slot holds one.
  void FillIfEmpty(Slot slot, void* p);
  void SetSlot(Slot slot, void* p);

  // The cached pointer, fetched now when the slot is empty; null when the host has none.
  void* Fetch(Slot slot);
  static const char* Version(Slot slot);

 private:
  InterfaceCache() = default;
  std::atomic<void*> slots_[kSlotCount] = {};
  std::atomic<vr::IVRDriverContext*> context_{nullptr};
  std::atomic<vr::IVRDriverContext*> watchdogContext_{nullptr};
};

// Typed accessors; each may return null and every caller checks.
vr::IVRServerDriverHost* VRServerDriverHost();
vr::IVRSettings* VRSettings();
vr::IVRProperties* VRProperties();
vr::IVRDriverLog* VRDriverLog();
vr::IVRDriverManager* VRDriverManager();
vr::IVRResources* VRResources();
vr::IVRDriverInput* VRDriverInput();
vr::IVRWatchdogHost* VRWatchdogHost();

}  // namespace orvel::driver
