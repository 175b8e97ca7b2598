// Candidate hand poses from LED-id hypotheses (PnP), their scoring by reprojection, ranking,
// filtering and the hand vote.
#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/calib3d.hpp>

#include "core/engine_log.h"
#include "identify/id_identify.h"
#include "identify/so3.h"

namespace tamo_hand {
namespace {

// Bounds the hypothesis search: points past the eighth of a camera's list do not seed poses,
// though AssignLedIds still scores its whole pixel list.
constexpr size_t kMaxPointsPerCamera = 8;
constexpr double kMaxCandidateDistance = 2.0;  // m
constexpr double kAssignRadius = 15.0;         // pixels
// Added to a distance that is already a map key in AssignLedIds, so equal distances do not
// overwrite each other: a second pair at 3.0 pixels is stored at 3.01, a third at 3.02, and the
// shifted value enters the cost.
constexpr double kTieStep = 0.01;              // pixels
constexpr double kOffAxisLimit = 75.0;         // degrees
constexpr double kSameDistance = 0.05;         // m
constexpr double kSameAngle = 0.17;            // rad

// The clamp absorbs rounding: a cosine of 1.0000000000000002 would otherwise give NaN instead of 0
// degrees.
double AcosDeg(double c) { return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / M_PI; }

// True when a and b are the same pose (0.05 m, 0.17 rad) by the rotation check.
bool SamePose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, const char* label) {
  // The position test comes first, so distant poses never reach the rotation check, which logs a
  // matrix it refuses.
  if ((a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm() > kSameDistance) return false;
  Eigen::Vector3d w;
  const Eigen::Matrix3d D = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  // The length of the relative rotation's logarithm is the angle between the poses. A failed check
  // counts as different, so such a pose is kept apart rather than merged.
  return CheckRotationMatrix(D, label, w) && w.norm() <= kSameAngle;
}

}  // namespace

// Turns one camera's points, given in normalized image coordinates, into world-from-hand poses:
// hypotheses pair points with LEDs, PnP solves each one, and every plausible solution is stored
// under the support of its hypothesis.
CandidateMap IdIdentify::GenerateCandidates(const std::vector<Eigen::Vector2d>& points,
                                            uint8_t hand, uint8_t camera,
                                            const Eigen::Matrix4d& headPose) const {
  CandidateMap out;
  const common::HandleMode* model = Model(hand);
  if (points.size() < 4 || !model) return out;
  std::vector<Eigen::Vector3d> bearings;
  for (size_t i = 0; i < points.size() && i < kMaxPointsPerCamera; ++i) {
    // The point lies on the plane z = 1, so its unit ray is the normalized (x, y, 1).
    bearings.push_back(Eigen::Vector3d(points[i].x(), points[i].y(), 1.0).normalized());
  }
  // Rig-from-camera. With no camera group the camera frame is taken as the rig frame.
  const Eigen::Matrix4d E =
      cameraGroup ? cameraGroup->GetExtrinsic(camera) : Eigen::Matrix4d::Identity();
  // PnP yields camera-from-model, while the tracks and scoring work with the hand frame; the
  // inverse grip (model-from-hand) closes that gap.
  const Eigen::Matrix4d Minv = so3::RigidInverse(model->grip);
  for (const auto& hypothesis : BuildHypotheses(bearings, hand)) {
    if (hypothesis.pairs.size() < 4) continue;  // three pairs give no solution
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    IdentCandidate candidate;
    bool usable = true;
    for (const auto& pair : hypothesis.pairs) {
      // A table record may name an LED the model does not have.
      if (pair.led >= model->ledPoints.size() || pair.point >= points.size()) {
        usable = false;
        break;
      }
      // Object and image points are appended together, since PnP matches them by index.
      object.push_back(model->ledPoints[pair.led]);
      image.emplace_back(points[pair.point].x(), points[pair.point].y());
      candidate.leds.insert(pair.led);
    }
    if (!usable) continue;
    std::vector<cv::Mat> rvecs, tvecs;
    try {
      // The points are already normalized, hence the identity camera matrix and no distortion.
      // AP3P takes exactly four pairs here and may return several solutions; larger sets go to
      // EPNP.
      cv::solvePnPGeneric(object, image, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rvecs, tvecs,
                          false, object.size() == 4 ? cv::SOLVEPNP_AP3P : cv::SOLVEPNP_EPNP);
    } catch (const cv::Exception& e) {
      EngineLog("%s warn:PnP failed: %s\n", "IdIdentify", e.what());
      // An OpenCV failure costs this hypothesis alone; the remaining ones are still tried.
      continue;
    }
    for (size_t s = 0; s < rvecs.size() && s < tvecs.size(); ++s) {
      cv::Mat rvec, tvec;
      rvecs[s].convertTo(rvec, CV_64F);
      tvecs[s].convertTo(tvec, CV_64F);
      const Eigen::Vector3d t(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
      // Rejects a model origin behind the camera. The negated comparison also catches a NaN depth,
      // which `t.z() <= 0.0` would let through.
      if (!(t.z() > 0.0) || !t.allFinite()) continue;
      if (t.norm() > kMaxCandidateDistance) continue;
      cv::Mat Rcv;
      cv::Rodrigues(rvec, Rcv);
      Eigen::Matrix4d C = Eigen::Matrix4d::Identity();
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) C(r, c) = Rcv.at<double>(r, c);
      C.topRightCorner<3, 1>() = t;
      if (!C.allFinite()) continue;
      // Read from right to left: hand to model, model to camera, camera to rig, rig to world.
      candidate.pose = headPose * E * C * Minv;
      if (!candidate.pose.allFinite()) continue;  // a broken head pose gives no candidate
      // The multimap keeps all solutions, including those of equal support, in ascending order of
      // support.
      out.emplace(hypothesis.support, candidate);
    }
  }
  return out;
}

// Pools the candidates of all cameras for one hand and records the strongest in handResults. List
// position is the camera index, which must fit in a uint8_t, hence the bound of 256.
CandidateMap IdIdentify::GenerateAllCandidates(
    const std::vector<std::vector<Eigen::Vector2d>>& lists, uint8_t hand,
    const Eigen::Matrix4d& headPose) {
  CandidateMap all;
  for (size_t c = 0; c < lists.size() && c < 256; ++c) {
    if (lists[c].size() < 4) continue;
    for (auto& entry : GenerateCandidates(lists[c], hand, uint8_t(c), headPose))
      all.insert(std::move(entry));
  }
  if (!all.empty() && hand < handResults.size()) {
    // The last element has the highest support; among equals it is the one inserted last. When
    // there are no candidates, the stored result is left as it was.
    const auto& last = *all.rbegin();
    handResults[hand] = IdentHandResult{true, last.second.pose, last.first};
  }
  return all;
}

// Projects the LEDs that face each camera at pose T and pairs them with pixel points, nearest
// first. Returns the number of pairs. ids is rebuilt, but cost is added to, so the caller must
// start it at zero.
uint64_t IdIdentify::AssignLedIds(const std::vector<std::vector<Eigen::Vector2d>>& pixels,
                                  uint8_t hand, const Eigen::Matrix4d& T, bool limitFlag,
                                  const std::set<uint8_t>* referenceSet,
                                  std::vector<std::vector<uint8_t>>& ids, double& cost) const {
  const double viewLimit = limitFlag ? 85.0 : 90.0;
  ids.assign(pixels.size(), {});
  std::vector<uint64_t> counters(pixels.size(), 0);
  const common::HandleMode* model = Model(hand);
  uint64_t total = 0;
  for (size_t c = 0; c < pixels.size(); ++c) {
    // Done before the skips below, so ids has the shape of pixels even for a camera that cannot be
    // used.
    ids[c].assign(pixels[c].size(), kNoLed);
    if (!model || !cameraGroup || c > 255) continue;
    const auto camera = cameraGroup->GetCamera(uint8_t(c));
    if (!camera) continue;
    // Undoes the camera's place on the rig after T and the grip have carried the model into the
    // rig frame.
    const Eigen::Matrix4d camFromModel =
        so3::RigidInverse(cameraGroup->GetExtrinsic(uint8_t(c))) * T * model->grip;
    const Eigen::Matrix3d R = camFromModel.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = camFromModel.topRightCorner<3, 1>();
    std::map<uint8_t, Eigen::Vector2d> kept;
    // Keeps the index valid in both arrays and below 255, the value that marks a point without an
    // LED.
    const size_t leds =
        std::min({model->ledPoints.size(), model->ledNormals.size(), size_t(kNoLed)});
    for (size_t i = 0; i < leds; ++i) {
      const auto& lp = model->ledPoints[i];
      const auto& ln = model->ledNormals[i];
      const Eigen::Vector3d p = R * Eigen::Vector3d(lp.x, lp.y, lp.z) + t;
      const Eigen::Vector3d n = R * Eigen::Vector3d(ln.x, ln.y, ln.z);
      if (p.z() < 0) continue;
      // Angle between the LED's normal and the direction from the LED back to the camera, which is
      // -p. With p = (0, 0, 0.5), a normal of (0, 0, -1) gives 0 degrees and one of (0, 0, 1)
      // gives 180, so an LED facing away is dropped.
      const double view = AcosDeg(-n.dot(p) / (n.norm() * p.norm()));
      const double offAxis = AcosDeg(p.z() / p.norm());
      if (!(view <= viewLimit) || !(offAxis <= kOffAxisLimit)) continue;  // NaN fails too
      double pixel[2];
      camera->Project(p.data(), pixel);
      if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) continue;
      kept[uint8_t(i)] = Eigen::Vector2d(pixel[0], pixel[1]);
    }
    if (kept.empty()) continue;
    // Ordered by distance, so the walk below meets the closest pairs first.
    std::map<double, std::pair<size_t, uint8_t>> byDistance;
    for (size_t k = 0; k < pixels[c].size(); ++k) {
      for (const auto& [led, projection] : kept) {
        double d = (pixels[c][k] - projection).norm();
        if (!(d <= kAssignRadius)) continue;
        while (byDistance.count(d)) d += kTieStep;
        byDistance.emplace(d, std::make_pair(k, led));
      }
    }
    std::vector<bool> pointUsed(pixels[c].size(), false);
    std::set<uint8_t> ledUsed;
    for (const auto& [d, pair] : byDistance) {
      const auto [k, led] = pair;
      // A point and an LED each take part in one pair at most per camera. With A-5 at 2 pixels,
      // B-5 at 3 and B-6 at 9, A takes LED 5, B falls back to LED 6, and the cost grows by 11.
      if (pointUsed[k] || ledUsed.count(led)) continue;
      ids[c][k] = led;
      cost += d;
      pointUsed[k] = true;
      ledUsed.insert(led);
      ++total;
      if (referenceSet && referenceSet->count(led)) ++counters[c];
    }
  }
  if (referenceSet) {
    const uint64_t most =
        counters.empty() ? 0 : *std::max_element(counters.begin(), counters.end());
    // With a reference set, at least one camera alone must have matched four of its LEDs; three in
    // each of two cameras is not enough. ids and cost stay filled even when 0 is returned.
    if (most < 4) return 0;
  }
  return total;
}

// The first element with the same pose settles the outcome; later elements are not compared.
void MatchInfoVector::PushBackIfNoSame(const MatchInfo& m) {
  for (auto& e : *this) {
    if (!SamePose(m.pose, e.pose, "MatchInfoVector::PushBackIfNoSame")) continue;
    if (e.cost > m.cost) {
      // Taken before the overwrite, which would lose the old support. An element with cost 12 and
      // support 3 met by m with cost 9 and support 2 ends with cost 9 and support 3.
      const uint64_t support = std::max(e.support, m.support);
      e = m;
      e.support = support;
    }
    return;
  }
  push_back(m);
}

// Scores each candidate over all cameras and groups the results by the number of assigned LEDs.
// Duplicates are merged within a group, so the same pose may appear under two different counts.
CandidateRanking IdIdentify::RankCandidates(const std::vector<std::vector<Eigen::Vector2d>>& pixels,
                                            uint8_t hand, const Eigen::Matrix4d& headPose,
                                            const CandidateMap& candidates,
                                            bool referenceFlag) const {
  CandidateRanking ranking;
  // Candidate poses are in the world frame, while AssignLedIds expects rig-from-hand.
  const Eigen::Matrix4d Hinv = so3::RigidInverse(headPose);
  for (const auto& [support, candidate] : candidates) {
    // A fresh record per candidate gives AssignLedIds a zero cost to add to.
    MatchInfo m;
    m.pose = candidate.pose;
    m.support = support;
    // The flag both narrows the viewing limit to 85 degrees and requires matches among the LEDs
    // the candidate was solved from.
    const uint64_t n = AssignLedIds(pixels, hand, Hinv * candidate.pose, referenceFlag,
                                    referenceFlag ? &candidate.leds : nullptr, m.ledIds, m.cost);
    if (n <= 3) continue;
    auto it = ranking.find(n);
    if (it == ranking.end()) {
      ranking[n].push_back(std::move(m));
    } else {
      it->second.PushBackIfNoSame(m);
    }
  }
  for (auto& [n, vec] : ranking) {
    // Within a group, higher support wins and the lower cost breaks ties; full ties keep their
    // order of insertion.
    std::stable_sort(vec.begin(), vec.end(), [](const MatchInfo& a, const MatchInfo& b) {
      if (a.support != b.support) return a.support > b.support;
      return a.cost < b.cost;
    });
  }
  return ranking;
}

// Refines the best ranked poses and returns the distinct ones, highest support first.
std::vector<Eigen::Matrix4d> IdIdentify::FilterCandidateStates(
    const std::vector<std::vector<Eigen::Vector2d>>& pixels, const IdIdentifyInput& input,
    uint8_t hand, const Eigen::Matrix4d& headPose, const CandidateMap& candidates) const {
  const CandidateRanking ranking = RankCandidates(pixels, hand, headPose, candidates, false);
  std::multimap<uint64_t, Eigen::Matrix4d> accepted;
  for (auto level = ranking.rbegin(); level != ranking.rend(); ++level) {
    // Levels run from the most assigned LEDs down, and each contributes at most its two best
    // matches.
    for (size_t i = 0; i < level->second.size() && i < 2; ++i) {
      MatchInfo m = level->second[i];
      RefineMatch(input, hand, headPose, m);
      bool same = false;
      // Compared after refinement, because two separate candidates can converge to one pose. The
      // earlier one, from an equal or higher count, stays.
      for (const auto& [support, pose] : accepted) {
        if (SamePose(m.pose, pose, "IdIdentify::FilterCandidateStates")) {
          same = true;
          break;
        }
      }
      if (!same) accepted.emplace(m.support, m.pose);
    }
  }
  std::vector<Eigen::Matrix4d> out;
  // Reading backwards puts the highest support first; among equal supports the pose accepted last
  // leads.
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) out.push_back(it->second);
  return out;
}

// Compares the strongest match of each hand and returns 0 or 1 for the hand, or INT_MAX when the
// evidence does not decide.
int IdIdentify::VoteHand(const CandidateRanking& ranking0, const CandidateRanking& ranking1) {
  struct Best {
    bool found = false;
    double n = 0, cost = 0, support = 0;
  };
  const auto best = [](const CandidateRanking& ranking) {
    Best b;
    uint64_t support = 0;
    for (auto level = ranking.rbegin(); level != ranking.rend(); ++level) {
      for (const auto& m : level->second) {
        // The strict comparison keeps the first match of a given support, which comes from the
        // highest count because levels are walked downwards.
        if (!b.found || m.support > support) {
          b = {true, double(level->first), m.cost, double(m.support)};
          support = m.support;
        }
      }
    }
    return b;
  };
  const Best b0 = best(ranking0), b1 = best(ranking1);
  if (!b0.found && !b1.found) return INT_MAX;
  // With one hand present, its mean error per assigned point must be low enough: 5 points at cost
  // 4 give 0.8 and pass, at cost 6 give 1.2 and do not. From 7 points on the bound is 3.5, so 8
  // points at cost 24 pass.
  const auto single = [](const Best& b, int answer) {
    const double e = b.cost / b.n;
    if (b.support < 3) return INT_MAX;
    if (b.n < 7 && e < 1.0) return answer;
    if (b.n >= 7 && e < 3.5) return answer;
    return INT_MAX;
  };
  if (!b1.found) return single(b0, 0);
  if (!b0.found) return single(b1, 1);
  const double S0 = b0.support, S1 = b1.support, N0 = b0.n, N1 = b1.n;
  const double E0 = b0.cost / N0, E1 = b1.cost / N1, W0 = S0 * N0, W1 = S1 * N1;
  if (S0 < 3 && S1 < 3) return INT_MAX;
  // The last resort for hand 1: its mean error must be less than 1/2.5 of hand 0's.
  const int r = E0 > 2.5 * E1 ? 1 : INT_MAX;
  if (S0 <= 4 && S1 <= 4) {
    // With little support on both sides, support times count decides. Supports 3 and 4 with counts
    // 6 and 8 give 18 and 32; 18 * 1.75 = 31.5, so hand 1 wins.
    if (W0 * 1.75 <= W1) return 1;
    if (W0 >= 1.75 * W1) return 0;
    if (S0 != S1 || W0 != W1) return INT_MAX;
    if (E1 > 2.5 * E0) return 0;
    return r;
  }
  // Order matters: a clear lead in support comes before the products. Supports 6 and 4 with counts
  // 4 and 10 give hand 0 here, although 40 > 1.5 * 24 would give hand 1 on the next line.
  if (S0 >= 1.5 * S1) return 0;
  if (S1 >= 1.5 * S0 || W1 > 1.5 * W0) return 1;
  if (W0 > 1.5 * W1) return 0;
  if (S0 != S1) return E1 > 2.5 * E0 ? 0 : r;
  // Supports are equal from here, so the count decides, and the mean error after it.
  if (N0 < N1) return 1;
  if (N0 > N1) return 0;
  return E1 > 2.5 * E0 ? 0 : r;
}

}  // namespace tamo_hand
