// Equidistant fisheye camera: ninth-degree odd polynomial in the incidence angle.
#pragma once

#include "common/camera.h"

namespace tamo_hand::common {

// Immutable after construction apart from SetParameters; safe to share between threads that
// only project and lift.
class EquidistantCamera : public Camera {
 public:
  EquidistantCamera(const std::string& name, double k1, double k2, double k3, double k4, double fx,
                    double fy, double cx, double cy);
  virtual ~EquidistantCamera() = default;

  int32_t ModelType() const override { return params_.modelType; }
  std::string CameraName() const override { return params_.name; }
  void SetParameters(const std::vector<double>& values) override;
  void GetParameters(std::vector<double>& out) const override;
  // A camera without a usable focal length (zero or not finite, as the unused slots of the
  // calibration) lifts every pixel onto the optical axis: ray (0, 0, 1), undistorted (cx, cy).
  void Lift(const double pixel[2], double ray[3], double* undistorted) const override;
  bool Project(const double P[3], double pixel[2], double* dPixel_dPoint = nullptr,
               int jacobianColStride = 2, double* dPixel_dIntrinsics = nullptr) const override;

  const CameraParameters& Parameters() const { return params_; }

 private:
  CameraParameters params_;
  double liftTolerance_ = 1e-8;
};

}  // namespace tamo_hand::common
