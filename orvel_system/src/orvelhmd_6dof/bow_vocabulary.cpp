// Bag-of-words vocabulary: validating reader, writer, transform and score.
#include "orvelhmd_6dof/bow_vocabulary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bow {
namespace {

// Both node areas must start at or after this offset. N is read at byte 0, the leaf flag at byte 2
// and the parent at byte 4.
constexpr size_t kBlockHeaderSize = 8;  // uint16 N, uint16 leaf flag, uint32 parent
constexpr size_t kChildSize = 8;        // uint32 id, float weight
// Serialize relies on this bound when it narrows a block's node count to 16 bits.
constexpr uint32_t kMaxK = 0xFFFF;      // N is 16 bits wide
// A multiple of 8, so a descriptor size that passes Serialize's check is still within the limit
// after padding: 4089 to 4096 bytes all pad to 4096.
constexpr uint64_t kMaxDescriptorBytes = 4096;

// Assembling the value byte by byte makes the result independent of the host's byte order and of
// the pointer's alignment: bytes 34 12 (hex) give 0x1234.
uint16_t Rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift. As a plain int, a top byte of 0x80 or more, which every
// leaf id has, would be shifted into the sign bit.
uint32_t Rd32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Rd64(const uint8_t* p) { return uint64_t{Rd32(p)} | (uint64_t{Rd32(p + 4)} << 32); }
// Reinterprets the bits without converting them, so a stored NaN or infinity survives to be
// refused by CheckBlocks.
float RdF32(const uint8_t* p) { return std::bit_cast<float>(Rd32(p)); }

void Wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Wr64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Integer division drops the remainder, so 33 with a = 8 gives 40 / 8 * 8 = 40, while a multiple
// such as 32 stays 32. a must not be zero.
uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Always returns false, so a check can report and leave in one statement. With a null error the
// text is dropped.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Reads the signature and the parameter block and checks every size against the file length.
// Nothing is allocated from the declared sizes before this passes.
bool CheckHeader(const uint8_t* header, uint64_t fileSize, Params* p, std::string* error) {
  // This has to come first: Parse passes the caller's own bytes, so the reads below need 128 of
  // them, and the later fileSize - kHeaderSize would wrap around on a shorter file.
  if (fileSize < kHeaderSize)
    return Fail(error, "file of " + std::to_string(fileSize) + " bytes is shorter than the " +
                           std::to_string(kHeaderSize) + "-byte header");
  if (Rd64(header) != kSignature) return Fail(error, "not a vocabulary file (wrong signature)");
  const uint8_t* q = header + 8;
  // strnlen stops at the end of the 50-byte field, so a name without a terminating zero does not
  // run into the next fields.
  p->name.assign(reinterpret_cast<const char*>(q), strnlen(reinterpret_cast<const char*>(q), 50));
  p->alignment = Rd32(q + 52);
  p->blockCount = Rd32(q + 56);
  // Bytes 60 to 63 are skipped, which puts the 64-bit fields on an 8-byte boundary.
  p->paddedDescriptorSize = Rd64(q + 64);
  p->blockSize = Rd64(q + 72);
  p->featureOffset = Rd64(q + 80);
  p->childOffset = Rd64(q + 88);
  p->totalSize = Rd64(q + 96);
  p->descriptorType = static_cast<int32_t>(Rd32(q + 104));
  p->descriptorSize = static_cast<int32_t>(Rd32(q + 108));
  p->k = Rd32(q + 112);

  if (p->descriptorType != CV_8UC1)
    return Fail(error, "descriptor type " + std::to_string(p->descriptorType) +
                           " is not a binary (8-bit) descriptor");
  if (p->descriptorSize < 1 || static_cast<uint64_t>(p->descriptorSize) > kMaxDescriptorBytes ||
      p->paddedDescriptorSize < static_cast<uint64_t>(p->descriptorSize) ||
      p->paddedDescriptorSize > kMaxDescriptorBytes)
    return Fail(error, "descriptor size " + std::to_string(p->descriptorSize) + " (padded " +
                           std::to_string(p->paddedDescriptorSize) + ") is out of range");
  if (p->k < 1 || p->k > kMaxK)
    return Fail(error, "k = " + std::to_string(p->k) + " is out of range");
  if (p->blockCount < 1) return Fail(error, "no blocks");
  if (p->totalSize > kMaxTotalSize)
    return Fail(error, "total size " + std::to_string(p->totalSize) + " exceeds the limit of " +
                           std::to_string(kMaxTotalSize) + " bytes");
  // The match must be exact, so trailing bytes are refused as well as missing ones.
  if (fileSize - kHeaderSize != p->totalSize)
    return Fail(error, "file of " + std::to_string(fileSize) + " bytes does not hold the " +
                           std::to_string(p->totalSize) + " bytes of blocks it declares");
  // The minimum block size is tested first, which keeps zero out of the divisions. Dividing the
  // total avoids the product of two declared numbers, which could overflow.
  if (p->blockSize < kBlockHeaderSize || p->blockSize > p->totalSize ||
      p->totalSize / p->blockSize != p->blockCount || p->totalSize % p->blockSize != 0)
    return Fail(error, std::to_string(p->blockCount) + " blocks of " +
                           std::to_string(p->blockSize) + " bytes do not make the total size " +
                           std::to_string(p->totalSize));
  // Both node areas lie inside a block, after its header, without overlapping. Every term is
  // bounded (k < 2^16, sizes < 2^12, block size < 2^29), so the sums cannot overflow.
  const uint64_t featureBytes = uint64_t{p->k} * p->paddedDescriptorSize;
  const uint64_t childBytes = uint64_t{p->k} * kChildSize;
  // The offset is compared with the block size before the subtraction, which would otherwise wrap
  // to a huge value and let a bad offset through.
  const bool featureInside = p->featureOffset >= kBlockHeaderSize &&
                             p->featureOffset <= p->blockSize &&
                             featureBytes <= p->blockSize - p->featureOffset;
  const bool childInside = p->childOffset >= kBlockHeaderSize && p->childOffset <= p->blockSize &&
                           childBytes <= p->blockSize - p->childOffset;
  // The areas may come in either order and may touch. With k = 10 and 32-byte descriptors at
  // offset 8, the descriptors end at 328, exactly where the children may start.
  const bool apart = p->featureOffset + featureBytes <= p->childOffset ||
                     p->childOffset + childBytes <= p->featureOffset;
  if (!featureInside || !childInside || !apart)
    return Fail(error, "node offsets " + std::to_string(p->featureOffset) + " and " +
                           std::to_string(p->childOffset) + " do not fit a block of " +
                           std::to_string(p->blockSize) + " bytes");
  return true;
}

// Checks every block and that the blocks form a tree below the root; counts its words.
bool CheckBlocks(const uint8_t* body, const Params& p, std::pmr::memory_resource* mem,
                 size_t* words, std::string* error) {
  // This pass covers all blocks, reachable or not, so the walk below can follow ids and node
  // counts without checking them again.
  for (uint32_t b = 0; b < p.blockCount; ++b) {
    const uint8_t* blk = body + uint64_t{b} * p.blockSize;
    const uint32_t n = Rd16(blk);
    // Transform starts from node 0 as its best match, so an empty block would send it into an
    // unused slot.
    if (n < 1 || n > p.k)
      return Fail(error, "block " + std::to_string(b) + " has " + std::to_string(n) +
                             " nodes (k = " + std::to_string(p.k) + ")");
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* child = blk + p.childOffset + i * kChildSize;
      const uint32_t id = Rd32(child);
      // One NaN or infinite weight would spread through the norm in Transform to the other words
      // of the result.
      if (!std::isfinite(RdF32(child + 4)))
        return Fail(error, "block " + std::to_string(b) + " node " + std::to_string(i) +
                               " has a weight that is not finite");
      // No node may point back to the root, and an index at or beyond the block count would lead
      // outside the body.
      if (!(id & kLeafBit) && (id == 0 || id >= p.blockCount))
        return Fail(error, "block " + std::to_string(b) + " node " + std::to_string(i) +
                               " points to block " + std::to_string(id) + " of " +
                               std::to_string(p.blockCount));
    }
  }
  // Every block below the root is entered at most once: the descent always ends at a word.
  std::pmr::vector<uint8_t> seen(p.blockCount, 0, mem);
  // An explicit stack keeps a long chain of blocks from exhausting the call stack. A block is
  // pushed at most once, so it holds at most blockCount entries.
  std::pmr::vector<uint32_t> stack(mem);
  stack.push_back(0);
  seen[0] = 1;
  size_t leaves = 0;
  while (!stack.empty()) {
    const uint32_t b = stack.back();
    stack.pop_back();
    const uint8_t* blk = body + uint64_t{b} * p.blockSize;
    const uint32_t n = Rd16(blk);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = Rd32(blk + p.childOffset + i * kChildSize);
      if (id & kLeafBit) {
        // Counts leaf nodes, not distinct ids: a word id found on two leaves counts twice.
        ++leaves;
        continue;
      }
      // This also refuses a block shared by two parents, even where no cycle exists.
      if (seen[id])
        return Fail(error, "block " + std::to_string(id) + " is reached twice (a cycle)");
      seen[id] = 1;
      stack.push_back(id);
    }
  }
  *words = leaves;
  return true;
}

}  // namespace

uint32_t Hamming(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t d = 0;
  size_t i = 0;
  // Compares eight bytes at a time; memcpy allows unaligned input, and byte order does not affect
  // a bit count. A 61-byte descriptor takes seven rounds here and leaves five bytes for the loop
  // below.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d += static_cast<uint32_t>(std::popcount(x ^ y));
  }
  // XOR on bytes yields a signed int, which std::popcount does not accept, hence the cast. 0x0F
  // against 0x05 gives 0x0A, a distance of 2.
  for (; i < n; ++i) d += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return d;
}

void Vocabulary::Clear() {
  params_ = Params{};
  blocks_.clear();
  // clear() alone keeps the capacity; this asks for the memory to be given back as well.
  blocks_.shrink_to_fit();
  wordCount_ = 0;
}

bool Vocabulary::Parse(const uint8_t* data, size_t size, std::string* error) {
  // Emptying first, and setting the members only after both checks pass, means that a failure
  // leaves no old or partial vocabulary behind.
  Clear();
  Params p;
  size_t words = 0;
  if (!CheckHeader(data, size, &p, error)) return false;
  const uint8_t* body = data + kHeaderSize;
  if (!CheckBlocks(body, p, blocks_.get_allocator().resource(), &words, error)) return false;
  // The bytes are copied, so the caller may release data afterwards.
  blocks_.assign(body, body + p.totalSize);
  params_ = std::move(p);
  wordCount_ = words;
  return true;
}

bool Vocabulary::Load(const std::string& path, std::string* error) {
  Clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return Fail(error, "cannot open " + path + ": not a readable file");
  const uint64_t fileSize = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return Fail(error, "cannot open " + path);
  uint8_t header[kHeaderSize] = {};
  // Reading no more than the file holds avoids a failed read on a short file; the rest of header
  // stays zero and CheckHeader refuses the file by its length.
  in.read(reinterpret_cast<char*>(header), std::min<uint64_t>(fileSize, kHeaderSize));
  Params p;
  if (!CheckHeader(header, fileSize, &p, error)) return false;
  // Uses the same memory resource as blocks_. The move below can then take over the buffer; with
  // unequal resources it would copy every byte.
  std::pmr::vector<uint8_t> body(blocks_.get_allocator());
  body.resize(p.totalSize);
  in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(p.totalSize));
  // Catches a read error, or a file that shrank after its size was taken.
  if (static_cast<uint64_t>(in.gcount()) != p.totalSize)
    return Fail(error, "short read from " + path);
  size_t words = 0;
  if (!CheckBlocks(body.data(), p, blocks_.get_allocator().resource(), &words, error)) return false;
  blocks_ = std::move(body);
  params_ = std::move(p);
  wordCount_ = words;
  return true;
}

uint16_t Vocabulary::NodeCount(uint32_t block) const { return Rd16(BlockPtr(block)); }
// Informative only: Transform decides by the top bit of each node's id, not by this flag.
uint16_t Vocabulary::LeafFlag(uint32_t block) const { return Rd16(BlockPtr(block) + 2); }
uint32_t Vocabulary::Parent(uint32_t block) const { return Rd32(BlockPtr(block) + 4); }
const uint8_t* Vocabulary::NodeDescriptor(uint32_t block, uint32_t node) const {
  // Nodes are spaced by the padded size, but only the first descriptorSize bytes belong to the
  // descriptor.
  return BlockPtr(block) + params_.featureOffset + node * params_.paddedDescriptorSize;
}
uint32_t Vocabulary::NodeId(uint32_t block, uint32_t node) const {
  return Rd32(BlockPtr(block) + params_.childOffset + node * kChildSize);
}
float Vocabulary::NodeWeight(uint32_t block, uint32_t node) const {
  return RdF32(BlockPtr(block) + params_.childOffset + node * kChildSize + 4);
}

bool Vocabulary::Transform(const cv::Mat& descriptors, BowVector* out) const {
  out->clear();
  if (Empty() || descriptors.empty() || descriptors.type() != CV_8UC1 ||
      descriptors.cols != params_.descriptorSize || descriptors.dims != 2)
    return false;
  const size_t width = static_cast<size_t>(params_.descriptorSize);
  std::vector<std::pair<uint32_t, float>> hits;
  hits.reserve(static_cast<size_t>(descriptors.rows));
  for (int r = 0; r < descriptors.rows; ++r) {
    // Fetching each row by its own pointer also handles a matrix whose rows are not contiguous,
    // such as a region of a larger one.
    const uint8_t* d = descriptors.ptr<uint8_t>(r);
    uint32_t block = 0;
    // The tree was checked on load; the step bound keeps the descent finite regardless.
    for (uint32_t step = 0; step < params_.blockCount; ++step) {
      const uint8_t* blk = BlockPtr(block);
      const uint32_t n = Rd16(blk);
      uint32_t best = 0;
      // Greater than any possible distance (4096 bytes differ in at most 32768 bits), so node 0 is
      // always taken first.
      uint32_t bestDist = UINT32_MAX;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t dist =
            Hamming(d, blk + params_.featureOffset + i * params_.paddedDescriptorSize, width);
        if (dist < bestDist) {
          bestDist = dist;
          best = i;
        }
      }
      const uint8_t* child = blk + params_.childOffset + best * kChildSize;
      const uint32_t id = Rd32(child);
      // With the top bit removed, an id of 0x80000005 is word 5.
      if (id & kLeafBit) {
        hits.emplace_back(id & ~kLeafBit, RdF32(child + 4));
        break;
      }
      block = id;
    }
  }
  // Brings equal words together for the summing loop and gives the order that Score depends on.
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  double norm2 = 0.0;
  // The inner loop advances i past each run of one word. Hits (7, 1.5), (2, 4), (7, 1.5) become
  // (2, 4), (7, 3); norm2 is 25, and the result is (2, 0.8), (7, 0.6).
  for (size_t i = 0; i < hits.size();) {
    const uint32_t word = hits[i].first;
    float sum = 0.0f;
    for (; i < hits.size() && hits[i].first == word; ++i) sum += hits[i].second;
    out->emplace_back(word, sum);
    norm2 += static_cast<double>(sum) * sum;
  }
  // If all sums are zero there is nothing to scale; the words stay in the result with weight zero
  // and the call still succeeds.
  if (norm2 > 0.0) {
    const double inv = 1.0 / std::sqrt(norm2);
    for (auto& w : *out) w.second = static_cast<float>(w.second * inv);
  }
  return true;
}

double Vocabulary::Score(const BowVector& a, const BowVector& b) {
  double s = 0.0;
  auto i = a.begin();
  auto j = b.begin();
  // Walks both lists once, advancing the side with the smaller id; unsorted input would miss
  // common words. For (2, 0.8), (7, 0.6) against (7, 0.6), (9, 0.8), s is 0.36 and the score is 1
  // - sqrt(0.64) = 0.2.
  while (i != a.end() && j != b.end()) {
    if (i->first < j->first) {
      ++i;
    } else if (j->first < i->first) {
      ++j;
    } else {
      s += static_cast<double>(i->second) * j->second;
      ++i;
      ++j;
    }
  }
  // Rounding can push the product of two equal unit vectors just above 1, where the square root
  // below would give NaN.
  if (s >= 1.0) return 1.0;
  return 1.0 - std::sqrt(1.0 - s);
}

bool Vocabulary::Serialize(const Tree& tree, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  if (tree.k < 1 || tree.k > kMaxK) return Fail(error, "k is out of range");
  if (tree.descriptorSize < 1 || static_cast<uint64_t>(tree.descriptorSize) > kMaxDescriptorBytes)
    return Fail(error, "descriptor size is out of range");
  // Leaves room for a terminating zero in the 50-byte field.
  if (tree.name.size() > 49) return Fail(error, "name longer than 49 characters");
  if (tree.blocks.empty()) return Fail(error, "no blocks");
  const uint64_t alignment = 8;
  const uint64_t padded = RoundUp(static_cast<uint64_t>(tree.descriptorSize), alignment);
  const uint64_t featureOffset = kBlockHeaderSize;
  // With k = 10 and 32-byte descriptors, the children start at 8 + 320 = 328 and the block size
  // becomes 328 + 80 = 408.
  const uint64_t childOffset = RoundUp(featureOffset + tree.k * padded, alignment);
  const uint64_t blockSize = RoundUp(childOffset + tree.k * kChildSize, alignment);
  const uint64_t total = blockSize * tree.blocks.size();
  if (total > kMaxTotalSize || tree.blocks.size() > UINT32_MAX)
    return Fail(error, "vocabulary too large");

  // The zero fill supplies the name's terminator, the descriptor padding, the unused node slots
  // and the header gaps, so equal trees give equal bytes.
  out->assign(kHeaderSize + total, 0);
  uint8_t* h = out->data();
  Wr64(h, kSignature);
  uint8_t* q = h + 8;
  std::memcpy(q, tree.name.data(), tree.name.size());
  Wr32(q + 52, static_cast<uint32_t>(alignment));
  Wr32(q + 56, static_cast<uint32_t>(tree.blocks.size()));
  Wr64(q + 64, padded);
  Wr64(q + 72, blockSize);
  Wr64(q + 80, featureOffset);
  Wr64(q + 88, childOffset);
  Wr64(q + 96, total);
  Wr32(q + 104, static_cast<uint32_t>(CV_8UC1));
  Wr32(q + 108, static_cast<uint32_t>(tree.descriptorSize));
  Wr32(q + 112, tree.k);

  for (size_t b = 0; b < tree.blocks.size(); ++b) {
    const Tree::Block& block = tree.blocks[b];
    if (block.nodes.empty() || block.nodes.size() > tree.k)
      return Fail(error, "block " + std::to_string(b) + " has no nodes or more than k");
    uint8_t* blk = h + kHeaderSize + b * blockSize;
    bool allLeaves = true;
    for (size_t i = 0; i < block.nodes.size(); ++i) {
      const Tree::Node& node = block.nodes[i];
      if (node.descriptor.size() != static_cast<size_t>(tree.descriptorSize))
        return Fail(error, "node descriptor of the wrong size");
      // A word id must leave the top bit free for the leaf mark, and a child index must name an
      // existing block other than the root.
      if (node.leaf ? (node.id & kLeafBit) != 0 : (node.id == 0 || node.id >= tree.blocks.size()))
        return Fail(error, "node id out of range");
      allLeaves = allLeaves && node.leaf;
      std::memcpy(blk + featureOffset + i * padded, node.descriptor.data(), node.descriptor.size());
      Wr32(blk + childOffset + i * kChildSize, node.leaf ? (node.id | kLeafBit) : node.id);
      Wr32(blk + childOffset + i * kChildSize + 4, std::bit_cast<uint32_t>(node.weight));
    }
    Wr16(blk, static_cast<uint16_t>(block.nodes.size()));
    Wr16(blk + 2, allLeaves ? 1 : 0);
    // Stored as given: neither CheckBlocks nor Transform reads it.
    Wr32(blk + 4, block.parent);
  }
  // What the writer produces must read back; this also refuses a tree with cycles.
  Vocabulary check;
  // Weights that are not finite are also caught here, as the loop above does not test them.
  if (!check.Parse(out->data(), out->size(), error)) {
    out->clear();
    return false;
  }
  return true;
}

bool Vocabulary::Write(const Tree& tree, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  // Serializing before the file is opened keeps an invalid tree from truncating an existing file.
  if (!Serialize(tree, &bytes, error)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the test
  // below, as does a failed open.
  out.close();
  if (!out) return Fail(error, "cannot write " + path);
  return true;
}

}  // namespace bow
