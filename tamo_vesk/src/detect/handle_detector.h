// The learned controller-region detector: one process-wide model on OpenCV's dnn module (CPU),
// its input preparation, the decoding of its output rows and class-aware suppression.
#pragma once

#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace tamo_hand {

// One candidate or final box, in pixels of the image given to PredictHandleDet.
struct HandleBox {
  int cls = 0;  // 0 or 1
  float score = 0.0f;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Process-wide; InitHandleDet and PredictHandleDet each hold the mutex from start to return.
// The pointer PredictHandleDet returns aims into the result buffer, which the next call of
// either entry point overwrites.
class HandleDetector {
 public:
  static constexpr int kInputSize = 416;
  static constexpr float kObjectnessThreshold = 0.25f;
  static constexpr float kNmsIoU = 0.45f;
  static constexpr size_t kMaxBoxes = 32;

  static HandleDetector& Instance();

  int Init(const char* modelPath);
  const float* Predict(const unsigned char* pixels, int width, int height);

  // For tests: the model's input channel count and output names once loaded.
  int Channels();
  std::vector<std::string> OutputNames();

 private:
  HandleDetector() = default;

  std::mutex mutex_;
  bool loaded_ = false;                    // guarded by mutex_
  cv::dnn::Net net_;                       // guarded by mutex_
  int inputWidth_ = kInputSize;            // guarded by mutex_
  int inputHeight_ = kInputSize;           // guarded by mutex_
  int channels_ = 1;                       // guarded by mutex_
  std::string inputName_;                  // guarded by mutex_
  std::vector<std::string> outputNames_;   // guarded by mutex_
  std::vector<float> result_{0.0f, 0.0f};  // guarded by mutex_
};

int InitHandleDet(const char* modelPath);
const float* PredictHandleDet(const unsigned char* pixels, int width, int height);
void HandleDetLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[" + dimensions joined by ", " + "]".
std::string FormatShape(const std::vector<int>& shape);
// Candidates of the first output whose shape is [1, N, 7], [N, 7] or [1, 7, N]; W and H are the
// image size the boxes are scaled to.
std::vector<HandleBox> DecodeHandleOutputs(const std::vector<cv::Mat>& outputs, int width,
                                           int height);
float BoxIoU(const HandleBox& a, const HandleBox& b);
// Highest score first (a stable order among equal scores), per-class IoU above 0.45 suppressed,
// at most 32 kept.
std::vector<HandleBox> ClassAwareNms(std::vector<HandleBox> candidates);

}  // namespace tamo_hand
