// The identification driver as it stands: construction and a frame step that finds no hand.
#include "core/id_rec.h"

namespace tamo_hand {

IDRec::IDRec(const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
             const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity)
    : calibration_(bundle), gravity_(gravity) {
  for (int h = 0; h < 2; ++h) {
    points_[h] = points[h];
    normals_[h] = normals[h];
  }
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
