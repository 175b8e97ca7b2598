// The coding-table builder.
#include "tools/coding_table_builder/coding_table_builder.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/hand_calib_config.h"
#include "identify/id_identify.h"

namespace coding_table {
namespace {

// Turns LED models into a table from identification codes to the ordered LEDs that produce them.
// BuildCodingTable spreads (hand, direction) items over threads; for each distance of an item it
// places a camera and calls CodesOfView, which finds the LEDs facing that camera, perturbs their
// bearings and puts the codes of each quadruple into the worker's own set. Once the threads have
// joined, those sets are merged, sorted and deduplicated, so neither thread count nor hash order
// affects the pairs the table is filled from. LoadLedModels supplies the models, hand 0 from the
// left file and hand 1 from the right.
struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
    return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};
using CodeSet = std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash>;

// Record packed as tag, then the four LED indices, one byte each.
uint64_t PackRecord(uint8_t tag, const std::vector<uint8_t>& leds) {
  // The first LED lands in the highest byte below the tag, so comparing packed values compares the
  // tag first, then the LEDs in order. Tag 1 with LEDs 2, 3, 4, 5 gives 0x0102030405.
  // BuildCodingTable unpacks with fixed shifts, which needs exactly four LEDs here.
  uint64_t v = tag;
  for (uint8_t l : leds) v = (v << 8) | l;
  return v;
}

Eigen::Vector3d SphereDirection(int i, int n) {
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  // Takes the middle of n equal slices of height, so no point falls on a pole: n = 4 gives 0.75,
  // 0.25, -0.25, -0.75.
  const double z = 1.0 - (2.0 * i + 1.0) / n;
  const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
  const double phi = golden * i;
  return Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi), z);
}

// A value in [-1, 1) from the generator's bits (independent of the library's distributions).
double Uniform(std::mt19937_64& rng) {
  // The top 53 bits fit a double exactly; the scale 2 / 2^53 maps them to [0, 2) before the shift
  // down.
  return double(rng() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

using Quadruples = std::vector<std::vector<std::vector<uint8_t>>>;  // by point count

void CodesOfView(const LedModel& model, uint8_t hand, const Eigen::Vector3d& camera,
                 const BuildOptions& options, const Quadruples& quadruples, uint64_t viewSeed,
                 CodeSet& out) {
  const double cosLimit = std::cos(options.maxViewAngleDeg * M_PI / 180.0);
  std::vector<uint8_t> visible;
  for (size_t i = 0; i < model.points.size() && i < 255; ++i) {
    const Eigen::Vector3d toCamera = (camera - model.points[i]).normalized();
    if (model.normals[i].normalized().dot(toCamera) >= cosLimit) visible.push_back(uint8_t(i));
  }
  if (visible.size() < 4) return;
  std::vector<Eigen::Vector3d> exact;
  for (uint8_t i : visible) exact.push_back((model.points[i] - camera).normalized());
  std::mt19937_64 rng(viewSeed);
  std::vector<Eigen::Vector3d> bearings(exact.size()), four(4);
  std::vector<uint8_t> quadruple(4);
  // Copy 0 keeps the exact bearings, so the default of 2 jittered copies makes three passes.
  for (int copy = 0; copy <= options.jitterCopies; ++copy) {
    for (size_t k = 0; k < exact.size(); ++k) {
      bearings[k] = exact[k];
      if (copy == 0) continue;
      // Offsets in the plane across the bearing.
      const Eigen::Vector3d e1 = exact[k].unitOrthogonal();
      const Eigen::Vector3d e2 = exact[k].cross(e1);
      // Two separate declarators fix the order of the draws; inside one expression the compiler
      // could choose either order and change the table.
      const double u1 = Uniform(rng), u2 = Uniform(rng);
      bearings[k] = (exact[k] + options.jitterRad * (u1 * e1 + u2 * e2)).normalized();
    }
    // Each q holds positions in the visible list, not LED indices, so it indexes bearings and
    // visible alike.
    for (const auto& q : quadruples[visible.size()]) {
      for (size_t j = 0; j < 4; ++j) {
        four[j] = bearings[q[j]];
        quadruple[j] = visible[q[j]];
      }
      for (const auto& code : tamo_hand::IdIdentify::ComputeCodes(four, quadruple, 6.0, 8.0)) {
        out.emplace(code.key, PackRecord(hand, code.pointOrder));
      }
    }
  }
}

}  // namespace

BuildOptions ShippedOptions() { return BuildOptions(); }

bool LoadLedModels(const std::string& leftFile, const std::string& rightFile,
                   std::vector<LedModel>& models, std::string& error) {
  tamo_hand::HandCalibConfig config;
  if (!config.LoadHandFile(0, leftFile, error) || !config.LoadHandFile(1, rightFile, error))
    return false;
  models.assign(2, {});
  for (int h = 0; h < 2; ++h) {
    const auto& p = config.ledModels[h];
    const auto& n = config.ledNormals[h];
    // Both arrays are flat x, y, z triples, so 12 numbers are the four LEDs a quadruple needs.
    if (p.size() != n.size() || p.size() % 3 != 0 || p.size() < 12) {
      error = "hand " + std::to_string(h) + ": LED points and normals disagree or are fewer than 4";
      return false;
    }
    for (size_t k = 0; k + 2 < p.size(); k += 3) {
      models[h].points.emplace_back(p[k], p[k + 1], p[k + 2]);
      models[h].normals.emplace_back(n[k], n[k + 1], n[k + 2]);
    }
  }
  return true;
}

tamo_hand::CodingTable BuildCodingTable(const std::vector<LedModel>& models,
                                        const BuildOptions& options) {
  // Work items: (hand, direction); each gives a set of (key, record) pairs.
  const int directions = std::max(1, options.directions);
  const int items = int(models.size()) * directions;
  const int threads = std::clamp(options.threads, 1, 16);
  std::vector<CodeSet> partial(static_cast<size_t>(threads));
  Quadruples quadruples;
  size_t most = 0;
  for (const auto& m : models) most = std::max(most, std::min<size_t>(m.points.size(), 255));
  // Filled before the threads start and only read by them, so it needs no lock.
  for (size_t n = 0; n <= most; ++n)
    quadruples.push_back(tamo_hand::IdIdentify::EnumerateQuadruples(n));
  auto work = [&](int worker) {
    // With 4 threads, worker 1 takes items 1, 5, 9 and so on; no item is shared.
    for (int item = worker; item < items; item += threads) {
      const int hand = item / directions;
      const int d = item % directions;
      const LedModel& model = models[size_t(hand)];
      Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
      for (const auto& p : model.points) centroid += p;
      centroid /= double(std::max<size_t>(1, model.points.size()));
      const Eigen::Vector3d dir = SphereDirection(d, directions);
      for (size_t r = 0; r < options.distances.size(); ++r) {
        // The seed depends on the view and not on the worker, which keeps the jitter the same for
        // any thread count.
        const uint64_t viewSeed =
            options.seed ^ (uint64_t(hand) << 56) ^ (uint64_t(d) << 16) ^ uint64_t(r);
        CodesOfView(model, uint8_t(hand), centroid + options.distances[r] * dir, options,
                    quadruples, viewSeed, partial[size_t(worker)]);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < threads; ++w) pool.emplace_back(work, w);
  work(0);
  for (auto& t : pool) t.join();

  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& set : partial) {
    all.insert(all.end(), set.begin(), set.end());
    CodeSet().swap(set);
  }
  // Two workers can find the same pair, and unique drops only neighbours, so the sort must come
  // first. It also puts the records of a key in order.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  tamo_hand::CodingTable table;
  for (const auto& [key, packed] : all) {
    tamo_hand::CodingRecord record;
    record.tag = uint8_t(packed >> 32);
    for (int j = 3; j >= 0; --j) record.ledIndices.push_back(uint8_t(packed >> (8 * j)));
    auto& entry = table[key];
    entry.records.push_back(std::move(record));
    entry.value = entry.records.size();
  }
  return table;
}

}  // namespace coding_table
