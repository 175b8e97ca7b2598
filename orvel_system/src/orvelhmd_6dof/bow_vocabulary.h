// Bag-of-words vocabulary for binary descriptors: reader and writer of the FBoW file layout, the
// descriptor-to-words transform and the similarity score.
//
// File layout (little-endian):
//   uint64 signature 55824124
//   120-byte parameter block: char[50] name; uint32 alignment @52, block count @56; uint64 padded
//     descriptor size @64, block size @72, feature offset @80, child offset @88, total size @96;
//     int32 descriptor type @104 (CV_8UC1 = 0), descriptor size @108; uint32 k @112
//   block count x block size bytes of blocks, block 0 the root. A block: uint16 N (nodes in use),
//     uint16 leaf flag, uint32 parent; k padded descriptors at the feature offset; k x {uint32 id,
//     float weight} at the child offset. An id with the top bit set is a word (a leaf), else the
//     index of the child block.
//
// The file is outside input: Parse refuses a file that is short, oversized or inconsistent, whole,
// before allocating anything from the sizes it declares, and accepts only a tree (every descent
// from the root ends at a word within the block count).
//
// A loaded vocabulary is immutable; Transform and Score may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace bow {

// Hamming distance between two binary descriptors of n bytes.
uint32_t Hamming(const uint8_t* a, const uint8_t* b, size_t n);

// A bag-of-words vector: (word id, weight) pairs sorted by word id, each word once.
using BowVector = std::vector<std::pair<uint32_t, float>>;

inline constexpr uint64_t kSignature = 55824124;
inline constexpr size_t kParamsSize = 120;
inline constexpr size_t kHeaderSize = 8 + kParamsSize;
inline constexpr uint32_t kLeafBit = 0x80000000u;
// Largest vocabulary body accepted (the biggest published binary vocabularies are well below).
inline constexpr uint64_t kMaxTotalSize = uint64_t{512} << 20;

// The parameter block, as read from or written to a file.
struct Params {
  std::string name;  // at most 49 characters
  uint32_t alignment = 8;
  uint32_t blockCount = 0;
  uint64_t paddedDescriptorSize = 0;
  uint64_t blockSize = 0;
  uint64_t featureOffset = 0;
  uint64_t childOffset = 0;
  uint64_t totalSize = 0;
  int32_t descriptorType = 0;  // OpenCV type code of a descriptor element; CV_8UC1 = 0
  int32_t descriptorSize = 0;  // bytes of one descriptor
  uint32_t k = 0;              // nodes per block
};

// A tree in memory, for the writer: block 0 is the root; every node has a descriptor of
// descriptorSize bytes and either a word id (leaf) or a child block index.
struct Tree {
  struct Node {
    std::vector<uint8_t> descriptor;
    bool leaf = true;
    uint32_t id = 0;  // word id (below 2^31) for a leaf, else the child block index
    float weight = 0.0f;
  };
  struct Block {
    uint32_t parent = 0;
    std::vector<Node> nodes;  // 1..k nodes
  };
  std::string name;
  int32_t descriptorSize = 0;
  uint32_t k = 0;
  std::vector<Block> blocks;
};

class Vocabulary {
 public:
  Vocabulary() = default;

  // Reads a vocabulary file. On failure the vocabulary is left empty and *error (if given) holds
  // one line saying why.
  bool Load(const std::string& path, std::string* error = nullptr);
  // The same from bytes in memory.
  bool Parse(const uint8_t* data, size_t size, std::string* error = nullptr);

  bool Empty() const { return blocks_.empty(); }
  void Clear();
  const Params& GetParams() const { return params_; }
  size_t WordCount() const { return wordCount_; }

  // Field access for inspection and tests; block < block count, node < k.
  uint16_t NodeCount(uint32_t block) const;
  uint16_t LeafFlag(uint32_t block) const;
  uint32_t Parent(uint32_t block) const;
  const uint8_t* NodeDescriptor(uint32_t block, uint32_t node) const;
  uint32_t NodeId(uint32_t block, uint32_t node) const;  // raw, with the leaf bit
  float NodeWeight(uint32_t block, uint32_t node) const;

  // One descriptor per row (8-bit, one channel, descriptorSize columns). Each descends from the
  // root to the nearest node by Hamming distance (ties go to the first node) until it reaches a
  // word, whose weight is added; the result is L2-normalised. False (and *out empty) when the
  // vocabulary is empty, the matrix is empty, or its type or width differs from the vocabulary's.
  bool Transform(const cv::Mat& descriptors, BowVector* out) const;

  // s = sum of a_i * b_i over common words; 1 when s >= 1, else 1 - sqrt(1 - s).
  static double Score(const BowVector& a, const BowVector& b);

  // The file bytes of a tree; false with *error when the tree is not a valid vocabulary.
  static bool Serialize(const Tree& tree, std::vector<uint8_t>* out, std::string* error = nullptr);
  static bool Write(const Tree& tree, const std::string& path, std::string* error = nullptr);

 private:
  const uint8_t* BlockPtr(uint32_t block) const {
    return blocks_.data() + block * params_.blockSize;
  }

  Params params_;
  // The blocks exactly as in the file. Allocated from the default memory resource current when
  // the vocabulary was constructed, so that a test can watch the reader's allocations.
  std::pmr::vector<uint8_t> blocks_;
  size_t wordCount_ = 0;
};

}  // namespace bow
