// The per-hand inertial filter object and its adaptive position filters (single precision).
#include "core/esekf.h"

#include <cmath>

#include "core/pose_math.h"

namespace tamo_hand::kalman {
namespace {

constexpr float kTwoPi = 6.2831852f;

float Norm3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void ScaleToLength(float v[3], float length) {
  const float n = Norm3(v);
  // A zero vector has no direction to scale, so it stays zero instead of being divided by zero.
  if (n <= 0.0f) return;
  for (int i = 0; i < 3; ++i) v[i] = v[i] / n * length;
}

// dq = (cos(r dt / 2), sin(r dt / 2) axis) for the rate w, as w, x, y, z.
void RateQuat(const float w[3], float dt, float dq[4]) {
  const float r = Norm3(w);
  float axis[3] = {0, 0, 0};
  // Below this rate the axis stays zero and dq is practically the identity, which avoids dividing
  // by a tiny norm. At 2 rad/s about z for 0.01 s, half is 0.01 and dq is about (0.99995, 0, 0,
  // 0.01).
  if (r > 1e-5f) {
    for (int i = 0; i < 3; ++i) axis[i] = w[i] / r;
  }
  const float half = r * dt / 2.0f;
  const float s = std::sin(half);
  dq[0] = std::cos(half);
  dq[1] = s * axis[0];
  dq[2] = s * axis[1];
  dq[3] = s * axis[2];
}

void Normalize(float q[4]) {
  float out[4];
  QuatNormalize(q, out);
  std::copy(out, out + 4, q);
}

// Slerp weight for a gyro rate in rad/s. It grows in steps with the rate, so 0.5 gives 0.025 and
// 10 gives 0.1, but above 25 it drops to 0.
float BlendWeight(float r) {
  if (r <= 0.03f) return 0.002f;
  if (r <= 0.25f) return 0.005f;
  if (r <= 0.8f) return 0.025f;
  if (r <= 3.0f) return 0.05f;
  if (r <= 25.0f) return 0.1f;
  return 0.0f;
}

// Derivative estimate and adaptive cutoff shared by both filters. False when Te <= 0.
bool FilterCore(double tNow, double tPrev, float fMin, float fD, float beta, const float x[3],
                const float xPrev[3], const float dxPrev[3], float dx[3], float* alpha,
                bool* longStep, double* teOut) {
  const double te = tNow - tPrev;
  *teOut = te;
  // Written as a negated comparison so that a NaN step is refused too. dx and alpha are not
  // written in that case, so both callers return the previous value and derivative.
  if (!(te > 0.0)) return false;
  // Low-pass weight 1 / (1 + tau / te) with tau = 1 / (2 pi fD). For fD = 1 and te = 0.01 s, tau
  // is about 0.159 and the weight about 0.059.
  const float alphaD = float(1.0 / (1.0 + (1.0 / (kTwoPi * fD)) / te));
  for (int i = 0; i < 3; ++i) {
    dx[i] = float(alphaD * (x[i] - xPrev[i]) / te) + (1.0f - alphaD) * dxPrev[i];
  }
  *longStep = te > 0.05;
  // After more than 50 ms the difference quotient is discarded and the old derivative kept. alpha
  // is left alone here, so each caller picks its own weight for a long step.
  if (*longStep) {
    for (int i = 0; i < 3; ++i) dx[i] = dxPrev[i];
  } else {
    // The cutoff rises with the filtered speed, giving strong smoothing at rest and little lag in
    // motion. With fMin 0.05, beta 0.4 and speed 1 it is 0.45 Hz.
    const float fc = fMin + beta * Norm3(dx);
    *alpha = float(1.0 / (1.0 + (1.0 / (kTwoPi * fc)) / te));
  }
  return true;
}

}  // namespace

void AdaptivePositionFilter(double tNow, double tPrev, float fMin, float fD, float beta,
                            const float x[3], const float xPrev[3], const float dxPrev[3],
                            float dxOut[3], float xOut[3]) {
  float dx[3], alpha = 1.0f;
  bool longStep = false;
  double te = 0;
  if (!FilterCore(tNow, tPrev, fMin, fD, beta, x, xPrev, dxPrev, dx, &alpha, &longStep, &te)) {
    for (int i = 0; i < 3; ++i) {
      dxOut[i] = dxPrev[i];
      xOut[i] = xPrev[i];
    }
    return;
  }
  if (longStep) {
    const float d[3] = {x[0] - xPrev[0], x[1] - xPrev[1], x[2] - xPrev[2]};
    // After a long step a move below 0.16 is taken over at 80 percent, so 0.10 becomes 0.08, while
    // a larger one is accepted whole.
    alpha = Norm3(d) < 0.16f ? 0.8f : 1.0f;
  }
  for (int i = 0; i < 3; ++i) {
    dxOut[i] = dx[i];
    xOut[i] = alpha * x[i] + (1.0f - alpha) * xPrev[i];
  }
}

void AdaptiveLeadFilter(double tNow, double tPrev, float fMin, float fD, float beta, float x[3],
                        const float xPrev[3], const float dxPrev[3], float dxOut[3],
                        float xOut[3]) {
  float dx[3], alpha = 1.0f;
  bool longStep = false;
  double te = 0;
  if (!FilterCore(tNow, tPrev, fMin, fD, beta, x, xPrev, dxPrev, dx, &alpha, &longStep, &te)) {
    for (int i = 0; i < 3; ++i) {
      dxOut[i] = dxPrev[i];
      xOut[i] = xPrev[i];
    }
    return;
  }
  const float d[3] = {x[0] - xPrev[0], x[1] - xPrev[1], x[2] - xPrev[2]};
  const float dNorm = Norm3(d);
  float D;
  if (longStep) {
    D = dNorm < 0.16f ? 0.5f : 1.0f;
  } else {
    D = 1.5f * alpha;
    // Small weights are tripled but end at 0.03 at most, so the output cannot lag without bound:
    // alpha 0.005 gives 0.0075 and then 0.0225, alpha 0.01 gives 0.015 and then 0.03.
    if (D < 0.03f) D = std::min(3.0f * D, 0.03f);
    float s[3] = {0.012f * dx[0], 0.012f * dx[1], 0.012f * dx[2]};
    const float sNorm = Norm3(s);
    // The 12 ms lead may not exceed three times the distance actually moved, so an input equal to
    // the previous value gets no lead even if the derivative has not yet decayed. dNorm must
    // therefore be taken before x is shifted.
    if (sNorm > 3.0f * dNorm && sNorm > 1e-5f) ScaleToLength(s, 3.0f * dNorm);
    if (Norm3(s) > 0.09f) ScaleToLength(s, 0.09f);
    for (int i = 0; i < 3; ++i) x[i] += s[i];
  }
  for (int i = 0; i < 3; ++i) {
    dxOut[i] = dx[i];
    xOut[i] = D * x[i] + (1.0f - D) * xPrev[i];
  }
}

// Replaces the state that DeadReckon starts from. The anchor, qs and the filter memories are not
// touched; Propagate gets its optical data through its own arguments.
void Esekf::SetMeasurement(const float p[3], const float v[3], const float qWxyz[4]) {
  statePosition = Eigen::Vector3d(p[0], p[1], p[2]);
  stateVelocity = Eigen::Vector3d(v[0], v[1], v[2]);
  stateOrientation = Eigen::Quaterniond(qWxyz[0], qWxyz[1], qWxyz[2], qWxyz[3]);
}

int Esekf::Propagate(const ImuMatrix& W, const float pPrev[3], float vOut[3], const float vOpt[3],
                     const float pOpt[3], const float qOpt[4], double tOpt) {
  const size_t n = W.size();
  const double d = tOpt - tA;
  // Nonzero only when the optical time is more than 50 ms away from the stored anchor, in either
  // direction. A nonzero gap restarts the filters further down.
  const double gap = std::fabs(d) > 0.05 ? std::fabs(d) : 0.0;
  if (tOpt > tA) {
    recentVelocities.push_back({vOpt[0], vOpt[1], vOpt[2]});
    if (recentVelocities.size() == 6) recentVelocities.erase(recentVelocities.begin());
  }
  if (std::fabs(d) > 0.05) std::copy(qOpt, qOpt + 4, qs);
  // A newer result, or a jump of more than 50 ms either way, becomes the anchor. A result that is
  // older by 50 ms or less is ignored and the stored anchor stays in use.
  if (std::fabs(d) > 0.05 || tOpt > tA) {
    std::copy(vOpt, vOpt + 3, vA);
    std::copy(pOpt, pOpt + 3, pA);
    std::copy(qOpt, qOpt + 4, qA);
    tA = tOpt;
  }

  // Integration from the anchor.
  float q[4], v[3], p[3];
  std::copy(qA, qA + 4, q);
  std::copy(vA, vA + 3, v);
  std::copy(pA, pA + 3, p);
  float lastRowAccelNorm = 0.0f;
  // Starts at the second row because a step needs the time of the row before it.
  for (size_t i = 1; i < n; ++i) {
    const ImuRow& row = W[i];
    if (!(row[0] > tA)) continue;
    // The first row after the anchor counts only from the anchor on: with rows at 1.000 and 1.002
    // and the anchor at 1.001, dt is 0.001.
    const float dt = float(row[0] - std::max(tA, W[i - 1][0]));
    float w[3];
    // Cuts the rate toward zero to multiples of 1/60 rad/s, so slow gyro drift causes no rotation:
    // 0.01 becomes 0 and 0.03 becomes about 0.0167.
    for (int k = 0; k < 3; ++k) w[k] = std::trunc(float(row[1 + k]) * 60.0f) / 60.0f;
    float dq[4];
    RateQuat(w, dt, dq);
    float tmp[4];
    QuatMultiply(q, dq, tmp);
    std::copy(tmp, tmp + 4, q);
    Normalize(q);
    // qs survives between calls, while q restarts from the anchor each time. Turning qs by older
    // rows as well would count again the rows that were newest in earlier calls.
    if (i == n - 1) {
      QuatMultiply(qs, dq, tmp);
      std::copy(tmp, tmp + 4, qs);
      Normalize(qs);
    }
    const float r = Norm3(w);
    lastGyroNorm = r;
    const float s = BlendWeight(r);
    Normalize(qs);
    Normalize(q);
    float m[4];
    QuatSlerp(qs, q, s, m);
    Normalize(m);
    // Both quaternions continue from the blend, so the acceleration below is rotated with the
    // blended orientation.
    std::copy(m, m + 4, qs);
    std::copy(m, m + 4, q);
    const float acc[3] = {float(row[4]), float(row[5]), float(row[6])};
    float a[3];
    QuatRotateVec3(q, acc, a);
    // A resting sensor reads +9.8 along world x, so this leaves only the acceleration of the hand.
    a[0] -= kGravityX;
    std::copy(a, a + 3, lastAccel);
    lastAccelNorm = Norm3(a);
    lastRowAccelNorm = lastAccelNorm;
    float vNew[3];
    for (int k = 0; k < 3; ++k) {
      vNew[k] = v[k] + a[k] * dt;
      // vOut is written only when a row is later than the anchor; otherwise the caller's values
      // remain.
      vOut[k] = vNew[k];
      // Uses the mean of the old and new velocity, so v must be overwritten after this line. From
      // 1.0 to 1.2 over 0.01 s the position moves 0.011.
      p[k] = p[k] + (v[k] + vNew[k]) / 2.0f * dt;
      v[k] = vNew[k];
    }
  }

  // An all-zero xf means that no position has been filtered yet; seeding it with p keeps the
  // filter from creeping in from the origin.
  if (xf[0] == 0.0f && xf[1] == 0.0f && xf[2] == 0.0f) std::copy(p, p + 3, xf);

  const float A = lastAccelNorm;
  // A keeps its value from an earlier call when no row was integrated, while wN is then 0. Both
  // parameters are linear ramps between fixed ends: A = 20.7 gives beta 0.225, and wN = 2.8 gives
  // fd 2.
  const float beta = A <= 1.4f ? 0.05f : (A < 40.0f ? 0.05f + 0.35f * (A - 1.4f) / 38.6f : 0.4f);
  const float wN = lastRowAccelNorm;
  const float fd = wN <= 0.6f ? 1.0f : (wN < 5.0f ? 1.0f + 2.0f * (wN - 0.6f) / 4.4f : 3.0f);

  const double tNow = n >= 1 ? W[n - 1][0] : tA;
  double tPrev = n >= 2 ? W[n - 2][0] : tNow;
  float prevValue[3];
  if (gap > 0) {
    // Stretching the step by the gap forces the long-step branch of the filter. It then starts
    // from the last output position, with the integrated velocity as its derivative.
    tPrev -= gap;
    std::copy(pPrev, pPrev + 3, xf);
    std::copy(v, v + 3, dxf);
    std::copy(pPrev, pPrev + 3, prevValue);
  } else {
    std::copy(xf, xf + 3, prevValue);
  }
  const double te = tNow - tPrev;
  float xh[3], dxh[3];
  AdaptivePositionFilter(tNow, tPrev, 0.05f, fd, beta, p, prevValue, dxf, dxh, xh);
  std::copy(xh, xh + 3, xf);
  std::copy(dxh, dxh + 3, dxf);
  float u[3];
  // The reported velocity is the slope of the filtered position, not the integrated v. Without a
  // time step there is no slope, and the filter derivative stands in.
  for (int k = 0; k < 3; ++k) u[k] = te > 0 ? float((xh[k] - prevValue[k]) / te) : dxh[k];

  float out[3];
  if (gap <= 0) {
    const float oldXl[3] = {xl[0], xl[1], xl[2]};
    float xh2[3], dxh2[3];
    AdaptiveLeadFilter(tNow, tPrev, 0.05f, fd, beta, p, xl, dxl, dxh2, xh2);
    std::copy(dxh2, dxh2 + 3, dxl);
    // The lead result replaces the plain result stored above, so the next Propagate or DeadReckon
    // filters onward from the led position.
    std::copy(xh2, xh2 + 3, xf);
    std::copy(dxh2, dxh2 + 3, dxf);
    for (int k = 0; k < 3; ++k) {
      leadVelocity[k] = te > 0 ? float((xh2[k] - oldXl[k]) / te) : dxh2[k];
    }
    std::copy(xh2, xh2 + 3, xl);
    float e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
      e1[k] = 0.015f * leadVelocity[k];
      e2[k] = 0.012f * 0.18f * dxh2[k];
    }
    // Both extra leads are capped and go into the output only; stored in xl they would add up from
    // call to call. At 1 m/s the first is 15 mm cut to 5 mm, the second 2.16 mm.
    if (Norm3(e1) > 0.005f) ScaleToLength(e1, 0.005f);
    if (Norm3(e2) > 0.103f) ScaleToLength(e2, 0.103f);
    for (int k = 0; k < 3; ++k) out[k] = xh2[k] + e1[k] + e2[k];
  } else {
    // After a gap the lead filter restarts from the plain result and the output gets no position
    // lead.
    std::copy(xh, xh + 3, xl);
    std::copy(dxh, dxh + 3, dxl);
    std::copy(xh, xh + 3, out);
  }

  // Orientation lead: 11 ms of the newest (untruncated) rate.
  float qOut[4];
  std::copy(q, q + 4, qOut);
  if (n >= 1) {
    const float w[3] = {float(W[n - 1][1]), float(W[n - 1][2]), float(W[n - 1][3])};
    float dq[4], tmp[4];
    RateQuat(w, 0.011f, dq);
    QuatMultiply(q, dq, tmp);
    QuatNormalize(tmp, qOut);
  }

  statePosition = Eigen::Vector3d(out[0], out[1], out[2]);
  stateVelocity = Eigen::Vector3d(u[0], u[1], u[2]);
  stateOrientation = Eigen::Quaterniond(qOut[0], qOut[1], qOut[2], qOut[3]);
  return 1;
}

void Esekf::DeadReckon(const ImuMatrix& W, Eigen::Vector3d* position, Eigen::Vector3d* velocity,
                       Eigen::Quaterniond* orientation) {
  Eigen::Vector3d v = stateVelocity;
  if (recentVelocities.size() >= 2) {
    const auto& a = recentVelocities[recentVelocities.size() - 2];
    const auto& b = recentVelocities.back();
    float angle = 0.0f;
    AngleBetweenVec3Deg(b.data(), a.data(), &angle);
    const float na = Norm3(a.data()), nb = Norm3(b.data());
    // If the two newest optical velocities differ by more than 30 degrees, or the newer speed is
    // outside 0.5 to 1.5 times the older, the older one is used. Speeds 1.0 and then 1.6 fall back
    // to 1.0.
    if (angle > 30.0f || (na > 1e-4f && (nb / na > 1.5f || nb / na < 0.5f))) {
      v = Eigen::Vector3d(a[0], a[1], a[2]);
    }
    // Clearing limits this check to the first step after optical updates; later steps continue
    // from the state velocity.
    recentVelocities.clear();
  }
  const size_t n = W.size();
  if (n < 2) {
    *position = statePosition;
    *velocity = stateVelocity;
    *orientation = stateOrientation;
    return;
  }
  const ImuRow& row = W[n - 1];
  const float w[3] = {float(row[1]), float(row[2]), float(row[3])};
  float acc[3];
  // Cuts the acceleration toward zero to multiples of 0.4 m/s^2, for example 1.0 to 0.8.
  for (int k = 0; k < 3; ++k) acc[k] = std::trunc(float(row[4 + k]) * 2.5f) / 2.5f;
  // The state advances by the newest interval on each call, so a second call with the same window
  // would integrate that interval twice.
  const double dt = row[0] - W[n - 2][0];
  float dq[4];
  RateQuat(w, float(dt), dq);
  const Eigen::Quaterniond dqd(dq[0], dq[1], dq[2], dq[3]);
  const Eigen::Quaterniond q = (stateOrientation * dqd).normalized();
  const Eigen::Vector3d g =
      q * Eigen::Vector3d(acc[0], acc[1], acc[2]) - Eigen::Vector3d(kGravityX, 0.0, 0.0);
  const Eigen::Vector3d vNew = v + g * dt;
  const Eigen::Vector3d pNew = statePosition + (v + vNew) / 2.0 * dt;
  // The state keeps the unfiltered position, and the next step integrates from it. The caller
  // receives the filtered position together with the unfiltered velocity.
  statePosition = pNew;
  stateVelocity = vNew;
  stateOrientation = q;
  const float pn[3] = {float(pNew.x()), float(pNew.y()), float(pNew.z())};
  const float prev[3] = {xf[0], xf[1], xf[2]};
  float xh[3], dxh[3];
  AdaptivePositionFilter(row[0], W[n - 2][0], 0.05f, 0.6f, 0.4f, pn, prev, dxf, dxh, xh);
  std::copy(xh, xh + 3, xf);
  std::copy(dxh, dxh + 3, dxf);
  *position = Eigen::Vector3d(xh[0], xh[1], xh[2]);
  *velocity = vNew;
  *orientation = q;
}

}  // namespace tamo_hand::kalman
