// The device provider the tracking runtime drives: start-up, per-frame event pump, shut-down.
#pragma once

#include <memory>

#include "api/vr_interfaces.h"

namespace orvel::driver {

class DriverContext;
class TavTrackedHMD;
class TavTrackedControllerMP;

// One static instance for the life of the library. Init, RunFrame and Cleanup run on the host's
// thread.
class CServerDriver_Tav final : public vr::IServerTrackedDeviceProvider {
 public:
  CServerDriver_Tav();
  ~CServerDriver_Tav() override;

  vr::EVRInitError Init(vr::IVRDriverContext* pDriverContext) override;
  void Cleanup() override;
  const char* const* GetInterfaceVersions() override;
  void RunFrame() override;
  bool ShouldBlockStandbyMode() override { return false; }
  void EnterStandby() override {}
  void LeaveStandby() override {}

  // The library is being unloaded: whatever Init started is stopped and joined, even when the
  // host never called Cleanup (as after a failed Init).
  void StopOnUnload();

  DriverContext* Context() const { return context_.get(); }
  TavTrackedHMD* Hmd() const { return hmd_.get(); }
  TavTrackedControllerMP* LeftController() const { return left_.get(); }
  TavTrackedControllerMP* RightController() const { return right_.get(); }

 private:
  std::unique_ptr<DriverContext> context_;
  std::unique_ptr<TavTrackedHMD> hmd_;
  std::unique_ptr<TavTrackedControllerMP> left_;
  std::unique_ptr<TavTrackedControllerMP> right_;
  // Both the number of start-up wait passes and the worn hold in seconds.
  const float startupPassesAndWornHold_ = 10.0f;
};

}  // namespace orvel::driver
