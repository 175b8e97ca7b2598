// Readers of ASL-layout sequence folders.
#include "tools/vslam_replay/asl_reader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::replay {
namespace {

namespace fs = std::filesystem;

// Converts a recorded sequence folder into headset samples, temperature curves and true poses. The
// IMU and ground truth readers go through ReadRows, whose strictly increasing times are what the
// interpolation here and in TruthAt relies on. ReadHeadsetImu also resamples to a fixed grid,
// turns the axes and changes the units. Absent temperature, curve and ground truth files count as
// success, whereas malformed ones give false and a message that names the file. TruthAt looks
// poses up in the list that ReadGroundTruth fills.
constexpr double kStandardGravity = 9.80665;
constexpr int64_t kImuPeriodNs = 1'000'000;  // the headset's 1 kHz
// A longer silence of the IMU is a broken recording (and would be bridged by interpolation).
constexpr int64_t kMaxImuGapNs = 1'000'000'000;

std::string Where(const fs::path& path, int line) {
  return path.string() + ":" + std::to_string(line);
}

// Comma-separated numbers of one CSV row; false when a field is not a number.
bool SplitNumbers(const std::string& line, std::vector<double>* out, int64_t* firstAsInt) {
  out->clear();
  std::stringstream fields(line);
  std::string field;
  bool first = true;
  while (std::getline(fields, field, ',')) {
    const size_t b = field.find_first_not_of(" \t");
    const size_t e = field.find_last_not_of(" \t\r");
    // A blank field between commas refuses the row, but a comma at the very end does not, since no
    // further field is read after it.
    if (b == std::string::npos) return false;
    field = field.substr(b, e - b + 1);
    char* end = nullptr;
    // Out-of-range integers are reported through errno, which a successful call does not reset.
    errno = 0;
    if (first) {
      // Times are parsed as integers because a double holds 53 bits: a stamp near 1.7e18 ns would
      // be rounded to a multiple of 256 ns.
      const long long v = std::strtoll(field.c_str(), &end, 10);
      if (*end != '\0' || errno != 0) return false;
      *firstAsInt = v;
      // The time also takes slot 0, so that indices into the values equal the column numbers of
      // the file.
      out->push_back(static_cast<double>(v));
      first = false;
      continue;
    }
    const double v = std::strtod(field.c_str(), &end);
    // The parser accepts "nan" and "inf" and returns infinity on overflow; the finite check
    // refuses all three.
    if (*end != '\0' || !std::isfinite(v)) return false;
    out->push_back(v);
  }
  return !out->empty();
}

// Rows of a CSV file of numbers with at least `columns` fields; '#' lines are comments. Times
// (the first field, ns) increase, by at most maxGapNs (> 0) from row to row.
bool ReadRows(const fs::path& path, size_t columns, int64_t maxGapNs,
              std::vector<std::pair<int64_t, std::vector<double>>>* rows, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path.string() + ": cannot be read";
    return false;
  }
  std::string line;
  int number = 0;
  std::vector<double> values;
  while (std::getline(in, line)) {
    ++number;
    // With Windows line ends a blank line would otherwise hold one character and be refused as a
    // bad row.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    int64_t t = 0;
    if (!SplitNumbers(line, &values, &t) || values.size() < columns) {
      *error = Where(path, number) + ": expected " + std::to_string(columns) +
               " comma-separated numbers";
      return false;
    }
    // Equal times are refused too, so neighbouring rows never give the interpolation a zero
    // divisor.
    if (!rows->empty() && t <= rows->back().first) {
      *error = Where(path, number) + ": time does not increase";
      return false;
    }
    // Since t is later than the previous time, the unsigned difference is exact even where a
    // signed one would overflow. A gap of exactly maxGapNs passes, and 0 turns the check off.
    if (!rows->empty() && maxGapNs > 0 &&
        static_cast<uint64_t>(t) - static_cast<uint64_t>(rows->back().first) >
            static_cast<uint64_t>(maxGapNs)) {
      *error = Where(path, number) + ": a gap of more than " +
               std::to_string(maxGapNs / 1'000'000) + " ms since the previous row";
      return false;
    }
    rows->emplace_back(t, values);
  }
  return true;
}

// The rotation of a sensor.yaml's T_BS (sensor to body).
bool ReadSensorRotation(const fs::path& path, Eigen::Matrix3d* R, std::string* error) {
  try {
    const YAML::Node doc = YAML::LoadFile(path.string());
    const YAML::Node data = doc["T_BS"]["data"];
    if (!data || !data.IsSequence() || data.size() != 16) {
      *error = path.string() + ": T_BS is not a 4 x 4 matrix";
      return false;
    }
    // The matrix is stored row by row, four to a row, so element (r, c) is at 4r + c. The
    // translation at 3, 7 and 11 is not used.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) (*R)(r, c) = data[static_cast<size_t>(4 * r + c)].as<double>();
    }
  } catch (const YAML::Exception& e) {
    *error = path.string() + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return false;
  }
  // Must be a rotation.
  if (!((*R) * R->transpose()).isIdentity(1e-3) || std::abs(R->determinant() - 1.0) > 1e-3) {
    *error = path.string() + ": T_BS does not hold a rotation";
    return false;
  }
  return true;
}

Eigen::Vector3d Lerp(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double f) {
  return a + (b - a) * f;
}

}  // namespace

// Needs samples sorted by strictly increasing time. Nothing is extrapolated: outside the first and
// last sample, or with no samples, it returns false and leaves the output alone.
bool TruthAt(const std::vector<PoseSample>& truth, int64_t t, PoseSample* out) {
  if (truth.empty() || t < truth.front().timeNs || t > truth.back().timeNs) return false;
  // Finds the first sample at or after t, which exists because t is not past the last one.
  auto it = std::lower_bound(truth.begin(), truth.end(), t,
                             [](const PoseSample& s, int64_t v) { return s.timeNs < v; });
  if (it->timeNs == t) {
    *out = *it;
    return true;
  }
  // Here t lies strictly after the first sample, so a predecessor exists. For samples at 100 and
  // 200 and t = 125 the fraction is 0.25.
  const PoseSample& b = *it;
  const PoseSample& a = *(it - 1);
  const double f = static_cast<double>(t - a.timeNs) / static_cast<double>(b.timeNs - a.timeNs);
  out->timeNs = t;
  out->p = Lerp(a.p, b.p, f);
  out->q = a.q.slerp(f, b.q);
  return true;
}

bool ReadHeadsetImu(const std::string& folder, std::vector<HeadsetImuSample>* out,
                    std::string* error) {
  const fs::path root(folder);
  Eigen::Matrix3d R_B_imu, R_B_cam;
  if (!ReadSensorRotation(root / "imu0/sensor.yaml", &R_B_imu, error) ||
      !ReadSensorRotation(root / "cam0/sensor.yaml", &R_B_cam, error)) {
    return false;
  }
  // IMU axes into the left camera's, then F: the headset IMU's axes.
  const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  // Read from the right: IMU to body, body to camera, then a flip of Y and Z. That flip is a half
  // turn about X, so handedness is kept.
  const Eigen::Matrix3d M = F * R_B_cam.transpose() * R_B_imu;
  std::vector<std::pair<int64_t, std::vector<double>>> rows;
  if (!ReadRows(root / "imu0/data.csv", 7, kMaxImuGapNs, &rows, error)) return false;
  if (rows.empty()) {
    *error = (root / "imu0/data.csv").string() + ": no samples";
    return false;
  }
  out->clear();
  // Index of the last row at or before the grid time. It only moves forward, so resampling takes a
  // single pass over the rows.
  size_t j = 0;
  // Grid times first + k period, computed without overflow up to the last sample.
  const uint64_t span =
      static_cast<uint64_t>(rows.back().first) - static_cast<uint64_t>(rows.front().first);
  // The grid stops at or before the last row: a span of 2,500,000 ns gives 3 samples, at 0, 1 and
  // 2 ms.
  const uint64_t count = span / kImuPeriodNs + 1;
  out->reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(rows.front().first) +
                                           k * static_cast<uint64_t>(kImuPeriodNs));
    while (j + 1 < rows.size() && rows[j + 1].first <= t) ++j;
    const auto& a = rows[j];
    // At the last row both ends are the same row and the fraction is 0, which yields its values
    // unchanged.
    const auto& b = j + 1 < rows.size() ? rows[j + 1] : rows[j];
    const double f = b.first == a.first ? 0.0
                                        : static_cast<double>(t - a.first) /
                                              static_cast<double>(b.first - a.first);
    Eigen::Vector3d w, acc;
    // Columns 1 to 3 hold the angular rates and 4 to 6 the accelerations.
    for (int k = 0; k < 3; ++k) {
      w[k] = a.second[1 + k] + (b.second[1 + k] - a.second[1 + k]) * f;
      acc[k] = a.second[4 + k] + (b.second[4 + k] - a.second[4 + k]) * f;
    }
    HeadsetImuSample s;
    s.timeNs = t;
    // Recorded m/s² become multiples of standard gravity, so 9.80665 gives 1; rad/s become degrees
    // per second, so 1 gives about 57.3.
    s.accelG = (M * acc / kStandardGravity).cast<float>();
    s.gyroDegPerSec = (M * w * (180.0 / M_PI)).cast<float>();
    out->push_back(s);
  }

  const fs::path temperaturePath = root / "imu0/temperature.csv";
  if (!fs::exists(temperaturePath)) return true;
  std::vector<std::pair<int64_t, std::vector<double>>> temperature;
  if (!ReadRows(temperaturePath, 2, kMaxImuGapNs, &temperature, error)) return false;
  if (temperature.empty()) return true;
  // Restarts the forward search, now over the temperature rows.
  j = 0;
  for (HeadsetImuSample& s : *out) {
    while (j + 1 < temperature.size() && temperature[j + 1].first <= s.timeNs) ++j;
    const auto& a = temperature[j];
    const auto& b = j + 1 < temperature.size() ? temperature[j + 1] : temperature[j];
    double f = b.first == a.first ? 0.0
                                  : static_cast<double>(s.timeNs - a.first) /
                                        static_cast<double>(b.first - a.first);
    // The temperature log may start after the IMU. With rows at 10 s and 11 s, a sample at 9 s
    // gives -1, clamped to 0, and takes the first reading.
    f = std::clamp(f, 0.0, 1.0);
    s.temperatureC = static_cast<float>(a.second[1] + (b.second[1] - a.second[1]) * f);
  }
  return true;
}

// Either the file is absent and the list stays empty, or it must hold exactly four curves. After a
// failure the list may hold those read so far.
bool ReadTemperatureCurves(const std::string& folder, std::vector<std::array<float, 16>>* out,
                           std::string* error) {
  out->clear();
  const fs::path path = fs::path(folder) / "imu0/temperature_curves.csv";
  if (!fs::exists(path)) return true;
  std::ifstream in(path);
  if (!in) {
    *error = path.string() + ": cannot be read";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::array<float, 16> curve{};
    std::stringstream fields(line);
    std::string field;
    size_t n = 0;
    bool ok = true;
    while (ok && std::getline(fields, field, ',')) {
      char* end = nullptr;
      const double v = std::strtod(field.c_str(), &end);
      const size_t rest = field.find_first_not_of(" \t", static_cast<size_t>(end - field.c_str()));
      // Refuses a blank field, text after the number and a seventeenth value. The 1e30 limit keeps
      // the conversion within the range of a float.
      ok = end != field.c_str() && rest == std::string::npos && std::isfinite(v) &&
           std::abs(v) < 1e30 && n < curve.size();
      if (ok) curve[n++] = static_cast<float>(v);
    }
    // Four curves already stored means that this is a fifth row, which is refused as well.
    if (!ok || n != curve.size() || out->size() == 4) {
      *error = Where(path, number) + ": expected four lines of 16 comma-separated numbers";
      return false;
    }
    out->push_back(curve);
  }
  if (out->size() != 4) {
    *error = path.string() + ": expected four lines of 16 comma-separated numbers";
    return false;
  }
  return true;
}

bool ReadGroundTruth(const std::string& folder, std::vector<PoseSample>* out, std::string* error) {
  out->clear();
  fs::path path = fs::path(folder) / "groundtruth.csv";
  if (!fs::exists(path)) path = fs::path(folder) / "state_groundtruth_estimate0/data.csv";
  // With the list left empty, TruthAt finds no pose at any time.
  if (!fs::exists(path)) return true;
  std::vector<std::pair<int64_t, std::vector<double>>> rows;
  // Passing 0 sets no gap limit, so TruthAt interpolates across holes of any length. Columns after
  // the eighth are ignored.
  if (!ReadRows(path, 8, 0, &rows, error)) return false;
  for (const auto& [t, v] : rows) {
    PoseSample s;
    s.timeNs = t;
    s.p = Eigen::Vector3d(v[1], v[2], v[3]);
    // This constructor takes w first, so column 4 is the scalar part.
    s.q = Eigen::Quaterniond(v[4], v[5], v[6], v[7]);
    // Checked before normalising, which would divide by a length near zero. Normalising then
    // removes the rounding of the file's decimals, as slerp expects unit quaternions.
    if (s.q.norm() < 1e-6) {
      *error = path.string() + ": a zero quaternion at time " + std::to_string(t);
      return false;
    }
    s.q.normalize();
    out->push_back(s);
  }
  return true;
}

}  // namespace orvel::replay
