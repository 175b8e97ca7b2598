// The raw input bytes of both hand controllers in the driver record (controllerInput, 32 bytes
// from record offset 848) decoded into name-keyed tables of pressed, touched and analog values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvel::driver {

// Both controllers' inputs; each controller decodes all of them and publishes its own side.
struct ControllerInputTables {
  static constexpr size_t kPressedCount = 12;
  static constexpr size_t kTouchedCount = 12;
  static constexpr size_t kAnalogCount = 16;
  static const std::array<std::string_view, kPressedCount> kPressedKeys;
  static const std::array<std::string_view, kTouchedCount> kTouchedKeys;
  static const std::array<std::string_view, kAnalogCount> kAnalogKeys;

  std::array<bool, kPressedCount> pressed{};
  std::array<bool, kTouchedCount> touched{};
  std::array<float, kAnalogCount> analog{};

  // The value of a key; false or 0 for a key that is not in the table.
  bool Pressed(std::string_view key) const;
  bool Touched(std::string_view key) const;
  float Analog(std::string_view key) const;
};

// Rebuilds the tables from the 32 raw bytes. Buttons and touches are one bit each (1 while
// pressed or touched); trigger, grip and curls are byte / 255; the thumbstick axes are
// byte / 127 - 1, with 1.0 and above set to exactly 1.0.
void DecodeControllerInput(const uint8_t input[32], ControllerInputTables& tables);

}  // namespace orvel::driver
