// Blob-to-hand classification: the three passes of a frame, their modes (prediction, controller
// regions, the two-hand vote), the outlier rejection and the per-camera size feedback.
#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "core/id_rec.h"

namespace tamo_hand {
namespace {

// Decides which hand each detected blob belongs to by rewriting its label in place: 0 and 1 name a
// hand, 4 and 5 the first or second controller region, 3 a rejected blob. Three entry points read
// the two hands' statuses and pick a mode: prediction when a hand is tracked or has no IMU, or a
// vote when neither is tracked. Each step sees the labels left by the one before, so order
// matters. Only the prediction pass rejects outliers and feeds blob sizes back to the window
// detector.
constexpr int kOneHandRegionBlobs = 3;

bool Tracked(int s) { return s == TrackTracking || s == TrackCoasting; }
bool Searching(int s) { return s == TrackSearching || s == TrackLost; }

bool InitTrackModes(int a, int b) {
  // True when one hand can guide the search for the other. An IMU-only hand pairs with a tracking
  // hand but not with a coasting one, although Tracked accepts both.
  return (Searching(a) && Tracked(b)) || (Tracked(a) && Searching(b)) ||
         (a == TrackImuOnly && b == TrackTracking) || (a == TrackTracking && b == TrackImuOnly);
}

void Statuses(const std::vector<int>& statuses, int& a, int& b) {
  // A missing entry counts as no IMU, so a list with a single status leads to the one-hand mode.
  a = statuses.size() > 0 ? statuses[0] : TrackNoImu;
  b = statuses.size() > 1 ? statuses[1] : TrackNoImu;
}

bool InBox(const cv::KeyPoint& k, const HandleRegion& r) {
  // Left and top edges are inside, right and bottom edges outside: with x = 10 and width 20, 10 is
  // in and 30 is out.
  const float x = k.pt.x, y = k.pt.y;
  return x >= float(r.x) && x < float(r.x) + float(r.width) && y >= float(r.y) &&
         y < float(r.y) + float(r.height);
}

}  // namespace

void IDRec::ClassifyBlobsForPredict(const std::vector<HandFrameResult>& results,
                                    TrackingFrame& frame, const std::vector<int>& statuses) {
  lastModes_.clear();
  int a, b;
  Statuses(statuses, a, b);
  // Runs first because it uses the region labels 4 and 5 to spare blobs, and the modes below may
  // replace them.
  RejectOutlierBlobs(frame);
  // The three conditions exclude each other, so at most one mode runs. Two searching hands match
  // none of them, and their region labels wait for the vote pass.
  if (a == TrackNoImu || b == TrackNoImu) OneHandCls(frame, statuses);
  if (InitTrackModes(a, b)) TwoHandClsInitTrack(results, frame, statuses);
  if (Tracked(a) && Tracked(b)) TwoHandClsTrack(frame, statuses);
  if (classificationViewFlag) ShowBlobClasses(frame, "blob_cls_forPredict");
}

void IDRec::ClassifyBlobsForBack(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                                 const std::vector<int>& statuses) {
  lastModes_.clear();
  int a, b;
  Statuses(statuses, a, b);
  if (a == TrackNoImu || b == TrackNoImu) OneHandCls(frame, statuses);
  if (InitTrackModes(a, b)) TwoHandClsInitTrack(results, frame, statuses);
  if (classificationViewFlag) ShowBlobClasses(frame, "blob_cls_forBack");
}

void IDRec::ClassifyBlobsForInitVote(TrackingFrame& frame, const std::vector<int>& statuses,
                                     const std::vector<std::vector<ImuFrame>>&) {
  lastModes_.clear();
  int a, b;
  Statuses(statuses, a, b);
  // Two IMU-only hands do not vote; at least one must be searching.
  if ((Searching(a) && Searching(b)) || (a == TrackImuOnly && Searching(b)) ||
      (Searching(a) && b == TrackImuOnly)) {
    TwoHandClsInit(frame, statuses);
  }
  if (classificationViewFlag) ShowBlobClasses(frame, "blob_cls_forInitVote");
}

void IDRec::OneHandCls(TrackingFrame& frame, const std::vector<int>& statuses) {
  lastModes_.push_back("one_hand_cls");
  ClassifyByPrediction(std::vector<HandFrameResult>(2), frame, statuses);
  int a, b;
  Statuses(statuses, a, b);
  // The hand that is left: 1 if hand 0 has no IMU, otherwise 0.
  const int p = a == TrackNoImu ? 1 : 0;
  const int sp = p == 0 ? a : b;
  for (auto& blobs : frame.pair.observations) {
    const auto regionBlobs = std::count_if(blobs.begin(), blobs.end(),
                                           [](const BlobObservation& o) { return o.label == 4; });
    // Too few region blobs are weak evidence, so the camera is skipped unless the hand is
    // coasting. Two blobs labelled 4 stay 4 while tracking but go to the hand while coasting.
    if (regionBlobs < kOneHandRegionBlobs && sp != TrackCoasting) continue;
    for (auto& o : blobs) {
      if (o.label == 4) o.label = p;
    }
  }
}

void IDRec::TwoHandClsTrack(TrackingFrame& frame, const std::vector<int>& statuses) {
  lastModes_.push_back("two_hand_cls_track");
  ClassifyByPrediction(std::vector<HandFrameResult>(2), frame, statuses);
}

void IDRec::TwoHandClsInitTrack(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                                const std::vector<int>& statuses) {
  lastModes_.push_back("two_hand_cls_init_track");
  ClassifyByPrediction(results, frame, statuses);
  int a, b;
  Statuses(statuses, a, b);
  // InitTrackModes has ensured that exactly one hand is tracked, so if it is not hand 0 it must be
  // hand 1.
  ResolveRegionsWithTrackedHand(results, frame, Tracked(a) ? 0 : 1);
}

void IDRec::ResolveRegionsWithTrackedHand(const std::vector<HandFrameResult>& results,
                                          TrackingFrame& frame, int t) {
  bool marked = false;
  for (size_t r = 0; r < std::min<size_t>(results.size(), 2); ++r) {
    // One result with a reference camera and this flag switches every camera to the counting rule;
    // otherwise the tracked hand's blobs are looked up inside the region boxes.
    if (results[r].referenceCamera >= 0 && results[r].oneTrackedMarker == 1) marked = true;
  }
  const auto& regionLists = frame.pair.regions;
  for (size_t c = 0; c < frame.pair.observations.size() && c < regionLists.size(); ++c) {
    const auto& regions = regionLists[c];
    // Labels 4 and 5 can stand for two regions at most.
    if (regions.empty() || regions.size() > 2) continue;
    auto& blobs = frame.pair.observations[c];
    if (marked) {
      int g = 0, l = 0, j = 0, k = 0, n = 0;
      for (const auto& o : blobs) {
        g += o.label == 0;
        l += o.label == 1;
        j += o.label == 4;
        k += o.label == 5;
        n += o.label == 2;
      }
      int target = -1;
      // If one hand already has three or more blobs here and the other none, the remaining region
      // is taken for the other hand: g = 4, l = 0 gives target 1.
      if (g >= 3 && l == 0) target = 1;
      if (l >= 3 && g == 0) target = 0;
      if (target < 0) continue;
      // Picks the clearly fuller region, with blobs labelled 2 as support. For j = 2, k = 1, n =
      // 1, j + n = 3 and j - k = 1 select the first. The two flags cannot both hold, and a tie
      // such as 3 against 3 selects neither.
      const bool first = (j >= 3 && k <= 2) || (j + n >= 3 && j - k >= 1);
      const bool second = (k >= 3 && j <= 2) || (k + n >= 3 && k - j >= 1);
      for (auto& o : blobs) {
        if (first && o.label == 4) {
          o.label = target;
        } else if (second && o.label == 5) {
          o.label = target;
        }
      }
      continue;
    }
    int members[2] = {0, 0};
    for (const auto& o : blobs) {
      int region = -1;
      for (size_t r = 0; r < regions.size(); ++r) {
        // Where boxes overlap, the later region takes the blob.
        if (InBox(o.keyPoint, regions[r])) region = int(r);
      }
      if (region >= 0 && o.label == t) ++members[region];
    }
    const int k = members[0], l = members[1];
    if (regions.size() == 1) {
      if (k > 5) continue;
      // A region holding a blob of the tracked hand is that hand's, an empty one the other's. With
      // t = 0, k = 2 gives 0 and k = 0 gives 1; more than five such blobs leave the labels alone.
      const int target = k >= 1 ? t : 1 - t;
      for (auto& o : blobs) {
        if (o.label == 4) o.label = target;
      }
      continue;
    }
    // Two regions can be told apart only if exactly one holds blobs of the tracked hand. With t =
    // 0, k = 3, l = 0, label 4 becomes 0 and label 5 becomes 1.
    if ((k > 0 && l > 0) || (k == 0 && l == 0)) continue;
    for (auto& o : blobs) {
      if (o.label == 4 && k <= 5) {
        o.label = k > 0 ? t : 1 - t;
      } else if (o.label == 5 && l <= 5) {
        o.label = l > 0 ? t : 1 - t;
      }
    }
  }
}

void IDRec::TwoHandClsInit(TrackingFrame& frame, const std::vector<int>&) {
  lastModes_.push_back("two_hand_cls_init");
  std::multimap<int, RegionGroup, std::greater<int>> groups;
  GroupRegionBlobs(groups, frame);
  VoteRegionGroups(frame, groups);
}

void IDRec::GroupRegionBlobs(std::multimap<int, RegionGroup, std::greater<int>>& groups,
                             const TrackingFrame& frame) const {
  const auto& lists = frame.pair.observations;
  for (size_t c = 0; c < lists.size(); ++c) {
    // Counts blobs of any label, so a camera needs at least four to take part. The count is also
    // the map key, which puts the fullest camera first.
    if (lists[c].size() <= 3) continue;
    RegionGroup g;
    g.count = int(lists[c].size());
    g.camera = int(c);
    for (const auto& o : lists[c]) {
      if (o.label == 4) g.first.push_back(o);
      if (o.label == 5) g.second.push_back(o);
    }
    groups.emplace(g.count, std::move(g));
  }
}

void IDRec::VoteRegionGroups(TrackingFrame& frame,
                             const std::multimap<int, RegionGroup, std::greater<int>>& groups) {
  if (!identifier || groups.empty()) return;
  Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
  // Without a full previous pose of seven values, the identity set above stands in.
  const auto& prev = frame.pair.previousPoses[0];
  if (prev.size() >= 7)
    P = PoseVec7ToTransformation(PoseVec7(prev.begin(), prev.begin() + 7)).Matrix();

  std::vector<std::vector<Eigen::Vector2d>> A(frame.images.size());
  // Filled for all cameras before the first vote, because each ranking is given the whole set and
  // not just its own camera.
  for (const auto& [count, g] : groups) {
    if (size_t(g.camera) >= A.size()) A.resize(size_t(g.camera) + 1);
    for (const auto* list : {&g.first, &g.second}) {
      for (const auto& o : *list)
        A[size_t(g.camera)].emplace_back(o.keyPoint.pt.x, o.keyPoint.pt.y);
    }
  }
  for (const auto& [count, g] : groups) {
    int vote[2] = {INT_MAX, INT_MAX};
    const std::vector<BlobObservation>* lists[2] = {&g.first, &g.second};
    for (int L = 0; L < 2; ++L) {
      std::vector<Eigen::Vector2d> Q;
      for (const auto& o : *lists[L]) Q.emplace_back(o.normalizedPoint.x, o.normalizedPoint.y);
      CandidateRanking ranking[2];
      for (uint8_t n = 0; n < 2; ++n) {
        // Each region is tried as both hands: candidates come from its normalized points, and the
        // ranking weighs them against the pixel positions in A.
        const CandidateMap candidates = identifier->GenerateCandidates(Q, n, uint8_t(g.camera), P);
        ranking[n] = identifier->RankCandidates(A, n, P, candidates, true);
      }
      vote[L] = IdIdentify::VoteHand(ranking[0], ranking[1]);
    }
    const bool d4 = vote[0] == 0 || vote[0] == 1, d5 = vote[1] == 0 || vote[1] == 1;
    int set4 = -1, set5 = -1;
    if (d4 && !d5) set4 = vote[0];
    // One hand cannot own both regions, so equal votes change nothing: votes 1 and 0 turn 4 into 1
    // and 5 into 0, while 0 and 0 leave both. If only one region has a decided vote, that region
    // alone is relabelled.
    if (d4 && d5 && vote[0] != vote[1]) {
      set4 = vote[0];
      set5 = vote[1];
    }
    if (!d4 && d5) set5 = vote[1];
    auto& blobs = frame.pair.observations[size_t(g.camera)];
    const auto relabel = [&](const std::vector<BlobObservation>& list, int cls) {
      for (const auto& o : list) {
        for (auto& b : blobs) {
          // The groups hold copies, so the index finds the blob in the frame that has to change.
          if (b.index == o.index) b.label = cls;
        }
      }
    };
    if (set4 >= 0) relabel(g.first, set4);
    if (set5 >= 0) relabel(g.second, set5);
  }
}

void IDRec::RejectOutlierBlobs(TrackingFrame& frame) {
  auto& lists = frame.pair.observations;
  for (auto& blobs : lists) {
    // The spacing test needs at least four blobs, and is skipped when the first one is larger than
    // the limit.
    if (blobs.size() < 4 || double(blobs[0].keyPoint.size) > isolationFirstSizeLimit) continue;
    const size_t n = blobs.size();
    std::vector<std::vector<double>> S(n);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        const double dx = double(blobs[i].keyPoint.pt.x) - blobs[j].keyPoint.pt.x;
        const double dy = double(blobs[i].keyPoint.pt.y) - blobs[j].keyPoint.pt.y;
        const double d = std::sqrt(dx * dx + dy * dy);
        // Leaves out the blob itself and any blob at exactly the same position.
        if (d != 0.0) S[i].push_back(d);
      }
      std::sort(S[i].begin(), S[i].end());
    }
    double sum = 0.0;
    int count = 0;
    for (const auto& Si : S) {
      double p = 0.0;
      for (size_t k = 0; k < Si.size(); ++k) {
        const double d = Si[k];
        // Averages neighbour spacings without the jumps between clusters. If the factor were 2,
        // distances 10, 12, 50, 55 would add 10 and 12, skip 50 but continue from it, then add 55.
        // From the fifth distance on, a jump no longer moves the reference.
        if (k == 0 || d < spacingJumpFactor * p) {
          sum += d;
          ++count;
          p = d;
        } else if (!(k > 3 && d > spacingJumpFactor * p)) {
          p = d;
        }
      }
    }
    // The count is zero only if all blobs coincide; the mean is then 0.
    const double mean = count > 0 ? sum / count : sum / double(n * (n - 1));
    for (size_t i = 0; i < n; ++i) {
      const auto& Si = S[i];
      if (Si.empty()) continue;
      const bool alone = Si[0] > mean && Si[0] > isolationDistance;
      // Catches a detached pair: the nearest neighbour is close, but the next one is far in both
      // relative and absolute terms.
      const bool gap =
          Si.size() >= 2 && Si[1] > Si[0] * spacingJumpFactor * 1.1 && Si[1] > isolationDistance;
      if (alone || gap) blobs[i].label = 3;
    }
  }

  // With a recent pose, a blob must carry a region label or lie near a projected LED of either
  // hand. This step only adds rejections: a blob already labelled 3 stays 3 even beside an LED.
  if (frame.pair.recentPose[0] || frame.pair.recentPose[1]) {
    for (size_t c = 0; c < lists.size(); ++c) {
      for (auto& o : lists[c]) {
        bool near = o.label == 4 || o.label == 5;
        for (int h = 0; h < 2 && !near; ++h) {
          if (c >= frame.pair.projectedLeds[h].size()) continue;
          for (const auto& [id, led] : frame.pair.projectedLeds[h][c]) {
            // The allowed distance grows with the blob's own size.
            if (cv::norm(o.keyPoint.pt - led.pixel) < o.keyPoint.size * proximityFactor) {
              near = true;
              break;
            }
          }
        }
        if (!near) o.label = 3;
      }
    }
  }

  std::vector<float> sizes;
  for (const auto& blobs : lists) {
    // Must follow both rejection steps, or an outlier could set the reference size. A camera with
    // no accepted blob reports 0, which keeps the list aligned with the camera index.
    float largest = 0.0f;
    for (const auto& o : blobs) {
      if (o.label != 3) largest = std::max(largest, o.keyPoint.size);
    }
    sizes.push_back(largest);
  }
  if (windowDetector_) windowDetector_->SetReferenceSizes(sizes);
}

void IDRec::ShowBlobClasses(const TrackingFrame& frame, const std::string& window) const {
  // The mosaic has four fixed places, so fewer images draw nothing.
  if (frame.images.size() < 4) return;
  std::vector<cv::Mat> drawn(4);
  for (size_t c = 0; c < 4; ++c) {
    std::vector<cv::KeyPoint> points;
    if (c < frame.pair.observations.size()) {
      for (const auto& o : frame.pair.observations[c]) points.push_back(o.keyPoint);
    }
    cv::drawKeypoints(frame.images[c], points, drawn[c], cv::Scalar(255, 0, 255),
                      cv::DrawMatchesFlags::DRAW_RICH_KEYPOINTS);
    if (c < frame.pair.observations.size()) {
      for (const auto& o : frame.pair.observations[c]) {
        cv::putText(drawn[c], std::to_string(o.label),
                    cv::Point(int(o.keyPoint.pt.x), int(o.keyPoint.pt.y)), cv::FONT_HERSHEY_SIMPLEX,
                    0.5, cv::Scalar(255, 0, 255), 1, cv::LINE_AA);
      }
    }
    cv::putText(drawn[c], "cid: " + std::to_string(c), cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX,
                0.5, cv::Scalar(255, 0, 255), 1, cv::LINE_AA);
  }
  cv::Mat top, bottom, all;
  // Cameras 2 and 3 form the upper row, 0 and 1 the lower.
  cv::hconcat(drawn[2], drawn[3], top);
  cv::hconcat(drawn[0], drawn[1], bottom);
  cv::vconcat(top, bottom, all);
  cv::namedWindow(window, cv::WINDOW_NORMAL);
  cv::resizeWindow(window, frame.images[0].cols, frame.images[0].rows);
  cv::imshow(window, all);
  cv::waitKey(1);
}

}  // namespace tamo_hand
