// Calibration settings: JSON document in the OpenCV storage format, in a file or the headset flash.
#include "orvelhmd_setting.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <sstream>

#include "orvelhmd_log.h"
#include "platform/folders.h"
#include "platform/utf.h"
#include "serial/orvelhmd_USERDATAprog.h"

namespace OLHMD {
namespace {

// Keeps the camera calibration in memory and carries it between JSON text, files and the headset
// flash. ReadConfig tries the sources in turn and hands the text to ParseDocument, which checks
// the matrices in temporaries through ReadMatrix and changes the object only once they have
// passed. WriteConfig goes the other way through ToJson. GetUndistortionMatrix turns the values
// now held, loaded or default, into remap tables, so a wanted document must be read before it is
// called.
constexpr int kFlashReadAttempts = 3;

// Fills row by row: in a 3x4 matrix the value at index 7 lands in row 7 / 4 = 1, column 7 % 4 = 3.
// The list must hold exactly rows*cols values, since a shorter one leaves elements uninitialised
// and a longer one writes past the matrix.
cv::Mat MatOf(int rows, int cols, std::initializer_list<double> values) {
  cv::Mat m(rows, cols, CV_64F);
  int i = 0;
  for (double v : values) m.at<double>(i / cols, i % cols) = v, ++i;
  return m;
}

// Expected element layout of each matrix key.
struct MatrixKey {
  const char* name;
  int rows, cols;
  bool vector;  // any 1xN or Nx1 layout of rows*cols elements
};
// The order is part of the contract: ParseDocument picks its results by index, 0 for the left
// intrinsics up to 8 for T. Adding or moving an entry means changing those indices too.
constexpr MatrixKey kStereoKeys[] = {{"LeftCameraInstric", 3, 3, false},
                                     {"RightCameraInstric", 3, 3, false},
                                     {"LeftCameraDistortion", 1, 4, true},
                                     {"RightCameraDistortion", 1, 4, true},
                                     {"R1", 3, 3, false},
                                     {"R2", 3, 3, false},
                                     {"P1", 3, 4, false},
                                     {"P2", 3, 4, false},
                                     {"T", 1, 3, true}};
// Looked up only when the caller asks for colour, again by index: 0 intrinsics, 1 distortion.
constexpr MatrixKey kColourKeys[] = {{"RGBCameraInstric", 3, 3, false},
                                     {"RGBCameraDistortion", 1, 4, true}};

// False for an absent key as well as for a malformed one. A vector key accepts 1x4 or 4x1 and
// keeps the document's orientation, so users of the result must not assume a row.
bool ReadMatrix(const cv::FileStorage& fs, const MatrixKey& key, cv::Mat* out) {
  const cv::FileNode node = fs[key.name];
  if (node.empty() || !node.isMap()) return false;
  // OpenCV sizes the matrix from the document's own "rows" and "cols": check the declared shape
  // and the element count first, so a hostile document cannot make it allocate gigabytes.
  const cv::FileNode rowsNode = node["rows"], colsNode = node["cols"], dataNode = node["data"];
  if (!rowsNode.isInt() || !colsNode.isInt() || !dataNode.isSeq()) return false;
  const int rows = static_cast<int>(rowsNode), cols = static_cast<int>(colsNode);
  const bool declaredOk = key.vector ? ((rows == 1 && cols == key.rows * key.cols) ||
                                        (cols == 1 && rows == key.rows * key.cols))
                                     : (rows == key.rows && cols == key.cols);
  // A 3x4 key needs exactly 12 numbers in "data". The product is taken in size_t to match the type
  // of the node's size.
  if (!declaredOk || dataNode.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols)) {
    return false;
  }
  cv::Mat m;
  node >> m;
  if (m.empty() || m.channels() != 1) return false;
  const bool shapeOk = key.vector ? (m.total() == static_cast<size_t>(key.rows * key.cols) &&
                                     (m.rows == 1 || m.cols == 1))
                                  : (m.rows == key.rows && m.cols == key.cols);
  if (!shapeOk) return false;
  // Whatever element type the document used, the result is double, which the at<double> accesses
  // in GetUndistortionMatrix rely on. `out` is overwritten before its elements are checked, so its
  // content means nothing when false is returned.
  m.convertTo(*out, CV_64F);
  // A matrix with a NaN or infinite element, or one that no float holds (the readers of the
  // converted calibration work in single precision), is no calibration.
  for (auto it = out->begin<double>(); it != out->end<double>(); ++it) {
    if (!std::isfinite(*it) || std::fabs(*it) > std::numeric_limits<float>::max()) return false;
  }
  return true;
}

// A number outside float's range reads as absent (0), like a missing key, with one line.
float ReadFloat(const cv::FileStorage& fs, const char* key) {
  const cv::FileNode node = fs[key];
  if (!node.isReal() && !node.isInt()) return 0.0f;
  const double value = node.real();
  // Written as a negated <= so that NaN, which fails every comparison, is caught along with
  // infinities and values such as 1e39.
  if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
    OL_LOG_ERROR("Calibration document: %s is out of range, read as 0", key);
    return 0.0f;
  }
  return static_cast<float>(value);
}

// A value of another type reads as empty: a CalibrationID given as the number 7 passes the
// presence check in ParseDocument but is stored as an empty string.
std::string ReadString(const cv::FileStorage& fs, const char* key) {
  const cv::FileNode node = fs[key];
  return node.isString() ? node.string() : std::string();
}

std::string Narrow(const std::wstring& s) { return orvel::platform::WideToUtf8(s); }

}  // namespace

OrvelHMDSetting::OrvelHMDSetting() {
  // The trailing separator is needed because the file name is appended directly to the folder.
  documentsFolder = orvel::platform::Utf8ToWide(orvel::platform::DocumentsDir()) + L"/LumoraLink/";
  workingFolder = L"./";
  orvel::platform::MakeDirs(Narrow(documentsFolder));
  // The matrices have no initialisers in the class, so this call is what gives a new object usable
  // ones.
  InitValue();
}

// Delegating first sets the default folders and creates the documents folder; the body then copies
// the calibration. Plain cv::Mat assignment would share the pixels' buffer, hence the clones:
// changing an element in the copy leaves the source alone. A new field must be added here and in
// operator=.
OrvelHMDSetting::OrvelHMDSetting(const OrvelHMDSetting& o) : OrvelHMDSetting() {
  readFinished = o.readFinished;
  DeviceID = o.DeviceID;
  CalibrationID = o.CalibrationID;
  PixelSizeW = o.PixelSizeW;
  PixelSizeH = o.PixelSizeH;
  LeftCameraInstric = o.LeftCameraInstric.clone();
  RightCameraInstric = o.RightCameraInstric.clone();
  LeftCameraDistortion = o.LeftCameraDistortion.clone();
  RightCameraDistortion = o.RightCameraDistortion.clone();
  R1 = o.R1.clone();
  R2 = o.R2.clone();
  P1 = o.P1.clone();
  P2 = o.P2.clone();
  T = o.T.clone();
  SetFocalLength = o.SetFocalLength;
  FPLeft = o.FPLeft;
  FPRight = o.FPRight;
  RGBPixelSizeW = o.RGBPixelSizeW;
  RGBPixelSizeH = o.RGBPixelSizeH;
  RGBCameraInstric = o.RGBCameraInstric.clone();
  RGBCameraDistortion = o.RGBCameraDistortion.clone();
  RGBSetFocalLength = o.RGBSetFocalLength;
}

OrvelHMDSetting::~OrvelHMDSetting() = default;

// Matrix assignment only shares the buffer, so an element written in place through one object
// shows in the other. Loading a document does not disturb the other object, because ParseDocument
// puts freshly allocated matrices in place of the old ones.
OrvelHMDSetting& OrvelHMDSetting::operator=(const OrvelHMDSetting& o) {
  if (this == &o) return *this;
  documentsFolder = o.documentsFolder;
  workingFolder = o.workingFolder;
  readFinished = o.readFinished;
  DeviceID = o.DeviceID;
  CalibrationID = o.CalibrationID;
  PixelSizeW = o.PixelSizeW;
  PixelSizeH = o.PixelSizeH;
  LeftCameraInstric = o.LeftCameraInstric;
  RightCameraInstric = o.RightCameraInstric;
  LeftCameraDistortion = o.LeftCameraDistortion;
  RightCameraDistortion = o.RightCameraDistortion;
  R1 = o.R1;
  R2 = o.R2;
  P1 = o.P1;
  P2 = o.P2;
  T = o.T;
  SetFocalLength = o.SetFocalLength;
  FPLeft = o.FPLeft;
  FPRight = o.FPRight;
  RGBPixelSizeW = o.RGBPixelSizeW;
  RGBPixelSizeH = o.RGBPixelSizeH;
  RGBCameraInstric = o.RGBCameraInstric;
  RGBCameraDistortion = o.RGBCameraDistortion;
  RGBSetFocalLength = o.RGBSetFocalLength;
  return *this;
}

void OrvelHMDSetting::InitValue() {
  readFinished = false;
  DeviceID.clear();
  CalibrationID = "Unknown Version";
  PixelSizeW = 640;
  PixelSizeH = 480;
  // The principal point is the image centre: 320, 240 for 640x480.
  LeftCameraInstric = MatOf(3, 3, {240, 0, 320, 0, 240, 240, 0, 0, 1});
  // Cloned so that the two eyes do not share one buffer.
  RightCameraInstric = LeftCameraInstric.clone();
  LeftCameraDistortion = MatOf(1, 4, {-0.3, 0, 0, 0});
  RightCameraDistortion = LeftCameraDistortion.clone();
  R1 = cv::Mat::eye(3, 3, CV_64F);
  R2 = cv::Mat::eye(3, 3, CV_64F);
  // The projection's element (2, 3) is 0: no offset along the optical axis.
  P1 = MatOf(3, 4, {1, 0, 0, 320, 0, 1, 0, 240, 0, 0, 1, 0});
  P2 = P1.clone();
  T = MatOf(1, 3, {-80, 0, 0});
  SetFocalLength = 0.7f;
  FPLeft = 0.0f;
  FPRight = 0.0f;
  RGBPixelSizeW = 1632;
  RGBPixelSizeH = 1224;
  // Again centred: 816, 612 is half of 1632x1224.
  RGBCameraInstric = MatOf(3, 3, {612, 0, 816, 0, 612, 612, 0, 0, 1});
  RGBCameraDistortion = MatOf(1, 4, {0.35, 0.05, 0, 0});
  RGBSetFocalLength = 0.5f;
}

bool OrvelHMDSetting::FromJson(const std::string& text, bool withColour) {
  return ParseDocument(text, withColour) == DocumentRead::kRead;
}

// Works in two phases: everything that can reject the document runs on locals, then the members
// are assigned. The result tells ReadConfig whether another flash read could help. Image sizes are
// not taken from the document, so the object keeps those it has.
OrvelHMDSetting::DocumentRead OrvelHMDSetting::ParseDocument(const std::string& text,
                                                             bool withColour) {
  if (text.empty()) return DocumentRead::kUnparsable;
  try {
    // With MEMORY the first argument is the document itself, not a file name.
    cv::FileStorage fs(
        text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
    if (!fs.isOpened()) return DocumentRead::kUnparsable;
    if (fs["CalibrationID"].empty()) return DocumentRead::kUnusable;
    cv::Mat stereo[std::size(kStereoKeys)];
    for (size_t i = 0; i < std::size(kStereoKeys); ++i) {
      if (!ReadMatrix(fs, kStereoKeys[i], &stereo[i])) {
        OL_LOG_ERROR("Calibration key %s is missing or malformed", kStereoKeys[i].name);
        return DocumentRead::kUnusable;
      }
    }
    cv::Mat colour[std::size(kColourKeys)];
    if (withColour) {
      for (size_t i = 0; i < std::size(kColourKeys); ++i) {
        if (!ReadMatrix(fs, kColourKeys[i], &colour[i])) {
          OL_LOG_ERROR("Calibration key %s is missing or malformed", kColourKeys[i].name);
          return DocumentRead::kUnusable;
        }
      }
    }
    // From here on nothing rejects the document: an absent string becomes empty and an absent
    // number 0, replacing the earlier value.
    DeviceID = ReadString(fs, "DeviceID");
    CalibrationID = ReadString(fs, "CalibrationID");
    LeftCameraInstric = stereo[0];
    RightCameraInstric = stereo[1];
    LeftCameraDistortion = stereo[2];
    RightCameraDistortion = stereo[3];
    R1 = stereo[4];
    R2 = stereo[5];
    P1 = stereo[6];
    P2 = stereo[7];
    T = stereo[8];
    SetFocalLength = ReadFloat(fs, "SetFocalLength");
    FPLeft = ReadFloat(fs, "FPLeft");
    FPRight = ReadFloat(fs, "FPRight");
    if (withColour) {
      RGBCameraInstric = colour[0];
      RGBCameraDistortion = colour[1];
      RGBSetFocalLength = ReadFloat(fs, "RGBSetFocalLength");
    }
    return DocumentRead::kRead;
  } catch (const cv::Exception& e) {
    OL_LOG_ERROR("Calibration document unreadable: %s", e.what());
    return DocumentRead::kUnparsable;
  }
}

// An empty file gives an empty text, which is refused just like a missing file.
bool OrvelHMDSetting::ReadDocumentFile(const std::string& path, bool withColour) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return FromJson(text.str(), withColour);
}

// When every source fails, the values stay as they were and only readFinished turns false. Colour
// keys are not read here, so the colour calibration keeps its present values even after success.
bool OrvelHMDSetting::ReadConfig(bool fileOnly) {
  bool read = false;
  if (!fileOnly) {
    for (int attempt = 0; attempt < kFlashReadAttempts && !read; ++attempt) {
      std::string text;
      UserDataProgrammer programmer;
      // A failed transfer uses up one of the three attempts, each made with a new programmer. An
      // empty text ends the attempts at once, as there is no document to read again.
      if (!programmer.ReadUserData(false, text)) continue;
      if (text.empty()) break;
      const DocumentRead result = ParseDocument(text, false);
      read = result == DocumentRead::kRead;
      // Only a text that does not parse is read again; a document that opened but is incomplete
      // stays so, and the files are tried next.
      if (result == DocumentRead::kUnusable) break;
    }
  }
  if (!read) read = ReadDocumentFile(Narrow(workingFolder) + kCalibrationFileName, false);
  if (!read) read = ReadDocumentFile(Narrow(documentsFolder) + kCalibrationFileName, false);
  readFinished = read;
  return read;
}

// Stricter than ReadConfig: the colour keys are required too, and no other place is tried.
bool OrvelHMDSetting::ReadConfigFromFile(std::string path) {
  readFinished = ReadDocumentFile(path, true);
  return readFinished;
}

std::string OrvelHMDSetting::ToJson() const {
  // The name creates no file, because MEMORY keeps the output in a buffer that releaseAndGetString
  // closes and returns.
  cv::FileStorage fs("memory.json", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                        cv::FileStorage::FORMAT_JSON);
  fs << "DeviceID" << DeviceID;
  fs << "CalibrationID" << CalibrationID;
  fs << "PixelSizeW" << static_cast<float>(PixelSizeW);
  fs << "PixelSizeH" << static_cast<float>(PixelSizeH);
  fs << "LeftCameraInstric" << LeftCameraInstric;
  fs << "RightCameraInstric" << RightCameraInstric;
  fs << "LeftCameraDistortion" << LeftCameraDistortion;
  fs << "RightCameraDistortion" << RightCameraDistortion;
  fs << "R1" << R1;
  fs << "R2" << R2;
  fs << "P1" << P1;
  fs << "P2" << P2;
  fs << "T" << T;
  fs << "SetFocalLength" << SetFocalLength;
  fs << "FPLeft" << FPLeft;
  fs << "FPRight" << FPRight;
  fs << "RGBCameraInstric" << RGBCameraInstric;
  fs << "RGBCameraDistortion" << RGBCameraDistortion;
  fs << "RGBSetFocalLength" << RGBSetFocalLength;
  return fs.releaseAndGetString();
}

bool OrvelHMDSetting::WriteConfig(bool toFile) {
  std::string text;
  try {
    // Built before the file is opened, since trunc empties it: a failure here leaves the old file
    // intact.
    text = ToJson();
  } catch (const cv::Exception& e) {
    OL_LOG_ERROR("Calibration document not written: %s", e.what());
    return false;
  }
  if (toFile) {
    const std::string path = Narrow(workingFolder) + kCalibrationFileName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Closing flushes the buffered text, so the stream state tested next also covers errors in
    // that last write.
    out.close();
    return static_cast<bool>(out);
  }
  if (text.empty()) return false;
  UserDataProgrammer programmer;
  return programmer.WriteUserData(false, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int32_t>(text.size()));
}

void OrvelHMDSetting::GetUndistortionMatrix(bx_cameraeye eye, cv::Mat& map1, cv::Mat& map2,
                                            bool colour) {
  // There is one colour camera, so `eye` is ignored. With the defaults f = 0.5 / 1.92 * 1632 =
  // 425, centred at 816, 612; the empty matrix means no rectifying rotation.
  if (colour) {
    const int w = RGBPixelSizeW, h = RGBPixelSizeH;
    const float f = RGBSetFocalLength / 1.92f * static_cast<float>(w);
    const cv::Mat newK = (cv::Mat_<float>(3, 3) << f, 0, static_cast<float>(w / 2), 0, f,
                          static_cast<float>(h / 2), 0, 0, 1);
    cv::fisheye::initUndistortRectifyMap(RGBCameraInstric, RGBCameraDistortion, cv::Mat(), newK,
                                         cv::Size(w, h), CV_32FC1, map1, map2);
    return;
  }
  const bool left = eye == bx_left;
  // Cloned because the scaling below writes in place: without it each call would shrink the stored
  // P1 or P2 by another tenth.
  cv::Mat projection = (left ? P1 : P2).clone();
  // Shortening both focal lengths to 90 % widens the view in the output, so 300 becomes 270.
  projection.at<double>(0, 0) *= 0.9;
  projection.at<double>(1, 1) *= 0.9;
  cv::fisheye::initUndistortRectifyMap(left ? LeftCameraInstric : RightCameraInstric,
                                       left ? LeftCameraDistortion : RightCameraDistortion,
                                       left ? R1 : R2, projection, cv::Size(PixelSizeW, PixelSizeH),
                                       CV_32FC1, map1, map2);
}

}  // namespace OLHMD

OLHMD::OrvelHMDSetting& GlobalOrvelHMDSetting() {
  // Built on the first call, which also creates the documents folder. It holds defaults until
  // something calls one of the read methods.
  static OLHMD::OrvelHMDSetting g_OrvelHMDSetting;
  return g_OrvelHMDSetting;
}
