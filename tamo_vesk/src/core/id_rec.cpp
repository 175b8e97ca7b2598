// The identification driver as it stands: construction and a frame step that finds no hand.
#include "core/id_rec.h"

#include <filesystem>

#include "detect/handle_detector.h"

namespace tamo_hand {

IDRec::IDRec(const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
             const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity)
    : calibration_(bundle), gravity_(gravity) {
  for (int h = 0; h < 2; ++h) {
    points_[h] = points[h];
    normals_[h] = normals[h];
  }
  std::error_code ec;
  const std::string modelPath =
      std::filesystem::current_path(ec).string() + "/assets/models/best_new_int8.onnx";
  detectorStatus_ = InitHandleDet(modelPath.c_str());
  fullRect_ = cv::Rect(0, 0, 640, 480);
  innerRect_ = cv::Rect(imageMargin_, imageMargin_, 640 - 2 * imageMargin_, 480 - 2 * imageMargin_);
}

void IDRec::process(std::vector<HandFrameResult>& results, double, const std::vector<cv::Mat>&,
                    const std::vector<std::vector<ImuFrame>>&, std::vector<int>&) {
  for (auto& r : results) r.score = 0.0f;
}

std::shared_ptr<HandIdentifier> IDRec::Create(const HandCalibConfig& bundle,
                                              const std::vector<cv::Point3d> points[2],
                                              const std::vector<cv::Point3d> normals[2],
                                              const std::vector<float>& gravity) {
  return std::make_shared<IDRec>(bundle, points, normals, gravity);
}

}  // namespace tamo_hand
