// Seeded Gaussian pixel noise that costs a hash and a table read per pixel: the simulated
// cameras draw hundreds of thousands of samples per frame, in real time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace orvel::sim {

inline uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 65536 quantiles of the standard normal distribution: a 16-bit hash picks one.
inline const std::array<float, 65536>& NormalQuantiles() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      // Inverse of the normal CDF by bisection on erfc: exact enough and run once.
      const double p = (static_cast<double>(i) + 0.5) / 65536.0;
      double lo = -10, hi = 10;
      for (int it = 0; it < 80; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (0.5 * std::erfc(-mid / std::numbers::sqrt2) < p)
          lo = mid;
        else
          hi = mid;
      }
      t[i] = static_cast<float>(0.5 * (lo + hi));
    }
    return t;
  }();
  return table;
}

// The standard normal sample of pixel i of the image whose noise key is `key`.
inline float NormalSample(const std::array<float, 65536>& quantiles, uint64_t key, size_t i) {
  return quantiles[SplitMix64(key + i) & 0xFFFF];
}

}  // namespace orvel::sim
