// The identification driver: construction of the whole detection, identification and recovery
// machinery (the frame step is in id_rec_process.cpp).
#include "core/id_rec.h"

#include <filesystem>
#include <utility>

#include "core/engine_log.h"
#include "detect/handle_detector.h"

namespace tamo_hand {

std::string IDRec::CheckLedModels(const std::vector<cv::Point3d> points[2],
                                  const std::vector<cv::Point3d> normals[2]) {
  for (int h = 0; h < 2; ++h) {
    if (points[h].size() != size_t(kLedsPerHand) || normals[h].size() != points[h].size()) {
      return std::string(h == 0 ? "left" : "right") + " hand has " +
             std::to_string(points[h].size()) + " LED points and " +
             std::to_string(normals[h].size()) + " normals; " + std::to_string(kLedsPerHand) +
             " of each are needed for both hands";
    }
  }
  return {};
}

IDRec::IDRec(const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
             const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity) {
  // Member defaults are set by their initialisers; the optimisers and calibration are default.
  cameraGroup =
      common::BuildCameraGroup(bundle.cameraIntrinsics, bundle.cameraDistortion, bundle.T_B_C);
  if (!cameraGroup) cameraGroup = std::make_shared<common::CameraGroup>();

  // Both hands' lists are taken whole: the engine has checked that they hold the same count.
  for (int h = 0; h < 2; ++h) {
    Eigen::Matrix4d grip = Eigen::Matrix4d::Identity();
    if (size_t(h) < bundle.T_B_GP.size() && bundle.T_B_GP[size_t(h)].size() >= 12) {
      grip = Matrix4fToTransformation(bundle.T_B_GP[size_t(h)]).Matrix();
    }
    ledModels.push_back(std::make_shared<common::HandleMode>(points[h], normals[h], grip));
  }

  calibration_ = bundle;
  for (int h = 0; h < 2; ++h) {
    points_[h] = points[h];
    normals_[h] = normals[h];
  }
  for (const auto& m : calibration_.cameraExtrinsics)
    cameraToCamera.push_back(Matrix4fToTransformation(m));
  for (const auto& m : calibration_.T_B_C) cameraMounts.push_back(Matrix4fToTransformation(m));
  for (const auto& m : calibration_.T_B_GP) gripExtrinsics.push_back(Matrix4fToTransformation(m));
  gravity_ = gravity;

  optimizers[0] = HandPoseOptimizer(bundle, points_[0], normals_[0], gravity_);
  optimizers[1] = HandPoseOptimizer(bundle, points_[1], normals_[1], gravity_);

  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  detectorStatus_ = InitHandleDet((cwd + kModelAsset).c_str());
  identifier = std::make_shared<IdIdentify>(cwd + kCodingTableAsset, cameraGroup, ledModels);

  refiner = std::make_shared<Id2RefineCls>(calibration_, int(points_[0].size()));
  oneHandRecovery = std::make_shared<PoseRecovery>(refiner, calibration_, points_, normals_);
  twoHandRecovery = std::make_shared<TwoHandPoseRecovery>(refiner, calibration_, points_, normals_);
  monoRecovery = std::make_shared<MonoPoseRecovery>(calibration_, points_, normals_);

  // The window search and the size feedback use the driver's own blob detector unless a test
  // stands in another (non-owning: the detector is a member).
  windowDetector_ = std::shared_ptr<LedBlobDetector>(std::shared_ptr<void>(), &blobDetector_);
  fullRect_ = cv::Rect(0, 0, 640, 480);
  innerRect_ = cv::Rect(imageMargin_, imageMargin_, 640 - 2 * imageMargin_, 480 - 2 * imageMargin_);
}

std::shared_ptr<HandIdentifier> IDRec::Create(const HandCalibConfig& bundle,
                                              const std::vector<cv::Point3d> points[2],
                                              const std::vector<cv::Point3d> normals[2],
                                              const std::vector<float>& gravity) {
  return std::make_shared<IDRec>(bundle, points, normals, gravity);
}

}  // namespace tamo_hand
