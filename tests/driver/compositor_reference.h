// Double-precision CPU references of what the compositor does to a frame: the time-warp matrix
// and its sampling, and the lens distortion of one colour channel. Written from the formulas,
// independent of the driver's single-precision code.
#pragma once

#include <cmath>
#include <utility>

namespace orvel::driver::test {

struct Mat4d {
  double m[4][4] = {};
  static Mat4d Identity() {
    Mat4d r;
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
  }
};

inline Mat4d Mul(const Mat4d& a, const Mat4d& b) {
  Mat4d r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
  return r;
}

// Gauss-Jordan with partial pivoting (the matrices here are well conditioned).
inline Mat4d Inverse(Mat4d a) {
  Mat4d r = Mat4d::Identity();
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int i = c + 1; i < 4; ++i)
      if (std::fabs(a.m[i][c]) > std::fabs(a.m[p][c])) p = i;
    std::swap(a.m[p], a.m[c]);
    std::swap(r.m[p], r.m[c]);
    const double d = a.m[c][c];
    for (int j = 0; j < 4; ++j) {
      a.m[c][j] /= d;
      r.m[c][j] /= d;
    }
    for (int i = 0; i < 4; ++i) {
      if (i == c) continue;
      const double f = a.m[i][c];
      for (int j = 0; j < 4; ++j) {
        a.m[i][j] -= f * a.m[c][j];
        r.m[i][j] -= f * r.m[c][j];
      }
    }
  }
  return r;
}

// Left-handed perspective, quarter-turn vertical field of view, row-vector convention.
inline Mat4d Perspective(double aspect, double zn, double zf) {
  const double h = 1.0, w = h / aspect, r = zf / (zf - zn);
  Mat4d p;
  p.m[0][0] = w;
  p.m[1][1] = h;
  p.m[2][2] = r;
  p.m[2][3] = 1;
  p.m[3][2] = -r * zn;
  return p;
}

// inv(P') L Rs P' for a head rotation and a frame's render pose (3 x 4 row-major, right-handed),
// P' the perspective scaled by the projection scale (sx, sy).
inline Mat4d WarpMatrix(const float head[12], const float render[12], double eyeW, double eyeH,
                        double sx, double sy) {
  auto H = [&](int i, int j) { return double(head[i * 4 + j]); };
  auto R = [&](int i, int j) { return double(render[i * 4 + j]); };
  Mat4d l, rs, s = Mat4d::Identity();
  const double lv[4][4] = {{H(0, 0), H(1, 0), -H(2, 0), 0},
                           {H(0, 1), H(1, 1), -H(2, 1), 0},
                           {-H(0, 2), -H(1, 2), H(2, 2), 0},
                           {0, 0, 0, 1}};
  const double rv[4][4] = {{R(0, 0), R(0, 1), -R(0, 2), 0},
                           {R(1, 0), R(1, 1), -R(1, 2), 0},
                           {-R(2, 0), -R(2, 1), R(2, 2), 0},
                           {0, 0, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      l.m[i][j] = lv[i][j];
      rs.m[i][j] = rv[i][j];
    }
  s.m[0][0] = sx;
  s.m[1][1] = sy;
  const Mat4d p = Mul(s, Perspective(eyeW / eyeH, 0.01, 2.0));
  return Mul(Mul(Mul(Inverse(p), l), rs), p);
}

// Where the time warp samples the frame for the output point (u, v); false outside the frame
// (shown opaque black).
inline bool WarpSample(const Mat4d& m, double u, double v, double* su, double* sv) {
  const double x = 2 * u - 1, y = 1 - 2 * v;
  double c[4];
  for (int j = 0; j < 4; ++j) c[j] = x * m.m[0][j] + y * m.m[1][j] + m.m[3][j];
  *su = 0.5 * (c[0] / c[3]) + 0.5;
  *sv = 0.5 - 0.5 * (c[1] / c[3]);
  return *su >= 0 && *su <= 1 && *sv >= 0 && *sv <= 1;
}

// Lens distortion of one output point of an eye (lens centre 0.5, 0.5; SCALEIN 1; no rotation):
// the coordinate the channel samples (caScale: 1 + ca.x + rSq ca.y for red, 1 for green).
struct Lens {
  double k[4] = {1, 0, 0, 0};
  double caRed[2] = {0, 0}, caBlue[2] = {0, 0};
};
// channel 0 red, 1 green, 2 blue. The green coordinate decides whether the pixel is drawn.
inline void DistortSample(const Lens& lens, int channel, double u, double v, double* du,
                          double* dv) {
  const double tx = u - 0.5, ty = v - 0.5, r2 = tx * tx + ty * ty;
  const double f =
      lens.k[0] + 4 * lens.k[1] * r2 + 8 * lens.k[2] * r2 * r2 + 16 * lens.k[3] * r2 * r2 * r2;
  double ca = 1;
  if (channel == 0) ca = 1 + lens.caRed[0] + r2 * lens.caRed[1];
  if (channel == 2) ca = 1 + lens.caBlue[0] + r2 * lens.caBlue[1];
  *du = 0.5 + tx * f * ca;
  *dv = 0.5 + ty * f * ca;
}

// The root of a monotonic function on [lo, hi] by bisection.
template <class F>
double Root(F f, double lo, double hi) {
  const bool rising = f(hi) > f(lo);
  for (int i = 0; i < 80; ++i) {
    const double mid = 0.5 * (lo + hi);
    if ((f(mid) > 0) == rising) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return 0.5 * (lo + hi);
}

}  // namespace orvel::driver::test
