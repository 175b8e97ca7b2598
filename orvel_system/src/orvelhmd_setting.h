// Calibration of the headset cameras: values, persistence (file and headset flash), undistortion.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "orvelhmd_export.h"

enum bx_cameraeye { bx_left = 0, bx_right = 1 };

namespace OLHMD {

// Not thread-safe: used by the thread that opens the cameras; each camera works on a copy.
class LL_EXPORT OrvelHMDSetting {
 public:
  OrvelHMDSetting();
  OrvelHMDSetting(const OrvelHMDSetting& other);  // deep copies of the matrices
  ~OrvelHMDSetting();
  OrvelHMDSetting& operator=(const OrvelHMDSetting& other);  // matrices share storage

  void InitValue();
  bool IsReadFinished() const { return readFinished; }
  // Flash first (unless fileOnly), then the working folder's, then the documents folder's file.
  bool ReadConfig(bool fileOnly);
  bool ReadConfigFromFile(std::string path);
  // To the working folder's file (true) or the headset flash (false).
  bool WriteConfig(bool toFile);
  void GetUndistortionMatrix(bx_cameraeye eye, cv::Mat& map1, cv::Mat& map2, bool colour);

  // The document text as written to the file and the flash.
  std::string ToJson() const;
  // Reads a document's text into this object (stereo keys, and the colour keys when asked).
  // False, nothing changed, when the text does not parse or misses a key or holds a matrix of
  // the wrong shape.
  bool FromJson(const std::string& text, bool withColour);

  std::wstring documentsFolder;
  std::wstring workingFolder;
  bool readFinished = false;

  std::string DeviceID;
  std::string CalibrationID;
  int PixelSizeW = 640;
  int PixelSizeH = 480;
  cv::Mat LeftCameraInstric, RightCameraInstric;
  cv::Mat LeftCameraDistortion, RightCameraDistortion;
  cv::Mat R1, R2, P1, P2, T;
  float SetFocalLength = 0.7f;
  float FPLeft = 0.0f;
  float FPRight = 0.0f;
  int RGBPixelSizeW = 1632;
  int RGBPixelSizeH = 1224;
  cv::Mat RGBCameraInstric, RGBCameraDistortion;
  float RGBSetFocalLength = 0.5f;

 private:
  enum class DocumentRead { kRead, kUnparsable, kUnusable };
  // kUnparsable: the text does not open as a document; kUnusable: it opens but misses a key or
  // holds a matrix of the wrong shape. Nothing changes unless kRead.
  DocumentRead ParseDocument(const std::string& text, bool withColour);
  bool ReadDocumentFile(const std::string& path, bool withColour);
};

}  // namespace OLHMD

// The process-wide calibration that the camera objects copy when they open.
OLHMD::OrvelHMDSetting& GlobalOrvelHMDSetting();

// The calibration file's name in the working and documents folders.
inline constexpr char kCalibrationFileName[] = "orvelhmd_conf.json";
