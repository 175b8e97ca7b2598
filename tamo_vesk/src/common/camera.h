// Abstract camera model and its parameter record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamo_hand::common {

struct CameraParameters {
  uint64_t parameterCount = 8;  // 8 for model types 0 and 1, otherwise 9 (only 8 values exist)
  int32_t modelType = 0;        // 0: EquidistantCamera
  std::string name;
  double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
  double fx = 0.0, fy = 0.0;
  double cx = 0.0, cy = 0.0;
};

// Owned through std::shared_ptr created for the concrete type.
class Camera {
 public:
  virtual int32_t ModelType() const = 0;
  virtual std::string CameraName() const = 0;
  // Replaces the eight values (k1..k4, fx, fy, cx, cy) when values holds exactly the parameter
  // count; any other size leaves the camera unchanged.
  virtual void SetParameters(const std::vector<double>& values) = 0;
  virtual void GetParameters(std::vector<double>& out) const = 0;
  // Pixel (u, v) to viewing ray; undistorted (2 values, may be null) receives the pinhole pixel.
  virtual void Lift(const double pixel[2], double ray[3], double* undistorted) const = 0;
  // Point in the camera frame to pixel. dPixel_dPoint: 2x3 column-major with column stride
  // jacobianColStride (>= 2); dPixel_dIntrinsics: 2x8 column-major, columns fx, fy, cx, cy,
  // k1, k2, k3, k4. Both may be null. Always true.
  virtual bool Project(const double P[3], double pixel[2], double* dPixel_dPoint = nullptr,
                       int jacobianColStride = 2, double* dPixel_dIntrinsics = nullptr) const = 0;

 protected:
  ~Camera() = default;
};

}  // namespace tamo_hand::common
