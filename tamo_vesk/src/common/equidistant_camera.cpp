// Equidistant fisheye camera model.
#include "common/equidistant_camera.h"

#include <cmath>

namespace tamo_hand::common {

EquidistantCamera::EquidistantCamera(const std::string& name, double k1, double k2, double k3,
                                     double k4, double fx, double fy, double cx, double cy) {
  params_.modelType = 0;
  params_.parameterCount = 8;
  params_.name = name;
  params_.k1 = k1;
  params_.k2 = k2;
  params_.k3 = k3;
  params_.k4 = k4;
  params_.fx = fx;
  params_.fy = fy;
  params_.cx = cx;
  params_.cy = cy;
}

void EquidistantCamera::SetParameters(const std::vector<double>& values) {
  // The second test protects the reads up to values[7] should parameterCount ever be below 8.
  if (values.size() != params_.parameterCount || values.size() < 8) return;
  params_.k1 = values[0];
  params_.k2 = values[1];
  params_.k3 = values[2];
  params_.k4 = values[3];
  params_.fx = values[4];
  params_.fy = values[5];
  params_.cx = values[6];
  params_.cy = values[7];
}

void EquidistantCamera::GetParameters(std::vector<double>& out) const {
  out.assign(params_.parameterCount, 0.0);
  const double v[8] = {params_.k1, params_.k2, params_.k3, params_.k4,
                       params_.fx, params_.fy, params_.cx, params_.cy};
  for (size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = v[i];
}

void EquidistantCamera::Lift(const double pixel[2], double ray[3], double* undistorted) const {
  const CameraParameters& p = params_;
  // A zero or non-finite focal length cannot be inverted, so the result is the forward ray and the
  // principal point instead of NaN.
  const bool usable = p.fx != 0.0 && p.fy != 0.0 && std::isfinite(p.fx) && std::isfinite(p.fy);
  if (!usable) {
    ray[0] = 0.0;
    ray[1] = 0.0;
    ray[2] = 1.0;
    if (undistorted) {
      undistorted[0] = p.cx;
      undistorted[1] = p.cy;
    }
    return;
  }
  const double mx = (pixel[0] - p.cx) / p.fx;
  const double my = (pixel[1] - p.cy) / p.fy;
  const double r = std::sqrt(mx * mx + my * my);
  if (r > 1e-6) {
    // Newton's method inverts the distortion polynomial, solving f(theta) = r from the starting
    // guess theta = r. With k1 = 0.1, the other coefficients 0 and r = 0.5, f is 0.5125 and df
    // 1.075, so the first step moves theta to about 0.4884. At most three steps are taken.
    double theta = r;
    for (int step = 0; step < 3; ++step) {
      const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
      const double f = theta * (1.0 + p.k1 * t2 + p.k2 * t4 + p.k3 * t6 + p.k4 * t8);
      const double df = 1.0 + 3.0 * p.k1 * t2 + 5.0 * p.k2 * t4 + 7.0 * p.k3 * t6 + 9.0 * p.k4 * t8;
      const double delta = (r - f) / df;
      theta += delta;
      if (std::fabs(delta) < liftTolerance_) break;
    }
    // Scaling by sin(theta) / r gives the ray unit length, since its x and y parts then have
    // magnitude sin(theta) and its z is cos(theta).
    const double s = std::sin(theta) / r;
    ray[0] = mx * s;
    ray[1] = my * s;
    ray[2] = std::cos(theta);
  } else {
    // This close to the centre, dividing by r is avoided; the ray's length differs from 1 by less
    // than 1e-12.
    ray[0] = mx;
    ray[1] = my;
    ray[2] = 1.0;
  }
  if (undistorted) {
    undistorted[0] = p.fx * ray[0] / ray[2] + p.cx;
    undistorted[1] = p.fy * ray[1] / ray[2] + p.cy;
  }
}

bool EquidistantCamera::Project(const double P[3], double pixel[2], double* J, int stride,
                                double* Ji) const {
  const CameraParameters& p = params_;
  const double X = P[0], Y = P[1], Z = P[2];
  const double r2 = X * X + Y * Y;
  const double r = std::sqrt(r2);
  // atan2 also covers points at or behind the camera plane: Z = 0 gives 90 degrees and negative Z
  // more. The origin gives 0 and so lands on the principal point.
  const double theta = std::atan2(r, Z);
  const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
  const double thetaD = theta * (1.0 + p.k1 * t2 + p.k2 * t4 + p.k3 * t6 + p.k4 * t8);
  // Near the axis 1 / r would blow up. There X and Y are at most 1e-8, so a factor of 1 leaves the
  // pixel practically at the principal point when Z is positive.
  const double s = r > 1e-8 ? 1.0 / r : 1.0;
  const double x = X * thetaD * s;
  const double y = Y * thetaD * s;
  pixel[0] = p.fx * x + p.cx;
  pixel[1] = p.fy * y + p.cy;

  if (J && r <= 1e-8 && Z > 0.0) {
    // On the optical axis the general expressions below all vanish (they carry a factor r), yet
    // the pixel still moves as fx X / Z, fy Y / Z there: use that limit.
    const double iz = 1.0 / Z;
    J[0 * stride + 0] = p.fx * iz;
    J[0 * stride + 1] = 0.0;
    J[1 * stride + 0] = 0.0;
    J[1 * stride + 1] = p.fy * iz;
    J[2 * stride + 0] = -p.fx * X * iz * iz;
    J[2 * stride + 1] = -p.fy * Y * iz * iz;
  } else if (J) {
    // This is the derivative of thetaD by theta, which the chain rule joins with the derivatives
    // of theta by X, Y and Z below. For the point (3, 0, 4), den is 25, dthdX is 0.16 and dthdZ is
    // -0.12.
    const double c = 1.0 + 3.0 * p.k1 * t2 + 5.0 * p.k2 * t4 + 7.0 * p.k3 * t6 + 9.0 * p.k4 * t8;
    const double den = r2 + Z * Z;
    const double dthdX = X * s * Z / den;
    const double dthdY = Y * s * Z / den;
    const double dthdZ = -r / den;
    const double s2 = s * s;
    // Column-major: element (row, col) at col * stride + row.
    J[0 * stride + 0] = p.fx * s2 * (X * r * c * dthdX + thetaD * r - X * X * thetaD * s);
    J[0 * stride + 1] = p.fy * Y * s2 * (c * r * dthdX - thetaD * X * s);
    J[1 * stride + 0] = p.fx * X * s2 * (c * r * dthdY - thetaD * Y * s);
    J[1 * stride + 1] = p.fy * s2 * (Y * r * c * dthdY + thetaD * r - Y * Y * thetaD * s);
    // Z moves the pixel only through theta, so this column has a single term where the X and Y
    // columns also differentiate the direction X / r, Y / r.
    J[2 * stride + 0] = p.fx * X * s * c * dthdZ;
    J[2 * stride + 1] = p.fy * Y * s * c * dthdZ;
  }
  if (Ji) {
    // The entries that stay zero are never assigned below, so the caller's buffer has to be
    // cleared first.
    for (int i = 0; i < 16; ++i) Ji[i] = 0.0;
    Ji[0] = x;    // fx
    Ji[3] = y;    // fy
    Ji[4] = 1.0;  // cx
    Ji[7] = 1.0;  // cy
    const double t3 = t2 * theta;
    // The k1 term of thetaD is k1 * theta^3, so its derivative is theta^3 along the image
    // direction. Each later coefficient adds a factor theta^2, and k4 fills Ji[14] and Ji[15], the
    // last column.
    double du = p.fx * X * s * t3, dv = p.fy * Y * s * t3;
    for (int k = 0; k < 4; ++k) {  // k1..k4, each the previous times theta^2
      Ji[(4 + k) * 2 + 0] = du;
      Ji[(4 + k) * 2 + 1] = dv;
      du *= t2;
      dv *= t2;
    }
  }
  return true;
}

}  // namespace tamo_hand::common
