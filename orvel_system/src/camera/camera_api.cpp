// bx / bxRGB exports over the two process-wide camera objects.
#include "camera/camera_api.h"

#include <cstring>
#include <memory>

#include "camera/orvelhmd_cam.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"

namespace {

// Keeps one stereo and one colour camera object for the whole process and exposes them as plain C
// functions. Opening replaces the object, closing destroys it, and the calls in between forward to
// it or return a neutral value when it is absent. Image getters copy out of the object's numbered
// slots, and calibration getters read its settings. Nothing here locks the two pointers, so a
// caller must not open or close a camera while another thread uses it.
std::unique_ptr<OrvelHMDCam> g_StereoCam;
std::unique_ptr<OrvelHMDCam> g_RgbCam;

void ReadGlobalSettingsOnce() {
  OLHMD::OrvelHMDSetting& global = GlobalOrvelHMDSetting();
  // Both open functions come through here; once the read is reported finished, later opens skip
  // it.
  if (!global.IsReadFinished()) global.ReadConfig(false);
}

size_t ImageBytes(const OrvelHMDCam& cam) {
  // The first factor is widened so that the whole product is formed in size_t: 1280 x 720 x 4
  // gives 3,686,400.
  return static_cast<size_t>(cam.Width()) * cam.Height() * cam.PixelSize();
}

// The slot of an image index 0..3 (raw: + 4); -1 for other indices.
int SlotOf(int index, int raw) {
  if (index < 0 || index > 3) return -1;
  // Only the exact value 1 selects the raw half: index 2 gives slot 6 with raw 1, but slot 2 with
  // raw 0 or 5.
  return raw == 1 ? index + 4 : index;
}

// Writes width x height x 3 bytes to dst whatever the source's pixel size.
void CopyBgr(OrvelHMDCam& cam, const uint8_t* src, uint8_t* dst) {
  const size_t pixels = static_cast<size_t>(cam.Width()) * cam.Height();
  if (cam.PixelSize() == 1) {
    // A grey value is repeated in all three channels: 100 becomes 100, 100, 100.
    for (size_t i = 0; i < pixels; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  } else {
    const size_t step = static_cast<size_t>(cam.PixelSize());
    // Takes the first three bytes of each pixel. With four-byte pixels, pixel 2 is read at offset
    // 8 and written at offset 6, so the fourth byte is left out.
    for (size_t i = 0; i < pixels; ++i) std::memcpy(dst + 3 * i, src + step * i, 3);
  }
}

// Narrows doubles to floats. A matrix of another element count or type leaves dst untouched, and
// the caller gets no sign of it.
void CopyMatrix(const cv::Mat& m, float* dst, size_t count) {
  if (dst == nullptr || m.total() != count || m.type() != CV_64F) return;
  // A matrix with gaps between its rows cannot be walked by one pointer; its clone is contiguous.
  // Element (1, 2) of a 3 x 3 matrix then lands in dst[5].
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  const double* p = c.ptr<double>();
  for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(p[i]);
}

}  // namespace

extern "C" {

int bxOpen(int interleaved, int undistort) {
  // Destroys the old camera before the new one is built; the assignment alone would keep both
  // alive during construction.
  g_StereoCam.reset();
  g_StereoCam = std::make_unique<OrvelHMDCam>(
      interleaved != 0 ? BxStereoInterleaved : BxStereoSideBySide, undistort);
  ReadGlobalSettingsOnce();
  // The outcome of Open is not in the return value, which is 1 either way; bxCamStatus tells
  // whether the camera is open.
  g_StereoCam->Open();
  return 1;
}

int bxClose() {
  g_StereoCam.reset();
  return 1;
}

// Inverted against the usual flag: 0 means open, 1 means closed or no camera object.
int bxCamStatus() { return g_StereoCam && g_StereoCam->IsOpen() ? 0 : 1; }

int bxVideoTransfer(unsigned int start) {
  // Without a camera a start request gives back its own non-zero value, and a stop request gives
  // 0.
  if (!g_StereoCam) return static_cast<int>(start);
  return g_StereoCam->VideoTransfer(start != 0);
}

int bxPreStoreCamData() { return g_StereoCam ? g_StereoCam->PreStoreCamData() : 0; }

void bxGetCamImage(uint8_t* destination, int index, int raw) {
  if (!g_StereoCam || destination == nullptr) return;
  const uint8_t* slot = g_StereoCam->Slot(SlotOf(index, raw));
  // The destination must hold bxGetBufferSize() bytes.
  if (slot) std::memcpy(destination, slot, ImageBytes(*g_StereoCam));
}

uint8_t* bxGetCamImagePointer(int index, int raw) {
  return g_StereoCam ? g_StereoCam->Slot(SlotOf(index, raw)) : nullptr;
}

void bxGetCamImageBGR(uint8_t* destination, int index, int raw) {
  if (!g_StereoCam || destination == nullptr) return;
  const uint8_t* slot = g_StereoCam->Slot(SlotOf(index, raw));
  // Needs three bytes per pixel, which for one-byte pixels is three times bxGetBufferSize().
  if (slot) CopyBgr(*g_StereoCam, slot, destination);
}

int bxGetImageWidth() { return g_StereoCam ? g_StereoCam->Width() : 0; }
int bxGetImageHeight() { return g_StereoCam ? g_StereoCam->Height() : 0; }
int bxGetImageRate() { return g_StereoCam ? g_StereoCam->FrameRate() : 0; }
int bxGetPixelSize() { return g_StereoCam ? g_StereoCam->PixelSize() : 0; }
int bxGetBufferSize() { return g_StereoCam ? static_cast<int>(ImageBytes(*g_StereoCam)) : 0; }
int bxGetIsVideoTransfer() { return g_StereoCam && g_StereoCam->IsStreaming() ? 1 : 0; }

float bxGetFocalLengthScale() {
  return g_StereoCam && g_StereoCam->Settings() ? g_StereoCam->Settings()->SetFocalLength : 0.0f;
}

float bxGetCamRealFocalLength(int eye) {
  if (!g_StereoCam || !g_StereoCam->Settings()) return 0.0f;
  if (eye == 0) return g_StereoCam->Settings()->FPLeft;
  if (eye == 1) return g_StereoCam->Settings()->FPRight;
  return 0.0f;
}

bool bxGetCalibrationBuildID(char* destination, int capacity) {
  if (!g_StereoCam || !g_StereoCam->Settings() || destination == nullptr || capacity <= 0)
    return false;
  const std::string& id = g_StereoCam->Settings()->CalibrationID;
  // The terminator counts: a 10-character id needs a capacity of 11. A shorter buffer is left
  // unwritten, not filled with a cut id.
  if (id.size() + 1 > static_cast<size_t>(capacity)) return false;
  std::memcpy(destination, id.c_str(), id.size() + 1);
  return true;
}

double bxGetStereoBaseline() { return g_StereoCam ? g_StereoCam->GetStereoBaseline() : 0.0; }

void bxGetCamDistCoeffs(int eye, float* destination) {
  if (!g_StereoCam || !g_StereoCam->Settings()) return;
  const auto* s = g_StereoCam->Settings();
  // Any eye other than 0 reads the right camera here, unlike bxGetCamRealFocalLength, which gives
  // 0 for an unknown eye.
  CopyMatrix(eye == 0 ? s->LeftCameraDistortion : s->RightCameraDistortion, destination, 4);
}

void bxGetCamCameraMatrix(int eye, float* destination) {
  if (!g_StereoCam || !g_StereoCam->Settings()) return;
  const auto* s = g_StereoCam->Settings();
  CopyMatrix(eye == 0 ? s->LeftCameraInstric : s->RightCameraInstric, destination, 9);
}

void bxGetCamRMatrix(int eye, float* destination) {
  if (!g_StereoCam || !g_StereoCam->Settings()) return;
  const auto* s = g_StereoCam->Settings();
  CopyMatrix(eye == 0 ? s->R1 : s->R2, destination, 9);
}

void bxOrvelHMDCalibParamSave() {
  if (!g_StereoCam || !g_StereoCam->Settings()) return;
  g_StereoCam->Settings()->WriteConfig(true);
  orvel::platform::GetClock().SleepMs(100);
}

bool bxOrvelHMDCalibParamSaveFromFile(const char* path) {
  if (!g_StereoCam || !g_StereoCam->Settings() || path == nullptr) return false;
  // A file that cannot be read ends the call before anything is written. After a good read the two
  // pauses block the caller for about 200 ms, even if the write fails.
  if (!g_StereoCam->Settings()->ReadConfigFromFile(path)) return false;
  orvel::platform::GetClock().SleepMs(100);
  const bool written = g_StereoCam->Settings()->WriteConfig(false);
  orvel::platform::GetClock().SleepMs(100);
  return written;
}

// The pointer is borrowed: it dangles after bxClose or the next bxOpen.
OrvelHMDCam* bxOrvelHMDCamObject() { return g_StereoCam.get(); }

int bxRGBOpen() {
  g_RgbCam.reset();
  g_RgbCam = std::make_unique<OrvelHMDCam>(BxColour, 0);
  ReadGlobalSettingsOnce();
  g_RgbCam->Open();
  return 1;
}

int bxRGBClose() {
  g_RgbCam.reset();
  return 1;
}

bool bxRGBVideoTransfer(int start) {
  if (!g_RgbCam) return false;
  const int result = g_RgbCam->VideoTransfer(start != 0);
  // True only for a start that succeeded; a stop request returns false even when it worked.
  return start != 0 && result == 0;
}

int bxRGBGetIsVideoTransfer() { return g_RgbCam && g_RgbCam->IsStreaming() ? 1 : 0; }

void bxRGBPreStoreCamData() {
  if (g_RgbCam) g_RgbCam->PreStoreCamData();
}

void bxRGBGetCamImageBGRA(uint8_t* destination, int raw) {
  if (!g_RgbCam || destination == nullptr) return;
  // The colour camera uses image index 0 alone, so its raw picture is slot 0 + 4.
  const uint8_t* slot = g_RgbCam->Slot(raw == 1 ? 4 : 0);
  if (slot) std::memcpy(destination, slot, ImageBytes(*g_RgbCam));
}

uint8_t* bxRGBGetCamImageBGRAPointer() { return g_RgbCam ? g_RgbCam->Slot(0) : nullptr; }

void bxRGBGetCamImageBGR(uint8_t* destination, int raw) {
  if (!g_RgbCam || destination == nullptr) return;
  const uint8_t* slot = g_RgbCam->Slot(raw == 1 ? 4 : 0);
  if (slot) CopyBgr(*g_RgbCam, slot, destination);
}

int bxRGBGetImageWidth() { return g_RgbCam ? g_RgbCam->Width() : 0; }
int bxRGBGetImageHeight() { return g_RgbCam ? g_RgbCam->Height() : 0; }
int bxRGBGetImageRate() { return g_RgbCam ? g_RgbCam->FrameRate() : 0; }
int bxRGBGetPixelSize() { return g_RgbCam ? g_RgbCam->PixelSize() : 0; }
int bxRGBGetBufferSize() { return g_RgbCam ? static_cast<int>(ImageBytes(*g_RgbCam)) : 0; }

float bxRGBGetFocalLengthScale() {
  // The stereo key, as the colour camera's settings carry it.
  return g_RgbCam && g_RgbCam->Settings() ? g_RgbCam->Settings()->SetFocalLength : 0.0f;
}

OrvelHMDCam* bxOrvelHMDCamRGBObject() { return g_RgbCam.get(); }

}  // extern "C"
