// libFuzzer target: the controllers' 32 raw input bytes of the driver record, decoded into the
// tables the controllers publish.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_env.h"
#include "sources/controller_input.h"

// Decodes one raw record per input and aborts if an analog value leaves the range -1 to 1, whether
// it is read from the array or through its key.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::driver::ControllerInputTables;
  if (size != 32) return 0;
  uint8_t input[32];
  std::memcpy(input, data, sizeof input);
  ControllerInputTables tables;
  orvel::driver::DecodeControllerInput(input, tables);
  // The negated form also catches NaN, for which both comparisons are false.
  for (float v : tables.analog)
    if (!(v >= -1.0f && v <= 1.0f)) std::abort();
  for (auto key : ControllerInputTables::kAnalogKeys)
    if (!(tables.Analog(key) >= -1.0f && tables.Analog(key) <= 1.0f)) std::abort();
  // Pressed and touched values have no range to check; these calls just run the lookup for each
  // key.
  for (auto key : ControllerInputTables::kPressedKeys) (void)tables.Pressed(key);
  for (auto key : ControllerInputTables::kTouchedKeys) (void)tables.Touched(key);
  return 0;
}
