// coding_table_builder: writes the LED coding table of two hand templates.
//
//   coding_table_builder --left FILE --right FILE --out FILE [--directions N] [--jitter N]
//   [--threads N]
//
// With the default options and the test templates the output is the shipped table, byte for byte.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/cli_args.h"
#include "tools/coding_table_builder/coding_table_builder.h"

namespace {

// Command-line front end of the coding-table builder. It starts from the shipped options,
// overrides the integer ones given as arguments, loads both hand templates, builds and serialises
// the table, writes it out and prints its size. The output file is opened only once the whole
// table is in memory, so a refused argument or an unreadable template leaves an existing file as
// it was.
const orvel::platform::CliTable kCli{
    "coding_table_builder",
    "",
    "Writes the LED coding table of two hand templates. With the default options and the test\n"
    "templates the output is the shipped table, byte for byte.",
    {{"--left", "FILE", "the left hand's template (required)"},
     {"--right", "FILE", "the right hand's template (required)"},
     {"--out", "FILE", "the table to write (required)"},
     {"--directions", "N", "viewing directions sampled"},
     {"--jitter", "N", "jittered copies per view"},
     {"--threads", "N", "worker threads"}},
    0,
    0,
    "exit status: 0 written, 1 a template could not be read or the table not written, 2 a refused\n"
    "argument"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  // A value from Parse is the exit status to end with; without one the run goes on.
  if (auto code = args.Parse(argc, argv)) return *code;
  coding_table::BuildOptions options = coding_table::ShippedOptions();
  const std::string left = args.Value("--left"), right = args.Value("--right"),
                    out = args.Value("--out");
  // Pairing each name with a pointer to its field lets one loop parse them all; an absent option
  // keeps its default.
  for (const auto& [name, field] :
       {std::pair{"--directions", &options.directions},
        std::pair{"--jitter", &options.jitterCopies}, std::pair{"--threads", &options.threads}}) {
    if (!args.Has(name)) continue;
    const std::string text = args.Value(name);
    int value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that does not fit, so the end position is checked too:
    // "12x" yields 12 but is refused, as are an empty text and a number too large for int.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
      return args.Refuse(std::string(name) + " takes a whole number");
    *field = value;
  }
  if (left.empty() || right.empty() || out.empty())
    return args.Refuse("--left, --right and --out are required");
  std::vector<coding_table::LedModel> models;
  std::string error;
  if (!coding_table::LoadLedModels(left, right, models, error)) {
    std::fprintf(stderr, "cannot read the hand templates: %s\n", error.c_str());
    return 1;
  }
  // The time covers building and serialising, not loading the templates or writing the file.
  const auto start = std::chrono::steady_clock::now();
  const tamo_hand::CodingTable table = coding_table::BuildCodingTable(models, options);
  const std::vector<uint8_t> bytes = tamo_hand::SerializeCodingTable(table);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  // A stream that failed to open also fails the write, so this test covers both cases.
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
