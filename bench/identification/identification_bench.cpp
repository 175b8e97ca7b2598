// Cost of LED identification: one identification pass of one hand with 6, 8 and 12 blobs in a
// camera (beside the cost of the codes of one quadruple, the unit of its search), and one run of
// the coding-table builder (beside reading the table it makes).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "identify/id_identify.h"
#include "identify/so3.h"
#include "sim/led_observation.h"
#include "tools/coding_table_builder/coding_table_builder.h"

namespace {

const std::string kData = ORVEL_TEST_DATA_DIR;

const orvel::sim::LedRig& Rig() {
  static const orvel::sim::LedRig rig =
      orvel::sim::LoadLedRig(kData + "/head.yaml", kData + "/template_left_hand.yaml",
                             kData + "/template_right_hand.yaml");
  return rig;
}

tamo_hand::IdIdentify& Identifier() {
  static tamo_hand::IdIdentify id(ORVEL_CODING_TABLE, Rig().group, Rig().models);
  return id;
}

// Camera 0's view of the left controller from above its LED ring: the LEDs it sees, then stray
// blobs until there are `count`.
tamo_hand::IdIdentifyInput Frame(size_t count) {
  const Eigen::Matrix4d T = orvel::sim::RigFromHandFacing(Rig(), 0, 0, {0.2, 0.1, 1.0}, 0.35);
  const orvel::sim::LedObservation o = orvel::sim::ObserveLeds(Rig(), 0, T, 0.1, 5, 1);
  tamo_hand::IdIdentifyInput in;
  in.pixelPoints = o.pixels;
  in.normalizedPoints = o.normalized;
  in.pixelPoints[0].resize(std::min(count, o.pixels[0].size()));
  in.normalizedPoints[0].resize(in.pixelPoints[0].size());
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  while (in.normalizedPoints[0].size() < count) {
    const Eigen::Vector2d n(u(rng), u(rng));
    double P[3] = {n.x(), n.y(), 1.0}, px[2];
    Rig().group->GetCamera(0)->Project(P, px);
    in.normalizedPoints[0].push_back(n);
    in.pixelPoints[0].emplace_back(px[0], px[1]);
  }
  return in;
}

void BM_ComputeCodesOfOneQuadruple(benchmark::State& state) {
  const std::vector<Eigen::Vector3d> b = {
      Eigen::Vector3d(0.10, 0.02, 1).normalized(), Eigen::Vector3d(-0.05, 0.08, 1).normalized(),
      Eigen::Vector3d(0.01, -0.09, 1).normalized(), Eigen::Vector3d(-0.07, -0.03, 1).normalized()};
  for (auto _ : state)
    benchmark::DoNotOptimize(tamo_hand::IdIdentify::ComputeCodes(b, {0, 1, 2, 3}, 6.0, 8.0));
}
BENCHMARK(BM_ComputeCodesOfOneQuadruple);

// One first frame of an identification run (no tracks yet), in milliseconds.
void BM_ProcessOnce(benchmark::State& state) {
  const tamo_hand::IdIdentifyInput in = Frame(size_t(state.range(0)));
  auto& id = Identifier();
  std::vector<tamo_hand::IdentRecord> records;
  size_t candidates = 0;
  for (auto _ : state) {
    id.trackLists[0].clear();
    id.ProcessOnce(in, 0, Eigen::Matrix4d::Identity(), records);
    candidates = id.trackLists[0].size();
  }
  state.counters["blobs"] = double(in.pixelPoints[0].size());
  state.counters["candidates"] = double(candidates);
}
BENCHMARK(BM_ProcessOnce)->Arg(6)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_ReadShippedTable(benchmark::State& state) {
  tamo_hand::CodingTable table;
  std::string error;
  for (auto _ : state) tamo_hand::ReadCodingTableFile(ORVEL_CODING_TABLE, table, error);
  state.counters["keys"] = double(table.size());
}
BENCHMARK(BM_ReadShippedTable)->Unit(benchmark::kMillisecond);

void BM_BuildShippedTable(benchmark::State& state) {
  std::vector<coding_table::LedModel> models;
  std::string error;
  coding_table::LoadLedModels(kData + "/template_left_hand.yaml",
                              kData + "/template_right_hand.yaml", models, error);
  coding_table::BuildOptions options = coding_table::ShippedOptions();
  options.threads = int(state.range(0));
  size_t bytes = 0, keys = 0;
  for (auto _ : state) {
    const tamo_hand::CodingTable table = coding_table::BuildCodingTable(models, options);
    keys = table.size();
    bytes = tamo_hand::SerializeCodingTable(table).size();
  }
  state.counters["keys"] = double(keys);
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_BuildShippedTable)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
