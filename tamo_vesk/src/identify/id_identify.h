// LED identification of a hand the engine does not track: geometric-hashing codes of blob
// quadruples looked up in the coding table, candidate poses by PnP, ranking by reprojection, and
// per-hand hypothesis tracks verified against the controller's IMU over two or three frames.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/camera_group.h"
#include "core/preintegration.h"
#include "core/tracking_records.h"
#include "identify/coding_table.h"

namespace tamo_hand {
namespace common {

// The LED model of one hand: points and normals in the model frame, and the grip extrinsic
// (hand-from-model, 4x4). Shared read-only through std::shared_ptr.
struct HandleMode {
  HandleMode(const std::vector<cv::Point3d>& points, const std::vector<cv::Point3d>& normals,
             const Eigen::Matrix4d& gripExtrinsic)
      : ledPoints(points), ledNormals(normals), grip(gripExtrinsic) {}
  std::vector<cv::Point3d> ledPoints;
  std::vector<cv::Point3d> ledNormals;
  Eigen::Matrix4d grip = Eigen::Matrix4d::Identity();
};

}  // namespace common

// True when R is a proper rotation (finite entries, ||R R^T - I||_F < 1e-10, det > 0, finite
// logarithm); then rotationVector holds its logarithm. Otherwise R is dumped under label and
// rotationVector is left as it was.
bool CheckRotationMatrix(const Eigen::Matrix3d& R, const char* label,
                         Eigen::Vector3d& rotationVector);
// Four engine log lines: determinant and orthogonality error, then the three rows (%.17g).
void DumpRotationMatrix(const char* label, const Eigen::Matrix3d& R);

// The best candidate of a hand's newest frame.
struct IdentHandResult {
  bool valid = false;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world-from-hand
  uint64_t count = 0;                                  // hypothesis support
};

// One frame of a hypothesis track, and an element of a verified result.
struct IdentRecord {
  bool imuConsistent = false;
  uint64_t time = ~uint64_t(0);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();      // world-from-hand
  Eigen::Matrix4d headPose = Eigen::Matrix4d::Identity();  // world-from-rig
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();      // world, m/s
  IdIdentifyInput input;
  std::vector<std::vector<uint8_t>> ledIds;  // per camera and pixel point, 255 for none
  std::vector<std::shared_ptr<PreIntegrationMeasurement>> imuWindows;
  std::vector<cv::Mat> images;  // shallow copies: they share the input's pixels
};

struct IdentTrack {
  std::deque<IdentRecord> frames;  // oldest first, at most 3
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

// The code of one point quadruple.
struct QuadCode {
  uint64_t key = 0;                 // bytes 0-5: angle and radius bins of the 3 other points
  std::vector<uint8_t> pointOrder;  // quadruple indices: reference first, then code order
};

struct LedPair {
  uint8_t point = 0;
  uint8_t led = 0;
  uint64_t mask = 0;
};

// Bit (point mod 64) or bit ((LED - 16) mod 64), a true modulo: LEDs 0..15 give bits 48..63.
uint64_t LedPairMask(uint8_t point, uint8_t led);

struct LedHypothesis {
  uint64_t mask = 0;
  std::vector<LedPair> pairs;
  std::map<uint8_t, uint8_t> pointMap;  // point -> LED
  std::map<uint8_t, uint8_t> ledMap;    // LED -> point
  uint64_t support = 0;
  // Appends the pair unless its mask equals that of a pair already held, or its point or LED is
  // already assigned. True when added.
  bool AddPair(uint8_t point, uint8_t led);
};

// Merges b into a when at least 3 of b's LEDs agree; same = b adds nothing. False (a unchanged)
// when fewer agree or b gives a point that a assigns to another LED.
bool MergeHypothesis(LedHypothesis& a, const LedHypothesis& b, bool& same);
void GatherBearings(const std::vector<Eigen::Vector3d>& bearings,
                    const std::vector<uint8_t>& quadruple, std::vector<Eigen::Vector3d>& out);

struct IdentCandidate {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world-from-hand
  std::set<uint8_t> leds;
};
using CandidateMap = std::multimap<uint64_t, IdentCandidate>;

struct MatchInfo {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world-from-hand
  std::vector<std::vector<uint8_t>> ledIds;
  double cost = 0.0;
  uint64_t support = 0;
};

class MatchInfoVector : public std::vector<MatchInfo> {
 public:
  // Replaces an element within 0.05 m and 0.17 rad of m when m is cheaper (keeping the larger
  // support), drops m when it is not; otherwise appends m.
  void PushBackIfNoSame(const MatchInfo& m);
};
using CandidateRanking = std::map<uint64_t, MatchInfoVector>;  // by assigned count

// Used only from the engine's camera thread; holds no lock.
class IdIdentify {
 public:
  static constexpr uint8_t kNoLed = 255;

  // Loads the table; a missing, unreadable or malformed table ends the process (exit code -2).
  IdIdentify(const std::string& codingTablePath, std::shared_ptr<common::CameraGroup> cameraGroup,
             const std::vector<std::shared_ptr<common::HandleMode>>& models);
  virtual ~IdIdentify() = default;

  void LoadCodingTable(const std::string& path);

  static std::vector<std::vector<uint8_t>> EnumerateQuadruples(size_t n);
  // Codes of four bearings (unit vectors); quadruple names them. Bearings that give no
  // direction or a degenerate reference give no code.
  static std::vector<QuadCode> ComputeCodes(const std::vector<Eigen::Vector3d>& bearings,
                                            const std::vector<uint8_t>& quadruple, double angleStep,
                                            double radiusScale);
  // False (no code) when the reference radius is zero or a bin is not finite.
  static bool ComputeCode(const std::vector<Eigen::Vector3d>& rotated,
                          const std::pair<size_t, double>& reference,
                          const std::vector<uint8_t>& quadruple, double angleStep,
                          double radiusScale, QuadCode& out);
  std::vector<LedHypothesis> BuildHypotheses(const std::vector<Eigen::Vector3d>& bearings,
                                             uint8_t hand) const;
  // Refines m.pose against every identified LED; leaves it as it was when a rotation is not
  // proper.
  void RefineMatch(const IdIdentifyInput& input, uint8_t hand, const Eigen::Matrix4d& headPose,
                   MatchInfo& m) const;

  CandidateMap GenerateCandidates(const std::vector<Eigen::Vector2d>& points, uint8_t hand,
                                  uint8_t camera, const Eigen::Matrix4d& headPose) const;
  CandidateMap GenerateAllCandidates(const std::vector<std::vector<Eigen::Vector2d>>& lists,
                                     uint8_t hand, const Eigen::Matrix4d& headPose);
  // T is rig-from-hand. referenceSet may be null.
  uint64_t AssignLedIds(const std::vector<std::vector<Eigen::Vector2d>>& pixels, uint8_t hand,
                        const Eigen::Matrix4d& T, bool limitFlag,
                        const std::set<uint8_t>* referenceSet,
                        std::vector<std::vector<uint8_t>>& ids, double& cost) const;
  CandidateRanking RankCandidates(const std::vector<std::vector<Eigen::Vector2d>>& pixels,
                                  uint8_t hand, const Eigen::Matrix4d& headPose,
                                  const CandidateMap& candidates, bool referenceFlag) const;
  std::vector<Eigen::Matrix4d> FilterCandidateStates(
      const std::vector<std::vector<Eigen::Vector2d>>& pixels, const IdIdentifyInput& input,
      uint8_t hand, const Eigen::Matrix4d& headPose, const CandidateMap& candidates) const;
  static int VoteHand(const CandidateRanking& ranking0, const CandidateRanking& ranking1);

  bool ProcessOnce(const IdIdentifyInput& input, const uint8_t& hand,
                   const Eigen::Matrix4d& headPose, std::vector<IdentRecord>& records);
  // Candidate world-from-hand poses of a frame, highest support first.
  virtual std::vector<Eigen::Matrix4d> CollectCandidates(const IdIdentifyInput& input, uint8_t hand,
                                                         const Eigen::Matrix4d& headPose);
  std::vector<IdentRecord> VerifyTrack(const IdentTrack& track, uint8_t hand) const;

  // The specific force of a resting accelerometer, world frame.
  static const Eigen::Vector3d kGravity;

  CodingTable codingTable;
  std::vector<std::vector<IdentTrack>> trackLists;
  std::shared_ptr<common::CameraGroup> cameraGroup;
  std::vector<std::shared_ptr<common::HandleMode>> models;
  std::vector<IdentHandResult> handResults;

 private:
  const common::HandleMode* Model(uint8_t hand) const;
};

}  // namespace tamo_hand
