// The OpenVR client entry points and the interface cache.
#include "lumoralinkserver/openvr_client.h"

#include <atomic>

namespace orvel::server::vr {
namespace {

// No runtime is reachable: initialisation fails as for a background application without a
// running server.
class NoRuntime final : public Backend {
 public:
  uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType, const char*) override {
    // A failed start gives token 0 and error 121; callers may pass null for the error.
    if (error) *error = VRInitError_Init_NoServerForBackgroundApp;
    return 0;
  }
  void VR_ShutdownInternal() override {}
  bool VR_IsInterfaceVersionValid(const char*) override { return false; }
  void* VR_GetGenericInterface(const char*, EVRInitError* error) override {
    if (error) *error = VRInitError_Init_InterfaceNotFound;
    return nullptr;
  }
};

NoRuntime gNoRuntime;
// Null stands for gNoRuntime, so the default needs no registration.
std::atomic<Backend*> gBackend{nullptr};

}  // namespace

// Ownership stays with the caller, so the backend must outlive its use here. Interfaces already
// cached in a ClientContext stay until its token changes or Clear is called.
void SetBackend(Backend* backend) { gBackend.store(backend); }

Backend& GetBackend() {
  // One load serves both the test and the result, so a concurrent SetBackend(nullptr) cannot slip
  // a null in between.
  Backend* b = gBackend.load();
  return b ? *b : gNoRuntime;
}

uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType type, const char* startupInfo) {
  return GetBackend().VR_InitInternal2(error, type, startupInfo);
}
void VR_ShutdownInternal() { GetBackend().VR_ShutdownInternal(); }
bool VR_IsInterfaceVersionValid(const char* version) {
  return GetBackend().VR_IsInterfaceVersionValid(version);
}
void* VR_GetGenericInterface(const char* version, EVRInitError* error) {
  return GetBackend().VR_GetGenericInterface(version, error);
}

void ClientContext::Clear() {
  chaperoneSetup_ = nullptr;
  settings_ = nullptr;
}

void ClientContext::CheckClear() {
  // Both tokens start at 0. After SetInitToken(7) the next getter sees 0 against 7, drops the old
  // pointers and records 7; further calls keep the cache.
  if (cachedToken_ != initToken_) {
    Clear();
    cachedToken_ = initToken_;
  }
}

IVRChaperoneSetup* ClientContext::VRChaperoneSetup() {
  // This comes first so that a pointer from an earlier initialisation is not returned.
  CheckClear();
  if (!chaperoneSetup_) {
    EVRInitError error = VRInitError_None;
    chaperoneSetup_ =
        static_cast<IVRChaperoneSetup*>(VR_GetGenericInterface(IVRChaperoneSetup_Version, &error));
  }
  return chaperoneSetup_;
}

IVRSettings* ClientContext::VRSettings() {
  CheckClear();
  if (!settings_) {
    EVRInitError error = VRInitError_None;
    // The cast from void* checks nothing, so the backend must return a pointer made from
    // IVRSettings*. A null result is not kept as an answer: the next call asks again.
    settings_ = static_cast<IVRSettings*>(VR_GetGenericInterface(IVRSettings_Version, &error));
  }
  return settings_;
}

}  // namespace orvel::server::vr
