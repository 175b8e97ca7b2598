// Coding-table load, quadruple codes and LED-id hypotheses of one camera's bearings.
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "identify/id_identify.h"

namespace tamo_hand {
namespace {

// Turns one camera's bearings into ranked guesses of which LED each bearing shows. BuildHypotheses
// walks through the sets of four bearings; ComputeCodes turns each set towards the z axis and
// makes up to four keys from it, one per usable reference point. The keys are looked up in
// codingTable, so LoadCodingTable has to run first. A matching record becomes a hypothesis of
// point-LED pairs, and MergeHypothesis joins hypotheses that share at least three pairs, first
// within one quadruple and then across quadruples. At most four hypotheses, those with the most
// support, are returned.
constexpr double kRadToDeg = 180.0 / M_PI;

// A bin as the integer part of a finite value, kept to its low 8 bits; false when the value is
// not finite or too large to truncate.
bool Bin(double v, uint8_t& out) {
  if (!std::isfinite(v) || std::abs(v) > 1e15) return false;
  // The magnitude limit above keeps the cast inside int64_t. Larger bins wrap: 300.7 becomes 300
  // and is stored as 44.
  out = uint8_t(int64_t(v) & 0xFF);
  return true;
}

struct CodePoint {
  uint8_t index;
  Eigen::Vector3d b;
};

// The ordering of the three non-reference points: x first, then y, each with a 0.01 tolerance.
bool CodeLess(const CodePoint& p, const CodePoint& q) {
  // Points with x of 0.500 and 0.505 count as equal in x, so y decides between them. If y is as
  // close, neither is less and the sort leaves them in their current order.
  if (std::abs(p.b.x() - q.b.x()) >= 0.01) return p.b.x() < q.b.x();
  if (std::abs(p.b.y() - q.b.y()) >= 0.01) return p.b.y() < q.b.y();
  return false;
}

}  // namespace

uint64_t LedPairMask(uint8_t point, uint8_t led) {
  // The second modulo keeps the bit number in 0..63 for LEDs below 16: LED 16 gives bit 0, LED 3
  // gives -13 and so bit 51.
  const int ledBit = ((int(led) - 16) % 64 + 64) % 64;
  return (uint64_t(1) << (point % 64)) | (uint64_t(1) << ledBit);
}

// Keeps the pairing one to one: a point or an LED that is already taken is refused and nothing
// changes. On success pairs, pointMap, ledMap and mask are updated together, because
// MergeHypothesis reads the two maps as inverses of each other.
bool LedHypothesis::AddPair(uint8_t point, uint8_t led) {
  const uint64_t m = LedPairMask(point, led);
  for (const auto& p : pairs) {
    if (p.mask == m) return false;
  }
  if (pointMap.count(point) || ledMap.count(led)) return false;
  pairs.push_back({point, led, m});
  pointMap[point] = led;
  ledMap[led] = point;
  mask |= m;
  return true;
}

// Adds b's pairs to a if both agree on at least three LEDs. A false result leaves a untouched;
// same is set when a already holds all of b, in which case there is nothing to add. Support is
// left to the caller.
bool MergeHypothesis(LedHypothesis& a, const LedHypothesis& b, bool& same) {
  same = false;
  size_t agree = 0;
  for (const auto& [led, point] : b.ledMap) {
    auto it = a.ledMap.find(led);
    if (it != a.ledMap.end() && it->second == point) ++agree;
  }
  if (agree < 3) return false;
  if (agree == b.ledMap.size()) {
    same = true;
    return true;
  }
  std::vector<std::pair<uint8_t, uint8_t>> noted;  // (point, LED)
  for (const auto& [led, point] : b.ledMap) {
    // An LED that a already has is skipped, even where b gives it another point; a's own pair
    // stands.
    if (a.ledMap.count(led)) continue;
    // A new LED for a point that a has already assigned is a conflict. The pairs are collected
    // first and added afterwards, so this return cannot leave a half merged.
    if (a.pointMap.count(point)) return false;
    noted.emplace_back(point, led);
  }
  for (const auto& [point, led] : noted) a.AddPair(point, led);
  return true;
}

// The output follows the order of quadruple, which ComputeCodes relies on to match each bearing
// with its index. Indices are not range checked, so they must come from an enumeration over the
// same bearings.
void GatherBearings(const std::vector<Eigen::Vector3d>& bearings,
                    const std::vector<uint8_t>& quadruple, std::vector<Eigen::Vector3d>& out) {
  out.clear();
  for (uint8_t i : quadruple) out.push_back(bearings[i]);
}

// An empty path or a failed read ends the process with exit(-2), so a caller that gets control
// back has a table that was read.
void IdIdentify::LoadCodingTable(const std::string& path) {
  if (path.empty()) {
    std::fprintf(stderr, "coding table path  is empty:\n");
    std::exit(-2);
  }
  std::string error;
  if (!ReadCodingTableFile(path, codingTable, error)) {
    codingTable.clear();
    std::fprintf(stderr, "coding table size is empty:\n");
    std::fprintf(stderr, "coding table %s: %s\n", path.c_str(), error.c_str());
    std::exit(-2);
  }
}

std::vector<std::vector<uint8_t>> IdIdentify::EnumerateQuadruples(size_t n) {
  std::vector<std::vector<uint8_t>> out;
  // Indices are stored in uint8_t, hence the limit of 256. The number of sets grows with the
  // fourth power of n: 5 bearings give 5 sets, 10 give 210.
  if (n < 4 || n > 256) return out;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      for (size_t k = j + 1; k < n; ++k)
        for (size_t l = k + 1; l < n; ++l)
          out.push_back({uint8_t(i), uint8_t(j), uint8_t(k), uint8_t(l)});
  return out;
}

std::vector<QuadCode> IdIdentify::ComputeCodes(const std::vector<Eigen::Vector3d>& bearings,
                                               const std::vector<uint8_t>& quadruple,
                                               double angleStep, double radiusScale) {
  std::vector<QuadCode> codes;
  if (bearings.size() != 4 || quadruple.size() != 4) return codes;
  const Eigen::Vector3d m = (bearings[0] + bearings[1] + bearings[2] + bearings[3]) / 4.0;
  if (!m.allFinite() || m.norm() == 0.0) return codes;
  // With the mean direction turned onto +z, the x and y of a rotated bearing are its offset from
  // the middle of the group. A zero mean has no direction, which is why it was refused above.
  const Eigen::Matrix3d R =
      Eigen::Quaterniond::FromTwoVectors(m, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  std::vector<Eigen::Vector3d> rotated(4);
  std::array<std::pair<size_t, double>, 4> radial;
  for (size_t i = 0; i < 4; ++i) {
    rotated[i] = R * bearings[i];
    radial[i] = {i, std::hypot(rotated[i].x(), rotated[i].y())};
    if (!std::isfinite(radial[i].second)) return codes;
  }
  // The widest point comes first as the main reference; equal radii keep their input order.
  std::stable_sort(radial.begin(), radial.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  codes.reserve(4);
  QuadCode code;
  if (!ComputeCode(rotated, radial[0], quadruple, angleStep, radiusScale, code)) return codes;
  codes.push_back(code);
  for (size_t k = 1; k < 4; ++k) {
    // A point close to the axis makes a poor reference, since its direction is ill defined and the
    // others are divided by its radius. Radii of 0.30, 0.20, 0.10 and 0.02 give three codes: 0.02
    // / 0.30 is below 0.1.
    if (!(radial[k].second / radial[0].second > 0.1)) continue;
    if (ComputeCode(rotated, radial[k], quadruple, angleStep, radiusScale, code))
      codes.push_back(code);
  }
  return codes;
}

bool IdIdentify::ComputeCode(const std::vector<Eigen::Vector3d>& rotated,
                             const std::pair<size_t, double>& reference,
                             const std::vector<uint8_t>& quadruple, double angleStep,
                             double radiusScale, QuadCode& out) {
  const size_t p = reference.first;
  if (p >= rotated.size() || rotated.size() != quadruple.size() || rotated.size() != 4)
    return false;
  std::array<CodePoint, 4> list;
  list[0] = {quadruple[p], rotated[p]};
  for (size_t i = 0, j = 1; i < rotated.size(); ++i) {
    if (i != p) list[j++] = {quadruple[i], rotated[i]};
  }
  // Turning by -phi and then dividing by r puts the reference at (1, 0). The key therefore does
  // not change with roll about the mean direction or with the overall size of the pattern.
  const double phi = std::atan2(rotated[p].y(), rotated[p].x());
  const double c = std::cos(-phi), s = std::sin(-phi);
  for (auto& e : list) {
    const double x = c * e.b.x() - s * e.b.y();
    const double y = s * e.b.x() + c * e.b.y();
    e.b.x() = x;
    e.b.y() = y;
  }
  const double r = std::hypot(list[0].b.x(), list[0].b.y());
  // Identical bearings leave no reference: no code rather than a division by zero.
  if (!(r > 0.0) || !std::isfinite(r)) return false;
  for (auto& e : list) {
    e.b.x() /= r;
    e.b.y() /= r;
  }
  // Insertion sort of elements 1..3 (the tolerance ordering is not transitive).
  for (size_t i = 2; i < list.size(); ++i) {
    CodePoint v = list[i];
    size_t j = i;
    while (j > 1 && CodeLess(v, list[j - 1])) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = v;
  }
  QuadCode code;
  // This order is what BuildHypotheses pairs, position by position, with a record's LED indices.
  code.pointOrder = {list[0].index, list[1].index, list[2].index, list[3].index};
  for (size_t j = 1; j < 4; ++j) {
    double angle = std::atan2(list[j].b.y(), list[j].b.x());
    if (angle < 0) angle += 2.0 * M_PI;
    uint8_t angleBin = 0, radiusBin = 0;
    if (!Bin(angle * kRadToDeg / angleStep, angleBin)) return false;
    if (!Bin(std::hypot(list[j].b.x(), list[j].b.y()) * radiusScale, radiusBin)) return false;
    // Each non-reference point takes 16 bits, angle in the low byte and radius in the high byte.
    // With a step of 6 and a scale of 8, 93 degrees and radius 0.55 give bins 15 and 4, so 0x040F,
    // shifted by 0, 16 or 32 bits.
    code.key |= uint64_t(angleBin) << (16 * (j - 1));
    code.key |= uint64_t(radiusBin) << (16 * (j - 1) + 8);
  }
  out = std::move(code);
  return true;
}

std::vector<LedHypothesis> IdIdentify::BuildHypotheses(const std::vector<Eigen::Vector3d>& bearings,
                                                       uint8_t hand) const {
  std::vector<LedHypothesis> global;
  std::vector<Eigen::Vector3d> gathered;
  const auto bySupport = [](const LedHypothesis& a, const LedHypothesis& b) {
    return a.support > b.support;
  };
  for (const auto& quadruple : EnumerateQuadruples(bearings.size())) {
    std::vector<LedHypothesis> local;
    GatherBearings(bearings, quadruple, gathered);
    for (const auto& code : ComputeCodes(gathered, quadruple, 6.0, 8.0)) {
      auto it = codingTable.find(code.key);
      if (it == codingTable.end()) continue;
      for (const auto& record : it->second.records) {
        if (record.tag != hand || record.ledIndices.size() != code.pointOrder.size()) continue;
        LedHypothesis x;
        x.support = 1;
        for (size_t j = 0; j < record.ledIndices.size(); ++j)
          x.AddPair(code.pointOrder[j], record.ledIndices[j]);
        bool dropped = false;
        for (auto& y : local) {
          bool same = false;
          // The result is ignored on purpose of counting: only an x that y already contains is
          // dropped. A partial merge still extends y, and x is kept as an entry of its own.
          MergeHypothesis(y, x, same);
          if (same) {
            y.support += 1;
            dropped = true;
            break;
          }
        }
        if (!dropped) local.push_back(std::move(x));
      }
    }
    std::stable_sort(local.begin(), local.end(), bySupport);
    // Just the four best local hypotheses reach the global list, which limits what one quadruple
    // can contribute.
    for (size_t i = 0; i < local.size() && i < 4; ++i) {
      const LedHypothesis& r = local[i];
      bool merged = false;
      for (auto& g : global) {
        bool same = false;
        if (MergeHypothesis(g, r, same)) {
          // Full agreement weighs four times as much as an extension: a local support of 2 adds 8
          // when g already holds all its pairs, otherwise 2.
          g.support += same ? 4 * r.support : r.support;
          merged = true;
          break;
        }
      }
      if (!merged) global.push_back(r);
    }
  }
  std::stable_sort(global.begin(), global.end(), bySupport);
  if (global.size() > 4) global.resize(4);
  return global;
}

}  // namespace tamo_hand
