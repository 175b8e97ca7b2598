// LED-id hypotheses: camera choice, candidate enumeration, PnP test and choice per hand.
#include "hand/id2_refine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <set>

#include "common/opencv_extend/pnp.h"
#include "core/vesk_api.h"

namespace tamo_hand {
namespace {

// Bounds the per-camera tables in SelectHandCameras; observations of further cameras are not
// considered there.
constexpr int kCameraTableSlots = 4;
constexpr float kFarDistance = 999.9f;
constexpr float kHysteresisPx = 80.0f;
constexpr float kKnownViewAngleDeg = 95.0f;
constexpr int kMaxLevels = 6;
constexpr size_t kMaxCandidates = 3;
constexpr size_t kKeptPerSize = 2;
constexpr double kCvSolverDistance = 0.15;  // metres of predicted translation

// Label 2 marks a blob that counts for either hand, so it can enter the hypotheses of both.
bool OfHand(int label, int handIndex) { return label == handIndex || label == 2; }

const std::map<int, ProjectedLed>* PredictedMap(const TrackingFrame& frame, int handIndex,
                                                int camera) {
  const auto& maps = frame.pair.projectedLeds[handIndex];
  if (camera < 0 || camera >= static_cast<int>(maps.size())) return nullptr;
  return &maps[camera];
}

bool AllIn(const std::vector<int>& ids, std::initializer_list<int> set) {
  return std::all_of(ids.begin(), ids.end(),
                     [&](int id) { return std::find(set.begin(), set.end(), id) != set.end(); });
}

bool Tracked(const std::vector<int>& statuses, int handIndex) {
  if (handIndex >= static_cast<int>(statuses.size())) return false;
  return statuses[handIndex] == TrackTracking || statuses[handIndex] == TrackCoasting;
}

}  // namespace

// LED ids start at 1 and idTable at 0, hence the -1. The assignment must not be empty: the
// function would return 0, which is then no valid position. On equal distances the earlier entry
// wins.
int NearestAssignedLed(const IdAssignment& assignment, const std::vector<cv::KeyPoint>& idTable,
                       int targetId) {
  const cv::Point2f target = idTable[targetId - 1].pt;
  float best = 99999.0f;
  int index = 0;
  for (size_t j = 0; j < assignment.ids.size(); ++j) {
    const cv::Point2f d = idTable[assignment.ids[j] - 1].pt - target;
    const float dist = std::sqrt(d.x * d.x + d.y * d.y);
    if (dist < best) {
      best = dist;
      index = static_cast<int>(j);
    }
  }
  return index;
}

namespace {

// FindLedCandidates into caller-held lists (`distances` is scratch), so that the assignment
// search allocates nothing per step.
void FindLedCandidatesInto(int anchorBlob, int anchorLed,
                           const std::vector<cv::KeyPoint>& keyPoints,
                           const std::vector<cv::KeyPoint>& known,
                           const std::vector<cv::KeyPoint>& idTable, int targetId,
                           const IdAssignment& assignment, float radius,
                           std::vector<float>& distances, std::vector<LedCandidate>& out) {
  // The offset maps the observed image onto the predicted one. It comes from the anchor pair at
  // first and later from the nearest LED already assigned, which follows local distortion better.
  // With the anchor LED at (100, 100) and its blob at (110, 104) the offset is (-10, -4); a blob
  // at (161, 105) then lands on (151, 101), about 1.41 px from a target at (150, 100).
  cv::Point2f offset;
  if (assignment.ids.empty()) {
    offset = known[anchorLed].pt - keyPoints[anchorBlob].pt;
  } else {
    const int j = NearestAssignedLed(assignment, idTable, targetId);
    offset = idTable[assignment.ids[j] - 1].pt - keyPoints[assignment.blobs[j]].pt;
  }
  const cv::Point2f target = idTable[targetId - 1].pt;
  std::vector<float>& d = distances;
  d.resize(keyPoints.size());
  float dmin = 0.0f;
  for (size_t j = 0; j < keyPoints.size(); ++j) {
    const cv::Point2f diff = keyPoints[j].pt + offset - target;
    d[j] = std::sqrt(diff.x * diff.x + diff.y * diff.y);
    // If the first distance is not a number, dmin keeps that value and no blob passes the radius
    // test, which is why RefineIds sets such blobs aside beforehand.
    if (j == 0 || d[j] < dmin) dmin = d[j];
  }
  out.clear();
  if (!keyPoints.empty() && dmin < radius) {
    for (size_t j = 0; j < keyPoints.size(); ++j) {
      if (d[j] < radius && std::fabs(dmin - d[j]) < 1.2f * radius)
        out.emplace_back(static_cast<int>(j), d[j]);
    }
  }
  // A blob can stand for one LED only, so those already used on this branch are taken out.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const LedCandidate& c) {
                             return std::find(assignment.blobs.begin(), assignment.blobs.end(),
                                              c.first) != assignment.blobs.end();
                           }),
            out.end());
  // No candidate, or more than three and thus too ambiguous, becomes a single placeholder with
  // blob -1. Descend then leaves this LED unassigned and carries on with the next, so one hidden
  // LED does not end the branch.
  if (out.empty() || out.size() > kMaxCandidates) out.assign(1, LedCandidate(-1, -1.0f));
}

// Depth-first search of the assignments of one anchor (blob b0 on known LED k): one level per
// known LED id, up to kMaxLevels. Complete assignments of three or more LEDs are kept in order,
// except one whose score (the sum of its distances after the first) repeats a kept one's.
struct AssignmentSearch {
  AssignmentSearch(const std::vector<cv::KeyPoint>& keyPoints,
                   const std::vector<cv::KeyPoint>& known, const std::vector<int>& knownIds,
                   const std::vector<cv::KeyPoint>& idTable,
                   std::vector<std::pair<float, IdAssignment>>& kept, std::set<float>& keptScores)
      : keyPoints(keyPoints),
        known(known),
        knownIds(knownIds),
        idTable(idTable),
        kept(kept),
        keptScores(keptScores) {}

  const std::vector<cv::KeyPoint>& keyPoints;
  const std::vector<cv::KeyPoint>& known;
  const std::vector<int>& knownIds;
  const std::vector<cv::KeyPoint>& idTable;
  std::vector<std::pair<float, IdAssignment>>& kept;
  std::set<float>& keptScores;
  int b0 = 0, k = 0;
  float radius = 0.0f;
  IdAssignment assignment;
  // One list per level, because a deeper call must not overwrite the list its caller is still
  // looping over. The outer vector is never resized, so references into it stay valid.
  std::vector<std::vector<LedCandidate>> candidates =
      std::vector<std::vector<LedCandidate>>(kMaxLevels);
  std::vector<float> distances;

  void Keep() {
    if (assignment.ids.size() < 3) return;
    float score = 0.0f;
    for (size_t i = 1; i < assignment.distances.size(); ++i) score += assignment.distances[i];
    // A score that is not a number equals no other.
    if (!std::isnan(score) && !keptScores.insert(score).second) return;
    kept.emplace_back(score, assignment);
  }

  // Tries each candidate for this level's LED and recurses. With at most three candidates on at
  // most six levels, one anchor leads to no more than 729 complete branches. The level must be a
  // valid index into knownIds.
  void Descend(size_t level) {
    const int target = knownIds[level];
    std::vector<LedCandidate>& here = candidates[level];
    FindLedCandidatesInto(b0, k, keyPoints, known, idTable, target, assignment, radius, distances,
                          here);
    for (const LedCandidate& c : here) {
      const bool appended = c.first >= 0;
      if (appended) {
        assignment.ids.push_back(target);
        assignment.blobs.push_back(c.first);
        assignment.distances.push_back(c.second);
      }
      // A branch ends at the last known LED or the sixth level. Ending before the third level
      // means fewer than three LEDs were available, so nothing is kept.
      if (level + 1 < knownIds.size() && level + 1 < static_cast<size_t>(kMaxLevels)) {
        Descend(level + 1);
      } else if (level >= 2) {
        Keep();
      }
      // Undoes the push, so the next candidate starts from the same assignment; the offset and the
      // used-blob test both depend on it.
      if (appended) {
        assignment.ids.pop_back();
        assignment.blobs.pop_back();
        assignment.distances.pop_back();
      }
    }
  }
};

}  // namespace

std::vector<LedCandidate> FindLedCandidates(int anchorBlob, int anchorLed,
                                            const std::vector<cv::KeyPoint>& keyPoints,
                                            const std::vector<cv::KeyPoint>& known,
                                            const std::vector<cv::KeyPoint>& idTable, int targetId,
                                            const IdAssignment& assignment, float radius) {
  std::vector<float> distances;
  std::vector<LedCandidate> out;
  FindLedCandidatesInto(anchorBlob, anchorLed, keyPoints, known, idTable, targetId, assignment,
                        radius, distances, out);
  return out;
}

// Tries every blob on every known LED as anchor, collects the assignments found and thins them per
// size. Both output lists run in parallel: entry j of a blob list belongs to the LED in entry j of
// the matching id list. At most eight pairs result, two for each size from 3 to 6.
void EnumerateIdAssignments(const std::vector<cv::KeyPoint>& keyPoints,
                            const std::vector<cv::KeyPoint>& known,
                            const std::vector<int>& knownIds,
                            const std::vector<cv::KeyPoint>& idTable,
                            std::vector<std::vector<int>>& blobLists,
                            std::vector<std::vector<int>>& idLists) {
  blobLists.clear();
  idLists.clear();
  float s1 = 0.0f, s2 = 0.0f;
  for (const cv::KeyPoint& k : keyPoints) {
    if (k.size > s1) {
      s2 = s1;
      s1 = k.size;
    } else if (k.size > s2) {
      s2 = k.size;
    }
  }
  // The two largest blob sizes set the scale. If the largest is over three times the second, it
  // counts as an outlier and the second is used: sizes 20, 5 and 4 give 7.5.
  const float reference = s1 > 3.0f * s2 ? 1.5f * s2 : 1.5f * s1;
  // Pruning keeps assignments of at least three LEDs without a repeated score (the search
  // applies both as it goes), then at most two per size (largest score out).
  std::vector<std::pair<float, IdAssignment>> kept;
  std::set<float> keptScores;
  AssignmentSearch search(keyPoints, known, knownIds, idTable, kept, keptScores);
  for (size_t b0 = 0; b0 < keyPoints.size(); ++b0) {
    float r = 1.5f * keyPoints[b0].size;
    // An oversized blob gets the minimum radius instead of a huge one. With the reference at 7.5,
    // size 20 gives 30, which exceeds 8.5, so r becomes 1 and the radius 3; size 5 keeps 7.5.
    if (r > reference + 1.0f) r = 1.0f;
    search.radius = std::max(3.0f, r);
    search.b0 = static_cast<int>(b0);
    for (size_t k = 0; k < known.size(); ++k) {
      search.k = static_cast<int>(k);
      search.assignment = IdAssignment();
      if (!knownIds.empty()) search.Descend(0);
    }
  }
  // Points into kept, which must not change from here on or the pointers would dangle.
  std::vector<std::pair<float, const IdAssignment*>> scored;
  scored.reserve(kept.size());
  for (const auto& [score, a] : kept) scored.emplace_back(score, &a);
  for (size_t count = 3; count <= static_cast<size_t>(kMaxLevels); ++count) {
    std::vector<std::pair<float, const IdAssignment*>> group;
    for (const auto& s : scored) {
      if (s.second->ids.size() == count) group.push_back(s);
    }
    while (group.size() > kKeptPerSize) {
      size_t worst = 0;
      for (size_t i = 1; i < group.size(); ++i) {
        if (group[i].first > group[worst].first) worst = i;
      }
      group.erase(group.begin() + static_cast<long>(worst));
    }
    for (const auto& s : group) {
      blobLists.push_back(s.second->blobs);
      idLists.push_back(s.second->ids);
    }
  }
}

// Here a is the rotation away from the prediction in degrees and e the mean reprojection error in
// pixels. Looser angle or error limits apply only when there is a single hypothesis: ids 3, 5, 7
// with a = 20 and e = 0.3 pass alone, but fail beside a second hypothesis.
bool AcceptHypothesis(const std::vector<int>& ids, float a, float e, size_t hypothesisCount) {
  if (a < 15.0f && e < 4.0f) return true;
  if (hypothesisCount != 1) return false;
  return (AllIn(ids, {3, 5, 7, 9, 11}) && a < 25.0f && e < 0.38f) ||
         (AllIn(ids, {4, 6, 8, 10, 12}) && a < 23.0f && e < 0.38f) ||
         (ids.size() == 3 && a < 15.0f && e < 7.5f);
}

// Keeps hypotheses within 5 degrees of the smallest angle, then those with enough LEDs, then takes
// the lowest error. For (a, e, count) of (2, 1.5, 4), (4, 0.9, 5) and (9, 0.2, 6), the third is
// too far off, the first has too few LEDs and the second wins. The result indexes the accepted
// list, not the hypotheses.
int ChooseHypothesis(const std::vector<HypothesisScore>& accepted) {
  if (accepted.empty()) return -1;
  float amin = accepted[0].a;
  for (const HypothesisScore& x : accepted) amin = std::min(amin, x.a);
  int nmax = 0;
  for (const HypothesisScore& x : accepted) {
    if (x.a < amin + 5.0f) nmax = std::max(nmax, x.count);
  }
  // Caps the required count, so that five and six LEDs compete on error alone.
  nmax = std::min(nmax, 5);
  int chosen = -1;
  for (size_t k = 0; k < accepted.size(); ++k) {
    const HypothesisScore& x = accepted[k];
    if (!(x.a < amin + 5.0f) || x.count < nmax) continue;
    if (chosen < 0 || x.e < accepted[static_cast<size_t>(chosen)].e) chosen = static_cast<int>(k);
  }
  return chosen;
}

cv::Point2f ProjectPointFisheye(const cv::Point3f& point, const cv::Mat& K, const cv::Mat& D,
                                const cv::Mat& rvec, const cv::Mat& tvec) {
  const std::vector<cv::Point3d> object{cv::Point3d(point.x, point.y, point.z)};
  std::vector<cv::Point2d> image;
  cv::fisheye::projectPoints(object, image, rvec, tvec, K, D, 0.0);
  return cv::Point2f(static_cast<float>(image[0].x), static_cast<float>(image[0].y));
}

// A negative count becomes zero, because it is later converted to an unsigned table size.
Id2RefineCls::Id2RefineCls(const HandCalibConfig& calib, int ledCount)
    : calib_(calib), ledCount_(std::max(0, ledCount)) {}

namespace {

bool FiniteBlob(const BlobObservation& b) {
  return std::isfinite(b.keyPoint.pt.x) && std::isfinite(b.keyPoint.pt.y) &&
         std::isfinite(b.keyPoint.size) && std::isfinite(b.undistortedPixel.x) &&
         std::isfinite(b.undistortedPixel.y) && std::isfinite(b.normalizedPoint.x) &&
         std::isfinite(b.normalizedPoint.y);
}

}  // namespace

void SetAsideNonFiniteBlobs(TrackingFrame& frame) {
  for (auto& list : frame.pair.observations) {
    for (BlobObservation& b : list) {
      // The blob is relabelled rather than erased, so the positions of the others in the list stay
      // the same.
      if (!FiniteBlob(b)) b.label = kUnclassifiedLabel;
    }
  }
}

// Clears the result, picks a camera per hand and builds its hypotheses, then solves and judges
// them. The outcome is reported twice: in the hypothesis structure and as changed blob labels in
// the frame.
void Id2RefineCls::RefineIds(TwoHandIdHypothesis& out, TrackingFrame& frame,
                             const std::vector<int>& statuses,
                             const std::vector<int>& referenceCameras) const {
  out = TwoHandIdHypothesis();
  // A blob without a position would leave every other blob without a candidate LED.
  SetAsideNonFiniteBlobs(frame);
  SelectHandCameras(frame, out, referenceCameras);
  EvaluateHands(frame, out, statuses);
}

// Prefers, of cameras 0 and 1, the one where the hand's blobs lie closer to the image centre,
// holds on to the previous camera when the difference is small, and falls back to the camera with
// the most blobs. Image 0 sets the centre for all cameras; without images it is (320, 240).
void Id2RefineCls::SelectHandCameras(const TrackingFrame& frame, TwoHandIdHypothesis& hypothesis,
                                     const std::vector<int>& referenceCameras) const {
  cv::Point2f centre(320.0f, 240.0f);
  if (!frame.images.empty()) {
    centre = cv::Point2f(static_cast<float>(frame.images[0].cols * 0.5),
                         static_cast<float>(frame.images[0].rows * 0.5));
  }
  const int cameras =
      std::min<int>(kCameraTableSlots, static_cast<int>(frame.pair.observations.size()));
  float distance[2][kCameraTableSlots], count[2][kCameraTableSlots];
  int blobsOfHand[2][kCameraTableSlots] = {};
  for (int h = 0; h < 2; ++h) {
    std::fill(distance[h], distance[h] + kCameraTableSlots, kFarDistance);
    std::fill(count[h], count[h] + kCameraTableSlots, 0.0f);
  }
  for (int c = 0; c < cameras; ++c) {
    for (int h = 0; h < 2; ++h) {
      std::vector<cv::Point2f> points;
      for (const BlobObservation& b : frame.pair.observations[c]) {
        if (OfHand(b.label, h)) points.push_back(b.keyPoint.pt);
      }
      blobsOfHand[h][c] = static_cast<int>(points.size());
      // Such a camera keeps the far distance and a count of zero, but blobsOfHand has its true
      // number for the fallback below.
      if (points.size() < 3) continue;
      const cv::Rect r = cv::boundingRect(points);
      const cv::Point2f boxCentre(static_cast<float>(r.x + r.width / 2),
                                  static_cast<float>(r.y + r.height / 2));
      const cv::Point2f d = centre - boxCentre;
      distance[h][c] = std::sqrt(d.x * d.x + d.y * d.y);
      count[h][c] = static_cast<float>(points.size());
    }
  }
  int chosen[2];
  for (int h = 0; h < 2; ++h) {
    int camera = distance[h][1] < distance[h][0] ? 1 : 0;
    const int previous = h < static_cast<int>(referenceCameras.size()) ? referenceCameras[h] : -1;
    // Hysteresis against flicker between cameras. With distances 120 and 90 and previous camera 0,
    // the difference of 30 keeps camera 0; with 200 and 90 it is 110 and camera 1 is taken. Two
    // far distances differ by zero, so the previous camera stays there too.
    if (previous >= 0 && previous < kCameraTableSlots &&
        std::fabs(distance[h][0] - distance[h][1]) <= kHysteresisPx) {
      camera = previous;
    }
    int reached = static_cast<int>(count[h][camera]);
    // The chosen camera has too few blobs for a pose, so all considered cameras are searched and
    // the lowest index wins a tie. If none has three, the hand gets no hypotheses.
    if (reached < 3) {
      int most = 0;
      for (int c = 0; c < cameras; ++c) {
        if (blobsOfHand[h][c] > most) {
          most = blobsOfHand[h][c];
          camera = c;
        }
      }
      reached = most;
    }
    chosen[h] = reached >= 3 ? camera : -1;
  }
  for (int h = 0; h < 2; ++h) {
    if (chosen[h] >= 0) BuildHandHypotheses(frame, chosen[h], h + 1, hypothesis);
  }
}

void Id2RefineCls::BuildHandHypotheses(const TrackingFrame& frame, int camera, int hand,
                                       TwoHandIdHypothesis& hypothesis) const {
  if (hand < 1 || hand > 2 || camera < 0 ||
      camera >= static_cast<int>(frame.pair.observations.size()))
    return;
  const int h = hand - 1;
  const std::map<int, ProjectedLed>* map = PredictedMap(frame, h, camera);
  if (map == nullptr) return;
  const std::vector<BlobObservation>& blobs = frame.pair.observations[camera];
  std::vector<cv::KeyPoint> keyPoints;
  std::vector<cv::Point2f> undistorted;
  // Maps an index in the hand's filtered list back to its place in the camera's full list, where
  // the labels are finally written.
  std::vector<int> positions;
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!OfHand(blobs[i].label, h)) continue;
    keyPoints.push_back(blobs[i].keyPoint);
    undistorted.push_back(blobs[i].undistortedPixel);
    positions.push_back(static_cast<int>(i));
  }
  std::vector<ProjectedLed> sorted;
  for (const auto& entry : *map) sorted.push_back(entry.second);
  // The search looks at the first six known LEDs only, so those with the largest view angle go
  // first. The stable sort leaves ties in the map's key order, which keeps the result repeatable.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ProjectedLed& a, const ProjectedLed& b) {
    return a.viewAngle > b.viewAngle;
  });
  if (blobs.size() < 3 || map->size() < 3) return;

  // Entries of LEDs not in knownIds keep default values; the search looks up only ids it takes
  // from knownIds.
  std::vector<cv::KeyPoint> known, idTable(static_cast<size_t>(ledCount_));
  std::vector<int> knownIds;
  for (const ProjectedLed& led : sorted) {
    if (!(led.viewAngle > kKnownViewAngleDeg)) continue;
    // The table holds hand 1's LED count; an id outside it cannot take part.
    if (led.id < 1 || led.id > ledCount_) continue;
    known.emplace_back(led.pixel, 1.0f);
    knownIds.push_back(led.id);
    idTable[static_cast<size_t>(led.id - 1)] = cv::KeyPoint(led.pixel, 1.0f);
  }
  std::vector<std::vector<int>> blobLists, idLists;
  EnumerateIdAssignments(keyPoints, known, knownIds, idTable, blobLists, idLists);

  std::vector<std::vector<int>> blobIndices, ledIds;
  std::vector<std::vector<cv::Point2f>> undistortedPoints, pixelPoints;
  std::vector<std::vector<cv::Point3f>> modelPoints;
  for (size_t t = 0; t < blobLists.size(); ++t) {
    std::vector<int> indices;
    std::vector<cv::Point2f> und, pix;
    std::vector<cv::Point3f> model;
    for (size_t j = 0; j < blobLists[t].size(); ++j) {
      const int b = blobLists[t][j];
      indices.push_back(positions[b]);
      // The lookup throws for an absent key, so the map must be keyed by each LED's own id.
      const Eigen::Vector3d& m = map->at(idLists[t][j]).modelPoint;
      model.emplace_back(static_cast<float>(m.x()), static_cast<float>(m.y()),
                         static_cast<float>(m.z()));
      und.push_back(undistorted[b]);
      pix.push_back(keyPoints[b].pt);
    }
    blobIndices.push_back(std::move(indices));
    ledIds.push_back(idLists[t]);
    undistortedPoints.push_back(std::move(und));
    pixelPoints.push_back(std::move(pix));
    modelPoints.push_back(std::move(model));
  }
  // The five lists share the index t and are set together. An early return above leaves the hand's
  // lists empty, which makes EvaluateHand skip it.
  hypothesis.camera[h] = camera;
  hypothesis.blobIndices[h] = std::move(blobIndices);
  hypothesis.ledIds[h] = std::move(ledIds);
  hypothesis.undistortedPoints[h] = std::move(undistortedPoints);
  hypothesis.pixelPoints[h] = std::move(pixelPoints);
  hypothesis.modelPoints[h] = std::move(modelPoints);
}

void Id2RefineCls::EvaluateHands(TrackingFrame& frame, TwoHandIdHypothesis& hypothesis,
                                 const std::vector<int>& statuses) const {
  // Hand 1 writes its labels first. Both hands' blob indices were collected beforehand, so a blob
  // claimed by both in the same camera ends up with hand 2.
  EvaluateHand(frame, hypothesis, 1, statuses);
  EvaluateHand(frame, hypothesis, 2, statuses);
}

// Solves a pose for each hypothesis from the predicted pose, measures its angle and pixel error,
// and lets AcceptHypothesis and ChooseHypothesis decide. Missing hypotheses, prediction or
// calibration end the call with all labels unchanged.
void Id2RefineCls::EvaluateHand(TrackingFrame& frame, TwoHandIdHypothesis& hypothesis, int hand,
                                const std::vector<int>& statuses) const {
  if (hand < 1 || hand > 2) return;
  const int i = hand - 1;
  if (hypothesis.ledIds[i].empty()) return;
  const int camera = hypothesis.camera[i];
  const auto& poses = frame.pair.predictedPose[i];
  if (camera < 0 || camera >= static_cast<int>(poses.size()) || poses[camera].size() != 7) return;
  if (camera >= static_cast<int>(calib_.cameraIntrinsics.size()) ||
      camera >= static_cast<int>(calib_.cameraDistortion.size()) ||
      calib_.cameraIntrinsics[camera].size() < 4 || calib_.cameraDistortion[camera].size() < 4 ||
      camera >= static_cast<int>(frame.pair.observations.size())) {
    return;
  }
  const QuatTransformation predicted = PoseVec7ToTransformation(poses[camera]);
  const Eigen::AngleAxisd aa(predicted.Rotation());
  const Eigen::Vector3d rv = aa.axis() * aa.angle();
  const cv::Mat rvec0 = (cv::Mat_<float>(3, 1) << float(rv.x()), float(rv.y()), float(rv.z()));
  const Eigen::Vector3d& tp = predicted.Position();
  const cv::Mat tvec0 = (cv::Mat_<float>(3, 1) << float(tp.x()), float(tp.y()), float(tp.z()));
  const std::vector<float>& in = calib_.cameraIntrinsics[camera];
  const std::vector<float>& dist = calib_.cameraDistortion[camera];
  const cv::Mat K = (cv::Mat_<double>(3, 3) << in[0], 0.0, in[2], 0.0, in[1], in[3], 0.0, 0.0, 1.0);
  const cv::Mat D = (cv::Mat_<double>(4, 1) << dist[0], dist[1], dist[2], dist[3]);
  // The solvers get undistorted pixels and therefore zero distortion; the real coefficients D are
  // used only when reprojecting onto the raw pixels.
  const cv::Mat zero = cv::Mat::zeros(5, 1, CV_64F);
  const Eigen::Quaterniond& qp = predicted.Rotation();
  const bool useCvSolver = cv::norm(tvec0) >= kCvSolverDistance;

  std::vector<HypothesisScore> accepted;
  std::vector<cv::Mat> rvecs, tvecs;
  const size_t hypotheses = hypothesis.ledIds[i].size();
  for (size_t t = 0; t < hypotheses; ++t) {
    std::vector<cv::Point3d> object;
    for (const auto& p : hypothesis.modelPoints[i][t]) object.emplace_back(p.x, p.y, p.z);
    std::vector<cv::Point2d> image;
    for (const auto& p : hypothesis.undistortedPoints[i][t]) image.emplace_back(p.x, p.y);
    // Copying a cv::Mat shares its data and the solvers write in place. Without the clones each
    // hypothesis would start from the previous one's solution.
    cv::Mat rvec = rvec0.clone(), tvec = tvec0.clone();
    bool solved = true;
    try {
      if (useCvSolver) {
        cv::solvePnP(object, image, K, zero, rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
      } else {
        Pnp::SolvePnP(object, image, K, zero, rvec, tvec);
      }
    } catch (const cv::Exception&) {
      solved = false;  // too few points or a degenerate set: the hypothesis cannot be accepted
    }
    // Stored even after a failed solve, so that rvecs[t] and tvecs[t] belong to hypothesis t.
    rvecs.push_back(rvec);
    tvecs.push_back(tvec);
    if (!solved) continue;
    std::vector<float> q;
    RotationVectorToQuat(q, {rvec.at<float>(0), rvec.at<float>(1), rvec.at<float>(2)});
    double dot = q[0] * qp.w() + q[1] * qp.x() + q[2] * qp.y() + q[3] * qp.z();
    // Opposite signs describe the same rotation, so only the size of the dot product counts. A
    // value of 0.9962 gives 5 degrees, doubled to 10.
    if (dot < 0.0) dot = -dot;
    float a;
    if (dot <= 1.0) {
      a = 2.0f * (static_cast<float>(std::acos(dot)) / static_cast<float>(M_PI) * 180.0f);
    } else if (dot < 1.1) {
      a = 0.0f;
    } else {
      // Reached for a dot product far above 1 or not a number; the angle exceeds every limit in
      // AcceptHypothesis, so the hypothesis is refused.
      a = 99.99f;
    }
    const std::vector<cv::Point3f>& model = hypothesis.modelPoints[i][t];
    // Three points allow several poses, so with fewer than four the error is measured with the
    // predicted rotation and the solved translation.
    const cv::Mat& rotation = model.size() < 4 ? rvec0 : rvec;
    float e = 0.0f;
    for (size_t j = 0; j < model.size(); ++j) {
      const cv::Point2f d =
          ProjectPointFisheye(model[j], K, D, rotation, tvec) - hypothesis.pixelPoints[i][t][j];
      e += std::sqrt(d.x * d.x + d.y * d.y);
    }
    e /= static_cast<float>(std::max<size_t>(1, model.size()));
    const std::vector<int>& ids = hypothesis.ledIds[i][t];
    if (AcceptHypothesis(ids, a, e, hypotheses)) {
      accepted.push_back({a, e, static_cast<int>(ids.size()), static_cast<int>(t)});
    }
  }
  if (hypotheses != rvecs.size()) std::printf("sth wrong !!      line 838\n");

  if (accepted.empty()) {
    // For a hand being tracked, a failed match withdraws its labels in all cameras; blobs with the
    // shared label 2 stay. For other statuses the labels remain as they were.
    if (Tracked(statuses, i)) {
      for (auto& list : frame.pair.observations) {
        for (BlobObservation& b : list) {
          if (b.label == i) b.label = 3;
        }
      }
    }
    return;
  }
  // The list is not empty and its angles are finite, so a valid position comes back; chosen.index
  // then leads to the hypothesis itself.
  const HypothesisScore& chosen = accepted[static_cast<size_t>(ChooseHypothesis(accepted))];
  const size_t t = static_cast<size_t>(chosen.index);
  std::vector<float> q;
  RotationVectorToQuat(q, {rvecs[t].at<float>(0), rvecs[t].at<float>(1), rvecs[t].at<float>(2)});
  hypothesis.pose[i] = PoseVec7ToTransformation({tvecs[t].at<float>(0), tvecs[t].at<float>(1),
                                                 tvecs[t].at<float>(2), q[0], q[1], q[2], q[3]});
  hypothesis.best[i] = static_cast<int>(t);
  hypothesis.angleError[i] = chosen.a;
  hypothesis.reprojError[i] = chosen.e;
  std::vector<BlobObservation>& list = frame.pair.observations[camera];
  // Clears the hand's old labels in this camera before the winning blobs are marked. In the
  // opposite order the new labels would be wiped as well.
  for (BlobObservation& b : list) {
    if (b.label == i) b.label = 3;
  }
  for (int index : hypothesis.blobIndices[i][t]) {
    if (index >= 0 && index < static_cast<int>(list.size())) list[index].label = i;
  }
}

}  // namespace tamo_hand
