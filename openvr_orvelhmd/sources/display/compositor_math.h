// The compositor's 4 x 4 matrix operations, in the row-vector convention (v' = v x M).
#pragma once

namespace orvel::driver {

struct Matrix4 {
  float m[4][4] = {};  // m[row][column]
  static Matrix4 Identity();
};

Matrix4 Multiply(const Matrix4& a, const Matrix4& b);  // a x b
Matrix4 Transpose(const Matrix4& a);

// Left-handed perspective: rows (w, 0, 0, 0), (0, h, 0, 0), (0, 0, r, 1), (0, 0, -r x near, 0)
// with h = cos(fovY/2) / sin(fovY/2), w = h / aspect and r = far / (far - near).
Matrix4 PerspectiveFovLH(float fovY, float aspect, float nearZ, float farZ);

// General inverse by cofactors; the determinant goes to *determinant when asked. A singular
// matrix (determinant 0 or not finite) gives the identity, so no infinity or NaN reaches a
// shader.
Matrix4 InvertMatrix(const Matrix4& m, float* determinant = nullptr);

}  // namespace orvel::driver
