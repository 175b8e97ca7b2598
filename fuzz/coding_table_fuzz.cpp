// libFuzzer target: the LED coding-table file image. An accepted image must hold at least one
// entry, only four-LED records, and write back to an image that parses to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "identify/coding_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamo_hand::CodingTable table;
  std::string error;
  if (!tamo_hand::ParseCodingTable(data, size, table, error)) {
    if (!table.empty() || error.empty()) std::abort();
    return 0;
  }
  if (table.empty()) std::abort();
  for (const auto& [key, entry] : table) {
    for (const auto& record : entry.records) {
      if (record.ledIndices.size() != tamo_hand::kCodingRecordLength) std::abort();
    }
  }
  const std::vector<uint8_t> image = tamo_hand::SerializeCodingTable(table);
  if (image.size() > size) std::abort();  // never more than the input held
  tamo_hand::CodingTable again;
  if (!tamo_hand::ParseCodingTable(image.data(), image.size(), again, error)) std::abort();
  if (tamo_hand::SerializeCodingTable(again) != image) std::abort();
  return 0;
}
