// Relocalisation after a tracking loss: a bounded database of keyframe records, bag-of-words
// candidate search, ratio-test matching and PnP RANSAC verification.
//
// Threading: every operation runs on the head-tracking thread (SetCamera under the system lock
// during a reset); the class has no lock of its own. Only the two worker flags are atomic.
#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvelhmd_6dof/bow_vocabulary.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"

class VSLAM_LoopCloser {
 public:
  // A keyframe of the database. Points are in the keyframe's (rectified left) camera frame, one
  // per keypoint with its validity flag; pose maps that camera frame into the tracking frame.
  struct KeyframeRecord {
    int32_t id = -1;
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    bow::BowVector bowVector;
    std::vector<cv::Point3f> points;
    std::vector<uint8_t> pointValid;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  };

  // Figures of the last Relocalize call, for diagnostics and benchmarks.
  struct RelocalizeStats {
    int candidates = 0;   // keyframes scoring above the threshold
    int tried = 0;        // candidates whose descriptors were matched
    int pnpAttempts = 0;  // candidates with enough matches for PnP
    double transformMs = 0, scoringMs = 0, matchingMs = 0, pnpMs = 0;
  };

  static constexpr size_t kMaxKeyframes = 300;
  static constexpr int kMaxCandidates = 5;
  static constexpr float kMatchRatio = 0.75f;

  // Loads the vocabulary when the path is not empty.
  VSLAM_LoopCloser(const std::string& vocabularyPath, double candidateScoreFactor,
                   double secondFactor);
  ~VSLAM_LoopCloser();
  VSLAM_LoopCloser(const VSLAM_LoopCloser&) = delete;
  VSLAM_LoopCloser& operator=(const VSLAM_LoopCloser&) = delete;

  // Reads a vocabulary; the loaded flag becomes the result. A failure writes one line to
  // standard output and leaves relocalisation off (the database is kept).
  bool LoadVocabulary(const std::string& path);
  bool VocabularyLoaded() const { return vocabularyLoaded_; }
  const bow::Vocabulary& Vocabulary() const { return vocabulary_; }

  // Null: false, the previous camera stays. Otherwise stores the (non-owning) pointer. Query
  // keypoints are undistorted with its left K, D, R1 and P1.
  bool SetCamera(const VSLAM_StereoCamera* camera);

  // Adds (or replaces) a keyframe record, in the types of a stereo frame: keypoints,
  // descriptors, points (left rectified camera frame) and hasDepth are per keypoint; a point is
  // read only where its flag is non-zero. pose maps the left rectified camera into the tracking
  // frame. The database keeps the newest
  // kMaxKeyframes records; the oldest leaves first. False, and nothing stored, without a
  // vocabulary or when the descriptors do not fit it.
  bool AddKeyframe(int32_t id, const std::vector<cv::KeyPoint>& keypoints,
                   const cv::Mat& descriptors, const std::vector<Eigen::Vector3d>& points,
                   const std::vector<int32_t>& hasDepth, const Eigen::Matrix4d& pose);
  size_t KeyframeCount() const { return database_.size(); }

  // The current left camera's camera-to-tracking-frame pose (4x4 CV_64F) from the keypoints and
  // descriptors of the left image. Every failure returns false with an empty pose; descriptors
  // of another type or width than the vocabulary's are a failure, not an error.
  bool Relocalize(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors,
                  cv::Mat& pose);
  const RelocalizeStats& LastStats() const { return stats_; }

  // Brute-force Hamming 2-NN with a ratio test; (query, train, distance) in query order.
  static std::vector<cv::DMatch> MatchRatio(const cv::Mat& query, const cv::Mat& train,
                                            float ratio);
  // PnP RANSAC of the keyframe's points against the matched query keypoints; on success T maps
  // keyframe-camera coordinates into the query camera.
  bool VerifyPnP(const std::vector<cv::KeyPoint>& queryKeypoints, const KeyframeRecord& keyframe,
                 const std::vector<cv::DMatch>& matches, Eigen::Matrix4d* T) const;

  // Joins the worker thread if there is one, clears both flags, returns the first's old value.
  bool StopWorker();
  // Stops the worker, empties the database and the bookkeeping, closes the log streams.
  void Reset();

 private:
  double candidateScoreFactor_;
  int minInliers_ = 30;
  double secondFactor_;  // stored only

  bow::Vocabulary vocabulary_;
  bool vocabularyLoaded_ = false;
  const VSLAM_StereoCamera* camera_ = nullptr;

  std::unordered_map<int32_t, KeyframeRecord> database_;
  std::deque<int32_t> insertionOrder_;  // oldest first

  std::thread worker_;
  std::atomic<bool> workerRunning_{false};
  std::atomic<bool> workerStopRequested_{false};

  std::ofstream log_;           // "loopcloser_log.csv", never opened
  std::ofstream candidateLog_;  // "loopcloser_candidates.csv", never opened
  bool logOpen_ = false;
  bool candidateLogOpen_ = false;

  // Bookkeeping that only Reset writes.
  double lastLoopTime_ = -1.0;
  int32_t lastLoopKeyframe_ = -1;
  int loopCount_ = 0;
  int attemptCount_ = 0;

  RelocalizeStats stats_;
};

// The vocabulary the system hands the loop closer: $ORVEL_VSLAM_VOCABULARY when set and not empty,
// else "vslam_vocabulary.fbow" beside the library (or, in a program linked statically in the build
// tree, in the lib folder beside its bin folder).
std::string VSLAM_DefaultVocabularyPath();
