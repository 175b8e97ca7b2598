// The server's side of the OpenVR client API: our own declaration of the four VR_ entry points
// and of the interface calls the server makes ("IVRSystem_022", "IVRChaperoneSetup_006",
// "IVRSettings_003"), behind a replaceable backend. The default backend finds no runtime, so
// every initialisation fails as it does when SteamVR is not running.
#pragma once

#include <cstdint>

namespace orvel::server::vr {

enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Init_InterfaceNotFound = 105,
  VRInitError_Init_NoServerForBackgroundApp = 121,
};
enum EVRApplicationType : int32_t { VRApplication_Background = 3 };
enum EChaperoneConfigFile : int32_t {
  EChaperoneConfigFile_Live = 1,
  EChaperoneConfigFile_Temp = 2
};
enum EVRSettingsError : int32_t { VRSettingsError_None = 0 };

struct HmdMatrix34_t {
  float m[3][4];
};
struct HmdVector3_t {
  float v[3];
};
struct HmdQuad_t {
  HmdVector3_t vCorners[4];
};

inline constexpr const char* IVRSystem_Version = "IVRSystem_022";
inline constexpr const char* IVRChaperoneSetup_Version = "IVRChaperoneSetup_006";
inline constexpr const char* IVRSettings_Version = "IVRSettings_003";

// The server only checks that it got one.
class IVRSystem {
 public:
  virtual ~IVRSystem() = default;
};

class IVRChaperoneSetup {
 public:
  virtual ~IVRChaperoneSetup() = default;
  virtual bool CommitWorkingCopy(EChaperoneConfigFile configFile) = 0;
  virtual void SetWorkingPlayAreaSize(float sizeX, float sizeZ) = 0;
  virtual void SetWorkingCollisionBoundsInfo(const HmdQuad_t* quads, uint32_t count) = 0;
  virtual void SetWorkingStandingZeroPoseToRawTrackingPose(const HmdMatrix34_t* pose) = 0;
};

class IVRSettings {
 public:
  virtual ~IVRSettings() = default;
  virtual void SetFloat(const char* section, const char* key, float value,
                        EVRSettingsError* error) = 0;
};

// The client library's entry points. Called from the VR system and chaperone threads, one
// connect-apply-shutdown sequence at a time (the chaperone code serialises them).
class Backend {
 public:
  virtual ~Backend() = default;
  // Returns the init token (changes with every successful initialisation).
  virtual uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType type,
                                    const char* startupInfo) = 0;
  virtual void VR_ShutdownInternal() = 0;
  virtual bool VR_IsInterfaceVersionValid(const char* version) = 0;
  // An interface object owned by the backend (valid until VR_ShutdownInternal), or null.
  virtual void* VR_GetGenericInterface(const char* version, EVRInitError* error) = 0;
};

// Tests install their own; nullptr restores the default (no runtime).
void SetBackend(Backend* backend);
Backend& GetBackend();

// The four entry points, through the current backend.
uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType type, const char* startupInfo);
void VR_ShutdownInternal();
bool VR_IsInterfaceVersionValid(const char* version);
void* VR_GetGenericInterface(const char* version, EVRInitError* error);

// The client's interface cache: fetched on first use and kept until the init token changes.
class ClientContext {
 public:
  // Forgets every cached interface.
  void Clear();
  IVRChaperoneSetup* VRChaperoneSetup();
  IVRSettings* VRSettings();
  void SetInitToken(uint32_t token) { initToken_ = token; }

 private:
  void CheckClear();
  uint32_t initToken_ = 0;
  uint32_t cachedToken_ = 0;
  IVRChaperoneSetup* chaperoneSetup_ = nullptr;
  IVRSettings* settings_ = nullptr;
};

}  // namespace orvel::server::vr
