// Synthetic stereo + IMU sequences with ground truth.
#include "sim/sequence_generator.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "orvelhmd_setting.h"

namespace orvel::sim {
namespace {

namespace fs = std::filesystem;
// Turns a named trajectory into stereo images, IMU samples and ground truth, writes them as a
// sequence folder and reads the image pairs of such folders back. Create fixes the sequence,
// duration, rig and renderer; after that Pair and Imu compute any record from its index alone, in
// any order. WriteFolder relies on this to render pairs on several threads, then builds the lists
// in index order on the calling thread. On the reading side, Open loads the calibration and the
// two image lists, and ReadPair checks each image against the size found there.
constexpr double kStandardGravity = 9.80665;

// Nine significant digits, so 1/3 becomes 0.333333333; very small and very large values switch to
// exponent form. The longest result stays well below the 40 bytes.
std::string Num(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

// Goes through the matrix row by row, whatever its storage order: the rows (1, 2) and (3, 4)
// become "1, 2, 3, 4", the order the YAML data lists use.
std::string Row(const Eigen::MatrixXd& m) {
  std::string out;
  for (int r = 0; r < m.rows(); ++r) {
    for (int c = 0; c < m.cols(); ++c) out += (out.empty() ? "" : ", ") + Num(m(r, c));
  }
  return out;
}

std::string CameraYaml(const StereoRig& rig, int camera) {
  Eigen::Matrix4d T_imu_cam = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d F = ImuFromCamera();
  // T_BS carries camera coordinates into the IMU's. The left camera needs only the change of axes,
  // as the IMU sits at its position; the right one first goes through the left camera's frame. The
  // Matrix3d around the product gives both branches of the choice the same type.
  T_imu_cam.topLeftCorner<3, 3>() = camera == 0 ? F : Eigen::Matrix3d(F * rig.R_left_right());
  if (camera == 1) T_imu_cam.topRightCorner<3, 1>() = F * rig.p_left_right();
  const cv::Mat& K = rig.K(camera);
  const cv::Mat& D = rig.D(camera);
  std::ostringstream y;
  y << "# " << (camera == 0 ? "Left" : "Right")
    << " camera of the simulated stereo pair (Kannala-Brandt fisheye). Body frame: the IMU, at "
       "the\n"
       "# left camera with axes x right, y up, z back.\n"
    << "sensor_type: camera\n"
    << "comment: simulated " << (camera == 0 ? "cam0" : "cam1") << "\n"
    << "T_BS:\n  cols: 4\n  rows: 4\n  data: [" << Row(T_imu_cam) << "]\n"
    << "rate_hz: " << kStereoPairsPerSecond << "\n"
    << "resolution: [" << rig.Width() << ", " << rig.Height() << "]\n"
    << "camera_model: pinhole\n"
    << "intrinsics: [" << Num(K.at<double>(0, 0)) << ", " << Num(K.at<double>(1, 1)) << ", "
    << Num(K.at<double>(0, 2)) << ", " << Num(K.at<double>(1, 2)) << "]\n"
    << "distortion_model: equidistant\n"
    << "distortion_coefficients: [" << Num(D.at<double>(0)) << ", " << Num(D.at<double>(1)) << ", "
    << Num(D.at<double>(2)) << ", " << Num(D.at<double>(3)) << "]\n";
  return y.str();
}

std::string ImuYaml(const ImuErrorModel& e) {
  // The error model's noise is per sample, the YAML value a density, hence the division by the
  // root of the rate. At 1000 samples/s, 0.1 deg/s becomes 0.001745 / 31.62 = 5.52e-5. The random
  // walks are already per root second and only change units.
  const double rootRate = std::sqrt(static_cast<double>(kImuSamplesPerSecond));
  std::ostringstream y;
  y << "# Simulated headset IMU at the left camera, axes x right, y up, z back.\n"
    << "sensor_type: imu\n"
    << "comment: simulated imu0\n"
    << "T_BS:\n  cols: 4\n  rows: 4\n  data: [" << Row(Eigen::Matrix4d::Identity()) << "]\n"
    << "rate_hz: " << kImuSamplesPerSecond << "\n"
    << "gyroscope_noise_density: " << Num(e.gyroNoiseDegPerSec * M_PI / 180.0 / rootRate) << "\n"
    << "gyroscope_random_walk: " << Num(e.gyroWalkDegPerSecPerRootS * M_PI / 180.0) << "\n"
    << "accelerometer_noise_density: " << Num(e.accelNoiseG * kStandardGravity / rootRate) << "\n"
    << "accelerometer_random_walk: " << Num(e.accelWalkGPerRootS * kStandardGravity) << "\n";
  return y.str();
}

std::string CurvesCsv(const ImuErrorModel& e) {
  std::string out;
  // One line per curve, in the order ImuCalibrationCurves returns them.
  for (const auto& curve : ImuCalibrationCurves(e)) {
    for (size_t i = 0; i < curve.size(); ++i) out += (i ? "," : "") + Num(curve[i]);
    out += "\n";
  }
  return out;
}

// Writes a text file; false when it cannot be written completely.
bool WriteText(const fs::path& path, const std::string& text, std::string* error) {
  // Binary mode keeps "\n" as one byte on every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a disk that fills up at the very
  // end. A failed open shows up there as well.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool WritePng(const fs::path& path, const cv::Mat& image, std::string* error) {
  bool ok = false;
  try {
    // Level 1 trades file size for speed; PNG loses nothing at any level. A thrown exception and a
    // false return end in the same error message.
    ok = cv::imwrite(path.string(), image, {cv::IMWRITE_PNG_COMPRESSION, 1});
  } catch (const cv::Exception& e) {
    ok = false;
  }
  if (!ok && error) *error = "cannot write " + path.string();
  return ok;
}

// Eleven fields in the order of WriteFolder's header line: time, position, quaternion with w
// first, velocity. The quaternion's sign is whatever the conversion from the matrix yields, so q
// and -q, which are the same rotation, may alternate between lines.
std::string GroundTruthLine(int64_t ns, const TrajectorySample& s) {
  const Eigen::Quaterniond q(s.R_world_cam);
  std::ostringstream line;
  line << ns << ',' << Num(s.p_world_cam.x()) << ',' << Num(s.p_world_cam.y()) << ','
       << Num(s.p_world_cam.z()) << ',' << Num(q.w()) << ',' << Num(q.x()) << ',' << Num(q.y())
       << ',' << Num(q.z()) << ',' << Num(s.v_world.x()) << ',' << Num(s.v_world.y()) << ','
       << Num(s.v_world.z()) << '\n';
  return line.str();
}

}  // namespace

std::unique_ptr<SequenceGenerator> SequenceGenerator::Create(const std::string& name,
                                                             const GeneratorOptions& options,
                                                             std::string* error) {
  std::unique_ptr<SequenceGenerator> g(new SequenceGenerator());
  // Fills in the sequence, which the duration and the scene below are taken from. An unknown name
  // returns null, with the known names in the error.
  if (!MakeNamedSequence(name, options.seed, &g->sequence_)) {
    if (error) {
      *error = "unknown trajectory \"" + name + "\"; known:";
      for (const std::string& n : SequenceNames()) *error += " " + n;
    }
    return nullptr;
  }
  g->options_ = options;
  g->imuErrors_ = options.Imu();
  g->duration_ = g->sequence_.trajectory->Duration();
  // The limit can only shorten: zero or a negative value means the whole trajectory, and so does
  // anything longer than it.
  if (options.maxDurationS > 0) g->duration_ = std::min(g->duration_, options.maxDurationS);
  g->rig_ = std::make_shared<StereoRig>(options.rig);
  g->renderer_ = std::make_shared<StereoRenderer>(
      g->rig_, std::make_shared<Scene>(g->sequence_.scene), options.imageNoiseSigma, options.seed);
  return g;
}

int SequenceGenerator::PairCount() const {
  // Counts both ends: at 30 pairs per second, 2 s give 61 pairs. The small addend keeps a product
  // that rounding left just under a whole number from losing its last pair.
  return static_cast<int>(std::floor(duration_ * kStereoPairsPerSecond + 1e-9)) + 1;
}

int64_t SequenceGenerator::PairTimeNs(int k) {
  // Rounds to the nearest nanosecond from k itself, so no error builds up: at 30 per second, pair
  // 1 is at 33333333 and pair 2 at 66666667. The product needs 64 bits, as k = 3 already exceeds a
  // 32-bit int.
  return (static_cast<int64_t>(k) * 1'000'000'000 + kStereoPairsPerSecond / 2) /
         kStereoPairsPerSecond;
}

StereoPairRecord SequenceGenerator::Pair(int k, bool withDepth) const {
  StereoPairRecord p;
  p.timeNs = PairTimeNs(k);
  // A time rounded up can lie just past the end, so the trajectory is asked at the duration
  // instead; timeNs keeps the rounded value.
  const double t = std::min(p.timeNs * 1e-9, duration_);
  p.truth = sequence_.trajectory->At(t);
  // The covered interval includes its start and excludes its end.
  p.rightCovered = sequence_.rightCovered && t >= sequence_.rightCovered->first &&
                   t < sequence_.rightCovered->second;
  // Freshly created images are continuous, so the renderer can take them as plain pointers.
  // Without depth it gets a null pointer and leftDepth stays empty.
  p.left.create(rig_->Height(), rig_->Width(), CV_8UC1);
  p.right.create(rig_->Height(), rig_->Width(), CV_8UC1);
  if (withDepth) p.leftDepth.create(rig_->Height(), rig_->Width(), CV_32F);
  renderer_->Render(p.truth, static_cast<uint64_t>(k), p.rightCovered, p.left.data, p.right.data,
                    withDepth ? p.leftDepth.ptr<float>() : nullptr);
  return p;
}

int64_t SequenceGenerator::ImuCount() const {
  // Counts both ends, with the same guard against rounding as PairCount.
  return static_cast<int64_t>(std::floor(duration_ * kImuSamplesPerSecond + 1e-9)) + 1;
}

ImuRecord SequenceGenerator::Imu(int64_t j) const {
  ImuRecord r;
  // The period is a whole number of nanoseconds, so the samples keep the stated rate only if it
  // divides 1e9: 1000 per second gives 1000000 ns.
  r.timeNs = j * (1'000'000'000 / kImuSamplesPerSecond);
  const double t = std::min(r.timeNs * 1e-9, duration_);
  // The truth comes straight from the trajectory; the readings below also depend on the sensor's
  // error model.
  r.truth = sequence_.trajectory->At(t);
  const HidSample s = ImuSampleAt(*sequence_.trajectory, t, r.timeNs, imuErrors_);
  for (int k = 0; k < 3; ++k) {
    r.accelG[k] = s.accel[k];
    r.gyroDegPerSec[k] = s.gyro[k];
  }
  r.temperatureC = s.imuTemperature;
  return r;
}

bool SequenceGenerator::WriteFolder(const std::string& folder, bool withDepth,
                                    std::string* error) const {
  const fs::path root(folder);
  std::error_code ec;
  for (const char* sub : {"cam0/data", "cam1/data", "imu0"}) {
    // An existing folder is no error and nothing in it is removed, so images of an earlier run
    // with other times stay beside the new ones; the lists name only the new ones.
    fs::create_directories(root / sub, ec);
    if (ec) {
      if (error) *error = "cannot create " + (root / sub).string() + ": " + ec.message();
      return false;
    }
  }
  if (withDepth) {
    fs::create_directories(root / "depth0/data", ec);
    if (ec) {
      if (error) *error = "cannot create " + (root / "depth0/data").string() + ": " + ec.message();
      return false;
    }
  }
  if (!rig_->WriteCalibration(folder, error)) return false;
  if (!WriteText(root / "cam0/sensor.yaml", CameraYaml(*rig_, 0), error) ||
      !WriteText(root / "cam1/sensor.yaml", CameraYaml(*rig_, 1), error) ||
      !WriteText(root / "imu0/sensor.yaml", ImuYaml(imuErrors_), error) ||
      !WriteText(root / "imu0/temperature_curves.csv", CurvesCsv(imuErrors_), error)) {
    return false;
  }

  std::string cam0 = "#timestamp [ns],filename\n", cam1 = cam0, depth = cam0;
  std::vector<std::pair<int64_t, std::string>> truth;
  // Pairs are rendered and written on plain joined threads (the join is the hand-over the thread
  // sanitizer sees); the lists are joined in order afterwards.
  const int pairs = PairCount();
  // Sized before the threads start, so each worker writes only the elements of its own k, and no
  // lock or reallocation is involved.
  std::vector<std::string> pairErrors(static_cast<size_t>(pairs));
  std::vector<std::pair<int64_t, std::string>> pairTruth(static_cast<size_t>(pairs));
  std::atomic<int> next{0};
  auto worker = [&] {
    // The atomic counter hands each index to exactly one worker, and a slow pair does not hold up
    // the others. An error does not stop the remaining pairs.
    for (int k = next++; k < pairs; k = next++) {
      const StereoPairRecord p = Pair(k, withDepth);
      const std::string name = std::to_string(p.timeNs) + ".png";
      std::string* pairError = &pairErrors[static_cast<size_t>(k)];
      bool ok = WritePng(root / "cam0/data" / name, p.left, pairError) &&
                WritePng(root / "cam1/data" / name, p.right, pairError);
      if (ok && withDepth) {
        cv::Mat tenthsOfMm;
        // Metres become units of 0.1 mm: 1.5 m is stored as 15000, and 6.5535 m is the largest
        // depth that fits.
        p.leftDepth.convertTo(tenthsOfMm, CV_16U, 10000.0);  // saturates; NaN becomes 0
        ok = WritePng(root / "depth0/data" / name, tenthsOfMm, pairError);
      }
      pairTruth[static_cast<size_t>(k)] = {p.timeNs, GroundTruthLine(p.timeNs, p.truth)};
    }
  };
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the number is unknown; at least one worker must run or
  // no pair would be made.
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < pairs; ++k) {
    // Going by index makes the reported error that of the lowest failed pair, whichever thread
    // failed first.
    if (!pairErrors[static_cast<size_t>(k)].empty()) {
      if (error) *error = pairErrors[static_cast<size_t>(k)];
      return false;
    }
    const int64_t ns = pairTruth[static_cast<size_t>(k)].first;
    const std::string name = std::to_string(ns) + ".png";
    cam0 += std::to_string(ns) + "," + name + "\n";
    cam1 += std::to_string(ns) + "," + name + "\n";
    if (withDepth) depth += std::to_string(ns) + "," + name + "\n";
    truth.push_back(pairTruth[static_cast<size_t>(k)]);
  }
  std::string temperature = "#timestamp [ns],temperature [degC]\n";
  std::string imu =
      "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
      "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n";
  for (int64_t j = 0; j < ImuCount(); ++j) {
    const ImuRecord r = Imu(j);
    // The lists use SI units: 180 deg/s becomes 3.14159 rad/s, and 1 g becomes 9.80665 m/s^2.
    const Eigen::Vector3d w = r.gyroDegPerSec * (M_PI / 180.0);
    const Eigen::Vector3d a = r.accelG * kStandardGravity;
    imu += std::to_string(r.timeNs) + "," + Num(w.x()) + "," + Num(w.y()) + "," + Num(w.z()) + "," +
           Num(a.x()) + "," + Num(a.y()) + "," + Num(a.z()) + "\n";
    temperature += std::to_string(r.timeNs) + "," + Num(r.temperatureC) + "\n";
    // Ground truth is given at the IMU times too, not only at the image times.
    truth.emplace_back(r.timeNs, GroundTruthLine(r.timeNs, r.truth));
  }
  // Merges the two time series. The sort must be stable so that at equal times the pair's line,
  // added first, stays ahead of the IMU's.
  std::stable_sort(truth.begin(), truth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string groundTruth =
      "#timestamp [ns],p_WC_x [m],p_WC_y [m],p_WC_z [m],q_WC_w [],q_WC_x [],q_WC_y [],q_WC_z [],"
      "v_WC_x [m s^-1],v_WC_y [m s^-1],v_WC_z [m s^-1]\n";
  for (size_t i = 0; i < truth.size(); ++i) {
    // Keeps one line per time. Time 0, for example, occurs in both series, and the pair's line is
    // the one that remains.
    if (i > 0 && truth[i].first == truth[i - 1].first) continue;
    groundTruth += truth[i].second;
  }
  // Stops at the first list that cannot be written; the images and earlier lists then stay on
  // disk.
  return WriteText(root / "cam0/data.csv", cam0, error) &&
         WriteText(root / "cam1/data.csv", cam1, error) &&
         (!withDepth || WriteText(root / "depth0/data.csv", depth, error)) &&
         WriteText(root / "imu0/data.csv", imu, error) &&
         WriteText(root / "imu0/temperature.csv", temperature, error) &&
         WriteText(root / "groundtruth.csv", groundTruth, error);
}

namespace {
// "timestamp,filename" lines of an image list; '#' lines are comments.
bool ReadImageList(const fs::path& path, std::vector<std::pair<int64_t, std::string>>* out,
                   std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts comments and blank lines too, so that error messages give the line an editor shows.
    ++number;
    // Accepts files with Windows line ends; otherwise the carriage return would become part of the
    // file name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.find(',');
    int64_t ns = 0;
    try {
      size_t used = 0;
      ns = std::stoll(line.substr(0, comma), &used);
      // The number must reach right up to the comma: "123,a.png" uses 3 characters and the comma
      // is at 3, while "12x,a.png" uses 2 and is refused. The throw shares the handler with
      // stoll's own exceptions for text that is no number or is out of range.
      if (comma == std::string::npos || used != comma) throw std::invalid_argument("time");
    } catch (const std::exception&) {
      if (error) *error = path.string() + ":" + std::to_string(number) + ": not \"time,filename\"";
      return false;
    }
    std::string name = line.substr(comma + 1);
    // Names stay inside the sequence folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      if (error) *error = path.string() + ":" + std::to_string(number) + ": bad file name";
      return false;
    }
    out->emplace_back(ns, name);
  }
  return true;
}
}  // namespace

// Can fail after some members are already replaced, so the object is to be used only once Open has
// returned true.
bool SequenceFolder::Open(const std::string& folder, std::string* error) {
  folder_ = folder;
  const fs::path root(folder);
  const std::string calibration = (root / kCalibrationFileName).string();
  OLHMD::OrvelHMDSetting setting;
  if (!setting.ReadConfigFromFile(calibration)) {
    if (error) *error = "no readable calibration document " + calibration;
    return false;
  }
  // The size from the settings object is the fallback for a document that states none.
  width_ = setting.PixelSizeW;
  height_ = setting.PixelSizeH;
  // The document's own image size, when it states one.
  try {
    // Reads the document a second time for its size alone. A missing or non-numeric entry, or a
    // parse exception, leaves the fallback in place and is not an error.
    cv::FileStorage doc(calibration, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
    if (doc["PixelSizeW"].isReal() || doc["PixelSizeW"].isInt())
      width_ = static_cast<int>(doc["PixelSizeW"].real());
    if (doc["PixelSizeH"].isReal() || doc["PixelSizeH"].isInt())
      height_ = static_cast<int>(doc["PixelSizeH"].real());
  } catch (const cv::Exception&) {
  }
  // Matrix looks these up by exact name, so callers must use the spelling as it stands here.
  matrices_ = {{"LeftCameraInstric", setting.LeftCameraInstric},
               {"RightCameraInstric", setting.RightCameraInstric},
               {"LeftCameraDistortion", setting.LeftCameraDistortion},
               {"RightCameraDistortion", setting.RightCameraDistortion},
               {"R1", setting.R1},
               {"R2", setting.R2},
               {"P1", setting.P1},
               {"P2", setting.P2},
               {"T", setting.T}};
  std::vector<std::pair<int64_t, std::string>> left, right;
  if (!ReadImageList(root / "cam0/data.csv", &left, error) ||
      !ReadImageList(root / "cam1/data.csv", &right, error)) {
    return false;
  }
  // Checked first, because the loop below indexes both lists with the same k.
  if (left.size() != right.size()) {
    if (error) *error = "cam0 and cam1 list different numbers of images";
    return false;
  }
  pairs_.clear();
  for (size_t k = 0; k < left.size(); ++k) {
    // A pair is formed by position and must have equal times, so an image missing on one side is
    // reported instead of shifting all later pairs. The index in the message starts at 0.
    if (left[k].first != right[k].first) {
      if (error) *error = "cam0 and cam1 differ at image " + std::to_string(k);
      return false;
    }
    pairs_.push_back({left[k].first, (root / "cam0/data" / left[k].second).string(),
                      (root / "cam1/data" / right[k].second).string()});
  }
  return true;
}

const cv::Mat& SequenceFolder::Matrix(const std::string& key) const {
  // An unknown key yields a reference to this shared empty matrix, so callers test with empty().
  // References to real matrices should not be kept across another Open, which replaces them.
  static const cv::Mat kEmpty;
  for (const auto& [name, m] : matrices_) {
    if (name == key) return m;
  }
  return kEmpty;
}

bool SequenceFolder::ReadPair(size_t k, cv::Mat* left, cv::Mat* right, std::string* error) const {
  // Also covers a folder that was not opened, as its pair list is empty.
  if (k >= pairs_.size()) {
    if (error) *error = "no image pair " + std::to_string(k);
    return false;
  }
  const std::string* paths[2] = {&pairs_[k].left, &pairs_[k].right};
  cv::Mat* images[2] = {left, right};
  for (int c = 0; c < 2; ++c) {
    cv::Mat image;
    try {
      // Converts to one grey channel whatever the file holds. imread reports an unreadable file
      // with an empty image, and the handler turns an exception into the same state.
      image = cv::imread(*paths[c], cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
      image.release();
    }
    if (image.empty()) {
      if (error) *error = "cannot read image " + *paths[c];
      return false;
    }
    // Intrinsics apply to one image size only, so any other size is refused rather than rescaled.
    // If the right image fails here, *left has already been set; use the outputs only after true.
    if (image.cols != width_ || image.rows != height_) {
      if (error) {
        *error = "image " + *paths[c] + " is " + std::to_string(image.cols) + "x" +
                 std::to_string(image.rows) + ", the calibration's size is " +
                 std::to_string(width_) + "x" + std::to_string(height_);
      }
      return false;
    }
    *images[c] = image;
  }
  return true;
}

}  // namespace orvel::sim
