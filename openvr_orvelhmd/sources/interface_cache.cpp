// Process-wide cache of the host's interfaces.
#include "sources/interface_cache.h"

#include <utility>

namespace orvel::driver {

// Looks up host interfaces on demand and remembers each in an atomic slot of one shared object.
// The VR... functions at the end name a slot to Fetch, which returns the stored pointer or asks a
// context for the slot's version string and keeps the answer. An empty slot can be filled that way
// only after one of the reset methods has supplied a context; FillIfEmpty and SetSlot store a
// pointer directly.
InterfaceCache& InterfaceCache::Get() {
  static InterfaceCache cache;
  return cache;
}

const char* InterfaceCache::Version(Slot slot) {
  switch (slot) {
    case kServerDriverHost:
      return vr::IVRServerDriverHost_Version;
    case kSettings:
      return vr::IVRSettings_Version;
    case kProperties:
      return vr::IVRProperties_Version;
    case kDriverLog:
      return vr::IVRDriverLog_Version;
    case kDriverManager:
      return vr::IVRDriverManager_Version;
    case kResources:
      return vr::IVRResources_Version;
    case kDriverInput:
      return vr::IVRDriverInput_Version;
    case kWatchdogHost:
      return vr::IVRWatchdogHost_Version;
    case kSlotCount:
      break;
  }
  return "";
}

void InterfaceCache::ResetForProvider(vr::IVRDriverContext* context) {
  // The context is stored before the slots are emptied, so a Fetch that finds a slot emptied here
  // also sees the new context. The watchdog host's slot is emptied too and is looked up again on
  // its next use.
  context_.store(context, std::memory_order_release);
  for (auto& s : slots_) s.store(nullptr, std::memory_order_release);
}

void InterfaceCache::ResetForWatchdog(vr::IVRDriverContext* context) {
  watchdogContext_.store(context, std::memory_order_release);
  // Only the watchdog's own slot is emptied; interfaces the provider may be using stay cached.
  slots_[kWatchdogHost].store(nullptr, std::memory_order_release);
}

// Filled slots are kept, so Fetch goes on returning them; only new look-ups lose this context.
void InterfaceCache::ForgetProviderContext() { context_.store(nullptr, std::memory_order_release); }

void InterfaceCache::ForgetWatchdogContext() {
  watchdogContext_.store(nullptr, std::memory_order_release);
}

void InterfaceCache::FillIfEmpty(Slot slot, void* p) {
  void* expected = nullptr;
  // A slot that already holds a pointer keeps it, whereas SetSlot replaces it.
  slots_[slot].compare_exchange_strong(expected, p, std::memory_order_acq_rel);
}

void InterfaceCache::SetSlot(Slot slot, void* p) {
  slots_[slot].store(p, std::memory_order_release);
}

void* InterfaceCache::Fetch(Slot slot) {
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  void* p = slots_[slot].load(std::memory_order_acquire);
  if (p) return p;
  // The watchdog host belongs to the watchdog's context; everything else to the provider's.
  vr::IVRDriverContext* first = context_.load(std::memory_order_acquire);
  vr::IVRDriverContext* second = watchdogContext_.load(std::memory_order_acquire);
  if (slot == kWatchdogHost) std::swap(first, second);
  // The first context that is not null decides. With only the watchdog's context set, kSettings is
  // asked of that one; once the provider's is set, it is asked instead.
  for (vr::IVRDriverContext* context : {first, second}) {
    if (!context) continue;
    vr::EVRInitError error = vr::VRInitError_None;
    p = context->GetGenericInterface(Version(slot), &error);
    // A null answer is not stored, so the next call asks the host again. The error code is not
    // consulted.
    if (p) {
      slots_[slot].store(p, std::memory_order_release);
      return p;
    }
    // The preferred context answered: do not ask the other one for a different object.
    return nullptr;
  }
  return nullptr;
}

vr::IVRServerDriverHost* VRServerDriverHost() {
  // A cast from void* adjusts nothing, so whatever is put in a slot must be a pointer to exactly
  // that slot's interface type. The same holds for the functions below.
  return static_cast<vr::IVRServerDriverHost*>(
      InterfaceCache::Get().Fetch(InterfaceCache::kServerDriverHost));
}
vr::IVRSettings* VRSettings() {
  return static_cast<vr::IVRSettings*>(InterfaceCache::Get().Fetch(InterfaceCache::kSettings));
}
vr::IVRProperties* VRProperties() {
  return static_cast<vr::IVRProperties*>(InterfaceCache::Get().Fetch(InterfaceCache::kProperties));
}
vr::IVRDriverLog* VRDriverLog() {
  return static_cast<vr::IVRDriverLog*>(InterfaceCache::Get().Fetch(InterfaceCache::kDriverLog));
}
vr::IVRDriverManager* VRDriverManager() {
  return static_cast<vr::IVRDriverManager*>(
      InterfaceCache::Get().Fetch(InterfaceCache::kDriverManager));
}
vr::IVRResources* VRResources() {
  return static_cast<vr::IVRResources*>(InterfaceCache::Get().Fetch(InterfaceCache::kResources));
}
vr::IVRDriverInput* VRDriverInput() {
  return static_cast<vr::IVRDriverInput*>(
      InterfaceCache::Get().Fetch(InterfaceCache::kDriverInput));
}
vr::IVRWatchdogHost* VRWatchdogHost() {
  return static_cast<vr::IVRWatchdogHost*>(
      InterfaceCache::Get().Fetch(InterfaceCache::kWatchdogHost));
}

}  // namespace orvel::driver
