// coding_table_builder: writes the LED coding table of two hand templates.
//
//   coding_table_builder --left FILE --right FILE --out FILE [--directions N] [--jitter N]
//   [--threads N]
//
// With the default options and the test templates the output is the shipped table, byte for byte.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/coding_table_builder/coding_table_builder.h"

int main(int argc, char** argv) {
  coding_table::BuildOptions options = coding_table::ShippedOptions();
  std::string left, right, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--left" && hasValue)
      left = argv[++i];
    else if (a == "--right" && hasValue)
      right = argv[++i];
    else if (a == "--out" && hasValue)
      out = argv[++i];
    else if (a == "--directions" && hasValue)
      options.directions = std::atoi(argv[++i]);
    else if (a == "--threads" && hasValue)
      options.threads = std::atoi(argv[++i]);
    else if (a == "--jitter" && hasValue)
      options.jitterCopies = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: %s --left FILE --right FILE --out FILE [--directions N] [--jitter N] "
                   "[--threads N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (left.empty() || right.empty() || out.empty()) {
    std::fprintf(stderr, "give --left, --right and --out\n");
    return 2;
  }
  std::vector<coding_table::LedModel> models;
  std::string error;
  if (!coding_table::LoadLedModels(left, right, models, error)) {
    std::fprintf(stderr, "cannot read the hand templates: %s\n", error.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const tamo_hand::CodingTable table = coding_table::BuildCodingTable(models, options);
  const std::vector<uint8_t> bytes = tamo_hand::SerializeCodingTable(table);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  if (!file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()))) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  size_t records = 0;
  for (const auto& [key, entry] : table) records += entry.records.size();
  std::printf("%zu keys, %zu records, %zu bytes in %.2f s\n", table.size(), records, bytes.size(),
              seconds);
  return 0;
}
