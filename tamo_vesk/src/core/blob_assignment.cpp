// Prediction-based blob assignment: blobs near a tracked hand's predicted LEDs take that hand's
// class with their LED candidates; blobs both hands claim are settled by sliding each hand's
// predicted pattern onto the blobs it already owns.
#include <algorithm>
#include <cmath>

#include "core/id_rec.h"

namespace tamo_hand {
namespace {

// Labels each camera's blobs 0 or 1 for the two hands, or 2 while both claim them.
// ClassifyByPrediction first runs MatchPredictedLeds on a separate copy of the blobs for each
// tracked hand and merges the claims into the frame's lists. A second pass gives each hand its own
// and the shared blobs, and RealignPrediction shifts the predicted LEDs to decide which shared
// ones fit. Hand 0 goes first, so a blob it wins is no longer offered to hand 1.
constexpr float kNoCandidate = 20000.0f;
// Radii of the single-hand filter when a result has a reference camera.
constexpr float kReferenceCameraRadius = 3.0f;
// Used in a camera other than the result's reference when its oneTrackedMarker is 1; otherwise the
// wider radius below applies.
constexpr float kOneTrackedRadius = 5.0f;
constexpr float kOtherCameraRadius = 10.0f;

// A coasting hand still counts, so its prediction goes on claiming blobs.
bool Tracked(int s) { return s == TrackTracking || s == TrackCoasting; }

float Nearest(const BlobObservation& b) {
  // An empty list yields kNoCandidate. The candidates are in LED id order, not by distance, so all
  // are scanned.
  float v = kNoCandidate;
  for (const auto& cand : b.candidates) v = std::min(v, cand.second);
  return v;
}

// The map iterates by ascending id, which fixes the column order of the distance tables built from
// this list.
std::vector<ProjectedLed> Values(const std::map<int, ProjectedLed>& leds) {
  std::vector<ProjectedLed> out;
  out.reserve(leds.size());
  for (const auto& [id, led] : leds) out.push_back(led);
  return out;
}

std::vector<cv::KeyPoint> KeyPoints(const std::vector<BlobObservation>& blobs) {
  std::vector<cv::KeyPoint> out;
  out.reserve(blobs.size());
  for (const auto& b : blobs) out.push_back(b.keyPoint);
  return out;
}

float RowMin(const std::vector<float>& row) {
  // Infinity makes a blob without any LED fail every finite tolerance.
  return row.empty() ? std::numeric_limits<float>::infinity()
                     : *std::min_element(row.begin(), row.end());
}

const std::map<int, ProjectedLed>* HandMap(const TrackingFrame& frame, int h, size_t c) {
  const auto& maps = frame.pair.projectedLeds[h];
  return c < maps.size() ? &maps[c] : nullptr;
}

}  // namespace

void BlobToLedDistances(std::vector<std::vector<float>>& out,
                        const std::vector<cv::KeyPoint>& points,
                        const std::vector<ProjectedLed>& leds) {
  // One row per blob and one column per LED; earlier contents are discarded. Offsets of 3 and 4
  // pixels give a distance of 5.
  out.assign(points.size(), std::vector<float>(leds.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = 0; j < leds.size(); ++j) {
      const double dx = double(points[i].pt.x) - double(leds[j].shiftedPixel.x);
      const double dy = double(points[i].pt.y) - double(leds[j].shiftedPixel.y);
      out[i][j] = float(std::sqrt(dx * dx + dy * dy));
    }
  }
}

void ShiftProjectedLeds(std::vector<ProjectedLed>& leds, const std::vector<float>& offset) {
  // An offset with fewer than two values leaves the LEDs where they are.
  if (offset.size() < 2) return;
  for (auto& led : leds) {
    led.shiftedPixel.x += offset[0];
    led.shiftedPixel.y += offset[1];
  }
}

void IDRec::MatchPredictedLeds(std::vector<BlobObservation>& blobs,
                               const std::map<int, ProjectedLed>& leds) const {
  // With fewer than two blobs or LEDs the old candidates stay; past this point each list is
  // rebuilt and may end up empty.
  if (blobs.size() <= 1 || leds.size() <= 1) return;
  const std::vector<ProjectedLed> L = Values(leds);
  std::vector<std::vector<float>> D;
  BlobToLedDistances(D, KeyPoints(blobs), L);
  for (size_t i = 0; i < blobs.size(); ++i) {
    blobs[i].candidates.clear();
    for (size_t j = 0; j < L.size(); ++j) {
      if (D[i][j] <= candidateRadius) blobs[i].candidates.emplace_back(L[j].id, D[i][j]);
    }
  }
}

bool IDRec::RealignPrediction(std::vector<BlobObservation>& blobs, int classPlusOne,
                              std::map<int, ProjectedLed>& leds) const {
  // The caller passes the class plus one, while labels count from zero.
  const int s = classPlusOne - 1;
  if (blobs.size() < 2 || leds.size() < 2) return false;
  std::vector<size_t> anchors;
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (blobs[i].label == s) anchors.push_back(i);
  }
  bool padded = false;
  // One owned blob or none is too little to anchor the pattern. Shared blobs then fill the anchors
  // up to four, in list order, and are treated as unproven further down.
  if (anchors.size() <= 1) {
    if (blobs.size() <= 3) return false;
    for (size_t i = 0; i < blobs.size() && anchors.size() < 4; ++i) {
      if (blobs[i].label != s) anchors.push_back(i);
    }
    padded = true;
  }
  // The largest anchor becomes the pivot; on equal sizes the earlier one stays.
  size_t a = anchors.front();
  for (size_t i : anchors) {
    if (blobs[i].keyPoint.size > blobs[a].keyPoint.size) a = i;
  }
  const cv::Point2f A = blobs[a].keyPoint.pt;
  const std::vector<ProjectedLed> L = Values(leds);
  const std::vector<cv::KeyPoint> points = KeyPoints(blobs);

  double bestSum = std::numeric_limits<double>::infinity();
  std::vector<ProjectedLed> bestL;
  std::vector<std::vector<float>> bestD;
  // Puts each LED on the pivot in turn and moves the whole pattern with it. A pivot at (100, 50)
  // and an LED at (90, 45) shift everything by (10, 5). The score sums each anchor's distance to
  // its nearest shifted LED.
  for (const auto& led : L) {
    std::vector<ProjectedLed> shifted = L;
    ShiftProjectedLeds(shifted, {A.x - led.shiftedPixel.x, A.y - led.shiftedPixel.y});
    std::vector<std::vector<float>> D;
    BlobToLedDistances(D, points, shifted);
    double sum = 0.0;
    for (size_t i : anchors) sum += RowMin(D[i]);
    // The strict comparison keeps the lower LED id on a tie and never accepts a NaN sum.
    if (sum < bestSum) {
      bestSum = sum;
      bestL = std::move(shifted);
      bestD = std::move(D);
    }
  }
  const float e = padded ? 3.0f * realignTolerance : realignTolerance;
  // The mean anchor distance may reach twice the tolerance. With realignTolerance at 2, e is 2 and
  // the limit 4, or 6 and 12 when padded.
  if (bestL.empty() || !(bestSum / double(anchors.size()) <= 2.0 * e)) return false;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const bool anchor = std::find(anchors.begin(), anchors.end(), i) != anchors.end();
    // Real anchors already carry this label. Padded ones were only assumed, so they must pass the
    // tolerance like the rest.
    if ((padded || !anchor) && RowMin(bestD[i]) <= e) blobs[i].label = s;
  }
  // The caller's map receives the shifted positions only on success.
  for (const auto& led : bestL) leds[led.id] = led;
  return true;
}

void IDRec::ClassifyByPrediction(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                                 const std::vector<int>& statuses) {
  auto& lists = frame.pair.observations;
  const std::vector<std::vector<BlobObservation>> C = lists;
  const HandFrameResult none;
  const HandFrameResult* r[2] = {results.size() > 0 ? &results[0] : &none,
                                 results.size() > 1 ? &results[1] : &none};
  const int status[2] = {statuses.size() > 0 ? statuses[0] : 0,
                         statuses.size() > 1 ? statuses[1] : 0};

  for (size_t c = 0; c < C.size(); ++c) {
    if (C[c].size() < 2) continue;
    std::vector<BlobObservation> B[2];
    for (int h = 0; h < 2; ++h) {
      // An empty B[h] marks a hand without a usable prediction in this camera, and the branches
      // below depend on that.
      if (!Tracked(status[h])) continue;
      const auto* map = HandMap(frame, h, c);
      if (map == nullptr || map->size() < 2) continue;
      B[h] = C[c];
      MatchPredictedLeds(B[h], *map);
    }
    auto& blobs = lists[c];
    // Both copies keep the order of blobs, so index i is the same blob in all three.
    if (!B[0].empty() && !B[1].empty()) {
      for (size_t i = 0; i < blobs.size(); ++i) {
        const bool has0 = !B[0][i].candidates.empty(), has1 = !B[1][i].candidates.empty();
        if (has0 && !has1) {
          blobs[i].label = 0;
          blobs[i].candidates = B[0][i].candidates;
        } else if (has1 && !has0) {
          blobs[i].label = 1;
          blobs[i].candidates = B[1][i].candidates;
        } else if (has0 && has1) {
          // A shared blob goes to one hand only if that hand is near and clearly nearer. Distances
          // 2 and 8 give a ratio of 0.25, which is then held against sharedRatio. Two zero
          // distances give NaN and leave the label at 2.
          const float v = Nearest(B[0][i]), w = Nearest(B[1][i]);
          blobs[i].label = 2;
          if (v <= sharedNearestLimit && v / w <= sharedRatio) blobs[i].label = 0;
          if (w <= sharedNearestLimit && w / v <= sharedRatio) blobs[i].label = 1;
        }
      }
    } else if (!B[0].empty() || !B[1].empty()) {
      const int h = B[0].empty() ? 1 : 0;
      const bool anyReference = r[0]->referenceCamera >= 0 || r[1]->referenceCamera >= 0;
      for (size_t i = 0; i < blobs.size(); ++i) {
        std::vector<std::pair<int32_t, float>> K;
        for (const auto& cand : B[h][i].candidates) {
          const float d = cand.second;
          // A candidate passing both results' tests is kept twice, as the kept list is built.
          for (const HandFrameResult* res : r) {
            if (res->referenceCamera < 0) continue;
            // A candidate 4 pixels away fails in the reference camera (3) but passes elsewhere (5
            // or 10). These radii can only narrow what candidateRadius let through.
            const float radius = res->referenceCamera == int(c) ? kReferenceCameraRadius
                                 : res->oneTrackedMarker == 1   ? kOneTrackedRadius
                                                                : kOtherCameraRadius;
            if (d <= radius) K.push_back(cand);
          }
          if (!anyReference && d <= singleHandRadius) K.push_back(cand);
        }
        // A blob with no surviving candidate keeps its previous label and candidates.
        if (!K.empty()) {
          blobs[i].label = h;
          blobs[i].candidates = std::move(K);
        }
      }
    }
  }

  std::vector<cv::Mat> shown(lists.size());
  for (size_t c = 0; c < lists.size(); ++c) {
    for (int s = 0; s < 2; ++s) {
      std::vector<BlobObservation> H;
      // Holds -1 for blobs the hand already owns, which serve only as anchors, and the list index
      // for shared ones, which may be written back.
      std::vector<int> source;
      size_t ambiguous = 0;
      for (size_t i = 0; i < lists[c].size(); ++i) {
        if (lists[c][i].label == s) {
          H.push_back(lists[c][i]);
          source.push_back(-1);
        } else if (lists[c][i].label == 2) {
          H.push_back(lists[c][i]);
          source.push_back(int(i));
          ++ambiguous;
        }
      }
      if (H.size() <= 3 || ambiguous == 0) continue;
      const auto* map = HandMap(frame, s, c);
      // A copy, so realignment does not move the frame's prediction. A missing map becomes empty,
      // which RealignPrediction refuses.
      std::map<int, ProjectedLed> M = map ? *map : std::map<int, ProjectedLed>{};
      if (!RealignPrediction(H, s + 1, M)) continue;
      for (size_t k = 0; k < H.size(); ++k) {
        // Shared blobs that did not fit return with label 2 and are still open to the next hand.
        if (source[k] >= 0) lists[c][size_t(source[k])] = H[k];
      }
      if (classificationOption && c < frame.images.size()) {
        std::vector<cv::Point2f> pixels;
        for (const auto& [id, led] : M) pixels.push_back(led.shiftedPixel);
        // The second hand is drawn over the first hand's picture, so one image per camera shows
        // both.
        const cv::Mat& base = shown[c].empty() ? frame.images[c] : shown[c];
        shown[c] = ShowPoints(base, pixels, "cls_for_type2_" + std::to_string(c));
      }
    }
  }
}

}  // namespace tamo_hand
