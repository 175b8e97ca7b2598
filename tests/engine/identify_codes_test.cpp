// LED identification support: the rotation check, the coding-table loader and its bounds, the
// quadruple codes, hypothesis merging, the refinement, and the shipped table against a fresh
// run of its builder.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "core/engine_log.h"
#include "identify_fixture.h"
#include "tools/coding_table_builder/coding_table_builder.h"

namespace {

using namespace identify_test;
using tamo_hand::CheckRotationMatrix;
using tamo_hand::CodingTable;
using tamo_hand::IdIdentify;

// Each engine log call becomes one element here. The list is shared by the whole file, so a test
// that looks at indices must clear it first.
std::vector<std::string> gLines;
// Formats one log call into one entry. vsnprintf cuts text beyond 511 characters, and a trailing
// newline in the format stays, so expected lines below must contain it.
void Capture(const char* fmt, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  gLines.emplace_back(buffer);
}

// Routes the engine log into gLines for the lifetime of a scope. The destructor sets the sink to
// null rather than to the previous one, so captures must not be nested: the inner one would end
// the outer.
struct LogCapture {
  LogCapture() {
    gLines.clear();
    tamo_hand::SetEngineLogSink(&Capture);
  }
  ~LogCapture() { tamo_hand::SetEngineLogSink(nullptr); }
};

TEST(RotationCheck, ProperRotationsGiveTheirRotationVector) {
  LogCapture log;
  struct Case {
    const char* name;
    Eigen::Vector3d omega;
  } cases[] = {{"identity", {0, 0, 0}},
               {"Rz(pi/2)", {0, 0, M_PI / 2}},
               {"near pi", Eigen::Vector3d(1, -2, 0.5).normalized() * (M_PI - 1e-7)},
               {"small", {1e-9, -2e-9, 3e-9}}};
  for (const auto& c : cases) {
    const Eigen::Matrix3d R = tamo_hand::so3::Exp(c.omega);
    // Starts at a value that no case expects, so a check that returned true without writing w
    // would fail even for the identity.
    Eigen::Vector3d w(9, 9, 9);
    ASSERT_TRUE(CheckRotationMatrix(R, "test", w)) << c.name;
    EXPECT_LT((w - c.omega).norm(), 1e-9) << c.name;
  }
  // A rotation of pi: the log may point either way along the axis.
  Eigen::Vector3d w;
  ASSERT_TRUE(CheckRotationMatrix(Rot(M_PI, {0, 1, 1}), "test", w));
  EXPECT_NEAR(w.norm(), M_PI, 1e-9);
  // At an angle of pi, w and -w describe the same rotation, so only the alignment with the axis is
  // compared, not its sign.
  EXPECT_NEAR(std::abs(w.normalized().dot(Eigen::Vector3d(0, 1, 1).normalized())), 1.0, 1e-9);
  // Accepted matrices must not log anything, over all the cases above.
  EXPECT_TRUE(gLines.empty());
}

TEST(RotationCheck, ImproperMatricesAreRejectedAndDumped) {
  LogCapture log;
  Eigen::Matrix3d offByOne = Rot(0.3, {1, 2, 3});
  // One entry moved by 1e-9 already makes the matrix improper, so the check has to be tighter than
  // that.
  offByOne(0, 1) += 1e-9;
  Eigen::Matrix3d nan = Eigen::Matrix3d::Identity();
  nan(1, 1) = std::nan("");
  // firstLine is null where the determinant and error carry rounding digits or NaN. For diag(1, 1,
  // -1) both are exact, -1 and 0, and the whole line can be compared.
  struct Case {
    const char* name;
    Eigen::Matrix3d R;
    const char* firstLine;
  } cases[] = {
      {"mirror", Eigen::Vector3d(1, 1, -1).asDiagonal(),
       "mirror invalid rotation matrix, det=-1, orthogonality_error=0\n"},
      {"offByOne", offByOne, nullptr},
      {"nan", nan, nullptr},
  };
  for (const auto& c : cases) {
    gLines.clear();
    Eigen::Vector3d w(7, 7, 7);
    EXPECT_FALSE(CheckRotationMatrix(c.R, c.name, w)) << c.name;
    // On failure the output keeps its old value, so callers may rely on w only after a true
    // result.
    EXPECT_EQ(w, Eigen::Vector3d(7, 7, 7)) << c.name;
    // A rejection logs a summary line and then the matrix, with row 0 at index 1. This is an
    // ASSERT because the lines below index into gLines.
    ASSERT_EQ(gLines.size(), 4u) << c.name;
    if (c.firstLine) {
      EXPECT_EQ(gLines[0], c.firstLine);
    }
    // rfind with start position 0 can match only at the beginning, so it works as a "starts with"
    // test.
    EXPECT_EQ(gLines[1].rfind(std::string(c.name) + " row0=[", 0), 0u) << gLines[1];
  }
  // The off-by-1e-9 entry is written with all its digits.
  gLines.clear();
  Eigen::Vector3d w;
  CheckRotationMatrix(offByOne, "digits", w);
  char expected[64];
  // 17 significant digits identify a double exactly, so a shorter format in the dump would lose
  // the 1e-9 and fail here.
  std::snprintf(expected, sizeof(expected), "%.17g", offByOne(0, 1));
  EXPECT_NE(gLines[1].find(expected), std::string::npos) << gLines[1];
}

// ---- coding-table file --------------------------------------------------------------------

std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> out;
  // Lowest byte first, whatever the host order: 300 becomes 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// Concatenates byte pieces.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length word counts the LEDs but not the tag after them, so a 4-LED record takes 8 + 4 + 1 =
// 13 bytes. The length is passed separately from the LEDs so that a test can make it lie.
std::vector<uint8_t> Record(uint64_t l, std::vector<uint8_t> leds, uint8_t tag) {
  leds.push_back(tag);
  return Bytes({U64(l), leds});
}

TEST(CodingTableFile, ParsesTheLayoutFirstKeyWinsAndOtherLengthsAreSkipped) {
  // Three entries, each with key, value, record count and records. Key 42 comes first with value 9
  // and two records, one of them with 5 LEDs, then key 7, then key 42 again with value 1. Two keys
  // remain, and 42 keeps value 9 and its one 4-LED record.
  const std::vector<uint8_t> bytes =
      Bytes({U64(3), U64(42), U64(9), U64(2), Record(4, {1, 2, 3, 4}, 0),
             Record(5, {9, 9, 9, 9, 9}, 1),  // skipped, not read past
             U64(7), U64(0), U64(1), Record(4, {5, 6, 7, 8}, 1), U64(42), U64(1), U64(1),
             Record(4, {0, 0, 0, 0}, 1)});
  CodingTable t;
  std::string error;
  ASSERT_TRUE(tamo_hand::ParseCodingTable(bytes.data(), bytes.size(), t, error)) << error;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[42].value, 9u);
  ASSERT_EQ(t[42].records.size(), 1u);
  EXPECT_EQ(t[42].records[0].ledIndices, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(t[7].records[0].tag, 1);
  // The writer gives the layout back (entries by key, the dropped duplicate and record gone).
  CodingTable again;
  const auto written = tamo_hand::SerializeCodingTable(t);
  ASSERT_TRUE(tamo_hand::ParseCodingTable(written.data(), written.size(), again, error));
  // Compares bytes rather than tables: writing, parsing and writing again must change nothing.
  EXPECT_EQ(tamo_hand::SerializeCodingTable(again), written);
}

TEST(CodingTableFile, MalformedImagesFailWithoutAPartialTable) {
  // The well-formed image that the truncated and trailing cases are cut from: four words and one
  // record, 32 + 13 = 45 bytes.
  const auto good = Bytes({U64(1), U64(42), U64(0), U64(1), Record(4, {1, 2, 3, 4}, 0)});
  // The reason is a part of the error text, so each image must fail at the intended check. For
  // "truncated entry", two entries need at least 2 * 24 = 48 bytes after the count, but only 37 +
  // 8 = 45 follow. For "truncated length", the 18 bytes after the entry header could hold two
  // empty records of 9 bytes, so the shortage shows only when the second length is read.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "shorter than its entry count"},
      {"zero entries", U64(0), "entry count is 0"},
      {"huge N", Bytes({U64(~0ull), U64(1), U64(0), U64(0)}), "exceeds the file"},
      {"huge M", Bytes({U64(1), U64(1), U64(0), U64(1ull << 60), U64(4)}), "exceeds the file"},
      {"huge L", Bytes({U64(1), U64(1), U64(0), U64(1), U64(~0ull), U64(0)}), "exceeds the file"},
      {"truncated record", std::vector<uint8_t>(good.begin(), good.end() - 1), "exceeds the file"},
      {"truncated length",
       Bytes({U64(1), U64(42), U64(0), U64(2), Record(5, {1, 2, 3, 4, 5}, 0), {0, 0, 0, 0}}),
       "record truncated"},
      {"truncated entry",
       Bytes({U64(2), std::vector<uint8_t>(good.begin() + 8, good.end()), U64(5)}),
       "exceeds the file"},
      {"trailing bytes", Bytes({good, {0}}), "after the last entry"},
  };
  for (const auto& c : cases) {
    CodingTable t;
    t[1].value = 1;  // a table that is there before must not survive
    std::string error;
    // For the empty case data() may be null, so the parser must handle a null pointer with size 0.
    EXPECT_FALSE(tamo_hand::ParseCodingTable(c.bytes.data(), c.bytes.size(), t, error)) << c.name;
    EXPECT_TRUE(t.empty()) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

using CodingTableDeathTest = ::testing::Test;

TEST_F(CodingTableDeathTest, UnusableTablesEndTheProcessWithTheSizeMessage) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so loading the rig and writing the files is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Rig rig = LoadRig();
  const std::string dir = orvel::test::MakeTempSubdir("coding-death");
  // The oversized N is 2^62: times the 24 bytes of an entry header it wraps to 0 in 64 bits, so a
  // bound calculated by that product would let it pass.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty file", {}},
      {"N = 0", U64(0)},
      {"truncated", Bytes({U64(2), U64(42), U64(0), U64(1), Record(4, {1, 2, 3, 4}, 0)})},
      {"oversized N", Bytes({U64(1ull << 62), U64(0), U64(0), U64(0)})},
      {"oversized M", Bytes({U64(1), U64(42), U64(0), U64(1ull << 40)})},
  };
  for (const auto& c : cases) {
    // The file is named by the index of the case, taken from its address in the array. This needs
    // c to be a reference; a copy would have an unrelated address.
    const std::string path = dir + "/" + std::to_string(&c - cases) + ".bin";
    WriteBytes(path, c.bytes);
    // The constructor has no return value to report a bad table, so it ends the process. The text
    // is matched against the child's stderr.
    EXPECT_EXIT(IdIdentify(path, rig.group, rig.models), ::testing::ExitedWithCode(254),
                "coding table size is empty:")
        << c.name;
  }
  EXPECT_EXIT(IdIdentify(dir + "/missing.bin", rig.group, rig.models),
              ::testing::ExitedWithCode(254), "coding table size is empty:");
  // An empty path has its own message, unlike a missing file, which is reported like an empty
  // table. Both spaces before "is" are part of the match.
  EXPECT_EXIT(IdIdentify("", rig.group, rig.models), ::testing::ExitedWithCode(254),
              "coding table path  is empty:");
}

// ---- codes ----------------------------------------------------------------------------------

TEST(QuadrupleCodes, EnumerationIsLexicographic) {
  using Q = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(IdIdentify::EnumerateQuadruples(5),
            (Q{{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 3, 4}, {0, 2, 3, 4}, {1, 2, 3, 4}}));
  EXPECT_EQ(IdIdentify::EnumerateQuadruples(4), (Q{{0, 1, 2, 3}}));
  EXPECT_TRUE(IdIdentify::EnumerateQuadruples(3).empty());
  // 8 * 7 * 6 * 5 / 24 = 70 choices of four.
  EXPECT_EQ(IdIdentify::EnumerateQuadruples(8).size(), 70u);
}

// With the default z of 1 the point is its own normalized image point, so angle and radius in the
// image are the ones given.
Eigen::Vector3d Polar(double deg, double r, double z = 1.0) {
  return Eigen::Vector3d(r * std::cos(deg * M_PI / 180), r * std::sin(deg * M_PI / 180), z);
}

TEST(QuadrupleCodes, GoldenKeyAndPointOrder) {
  // The reference at (0, 2) turns and scales onto (1, 0); the others land on 45 deg / 0.5,
  // 225 deg / 0.9 and 135 deg / 0.75.
  const std::vector<Eigen::Vector3d> points = {Polar(45 + 90, 1.0), Polar(90, 2.0),
                                               Polar(225 + 90, 1.8), Polar(135 + 90, 1.5)};
  tamo_hand::QuadCode code;
  // The pair names the reference by its index in points and gives its radius, while 10 to 13 are
  // the ids that pointOrder reports.
  ASSERT_TRUE(IdIdentify::ComputeCode(points, {1, 2.0}, {10, 11, 12, 13}, 6.0, 8.0, code));
  // Three pairs of angle bin and radius bin in point order, rounded down, with 6 degrees per angle
  // bin and 8 bins per unit radius. 225 / 6 = 37.5 gives 37 and 0.9 * 8 = 7.2 gives 7; 135 degrees
  // at 0.75 gives 22 and 6; 45 degrees at 0.5 gives 7 and 4. The top two bytes stay 0.
  const uint8_t expected[8] = {37, 7, 22, 6, 7, 4, 0, 0};
  for (int b = 0; b < 8; ++b) EXPECT_EQ(uint8_t(code.key >> (8 * b)), expected[b]) << "byte " << b;
  // Reference, then 225, 135, 45 degrees (ascending x).
  EXPECT_EQ(code.pointOrder, (std::vector<uint8_t>{11, 12, 13, 10}));
}

TEST(QuadrupleCodes, NearlyEqualXIsOrderedByY) {
  const std::vector<Eigen::Vector3d> points = {
      Polar(0, 1.0), {0.305, 0.4, 1}, {0.3, -0.2, 1}, {-0.5, 0.1, 1}};
  tamo_hand::QuadCode code;
  // The reference already lies at (1, 0), so the points keep their coordinates: x = -0.5 comes
  // first, then the pair near 0.3 with y = -0.2 before y = 0.4.
  ASSERT_TRUE(IdIdentify::ComputeCode(points, {0, 1.0}, {0, 1, 2, 3}, 6.0, 8.0, code));
  EXPECT_EQ(code.pointOrder, (std::vector<uint8_t>{0, 3, 2, 1}));
}

// Bearings whose mean is the z axis, so the radial distances are the given ones.
std::vector<Eigen::Vector3d> Balanced(const std::vector<Eigen::Vector2d>& xy3) {
  std::vector<Eigen::Vector2d> xy = xy3;
  // The fourth point cancels the sum of the other three, which puts the mean on the z axis.
  // Exactly three points are expected.
  xy.push_back(-(xy3[0] + xy3[1] + xy3[2]));
  std::vector<Eigen::Vector3d> b;
  // z makes each bearing a unit vector, so every radius, the fourth one included, must stay below
  // 1 or the root is NaN.
  for (const auto& p : xy) b.emplace_back(p.x(), p.y(), std::sqrt(1 - p.squaredNorm()));
  return b;
}

TEST(QuadrupleCodes, ReferencesStopBelowATenthOfTheLargestRadius) {
  // Radii 0.303, 0.30, 0.025, 0.02: two references; with 0.06 instead of 0.025: three.
  EXPECT_EQ(
      IdIdentify::ComputeCodes(Balanced({{0.3, 0}, {0, 0.025}, {0, 0.02}}), {0, 1, 2, 3}, 6, 8)
          .size(),
      2u);
  EXPECT_EQ(IdIdentify::ComputeCodes(Balanced({{0.3, 0}, {0, 0.06}, {0, 0.02}}), {0, 1, 2, 3}, 6, 8)
                .size(),
            3u);
  // Codes do not change when the camera turns about any axis.
  const auto b = Balanced({{0.2, 0.05}, {-0.07, 0.11}, {0.03, -0.15}});
  const auto codes = IdIdentify::ComputeCodes(b, {4, 5, 6, 7}, 6, 8);
  std::vector<Eigen::Vector3d> turned;
  // The same turn for all four bearings moves their mean along with them, so positions relative to
  // it are kept.
  for (const auto& v : b) turned.push_back(Rot(0.4, {1, -2, 0.5}) * v);
  const auto again = IdIdentify::ComputeCodes(turned, {4, 5, 6, 7}, 6, 8);
  ASSERT_EQ(codes.size(), again.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i].key, again[i].key);
    EXPECT_EQ(codes[i].pointOrder, again[i].pointOrder);
  }
}

TEST(QuadrupleCodes, DegenerateOrNonFiniteBearingsGiveNoCode) {
  const Eigen::Vector3d z(0, 0, 1), nan(std::nan(""), 0, 1);
  // Four equal bearings have no radial spread, so none of them can serve as reference.
  EXPECT_TRUE(IdIdentify::ComputeCodes({z, z, z, z}, {0, 1, 2, 3}, 6, 8).empty());
  EXPECT_TRUE(IdIdentify::ComputeCodes({z, nan, z, Polar(10, 0.1)}, {0, 1, 2, 3}, 6, 8).empty());
  tamo_hand::QuadCode code;
  // Called directly, ComputeCode must itself refuse a reference radius of 0, which cannot be
  // scaled to 1.
  EXPECT_FALSE(IdIdentify::ComputeCode({z, z, z, z}, {0, 0.0}, {0, 1, 2, 3}, 6, 8, code));
}

TEST(LedPairs, MaskIsATrueModulo) {
  EXPECT_EQ(tamo_hand::LedPairMask(0, 0), (1ull << 0) | (1ull << 48));
  EXPECT_EQ(tamo_hand::LedPairMask(3, 14), (1ull << 3) | (1ull << 62));
  // The LED's bit is (48 + led) modulo 64: LED 14 gives 62, and LED 16 gives 64, which wraps to
  // bit 0. That is also the bit of point 0, so a set bit alone does not prove a pair.
  EXPECT_EQ(tamo_hand::LedPairMask(7, 16), 1ull << 7 | 1ull << 0);
}

tamo_hand::LedHypothesis Hyp(std::initializer_list<std::pair<int, int>> pointLed) {
  tamo_hand::LedHypothesis h;
  h.support = 1;
  // AddPair keeps the pair list, both maps and the mask in step; filling them by hand could leave
  // them inconsistent.
  for (auto [p, l] : pointLed) h.AddPair(uint8_t(p), uint8_t(l));
  return h;
}

// The result tells whether the second hypothesis fits into a, which takes three agreeing pairs and
// no conflict; same tells whether a already held all of it. The steps share one a, so their order
// matters: only the last may change it.
TEST(LedPairs, MergeRules) {
  bool same = true;
  auto a = Hyp({{0, 5}, {1, 6}, {2, 7}, {3, 8}});
  EXPECT_FALSE(
      tamo_hand::MergeHypothesis(a, Hyp({{0, 5}, {1, 6}, {4, 9}, {5, 10}}), same));  // 2 agree
  EXPECT_FALSE(same);
  const auto before = a.pairs.size();
  // 3 agree, but b gives point 3 (LED 8 in a) to LED 11: conflict, a unchanged.
  EXPECT_FALSE(tamo_hand::MergeHypothesis(a, Hyp({{0, 5}, {1, 6}, {2, 7}, {3, 11}}), same));
  EXPECT_EQ(a.pairs.size(), before);
  EXPECT_TRUE(tamo_hand::MergeHypothesis(a, Hyp({{0, 5}, {1, 6}, {2, 7}}), same));  // contained
  EXPECT_TRUE(same);
  EXPECT_TRUE(
      tamo_hand::MergeHypothesis(a, Hyp({{0, 5}, {1, 6}, {2, 7}, {4, 9}}), same));  // extends
  EXPECT_FALSE(same);
  EXPECT_EQ(a.pointMap.at(4), 9);
  EXPECT_EQ(a.ledMap.at(9), 4);
  // Tests that both bits of the new pair are set, whatever else the mask holds.
  EXPECT_EQ(a.mask & tamo_hand::LedPairMask(4, 9), tamo_hand::LedPairMask(4, 9));
}

TEST(LedPairs, HypothesesFollowTheTableAndItsHandTag) {
  const Rig rig = LoadRig();
  // Four bearings and the table entry of their first code, tagged for hand 1 only.
  const auto bearings = Balanced({{0.2, 0.05}, {-0.07, 0.11}, {0.03, -0.15}});
  const auto codes = IdIdentify::ComputeCodes(bearings, {0, 1, 2, 3}, 6, 8);
  ASSERT_FALSE(codes.empty());
  CodingTable t;
  for (const auto& code : codes) {
    std::vector<uint8_t> leds;
    // Records and codes are matched by position, so the LEDs must be listed in the code's own
    // point order, not by point number.
    for (uint8_t p : code.pointOrder) leds.push_back(uint8_t(p + 10));  // point i is LED i + 10
    t[code.key].records.push_back({leds, 1});
  }
  const std::string path = orvel::test::MakeTempSubdir("hyp") + "/t.bin";
  WriteBytes(path, tamo_hand::SerializeCodingTable(t));
  IdIdentify id(path, rig.group, rig.models);
  // The codes are found in the table, but the records' tag is 1, so hand 0 gets nothing.
  EXPECT_TRUE(id.BuildHypotheses(bearings, 0).empty());
  const auto h1 = id.BuildHypotheses(bearings, 1);
  ASSERT_EQ(h1.size(), 1u);
  // Every code of the quadruple voted for the same assignment: one local hypothesis with that
  // support, entered whole into the global list.
  EXPECT_EQ(h1[0].support, codes.size());
  for (uint8_t p = 0; p < 4; ++p) EXPECT_EQ(h1[0].pointMap.at(p), p + 10);

  // A record naming LEDs the model does not have gives a hypothesis but no candidate.
  for (auto& [key, entry] : t)
    for (auto& r : entry.records)
      for (auto& led : r.ledIndices) led = uint8_t(led + 190);
  WriteBytes(path, tamo_hand::SerializeCodingTable(t));
  IdIdentify wild(path, rig.group, rig.models);
  // Adding 190 makes the LEDs 200 to 203, which still fit a byte. Hypotheses are built without
  // regard to the model's LED count, so the numbers must be caught later, when candidates are
  // made.
  ASSERT_EQ(wild.BuildHypotheses(bearings, 1).size(), 1u);
  std::vector<Eigen::Vector2d> points;
  // GenerateCandidates takes normalized image points, so the bearings are divided by z.
  for (const auto& b : bearings) points.emplace_back(b.x() / b.z(), b.y() / b.z());
  EXPECT_TRUE(wild.GenerateCandidates(points, 1, 0, Eigen::Matrix4d::Identity()).empty());
}

// ---- refinement -----------------------------------------------------------------------------

TEST(RefineMatch, ConvergesFromAPerturbedPoseAndKeepsImproperOnes) {
  const Rig rig = LoadRig();
  // The constructor exits without a usable table, so even a test of the refinement alone has to
  // supply one.
  IdIdentify id(TinyTablePath(), rig.group, rig.models);
  const Eigen::Matrix4d H = Pose(Rot(0.3, {0, 1, 0}), {0.1, 1.5, -0.2});
  const Eigen::Matrix4d T_rig_hand = RigFromHandFacing(rig, 0, 0, {0.3, -0.2, 1.0}, 0.4);
  const Observation o = Observe(rig, 0, T_rig_hand, 0.0, 3);
  ASSERT_GE(o.pixels[0].size(), 5u);
  tamo_hand::IdIdentifyInput input;
  input.normalizedPoints = o.normalized;
  input.pixelPoints = o.pixels;
  const Eigen::Matrix4d truth = H * T_rig_hand;
  tamo_hand::MatchInfo m;
  // The LED ids are the true ones, so the pose is all there is to correct.
  m.ledIds = o.truth;
  // Multiplied on the right, the error is in the hand's own frame: 2 degrees, and 3 and -4 mm,
  // which is 5 mm in length.
  m.pose = truth * Pose(Rot(2.0 * M_PI / 180, {1, 1, 0}), {0.003, -0.004, 0.0});
  id.RefineMatch(input, 0, H, m);
  const double dp = (m.pose.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm();
  const double dr = AngleOf(m.pose.topLeftCorner<3, 3>().transpose() * truth.topLeftCorner<3, 3>());
  std::printf("refined from 5 mm / 2 deg: %.2e m, %.2e deg\n", dp, dr * 180 / M_PI);
  // The observation has no pixel noise, so the 5 mm must shrink below 0.1 mm and the 2 degrees
  // below 0.01.
  EXPECT_LT(dp, 1e-4);
  EXPECT_LT(dr * 180 / M_PI, 0.01);

  // Without identified LEDs the pose only goes through the rotation vector and back.
  tamo_hand::MatchInfo none = m;
  for (auto& ids : none.ledIds) std::fill(ids.begin(), ids.end(), IdIdentify::kNoLed);
  const Eigen::Matrix4d kept = none.pose;
  id.RefineMatch(input, 0, H, none);
  EXPECT_LT((none.pose - kept).norm(), 1e-12);

  // An improper pose comes back untouched (logged), never aborts.
  LogCapture log;
  tamo_hand::MatchInfo mirrored = m;
  // Flips the hand's z axis, which makes the determinant -1. The translation is in column 3 and
  // stays.
  mirrored.pose.col(2) *= -1.0;
  const Eigen::Matrix4d before = mirrored.pose;
  id.RefineMatch(input, 0, H, mirrored);
  // Exact equality, unlike the 1e-12 above: a rejected pose must not even pass through the
  // rotation vector.
  EXPECT_EQ(mirrored.pose, before);
  EXPECT_FALSE(gLines.empty());
}

// ---- the shipped table ------------------------------------------------------------------------

TEST(ShippedCodingTable, MatchesAFreshRunOfTheBuilder) {
  std::vector<coding_table::LedModel> models;
  std::string error;
  ASSERT_TRUE(coding_table::LoadLedModels(kData + "/template_left_hand.yaml",
                                          kData + "/template_right_hand.yaml", models, error))
      << error;
  coding_table::BuildOptions options = coding_table::ShippedOptions();
  // The table must not depend on the number of threads, or this comparison would fail.
  options.threads = 3;
  const std::vector<uint8_t> built =
      tamo_hand::SerializeCodingTable(coding_table::BuildCodingTable(models, options));
  std::ifstream f(kShippedTable, std::ios::binary | std::ios::ate);
  // Opened at its end, the file gives its size through tellg. A missing file gives -1, which is
  // raised to 0; as a size_t it would ask for a huge buffer. The size check below then fails with
  // the rebuild hint.
  std::vector<uint8_t> shipped(size_t(std::max<std::streamoff>(0, f.tellg())));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(shipped.data()), std::streamsize(shipped.size()));
  ASSERT_EQ(built.size(), shipped.size())
      << "rebuild " << kShippedTable << " with tools/coding_table_builder";
  // Compared as one bool, so a mismatch prints the hint and not the bytes of both tables.
  EXPECT_TRUE(built == shipped) << "rebuild " << kShippedTable
                                << " with tools/coding_table_builder";
  // And it loads.
  CodingTable t;
  ASSERT_TRUE(tamo_hand::ParseCodingTable(shipped.data(), shipped.size(), t, error)) << error;
  std::printf("shipped table: %zu keys, %zu bytes\n", t.size(), shipped.size());
}

}  // namespace
