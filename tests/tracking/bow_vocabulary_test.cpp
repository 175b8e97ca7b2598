// Bag-of-words vocabulary: file layout read back field by field, transform, score, and the refusal
// of damaged files without a crash or a large allocation.
#include "orvelhmd_6dof/bow_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory_resource>

#include "tests/common/test_env.h"

namespace {

// Little-endian byte writer for hand-made files.
struct Bytes {
  // The buffer starts out zeroed, so bytes that no setter touches stay zero. That matters because
  // the writer's output is later compared with the whole buffer, including descriptor padding and
  // the unused fourth node slot of block 2.
  std::vector<uint8_t> b;
  explicit Bytes(size_t n) : b(n, 0) {}
  void U16(size_t at, uint16_t v) {
    // Multiplication binds tighter than the shift, so byte i takes bits 8i to 8i + 7: 0x1234 is
    // stored as 0x34, 0x12 on a host of either byte order. The caller keeps at + 2 within the
    // buffer.
    for (int i = 0; i < 2; ++i) b[at + i] = uint8_t(v >> 8 * i);
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> 8 * i);
  }
  void U64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> 8 * i);
  }
  void F32(size_t at, float v) {
    uint32_t u;
    // The bit pattern is copied, because a numeric conversion would turn a weight of 0.5 into the
    // integer 0.
    std::memcpy(&u, &v, 4);
    U32(at, u);
  }
  void Put(size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + at);
  }
};

// k = 4, 4-byte descriptors padded to 8, two levels: block 0 (root) has two inner nodes (blocks
// 1 and 2) and two words; block 1 holds four words, block 2 three.
constexpr size_t kBlockSize = 72, kFeatureOff = 8, kChildOff = 40, kBlocks = 3;
// 128 + 3 * 72 = 344 bytes. The 128 are an 8-byte signature and 120 bytes of parameters, which is
// why the header offsets below are written as 8 + something.
constexpr size_t kFileSize = 128 + kBlocks * kBlockSize;

struct NodeSpec {
  std::array<uint8_t, 4> desc;
  // For an inner node this is the index of the block that holds its children; for a word the low
  // 31 bits are the word id. So 2 leads to block 2, while 0x80000002 is word 2.
  uint32_t id;  // with the leaf bit for a word
  float weight;
};
// The tree is uneven on purpose of coverage: words 0 and 1 hang directly off the root, words 2 to
// 8 lie one level deeper. Word ids run on in block order.
const std::vector<std::vector<NodeSpec>> kNodes = {
    {{{0x00, 0x00, 0x00, 0x00}, 1, 0.0f},
     {{0xFF, 0xFF, 0xFF, 0xFF}, 2, 0.0f},
     {{0xFF, 0x0F, 0x00, 0x00}, 0x80000000u | 0, 0.5f},
     {{0xFF, 0xF0, 0x00, 0x00}, 0x80000000u | 1, 2.0f}},
    {{{0x01, 0x00, 0x00, 0x00}, 0x80000000u | 2, 1.5f},
     {{0x03, 0x00, 0x00, 0x00}, 0x80000000u | 3, 1.0f},
     {{0x00, 0x00, 0x00, 0x80}, 0x80000000u | 4, 3.0f},
     {{0x00, 0x00, 0x80, 0x00}, 0x80000000u | 5, 0.25f}},
    {{{0xFF, 0xFF, 0xFF, 0xFF}, 0x80000000u | 6, 4.0f},
     {{0xFF, 0xFF, 0xFF, 0x7F}, 0x80000000u | 7, 0.75f},
     {{0x7F, 0xFF, 0xFF, 0xFF}, 0x80000000u | 8, 1.25f}}};
// Indexed by block. The root has no parent and carries all bits set instead of a block number.
const uint32_t kParents[] = {0xFFFFFFFFu, 0, 0};

// Lays the file out by explicit offsets without calling Serialize, so the reader and the writer
// are each checked against a layout that neither of them produced.
Bytes HandMadeFile() {
  Bytes f(kFileSize);
  f.U64(0, 55824124);
  const char name[] = "test4";
  // Five characters are copied without their terminator; the zeroed buffer supplies it.
  std::memcpy(f.b.data() + 8, name, sizeof name - 1);
  f.U32(8 + 52, 8);  // alignment
  f.U32(8 + 56, kBlocks);
  f.U64(8 + 64, 8);  // padded descriptor size
  f.U64(8 + 72, kBlockSize);
  f.U64(8 + 80, kFeatureOff);
  f.U64(8 + 88, kChildOff);
  // The total covers the blocks alone, 3 * 72 = 216, and leaves out the 128 header bytes.
  f.U64(8 + 96, kBlocks * kBlockSize);  // total size
  f.U32(8 + 104, 0);                    // CV_8UC1
  f.U32(8 + 108, 4);
  f.U32(8 + 112, 4);  // k
  for (size_t b = 0; b < kBlocks; ++b) {
    const size_t at = 128 + b * kBlockSize;
    bool allLeaves = true;
    // One inner node is enough to clear the flag: the root mixes both kinds and gets 0, blocks 1
    // and 2 get 1.
    for (const auto& n : kNodes[b]) allLeaves = allLeaves && (n.id & 0x80000000u);
    // Count, leaf flag and parent take 2 + 2 + 4 bytes, which fills the block up to kFeatureOff.
    f.U16(at, uint16_t(kNodes[b].size()));
    f.U16(at + 2, allLeaves ? 1 : 0);
    f.U32(at + 4, kParents[b]);
    for (size_t i = 0; i < kNodes[b].size(); ++i) {
      // Four bytes are written but the step is the padded size, 8. Four nodes therefore fill bytes
      // 8 to 39 and end exactly where the child area begins.
      std::copy(kNodes[b][i].desc.begin(), kNodes[b][i].desc.end(),
                f.b.begin() + at + kFeatureOff + i * 8);
      // Id and weight share an 8-byte entry: node 2 has its id at byte 40 + 16 = 56 of the block
      // and its weight at 60.
      f.U32(at + kChildOff + i * 8, kNodes[b][i].id);
      f.F32(at + kChildOff + i * 8 + 4, kNodes[b][i].weight);
    }
  }
  return f;
}

std::string WriteFile(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::string path = orvel::test::TempDir() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a caller loads the path. An existing file is truncated, which lets the damage cases
  // share one name.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

cv::Mat Rows(std::initializer_list<std::array<uint8_t, 4>> rows) {
  cv::Mat m(int(rows.size()), 4, CV_8UC1);
  int r = 0;
  for (const auto& row : rows) std::memcpy(m.ptr(r++), row.data(), 4);
  return m;
}

TEST(BowVocabulary, HandMadeFileReadsBackFieldByFieldAndTheWriterReproducesIt) {
  const Bytes f = HandMadeFile();
  bow::Vocabulary v;
  std::string error;
  ASSERT_TRUE(v.Load(WriteFile(f.b, "hand.fbow"), &error)) << error;
  const bow::Params& p = v.GetParams();
  EXPECT_EQ(p.name, "test4");
  EXPECT_EQ(p.alignment, 8u);
  EXPECT_EQ(p.blockCount, 3u);
  EXPECT_EQ(p.paddedDescriptorSize, 8u);
  EXPECT_EQ(p.blockSize, kBlockSize);
  EXPECT_EQ(p.featureOffset, kFeatureOff);
  EXPECT_EQ(p.childOffset, kChildOff);
  EXPECT_EQ(p.totalSize, kBlocks * kBlockSize);
  EXPECT_EQ(p.descriptorType, 0);
  EXPECT_EQ(p.descriptorSize, 4);
  EXPECT_EQ(p.k, 4u);
  // Two words in the root, four in block 1 and three in block 2; inner nodes do not count.
  EXPECT_EQ(v.WordCount(), 9u);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(v.NodeCount(b), kNodes[b].size());
    EXPECT_EQ(v.LeafFlag(b), b == 0 ? 0 : 1);
    EXPECT_EQ(v.Parent(b), kParents[b]);
    for (uint32_t i = 0; i < kNodes[b].size(); ++i) {
      EXPECT_EQ(0, std::memcmp(v.NodeDescriptor(b, i), kNodes[b][i].desc.data(), 4))
          << b << "/" << i;
      EXPECT_EQ(v.NodeId(b, i), kNodes[b][i].id);
      EXPECT_EQ(v.NodeWeight(b, i), kNodes[b][i].weight);
    }
  }

  // The same tree through the writer gives the same bytes.
  bow::Tree tree;
  tree.name = "test4";
  tree.descriptorSize = 4;
  tree.k = 4;
  // The writer takes the leaf flag and the number separately, so the combined id is split:
  // 0x80000002 becomes true and 2, a plain 2 becomes false and 2.
  for (size_t b = 0; b < kBlocks; ++b) {
    bow::Tree::Block blk;
    blk.parent = kParents[b];
    for (const auto& n : kNodes[b])
      blk.nodes.push_back(
          {{n.desc.begin(), n.desc.end()}, bool(n.id & 0x80000000u), n.id & 0x7FFFFFFFu, n.weight});
    tree.blocks.push_back(blk);
  }
  std::vector<uint8_t> written;
  ASSERT_TRUE(bow::Vocabulary::Serialize(tree, &written, &error)) << error;
  EXPECT_EQ(written, f.b);
}

TEST(BowVocabulary, TransformTakesTheFirstNearestNodeDescendsAndNormalises) {
  bow::Vocabulary v;
  const Bytes f = HandMadeFile();
  ASSERT_TRUE(v.Parse(f.b.data(), f.b.size()));
  bow::BowVector out;
  // FF 00 00 00 lies 4 bits from both root words (nodes 2 and 3) and 8 from node 0: the first wins.
  ASSERT_TRUE(v.Transform(Rows({{0xFF, 0x00, 0x00, 0x00}}), &out));
  // The match is root node 2, which is word 0. Its weight 0.5 is divided by the vector's length,
  // also 0.5, so a single-word result is 1 whatever the weight.
  EXPECT_EQ(out, (bow::BowVector{{0, 1.0f}}));
  // Descent into block 1 (word 2) and block 2 (word 7).
  ASSERT_TRUE(v.Transform(Rows({{0x01, 0x00, 0x00, 0x00}}), &out));
  // At the root this descriptor is 1 bit from node 0 and at least 11 from the others, so the
  // search goes on in block 1, where word 2 matches exactly.
  EXPECT_EQ(out, (bow::BowVector{{2, 1.0f}}));
  ASSERT_TRUE(v.Transform(Rows({{0xFF, 0xFF, 0xFF, 0x7F}}), &out));
  EXPECT_EQ(out, (bow::BowVector{{7, 1.0f}}));
  // Word 0 twice (0.5 each) and word 1 once (2.0): (1, 2) / sqrt(5).
  ASSERT_TRUE(v.Transform(
      Rows({{0xFF, 0xF0, 0x00, 0x00}, {0xFF, 0x0F, 0x00, 0x00}, {0xFF, 0x0F, 0x00, 0x00}}), &out));
  ASSERT_EQ(out.size(), 2u);
  // Entries come out ordered by word id, although the first descriptor row belongs to word 1.
  EXPECT_EQ(out[0].first, 0u);
  EXPECT_EQ(out[1].first, 1u);
  EXPECT_NEAR(out[0].second, 1.0 / std::sqrt(5.0), 1e-6);
  EXPECT_NEAR(out[1].second, 2.0 / std::sqrt(5.0), 1e-6);

  // Descriptors that do not fit the vocabulary are refused, never thrown on.
  EXPECT_FALSE(v.Transform(cv::Mat(), &out));
  // Five columns do not fit the 4-byte descriptors. The float matrix on the next line does have 4
  // bytes per row, so there the element type has to be the ground for refusal.
  EXPECT_FALSE(v.Transform(cv::Mat::zeros(2, 5, CV_8UC1), &out));
  EXPECT_FALSE(v.Transform(cv::Mat::zeros(2, 1, CV_32FC1), &out));
  // The last successful call left two words in the vector, so a refused call has to clear it.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(bow::Vocabulary().Transform(Rows({{0, 0, 0, 0}}), &out));
}

TEST(BowVocabulary, ScoreOfIdenticalDisjointAndPartlySharedVectors) {
  // Both vectors have unit length, 0.36 + 0.64 = 1. With s as their dot product the score is 1 -
  // sqrt(1 - s), which gives 1 for s = 1 and 0 for s = 0.
  const bow::BowVector a{{1, 0.6f}, {2, 0.8f}};
  EXPECT_DOUBLE_EQ(bow::Vocabulary::Score({{5, 1.0f}}, {{5, 1.0f}}), 1.0);
  EXPECT_DOUBLE_EQ(bow::Vocabulary::Score(a, {{3, 0.6f}, {4, 0.8f}}), 0.0);
  EXPECT_DOUBLE_EQ(bow::Vocabulary::Score(a, {}), 0.0);
  // Common word 2: s = 0.8 * 0.6 = 0.48, score = 1 - sqrt(0.52).
  EXPECT_NEAR(bow::Vocabulary::Score(a, {{2, 0.6f}, {3, 0.8f}}), 1.0 - std::sqrt(0.52), 1e-6);
}

// Records the largest single allocation made through it.
class CountingResource : public std::pmr::memory_resource {
 public:
  size_t largest = 0;
  size_t count = 0;

 private:
  void* do_allocate(size_t n, size_t align) override {
    // The size is noted before the request is passed on, so a huge one counts even if the
    // allocation then throws.
    largest = std::max(largest, n);
    ++count;
    return std::pmr::new_delete_resource()->allocate(n, align);
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

TEST(BowVocabulary, DamagedFilesAreRefusedBeforeAnyLargeAllocation) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const size_t root = 128, blk1 = 128 + kBlockSize, blk2 = 128 + 2 * kBlockSize;
  // Some of the figures: a child area at 48 ends at 80 in a 72-byte block; a feature area at 16
  // ends at 48, past the children's start at 40; the huge offset plus 32 wraps round to 27, which
  // looks small enough if the sum is not guarded.
  const std::vector<Case> cases = {
      {"wrong signature", [](Bytes& f) { f.U64(0, 55824125); }},
      {"empty file", [](Bytes& f) { f.b.clear(); }},
      {"truncated header", [](Bytes& f) { f.b.resize(100); }},
      {"header only", [](Bytes& f) { f.b.resize(128); }},
      {"truncated block", [](Bytes& f) { f.b.pop_back(); }},
      {"trailing byte", [](Bytes& f) { f.b.push_back(0); }},
      {"block count disagrees with total", [](Bytes& f) { f.U32(8 + 56, 4); }},
      {"block size disagrees with total", [](Bytes& f) { f.U64(8 + 72, 64); }},
      {"float descriptors", [](Bytes& f) { f.U32(8 + 104, 5); }},
      {"descriptor size 0", [](Bytes& f) { f.U32(8 + 108, 0); }},
      {"descriptor wider than its padding", [](Bytes& f) { f.U32(8 + 108, 9); }},
      {"k = 0", [](Bytes& f) { f.U32(8 + 112, 0); }},
      {"k too large for the block", [](Bytes& f) { f.U32(8 + 112, 5); }},
      {"feature area over the children", [](Bytes& f) { f.U64(8 + 80, 16); }},
      {"feature area over the header", [](Bytes& f) { f.U64(8 + 80, 0); }},
      {"child area beyond the block", [](Bytes& f) { f.U64(8 + 88, 48); }},
      {"huge offsets", [](Bytes& f) { f.U64(8 + 88, ~uint64_t{0} - 4); }},
      {"N = 0", [=](Bytes& f) { f.U16(blk1, 0); }},
      {"N > k", [=](Bytes& f) { f.U16(blk2, 5); }},
      {"child out of range", [=](Bytes& f) { f.U32(root + kChildOff, 3); }},
      {"child is the root", [=](Bytes& f) { f.U32(blk1 + kChildOff, 0); }},
      {"cycle between blocks 1 and 2",
       [=](Bytes& f) {
         // Both numbers are valid block indices, so a range check alone lets them pass, yet a
         // descent could go from block 1 to 2 and back without reaching a word.
         f.U32(blk1 + kChildOff, 2);
         f.U32(blk2 + kChildOff, 1);
       }},
      {"weight not finite", [=](Bytes& f) { f.F32(blk2 + kChildOff + 4, NAN); }},
      {"huge total size, consistent blocks",
       [](Bytes& f) {
         // 2^22 blocks of 2^40 bytes make exactly the declared 2^62, so comparing the product with
         // the total reveals nothing.
         f.U32(8 + 56, 1u << 22);
         f.U64(8 + 72, uint64_t{1} << 40);
         f.U64(8 + 96, uint64_t{1} << 62);
       }},
      {"150 MB of blocks declared in a short file",
       [](Bytes& f) {
         f.U32(8 + 56, 1u << 21);
         f.U64(8 + 96, uint64_t{kBlockSize} << 21);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = HandMadeFile();
    c.damage(f);
    const std::string path = WriteFile(f.b, "damaged.fbow");
    CountingResource counter;
    // A pmr container picks up the default resource when it is constructed, so the swap has to
    // come before the vocabulary is created. The test's own std::vector and std::string objects do
    // not use this resource and are not counted.
    std::pmr::memory_resource* previous = std::pmr::set_default_resource(&counter);
    {
      bow::Vocabulary v;
      std::string error;
      EXPECT_FALSE(v.Load(path, &error));
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(v.Empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
      error.clear();
      EXPECT_FALSE(v.Parse(f.b.data(), f.b.size(), &error));
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(v.Empty());
    }
    // The default is put back while the counter still exists; otherwise the global setting would
    // point at a destroyed object in the next round.
    std::pmr::set_default_resource(previous);
    EXPECT_LE(counter.largest, f.b.size());
  }

  // The counter does see the reader's storage.
  const Bytes good = HandMadeFile();
  CountingResource counter;
  std::pmr::memory_resource* previous = std::pmr::set_default_resource(&counter);
  {
    bow::Vocabulary v;
    EXPECT_TRUE(v.Load(WriteFile(good.b, "good.fbow")));
  }
  std::pmr::set_default_resource(previous);
  // Exactly the 216 block bytes are requested in one piece. Without this check the limit in the
  // loop above would also hold if nothing were counted at all.
  EXPECT_EQ(counter.largest, kBlocks * kBlockSize);
}

TEST(BowVocabulary, MissingFileAndFolderAreRefused) {
  bow::Vocabulary v;
  std::string error;
  EXPECT_FALSE(v.Load(orvel::test::TempDir() + "/no-such.fbow", &error));
  EXPECT_FALSE(error.empty());
  // A folder exists, and on some platforms it can even be opened as a stream, so a successful open
  // is not enough to accept the path.
  EXPECT_FALSE(v.Load(orvel::test::TempDir(), &error));
}

}  // namespace
