// Controller-region detector on OpenCV dnn: model loading, input tensor, decoding, suppression.
#include "detect/handle_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "core/engine_log.h"
#include "detect/onnx_graph_reader.h"

namespace tamo_hand {

// Loads an ONNX model once and then turns grey images into scored controller boxes, returned as a
// flat float array. Init has to succeed before Predict does any work; Predict resizes the image,
// runs the network, and passes the outputs through DecodeHandleOutputs and ClassAwareNms. The free
// functions InitHandleDet and PredictHandleDet forward to one shared instance, whose mutex
// serialises loading and prediction. Failures are logged and reported as a zero status, so
// exceptions from the network do not reach the caller.
void HandleDetLog(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to fit the buffer and stay null-terminated.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // The finished text is passed as an argument, not as the format, so a percent sign in a path or
  // exception text is printed as it is.
  EngineLog("%s\n", buffer);
}

HandleDetector& HandleDetector::Instance() {
  // A function-local static is built on the first call, and the language makes that construction
  // thread-safe.
  static HandleDetector instance;
  return instance;
}

// Returns 1 on success and 0 on failure. A failed call also drops a model loaded earlier, so
// Predict then skips until another Init succeeds.
int HandleDetector::Init(const char* modelPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_.assign({0.0f, 0.0f});
  inputWidth_ = inputHeight_ = kInputSize;
  auto unload = [this] {
    loaded_ = false;
    net_ = cv::dnn::Net();
  };
  if (modelPath == nullptr) {
    unload();
    HandleDetLog("InitHandleDet invalid args");
    return 0;
  }
  try {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(modelPath, ec);
    // These three codes count as a missing file and get the clearer log line below. Another error,
    // such as denied permission, is thrown and ends in the catch-all handler.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        ec != std::errc::filename_too_long) {
      throw std::system_error(ec);
    }
    if (!std::filesystem::exists(st)) {
      unload();
      HandleDetLog("InitHandleDet model missing: %s", modelPath);
      return 0;
    }
    // Our own bounded reader sees the file first: it gives the input shape and the output
    // order that the dnn module does not expose, and refuses malformed bytes before the
    // importer runs on them.
    OnnxGraphInfo info;
    std::string error;
    if (!ReadOnnxGraphInfo(modelPath, info, error))
      throw cv::Exception(cv::Error::StsParseError, error, "InitHandleDet", __FILE__, __LINE__);
    // The network is built in a local variable, so the members change only after all the checks
    // have passed.
    cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath);
    if (net.empty())
      throw cv::Exception(cv::Error::StsParseError, "model has no layers", "InitHandleDet",
                          __FILE__, __LINE__);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (const std::string& name : info.outputNames) {
      // Checking the names here makes a bad model fail at load time instead of in each Predict
      // call.
      if (net.getLayerId(name) < 0) {
        throw cv::Exception(cv::Error::StsObjectNotFound, "model output '" + name + "' not found",
                            "InitHandleDet", __FILE__, __LINE__);
      }
    }
    net_ = net;
    loaded_ = true;
    inputName_ = info.inputName;
    const std::vector<int64_t>& s = info.inputShape;
    // The second dimension is taken as the channel count: {1, 3, H, W} gives 3. A missing shape,
    // another rank or another count falls back to 1.
    channels_ = (info.inputHasShape && s.size() == 4 && (s[1] == 1 || s[1] == 3))
                    ? static_cast<int>(s[1])
                    : 1;
    outputNames_ = info.outputNames;
    return 1;
  } catch (const cv::Exception& e) {
    unload();
    HandleDetLog("InitHandleDet ORT exception: %s", e.what());
  } catch (...) {
    unload();
    HandleDetLog("InitHandleDet unknown exception");
  }
  return 0;
}

// The result is a status, a box count, then score, x1, y1, x2, y2 per box, so two boxes take 12
// floats. A run that finds nothing gives {1, 0}, a skipped or failed one {0, 0}. The pointer
// refers to result_, which the next Init or Predict rewrites after the lock is released here, so
// callers must copy what they need before then.
const float* HandleDetector::Predict(const unsigned char* pixels, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_.assign({0.0f, 0.0f});
  if (!loaded_ || pixels == nullptr || width <= 0 || height <= 0) {
    HandleDetLog("PredictHandleDet skipped (null session or image)");
    return result_.data();
  }
  try {
    // This wraps the caller's memory without copying, and the pixels are only read. Rows must be
    // packed, with exactly width bytes each.
    const cv::Mat image(height, width, CV_8UC1, const_cast<unsigned char*>(pixels));
    cv::Mat resized;
    // The aspect ratio is not kept, which is why decoding scales x and y separately.
    cv::resize(image, resized, cv::Size(inputWidth_, inputHeight_), 0, 0, cv::INTER_LINEAR);
    cv::Mat plane;
    resized.convertTo(plane, CV_32F, 1.0 / 255.0);
    const int dims[4] = {1, channels_, inputHeight_, inputWidth_};
    cv::Mat input(4, dims, CV_32F);
    const size_t planeSize = static_cast<size_t>(inputWidth_) * inputHeight_;
    for (int c = 0; c < channels_; ++c) {
      // The grey plane is repeated for each channel, so a three-channel model gets three equal
      // planes.
      std::copy(plane.ptr<float>(), plane.ptr<float>() + planeSize,
                input.ptr<float>() + c * planeSize);
    }
    net_.setInput(input, inputName_);
    std::vector<cv::Mat> outputs;
    net_.forward(outputs, outputNames_);
    const std::vector<HandleBox> boxes = ClassAwareNms(DecodeHandleOutputs(outputs, width, height));
    result_.assign({1.0f, static_cast<float>(boxes.size())});
    for (const HandleBox& b : boxes)
      result_.insert(result_.end(), {b.score, b.x1, b.y1, b.x2, b.y2});
  } catch (const cv::Exception& e) {
    HandleDetLog("PredictHandleDet ORT exception: %s", e.what());
    result_.assign({0.0f, 0.0f});
  } catch (...) {
    HandleDetLog("PredictHandleDet unknown exception");
    result_.assign({0.0f, 0.0f});
  }
  return result_.data();
}

int HandleDetector::Channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

std::vector<std::string> HandleDetector::OutputNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputNames_;
}

int InitHandleDet(const char* modelPath) { return HandleDetector::Instance().Init(modelPath); }

const float* PredictHandleDet(const unsigned char* pixels, int width, int height) {
  return HandleDetector::Instance().Predict(pixels, width, height);
}

std::string FormatShape(const std::vector<int>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Only the first output with a supported shape is decoded; boxes come back in pixels of the
// original image.
std::vector<HandleBox> DecodeHandleOutputs(const std::vector<cv::Mat>& outputs, int width,
                                           int height) {
  std::vector<HandleBox> boxes;
  for (const cv::Mat& out : outputs) {
    if (out.depth() != CV_32F || out.total() == 0) continue;
    std::vector<int> shape(out.size.p, out.size.p + out.dims);
    size_t rows = 0;
    bool transposed = false;
    // This test comes before the transposed one, so an ambiguous 1 x 7 x 7 output is read with one
    // box per row.
    if (shape.size() == 3 && shape[0] == 1 && shape[2] == 7) {
      rows = shape[1];
    } else if (shape.size() == 2 && shape[1] == 7) {
      rows = shape[0];
    } else if (shape.size() == 3 && shape[0] == 1 && shape[1] == 7) {
      rows = shape[2];
      transposed = true;
    } else {
      HandleDetLog("PredictHandleDet unsupported shape [%s]", FormatShape(shape).c_str());
      continue;
    }
    const cv::Mat data = out.isContinuous() ? out : out.clone();
    const float* v = data.ptr<float>();
    const float sx = static_cast<float>(width) / HandleDetector::kInputSize;
    const float sy = static_cast<float>(height) / HandleDetector::kInputSize;
    for (size_t j = 0; j < rows; ++j) {
      float r[7];
      // With 100 rows, value 4 of row 2 sits at 4 * 100 + 2 = 402 when transposed, and at 7 * 2 +
      // 4 = 18 otherwise.
      for (size_t k = 0; k < 7; ++k) r[k] = transposed ? v[k * rows + j] : v[7 * j + k];
      const float obj = r[4];
      // Written as a negation so that a NaN objectness is rejected too.
      if (!(obj >= HandleDetector::kObjectnessThreshold)) continue;
      HandleBox b;
      // On equal class scores class 1 wins. Objectness 0.8 with class scores 0.5 and 0.9 gives
      // class 1 and a score of 0.72.
      b.cls = r[5] > r[6] ? 0 : 1;
      b.score = obj * std::max(r[5], r[6]);
      // Centre and size become corners. With sx = 2, centre 50 and width 20 give x1 = 80 and x2 =
      // 120. A box wholly outside the image collapses to zero width or height and is dropped
      // below.
      b.x1 = std::clamp((r[0] - r[2] / 2) * sx, 0.0f, static_cast<float>(width - 1));
      b.y1 = std::clamp((r[1] - r[3] / 2) * sy, 0.0f, static_cast<float>(height - 1));
      b.x2 = std::clamp((r[0] + r[2] / 2) * sx, 0.0f, static_cast<float>(width - 1));
      b.y2 = std::clamp((r[1] + r[3] / 2) * sy, 0.0f, static_cast<float>(height - 1));
      // A non-finite score would break the ordering of the suppression.
      if (std::isfinite(b.score) && b.x1 < b.x2 && b.y1 < b.y2) boxes.push_back(b);
    }
    break;
  }
  return boxes;
}

float BoxIoU(const HandleBox& a, const HandleBox& b) {
  const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float inter = iw * ih;
  const float areaA = std::max(0.0f, a.x2 - a.x1) * std::max(0.0f, a.y2 - a.y1);
  const float areaB = std::max(0.0f, b.x2 - b.x1) * std::max(0.0f, b.y2 - b.y1);
  const float uni = areaA + areaB - inter;
  // Two 10 x 10 boxes shifted by 5 in x share 50 of 150, giving about 0.33. The test avoids
  // dividing by zero when both boxes are empty.
  return uni > 0 ? inter / uni : 0.0f;
}

std::vector<HandleBox> ClassAwareNms(std::vector<HandleBox> candidates) {
  // Stable: of equal scores the earlier row wins, so runs repeat exactly.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const HandleBox& a, const HandleBox& b) { return a.score > b.score; });
  std::vector<HandleBox> kept;
  for (const HandleBox& c : candidates) {
    // Candidates are in descending score order, so the cap drops the weakest ones.
    if (kept.size() >= HandleDetector::kMaxBoxes) break;
    bool suppressed = false;
    for (const HandleBox& k : kept) {
      // Only kept boxes suppress others: a candidate that overlaps just an already suppressed box
      // survives. Boxes of different classes never compete.
      if (k.cls == c.cls && BoxIoU(k, c) > HandleDetector::kNmsIoU) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(c);
  }
  return kept;
}

}  // namespace tamo_hand
