// Relocalisation: keyframe database, candidate search, ratio matching and PnP verification.
#include "orvelhmd_6dof/vslam_loop_closer.h"

#include <dlfcn.h>

#include <Eigen/LU>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

namespace {

constexpr const char* kVocabularyFileName = "vslam_vocabulary.fbow";

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// An empty path leaves vocabularyLoaded_ false, and AddKeyframe and Relocalize then return false
// until a later LoadVocabulary succeeds. A failed load does not make construction fail, so callers
// learn the outcome from VocabularyLoaded.
VSLAM_LoopCloser::VSLAM_LoopCloser(const std::string& vocabularyPath, double candidateScoreFactor,
                                   double secondFactor)
    : candidateScoreFactor_(candidateScoreFactor), secondFactor_(secondFactor) {
  if (!vocabularyPath.empty()) LoadVocabulary(vocabularyPath);
}

// Destroying a joinable std::thread terminates the program, so the join comes first. Reset joins
// again, which does nothing the second time.
VSLAM_LoopCloser::~VSLAM_LoopCloser() {
  StopWorker();
  Reset();
}

bool VSLAM_LoopCloser::LoadVocabulary(const std::string& path) {
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    std::cout << "[LoopCloser] vocabulary " << path << " not found; relocalization stays off"
              << std::endl;
    return false;
  }
  probe.close();
  // Reading into a local object keeps a partly read file out of vocabulary_; the member is
  // replaced only after Load has succeeded.
  bow::Vocabulary loaded;
  std::string error;
  if (!loaded.Load(path, &error)) {
    std::cout << "[LoopCloser] vocabulary " << path << " refused: " << error
              << "; relocalization stays off" << std::endl;
    vocabulary_.Clear();
    vocabularyLoaded_ = false;
    return false;
  }
  vocabulary_ = std::move(loaded);
  vocabularyLoaded_ = true;
  // Records kept from an earlier vocabulary get vectors of this one; those that do not fit it
  // leave the database.
  for (auto it = insertionOrder_.begin(); it != insertionOrder_.end();) {
    KeyframeRecord& rec = database_.at(*it);
    if (vocabulary_.Transform(rec.descriptors, &rec.bowVector)) {
      ++it;
    } else {
      // The map entry goes first because its key is read through the deque iterator, which the
      // next line invalidates. Both containers must hold the same ids, or the at() above would
      // throw.
      database_.erase(*it);
      it = insertionOrder_.erase(it);
    }
  }
  return true;
}

bool VSLAM_LoopCloser::SetCamera(const VSLAM_StereoCamera* camera) {
  if (!camera) return false;
  camera_ = camera;
  return true;
}

bool VSLAM_LoopCloser::AddKeyframe(int32_t id, const std::vector<cv::KeyPoint>& keypoints,
                                   const cv::Mat& descriptors,
                                   const std::vector<Eigen::Vector3d>& points,
                                   const std::vector<int32_t>& hasDepth,
                                   const Eigen::Matrix4d& pose) {
  if (!vocabularyLoaded_) return false;
  KeyframeRecord rec;
  // Both refusals come before any change to the database, so a rejected keyframe leaves an
  // existing record with the same id intact.
  if (!vocabulary_.Transform(descriptors, &rec.bowVector)) return false;
  rec.id = id;
  rec.keypoints = keypoints;
  // Copying a cv::Mat shares its buffer. The clone keeps the record unchanged when the caller
  // reuses its descriptor matrix.
  rec.descriptors = descriptors.clone();
  rec.points.resize(points.size());
  rec.pointValid.resize(hasDepth.size());
  for (size_t i = 0; i < hasDepth.size(); ++i) rec.pointValid[i] = hasDepth[i] != 0;
  // Entries without depth are never read; they are stored as zero.
  for (size_t i = 0; i < points.size() && i < hasDepth.size(); ++i)
    if (hasDepth[i] != 0)
      rec.points[i] =
          cv::Point3f(static_cast<float>(points[i].x()), static_cast<float>(points[i].y()),
                      static_cast<float>(points[i].z()));
  rec.pose = pose;

  // A replaced id gives up its old place and becomes the newest: adding 7 to the order 4, 7, 9
  // gives 4, 9, 7. Without this the id would stand in the queue twice, and evicting the older
  // entry would delete the fresh record.
  if (database_.count(id))
    insertionOrder_.erase(std::find(insertionOrder_.begin(), insertionOrder_.end(), id));
  database_[id] = std::move(rec);
  insertionOrder_.push_back(id);
  while (insertionOrder_.size() > kMaxKeyframes) {
    database_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  return true;
}

// Descriptors become a bag-of-words vector, which is scored against every stored keyframe. The
// best few are then matched descriptor by descriptor and checked geometrically. The first
// candidate that passes supplies the pose, even if a later one would have had more inliers.
bool VSLAM_LoopCloser::Relocalize(const std::vector<cv::KeyPoint>& keypoints,
                                  const cv::Mat& descriptors, cv::Mat& pose) {
  pose.release();
  stats_ = RelocalizeStats{};
  if (!vocabularyLoaded_ || descriptors.empty() || database_.empty()) return false;

  auto start = std::chrono::steady_clock::now();
  KeyframeRecord query;
  query.id = -1;
  query.keypoints = keypoints;
  query.descriptors = descriptors;
  const bool transformed = vocabulary_.Transform(descriptors, &query.bowVector);
  stats_.transformMs = MsSince(start);
  if (!transformed) return false;

  start = std::chrono::steady_clock::now();
  std::vector<std::pair<double, int32_t>> candidates;
  for (const auto& [id, rec] : database_) {
    const double s = bow::Vocabulary::Score(query.bowVector, rec.bowVector);
    // The threshold is absolute, not relative to the best score: a factor of 0.2 admits only
    // scores above 0.1.
    if (s > 0.5 * candidateScoreFactor_) candidates.emplace_back(s, id);
  }
  // Highest score first, since only the leading kMaxCandidates are tried. Equal scores keep the
  // map's iteration order, which is unspecified.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  stats_.candidates = static_cast<int>(candidates.size());
  stats_.scoringMs = MsSince(start);

  // With minInliers_ at 30 this asks for 15 matches. It is a cheap gate before PnP; the inlier
  // count in VerifyPnP decides.
  const size_t minMatches = static_cast<size_t>(std::max(10, minInliers_ / 2));
  const size_t tries = std::min(candidates.size(), static_cast<size_t>(kMaxCandidates));
  for (size_t c = 0; c < tries; ++c) {
    const KeyframeRecord& rec = database_.at(candidates[c].second);
    ++stats_.tried;
    start = std::chrono::steady_clock::now();
    const std::vector<cv::DMatch> matches = MatchRatio(descriptors, rec.descriptors, kMatchRatio);
    stats_.matchingMs += MsSince(start);
    if (matches.size() < minMatches) continue;
    ++stats_.pnpAttempts;
    start = std::chrono::steady_clock::now();
    Eigen::Matrix4d T;
    const bool verified = VerifyPnP(keypoints, rec, matches, &T);
    stats_.pnpMs += MsSince(start);
    if (!verified) continue;
    // T takes keyframe-camera coordinates to the query camera, so its inverse leads back to the
    // keyframe camera and rec.pose from there into the tracking frame. The product is therefore
    // the query camera's pose, and its order matters.
    const Eigen::Matrix4d P = rec.pose * T.partialPivLu().inverse();
    pose.create(4, 4, CV_64F);
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) pose.at<double>(r, col) = P(r, col);
    return true;
  }
  return false;
}

// A match survives only if it is clearly better than the runner-up: at ratio 0.75, distances 30
// and 50 pass (30 < 37.5), while 40 and 50 fail. A train set of one row yields no pairs and so no
// matches. Several query rows may still share one train row, as there is no cross-check.
std::vector<cv::DMatch> VSLAM_LoopCloser::MatchRatio(const cv::Mat& query, const cv::Mat& train,
                                                     float ratio) {
  std::vector<cv::DMatch> result;
  if (query.empty() || train.empty()) return result;
  // The Hamming norm needs bytes of the same width on both sides.
  if (query.type() != CV_8UC1 || train.type() != CV_8UC1 || query.cols != train.cols) return result;
  cv::BFMatcher matcher(cv::NORM_HAMMING, false);
  std::vector<std::vector<cv::DMatch>> knn;
  matcher.knnMatch(query, train, knn, 2);
  for (const auto& pair : knn)
    if (pair.size() == 2 && pair[0].distance < ratio * pair[1].distance) result.push_back(pair[0]);
  return result;
}

bool VSLAM_LoopCloser::VerifyPnP(const std::vector<cv::KeyPoint>& queryKeypoints,
                                 const KeyframeRecord& keyframe,
                                 const std::vector<cv::DMatch>& matches, Eigen::Matrix4d* T) const {
  if (!camera_ || keyframe.points.empty()) return false;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (const cv::DMatch& m : matches) {
    // trainIdx refers to the keyframe and queryIdx to the current image, following the argument
    // order in MatchRatio. A point without depth is stored as zero and would enter PnP as a false
    // position at the camera centre.
    if (m.trainIdx < 0 || static_cast<size_t>(m.trainIdx) >= keyframe.points.size() ||
        static_cast<size_t>(m.trainIdx) >= keyframe.pointValid.size() ||
        !keyframe.pointValid[m.trainIdx])
      continue;
    if (m.queryIdx < 0 || static_cast<size_t>(m.queryIdx) >= queryKeypoints.size()) continue;
    object.push_back(keyframe.points[m.trainIdx]);
    image.push_back(queryKeypoints[m.queryIdx].pt);
  }
  // Dropping points without depth can shrink the set below the earlier match gate, so the count is
  // tested again, here against 15.
  if (object.size() < static_cast<size_t>(std::max(6, minInliers_ / 2))) return false;

  // A malformed camera model makes OpenCV throw; that is a failed verification here.
  try {
    std::vector<cv::Point2f> rectified;
    // Passing R1 and P1 yields pixel coordinates in the rectified image. That is why PnP below
    // uses the left 3x3 block of P1 as camera matrix and zero distortion.
    cv::fisheye::undistortPoints(image, rectified, camera_->leftK, camera_->leftD, camera_->R1,
                                 camera_->P1);
    const cv::Mat cameraMatrix = camera_->P1(cv::Rect(0, 0, 3, 3)).clone();
    const cv::Mat noDistortion = cv::Mat::zeros(4, 1, CV_64F);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    // No initial guess, at most 100 iterations, a reprojection limit of 3 rectified pixels and
    // 0.99 confidence.
    const bool ok = cv::solvePnPRansac(object, rectified, cameraMatrix, noDistortion, rvec, tvec,
                                       false, 100, 3.0f, 0.99, inliers, cv::SOLVEPNP_ITERATIVE);
    if (!ok || static_cast<int>(inliers.size()) < minInliers_) return false;
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    // T is written only after the inlier test, so a failed verification leaves the caller's matrix
    // untouched.
    T->setIdentity();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) (*T)(r, c) = R.at<double>(r, c);
      (*T)(r, 3) = tvec.at<double>(r);
    }
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

bool VSLAM_LoopCloser::StopWorker() {
  if (worker_.joinable()) worker_.join();
  const bool wasRunning = workerRunning_.exchange(false);
  workerStopRequested_ = false;
  return wasRunning;
}

// The vocabulary, camera pointer and last statistics survive, so keyframes can be added again
// straight away. The worker is joined before the containers are cleared.
void VSLAM_LoopCloser::Reset() {
  StopWorker();
  database_.clear();
  insertionOrder_.clear();
  lastLoopTime_ = -1.0;
  lastLoopKeyframe_ = -1;
  loopCount_ = 0;
  attemptCount_ = 0;
  if (logOpen_) log_.close();
  if (candidateLogOpen_) candidateLog_.close();
  logOpen_ = false;
  candidateLogOpen_ = false;
}

std::string VSLAM_DefaultVocabularyPath() {
  // An environment path is returned without an existence check; LoadVocabulary reports it if it
  // cannot be opened.
  if (const char* env = std::getenv("ORVEL_VSLAM_VOCABULARY"); env && *env) return env;
  Dl_info info{};
  // dladdr names the loaded object containing this function: the shared library, or the program
  // itself when linked statically. If that fails, the bare file name is resolved against the
  // working directory.
  if (!dladdr(reinterpret_cast<void*>(&VSLAM_DefaultVocabularyPath), &info) || !info.dli_fname)
    return kVocabularyFileName;
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec).parent_path();
  const std::filesystem::path beside = dir / kVocabularyFileName;
  if (std::filesystem::exists(beside, ec)) return beside.string();
  // For a program in /opt/app/bin this looks in /opt/app/lib. If neither file exists, the path
  // beside the binary is returned, so the load message names that place.
  const std::filesystem::path libDir = dir.parent_path() / "lib" / kVocabularyFileName;
  if (std::filesystem::exists(libDir, ec)) return libDir.string();
  return beside.string();
}
