// Single-camera pose scoring: LED identities and the pose of one hand controller from the blobs
// of one camera image, by a view table, a small blob tree, enumerated id hypotheses and PnP.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

namespace tamo_hand {

// The facing LEDs of a projected model: every LED whose cosine is below threshold, in ascending
// order of cosine (first on ties); ids are index + 1.
void SelectFacingLeds(const std::vector<cv::KeyPoint>& keypoints, const std::vector<float>& cosines,
                      float threshold, std::vector<cv::KeyPoint>& selected,
                      std::vector<int>& selectedIds);
// Rotation vector to float quaternion (w, x, y, z) and back.
void RvecToQuaternion(const double rvec[3], float q[4]);
void QuaternionToRvec(float w, float x, float y, float z, double rvec[3]);

// One enumerated assignment of LED ids to the ordered blobs, with the per-blob pixel distance
// between the blob and its LED (0 for the first blob).
struct IdHypothesis {
  std::vector<int> ids;
  std::vector<float> distances;
};

// The hypothesis to solve: the first of minimum cost, or the runner-up when the two are within
// 3 px (or 10 %), differ in one LED and the runner-up's LED faces the camera at least as much.
// cosines holds the facing cosine of each LED (index id - 1). -1 when the list is empty.
int ChooseHypothesis(const std::vector<IdHypothesis>& hypotheses, const float cosines[15]);
// Angle in degrees between two rotation vectors, as the scorer measures it.
double RotationChangeDeg(const double rvecSeed[3], const double rvecSolved[3]);
// Visibility threshold of a chosen LED after PnP, by the distance of the hand in cm.
float FinalVisibilityThreshold(double distanceCm);
// The error of a solution: reprojection error, +100 when a chosen LED is not visible, +200 when
// the rotation moved more than 15.22 degrees from the seed.
double PenalisedError(double reprojectionError, double visibleCheck, double rotationChangeDeg);
// The acceptance test on the second pass's values.
bool HandAccepted(double error, double distanceCm, int blobCount, double visibleCheck);

// View table: the model origin (cm) and the mean pixel of the facing LEDs, for 33 x 33 directions
// at 75 cm; index 33 j + i, azimuth 170 - 5 j, polar angle 170 - 5 i degrees.
struct ViewTable {
  static constexpr int kSide = 33;
  static constexpr int kSize = kSide * kSide;
  float viewX[kSize], viewY[kSize], viewZ[kSize], viewU[kSize], viewV[kSize];
};

// Works in centimetres. Built once with camera 0 and both hands' LED models; every
// EstimateHandPoses call replaces the current camera, pose and the touched per-hand state.
// Keeps working state between calls: one instance must stay on one thread (the camera path).
// Not copied.
class Arithmetic_Id2 {
 public:
  static constexpr int kModelLeds = 15;
  // The enumeration stops, and counts as finding no hypothesis, once it has stored this many
  // hypotheses or visited this many partial paths. A normal layout stays far below both; a layout
  // that leaves no visible LED for the deeper blobs makes every LED a candidate at each level.
  static constexpr size_t kMaxHypotheses = 10000;
  static constexpr size_t kMaxVisitedPaths = 100000;

  // positions and normals: per hand (index 0 hand 1), metres and unit vectors. A hand model of
  // another size than 15 LEDs (positions or normals) is refused: the object is built, logs the
  // refusal once, and every search ends with no hypothesis.
  Arithmetic_Id2(const std::vector<cv::Point3d> positions[2],
                 const std::vector<cv::Point3d> normals[2], const cv::Mat& cameraMatrix,
                 const cv::Mat& distortion);
  virtual ~Arithmetic_Id2() = default;
  Arithmetic_Id2(const Arithmetic_Id2&) = delete;
  Arithmetic_Id2& operator=(const Arithmetic_Id2&) = delete;

  // Solves the requested hands (flags) from the blobs labelled 0 (hand 1) / 1 (hand 2).
  // Translations in cm; rvec1/rvec2 are the seed in and the rotation out; labels and ids are
  // rewritten for accepted hands; found and score are written only on acceptance.
  virtual void EstimateHandPoses(const cv::Mat& image, int solveHand1, int solveHand2, float& t1x,
                                 float& t1y, float& t1z, double rvec1[3], float& t2x, float& t2y,
                                 float& t2z, double rvec2[3],
                                 const std::vector<cv::KeyPoint>& blobs, std::vector<int>& labels,
                                 std::vector<int>& ids, const cv::Mat& cameraMatrix,
                                 const cv::Mat& distortion, int& found1, int& found2,
                                 float distance, float& score1, float& score2);

  void OrderBlobs(const std::vector<cv::KeyPoint>& blobs, std::vector<cv::KeyPoint>& ordered,
                  std::vector<int>& parents);
  // false (and nothing written) when there is no hypothesis or the search hit its cap.
  bool SolveIdsAndPose(const std::vector<cv::KeyPoint>& ordered, const std::vector<int>& parents,
                       int type, double tx, double ty, double tz, const double rvecSeed[3],
                       double& visibleCheck, double& error, double& rotationChange, double& txOut,
                       double& tyOut, double& tzOut, double rvecOut[3],
                       std::vector<cv::KeyPoint>& blobsOut, std::vector<int>& idsOut);
  void ChildCandidates(int parentLedId, int parentBlob, int childBlob, std::vector<int>& ids,
                       std::vector<float>& distances, float tolerance);
  void ProjectModel(double tx, double ty, double tz, const double rvec[3],
                    std::vector<cv::KeyPoint>& keypoints, std::vector<float>& cosines);
  void ProjectPoint(const cv::Point3f& point, cv::Point2f& pixel);

  bool ModelsUsable() const { return modelsUsable_; }
  const ViewTable& View() const { return view_; }
  // Of the last SolveIdsAndPose: hypotheses stored, paths visited, and whether the cap ended it.
  size_t LastHypothesisCount() const { return hypotheses_.size(); }
  size_t LastVisitedPaths() const { return visitedPaths_; }
  bool LastSearchCapped() const { return searchCapped_; }
  // Facing cosines at the current pose (index id - 1).
  const float* Cosines() const { return cosines_; }

 private:
  struct HandWork {
    std::vector<cv::KeyPoint> blobs, ordered, acceptedBlobs;
    std::vector<int> parents, acceptedIds;
    int accepted = 0;  // 1 for hand 1, 2 for hand 2
    double seed[3] = {0, 0, 0};
    double t[3] = {0, 0, 0};
    double rvec[3] = {0, 0, 0};
    double score = 99.0;
  };

  void ComputeCosines();
  void SelectModel(int type);
  void ProjectVisible();
  void Enumerate(size_t k, const std::vector<int>& parents, float tolerance);
  void BuildViewTable();

  std::vector<cv::KeyPoint> projected_ = std::vector<cv::KeyPoint>(kModelLeds);
  float cosines_[kModelLeds] = {};
  int visible_[kModelLeds] = {};
  std::vector<IdHypothesis> hypotheses_;
  IdHypothesis path_;
  size_t visitedPaths_ = 0;
  bool searchCapped_ = false;
  std::vector<cv::Point2d> orderedPoints_;
  std::vector<cv::Point3d> chosenModelPoints_;
  std::vector<cv::KeyPoint> ordered_;
  std::vector<int> parents_;
  float rotation_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cv::Mat pnpRvec_, pnpTvec_;  // of the last solve
  cv::Mat cameraMatrix_, pinholeDistortion_, fisheyeDistortion_;
  const std::vector<cv::Point3d>* workPositions_ = nullptr;
  const std::vector<cv::Point3d>* workNormals_ = nullptr;
  std::vector<cv::Point3d> positions_[2], normals_[2];
  ViewTable view_{};
  HandWork hands_[2];
  double rvec_[3] = {0, 0, 0};
  double t_[3] = {0, 0, 0};
  bool modelsUsable_ = false;
};

}  // namespace tamo_hand
