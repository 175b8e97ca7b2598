// Hierarchical k-majority vocabulary builder.
#include "tools/vocabulary_builder/bow_builder.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <set>

#include "sim/room_scene.h"
#include "sim/stereo_renderer.h"
#include "sim/stereo_rig.h"

namespace bow {
namespace {

// SplitMix64: identical sequences on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Only the returned copy is mixed; the state itself just steps by a constant and wraps. The
  // sequence therefore depends on the seed and the number of draws so far, and one draw added or
  // removed anywhere shifts those after it.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t s_;
};

// Does not own its bytes: they point into a row of the caller's matrices, which must stay alive
// and unchanged while the builder is used. The image index serves the document frequencies, not
// the clustering.
struct Descriptor {
  const uint8_t* bytes;
  uint32_t image;
};

// Owns its subtree. The root's centre stays empty, since no descriptor is compared with it.
struct Node {
  std::vector<uint8_t> centre;
  std::vector<std::unique_ptr<Node>> children;  // empty: a word
};

// Grows the tree by recursion over indices into all_, which has to be filled before Expand and
// left alone during it. One generator serves the whole tree, so the order in which nodes are
// clustered is part of the result.
class Builder {
 public:
  Builder(const BuildOptions& o, size_t width) : o_(o), width_(width), rng_(o.seed) {}

  // Clusters the members and finishes each child's subtree before starting the next sibling. Depth
  // counts steps from the root: with levels = 3, nodes at depth 3 return at once, keep no children
  // and so become words.
  void Expand(Node& node, const std::vector<uint32_t>& members, int depth) {
    if (depth == o_.levels || members.size() <= 1) return;
    std::vector<std::vector<uint8_t>> centres;
    std::vector<std::vector<uint32_t>> groups;
    Cluster(members, &centres, &groups);
    // A lone child would only repeat its parent, so the node stays a word. The root keeps even a
    // single child, because the weighting descent in BuildVocabulary needs at least one node in
    // block 0.
    if (centres.size() <= 1 && depth > 0) return;  // nothing left to split
    for (size_t c = 0; c < centres.size(); ++c) {
      auto child = std::make_unique<Node>();
      child->centre = std::move(centres[c]);
      Expand(*child, groups[c], depth + 1);
      node.children.push_back(std::move(child));
    }
  }

  const uint8_t* At(uint32_t i) const { return all_[i].bytes; }
  std::vector<Descriptor> all_;

 private:
  // Nearest centre, ties to the first.
  size_t Nearest(const uint8_t* d, const std::vector<std::vector<uint8_t>>& centres) const {
    size_t best = 0;
    uint32_t bestDist = UINT32_MAX;
    for (size_t c = 0; c < centres.size(); ++c) {
      const uint32_t dist = Hamming(d, centres[c].data(), width_);
      // The strict comparison sends everything to the lower index when two centres have become
      // equal; the later one then ends empty and is dropped by Cluster. The descent in
      // BuildVocabulary breaks ties in the same way.
      if (dist < bestDist) {
        bestDist = dist;
        best = c;
      }
    }
    return best;
  }

  // Appends to both outputs, which the caller passes in empty. On return centres and groups have
  // the same length, entry c of one belongs to entry c of the other, and no group is empty.
  void Cluster(const std::vector<uint32_t>& members, std::vector<std::vector<uint8_t>>* centres,
               std::vector<std::vector<uint32_t>>* groups) {
    // Few descriptors: each distinct one is its own cluster.
    if (members.size() <= o_.k) {
      // Descriptors A, B, A give the centres A and B with groups {first, third} and {second}. A
      // group of equal descriptors yields one centre at the next level, which ends the recursion
      // there.
      for (uint32_t m : members) {
        const std::vector<uint8_t> d(At(m), At(m) + width_);
        auto it = std::find(centres->begin(), centres->end(), d);
        if (it == centres->end()) {
          centres->push_back(d);
          groups->push_back({m});
        } else {
          (*groups)[static_cast<size_t>(it - centres->begin())].push_back(m);
        }
      }
      return;
    }
    // k-means++ seeding with squared Hamming distances.
    const size_t n = members.size();
    // Squared distance of each member to its nearest centre so far. Starting at the maximum lets
    // the first centre's distances replace it in the first pass.
    std::vector<uint64_t> dist2(n, UINT64_MAX);
    size_t pick = rng_.Next() % n;
    while (centres->size() < o_.k) {
      centres->emplace_back(At(members[pick]), At(members[pick]) + width_);
      uint64_t total = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t d = Hamming(At(members[i]), centres->back().data(), width_);
        dist2[i] = std::min(dist2[i], d * d);
        total += dist2[i];
      }
      // Also keeps the modulo below from dividing by zero. Clustering then goes on with fewer than
      // k centres.
      if (total == 0) break;  // every descriptor coincides with a centre
      // Picks a member with probability proportional to its squared distance. For distances {0, 4,
      // 9, 3} the total is 16, and r = 5 passes the 0, drops to 1 after the 4 and stops at index
      // 2. Members equal to a centre have weight 0 and are passed over, and r < total keeps the
      // index in range.
      uint64_t r = rng_.Next() % total;
      pick = 0;
      while (r >= dist2[pick]) r -= dist2[pick++];
    }
    // k-majority iterations until the assignment settles.
    std::vector<size_t> assign(n, SIZE_MAX);
    // No cluster has the index SIZE_MAX, so the first pass counts as a change and moves the
    // centres. After that an unchanged assignment would give the same centres again, so the loop
    // stops.
    for (int it = 0; it < o_.maxIterations; ++it) {
      bool changed = false;
      for (size_t i = 0; i < n; ++i) {
        const size_t c = Nearest(At(members[i]), *centres);
        changed = changed || c != assign[i];
        assign[i] = c;
      }
      if (!changed) break;
      std::vector<std::vector<uint32_t>> ones(centres->size(),
                                              std::vector<uint32_t>(width_ * 8, 0));
      std::vector<uint32_t> counts(centres->size(), 0);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* d = At(members[i]);
        std::vector<uint32_t>& o = ones[assign[i]];
        ++counts[assign[i]];
        // Counts set bits by clearing the lowest one each time, with bit 0 being the top bit of
        // byte 0. For a first byte of 0x81 the loop raises counters 7 and then 0.
        for (size_t byte = 0; byte < width_; ++byte)
          for (unsigned v = d[byte]; v != 0; v &= v - 1)
            ++o[byte * 8 + 7 - static_cast<size_t>(std::countr_zero(v))];
      }
      for (size_t c = 0; c < centres->size(); ++c) {
        // A cluster without members keeps its centre, which may still win members in a later pass.
        if (counts[c] == 0) continue;
        std::vector<uint8_t>& centre = (*centres)[c];
        std::fill(centre.begin(), centre.end(), 0);
        // A bit needs a strict majority: 3 of 5 set gives 6 > 5 and a one, 2 of 4 gives 4 > 4 and
        // a zero. The shift by 7 - b % 8 mirrors the numbering used for counting.
        for (size_t b = 0; b < width_ * 8; ++b)
          if (2 * ones[c][b] > counts[c]) centre[b / 8] |= static_cast<uint8_t>(1u << (7 - b % 8));
      }
    }
    // Final groups; clusters that ended empty are dropped.
    std::vector<std::vector<uint32_t>> g(centres->size());
    // Assigned afresh, because the loop can end on its iteration limit just after the centres
    // moved, which leaves assign out of date.
    for (size_t i = 0; i < n; ++i) g[Nearest(At(members[i]), *centres)].push_back(members[i]);
    std::vector<std::vector<uint8_t>> kept;
    for (size_t c = 0; c < centres->size(); ++c) {
      if (g[c].empty()) continue;
      kept.push_back(std::move((*centres)[c]));
      groups->push_back(std::move(g[c]));
    }
    *centres = std::move(kept);
  }

  // Held by reference, so the options must outlive the builder.
  const BuildOptions& o_;
  size_t width_;
  Rng rng_;
};

}  // namespace

// Every refusal comes before the first write to the tree, so on failure the caller's tree is
// unchanged. After the checks the steps depend on each other: rows are sorted, clustered into
// linked nodes, flattened into numbered blocks, and the finished blocks are descended to weight
// the words.
bool BuildVocabulary(const std::vector<cv::Mat>& perImage, const BuildOptions& options, Tree* tree,
                     std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (options.k < 2 || options.k > 0xFFFF || options.levels < 1)
    return fail("k must be 2..65535 and levels at least 1");
  int width = -1;
  for (const cv::Mat& m : perImage) {
    // An image may have yielded no descriptors. It then adds no rows below and is not counted
    // among the images in the word weights.
    if (m.empty()) continue;
    if (m.type() != CV_8UC1 || (width >= 0 && m.cols != width))
      return fail("descriptors must be 8-bit rows of one width");
    width = m.cols;
  }
  if (width <= 0) return fail("no descriptors");

  // Each image's descriptors as a sorted set of rows, so that detection order does not matter.
  std::vector<cv::Mat> sorted;
  Builder builder(options, static_cast<size_t>(width));
  for (size_t img = 0; img < perImage.size(); ++img) {
    const cv::Mat& m = perImage[img];
    std::vector<int> rows(static_cast<size_t>(m.rows));
    for (int r = 0; r < m.rows; ++r) rows[static_cast<size_t>(r)] = r;
    // Rows that compare equal hold the same bytes, so the unstable sort cannot alter the outcome.
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
      return std::memcmp(m.ptr(a), m.ptr(b), static_cast<size_t>(width)) < 0;
    });
    for (int r : rows) builder.all_.push_back({m.ptr(r), static_cast<uint32_t>(img)});
  }
  if (builder.all_.size() < 2) return fail("fewer than two descriptors");
  std::vector<uint32_t> members(builder.all_.size());
  for (uint32_t i = 0; i < members.size(); ++i) members[i] = i;
  Node root;
  builder.Expand(root, members, 0);

  // Blocks and words numbered breadth first.
  tree->name = options.name;
  tree->descriptorSize = width;
  tree->k = options.k;
  tree->blocks.clear();
  // UINT32_MAX marks the root block as having no parent. The queue holds plain pointers into the
  // tree owned by root.
  std::deque<std::pair<const Node*, uint32_t>> queue{{&root, UINT32_MAX}};
  std::vector<std::pair<uint32_t, uint32_t>> wordSlots;  // (block, node) of every word
  while (!queue.empty()) {
    auto [node, parent] = queue.front();
    queue.pop_front();
    const uint32_t self = static_cast<uint32_t>(tree->blocks.size());
    tree->blocks.emplace_back();
    tree->blocks.back().parent = parent;
    for (const auto& child : node->children) {
      Tree::Node out;
      out.descriptor = child->centre;
      out.leaf = child->children.empty();
      if (out.leaf) {
        // The id has two meanings: the word number for a leaf, the index of the child block
        // otherwise.
        out.id = static_cast<uint32_t>(wordSlots.size());
        wordSlots.emplace_back(self, static_cast<uint32_t>(tree->blocks.back().nodes.size()));
      } else {
        // Each queued node becomes one block in queue order, so the new one lands behind self and
        // all those waiting. If the root has inner nodes A and C, they get 0 + 1 + 0 = 1 and 0 + 1
        // + 1 = 2; while A is handled C still waits, so A's first inner child gets 1 + 1 + 1 = 3.
        out.id = self + 1 + static_cast<uint32_t>(queue.size());
        queue.emplace_back(child.get(), self);
      }
      tree->blocks.back().nodes.push_back(std::move(out));
    }
  }

  // Inverse document frequency of each word, counting the images whose descriptors reach it by
  // the same descent the vocabulary's transform uses.
  std::vector<std::set<uint32_t>> imagesOf(wordSlots.size());
  std::set<uint32_t> images;
  for (const Descriptor& d : builder.all_) {
    images.insert(d.image);
    uint32_t block = 0;
    for (;;) {
      const Tree::Block& blk = tree->blocks[block];
      size_t best = 0;
      uint32_t bestDist = UINT32_MAX;
      for (size_t i = 0; i < blk.nodes.size(); ++i) {
        const uint32_t dist =
            Hamming(d.bytes, blk.nodes[i].descriptor.data(), static_cast<size_t>(width));
        if (dist < bestDist) {
          bestDist = dist;
          best = i;
        }
      }
      // Blocks have at least one node, as a childless node is a leaf and gets no block. Inner ids
      // point to later blocks, so the descent ends.
      if (blk.nodes[best].leaf) {
        imagesOf[blk.nodes[best].id].insert(d.image);
        break;
      }
      block = blk.nodes[best].id;
    }
  }
  const double imageCount = static_cast<double>(images.size());
  for (size_t w = 0; w < wordSlots.size(); ++w) {
    // A word that no descriptor reaches counts as reached by one image, which avoids a division by
    // zero. With 24 images, a word reached by 6 weighs ln 4, about 1.386, and one reached by all
    // weighs 0.
    const double reached = static_cast<double>(std::max<size_t>(imagesOf[w].size(), 1));
    tree->blocks[wordSlots[w].first].nodes[wordSlots[w].second].weight =
        static_cast<float>(std::log(imageCount / reached));
  }
  return true;
}

cv::Mat AkazeDescriptors(const cv::Mat& grey) {
  cv::Mat equalised;
  cv::equalizeHist(grey, equalised);
  auto akaze =
      cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.005f, 3, 3, cv::KAZE::DIFF_PM_G2);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  akaze->detectAndCompute(equalised, cv::noArray(), keypoints, descriptors);
  return descriptors;
}

std::vector<cv::Mat> TrainingDescriptors(const std::vector<cv::Mat>& images) {
  // The image library picks SIMD variants of its filters by the processor it runs on, and their
  // floating-point results can differ in the last bits, which moves keypoints and descriptor
  // bits. Its baseline code gives the same descriptors on every x86-64 machine.
  const bool optimised = cv::useOptimized();
  cv::setUseOptimized(false);
  std::vector<cv::Mat> out;
  for (const cv::Mat& image : images) out.push_back(AkazeDescriptors(image));
  // Restores the setting found on entry, which may itself have been off.
  cv::setUseOptimized(optimised);
  return out;
}

// Gives 3 rooms times 8 views, 24 images, all from fixed numbers. Changing a seed, a pose formula
// or the loop order changes the training set or its order, and with it the vocabulary.
std::vector<cv::Mat> RenderedTrainingImages() {
  const auto rig = std::make_shared<const orvel::sim::StereoRig>();
  const size_t pixels = static_cast<size_t>(rig->Width() * rig->Height());
  std::vector<uint8_t> right(pixels);
  std::vector<cv::Mat> images;
  for (uint64_t roomSeed : {1001u, 1002u, 1003u}) {
    const orvel::sim::StereoRenderer renderer(
        rig, std::make_shared<const orvel::sim::Scene>(orvel::sim::DefaultRoom(roomSeed)), 1.5,
        roomSeed);
    // Headings step by 45 degrees. The remainders of the seeds by 7 are 0, 1 and 2, so the rooms
    // start at 0, 0.1 and 0.2 rad.
    for (int v = 0; v < 8; ++v) {
      // Eight headings around the room, each with its own height, pitch and offset.
      const double yaw = v * M_PI / 4 + 0.1 * static_cast<double>(roomSeed % 7);
      const double pitch = 0.15 * std::sin(1.7 * v + static_cast<double>(roomSeed));
      orvel::sim::TrajectorySample pose;
      pose.p_world_cam = Eigen::Vector3d(0.5 * std::cos(2.3 * v), 0.3 * std::sin(1.1 * v),
                                         0.5 * std::sin(2.3 * v));
      // Yaw stands on the left, so the camera's X axis stays level whatever the pitch; the reverse
      // order would tilt the horizon.
      pose.R_world_cam = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                          Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()))
                             .toRotationMatrix();
      // Allocated anew for each view: the list shares the pixel buffer instead of copying it, so a
      // reused matrix would leave every entry showing the last view.
      cv::Mat left(rig->Height(), rig->Width(), CV_8UC1);
      // Only the left image is trained on: a covered right lens spares its rendering.
      renderer.Render(pose, static_cast<uint64_t>(v), true, left.data, right.data());
      images.push_back(left);
    }
  }
  return images;
}

BuildOptions ShippedOptions() { return BuildOptions{}; }

}  // namespace bow
