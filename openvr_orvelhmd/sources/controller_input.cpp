// Decoding of the controllers' raw input bytes.
#include "sources/controller_input.h"

#include "protocol/bus_records.h"

namespace orvel::driver {
namespace {

// Byte positions inside controllerInput.
constexpr size_t kTouchLeft = 2, kTouchRight = 3;
// Each hand's block is eight consecutive bytes, so the right one ends at byte 31, the last of the
// 32-byte input.
constexpr size_t kAnalogLeft = 8, kAnalogRight = 24;  // trigger, grip, stick x, stick y, 4 curls

struct BitSource {
  size_t byte;
  int bit;
};

// Entry i feeds pressed[i], which is looked up through kPressedKeys[i], so both lists must change
// together and keep the same order.
constexpr BitSource kPressedSources[ControllerInputTables::kPressedCount] = {
    {kControllerInputButtonLeft, 0},  {kControllerInputButtonLeft, 1},
    {kControllerInputButtonLeft, 2},  {kControllerInputButtonLeft, 3},
    {kControllerInputButtonLeft, 4},  {kControllerInputButtonLeft, 5},
    {kControllerInputButtonRight, 0}, {kControllerInputButtonRight, 1},
    {kControllerInputButtonRight, 2}, {kControllerInputButtonRight, 3},
    {kControllerInputButtonRight, 4}, {kControllerInputButtonRight, 5},
};
// Paired by index with kTouchedKeys. Bit 4 of each touch byte is skipped, so the joystick comes
// from bit 5 and the touchpad from bit 6.
constexpr BitSource kTouchedSources[ControllerInputTables::kTouchedCount] = {
    {kTouchLeft, 0},  {kTouchLeft, 1},  {kTouchLeft, 2},  {kTouchLeft, 3},
    {kTouchLeft, 5},  {kTouchLeft, 6},  {kTouchRight, 0}, {kTouchRight, 1},
    {kTouchRight, 2}, {kTouchRight, 3}, {kTouchRight, 5}, {kTouchRight, 6},
};

// Linear search for an exact match; an unknown key gives N, one past the last index, which callers
// must test before indexing.
template <size_t N>
size_t IndexOf(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  return N;
}

float Unit(uint8_t b) { return float(b) / 255.0f; }
// Maps a byte to -1…1 with the centre at 127: 0 gives -1, 127 gives 0 and 254 gives 1. 255 would
// give about 1.008, hence the cap.
float Axis(uint8_t b) {
  const float v = float(b) / 127.0f - 1.0f;
  return v >= 1.0f ? 1.0f : v;
}

}  // namespace

const std::array<std::string_view, ControllerInputTables::kPressedCount>
    ControllerInputTables::kPressedKeys = {"x", "y", "trigger_l", "grip_l", "menu_l", "joystick_l",
                                           "a", "b", "trigger_r", "grip_r", "home_r", "joystick_r"};
const std::array<std::string_view, ControllerInputTables::kTouchedCount>
    ControllerInputTables::kTouchedKeys = {"x",          "y",          "trigger_l",  "grip_l",
                                           "joystick_l", "touchpad_l", "a",          "b",
                                           "trigger_r",  "grip_r",     "joystick_r", "touchpad_r"};
// Left hand first, then right, each in the order DecodeControllerInput writes its eight values.
// The grip byte is read under "hold_l" or "hold_r", not the "grip_" keys of the other two tables.
const std::array<std::string_view, ControllerInputTables::kAnalogCount>
    ControllerInputTables::kAnalogKeys = {
        "trigger_l", "hold_l",   "thumbstick_x_l", "thumbstick_y_l",
        "index_l",   "middle_l", "ring_l",         "pinky_l",
        "trigger_r", "hold_r",   "thumbstick_x_r", "thumbstick_y_r",
        "index_r",   "middle_r", "ring_r",         "pinky_r"};

bool ControllerInputTables::Pressed(std::string_view key) const {
  const size_t i = IndexOf(kPressedKeys, key);
  // The range test comes first so that an unknown key reads as not pressed instead of indexing
  // past the array.
  return i < kPressedCount && pressed[i];
}
bool ControllerInputTables::Touched(std::string_view key) const {
  const size_t i = IndexOf(kTouchedKeys, key);
  return i < kTouchedCount && touched[i];
}
float ControllerInputTables::Analog(std::string_view key) const {
  const size_t i = IndexOf(kAnalogKeys, key);
  return i < kAnalogCount ? analog[i] : 0.0f;
}

// The array parameter is really a pointer, so the compiler does not check its length; the caller
// must supply all 32 bytes.
void DecodeControllerInput(const uint8_t input[32], ControllerInputTables& tables) {
  for (size_t i = 0; i < ControllerInputTables::kPressedCount; ++i)
    tables.pressed[i] = (input[kPressedSources[i].byte] >> kPressedSources[i].bit) & 1;
  for (size_t i = 0; i < ControllerInputTables::kTouchedCount; ++i)
    tables.touched[i] = (input[kTouchedSources[i].byte] >> kTouchedSources[i].bit) & 1;
  for (size_t side = 0; side < 2; ++side) {
    const uint8_t* a = input + (side == 0 ? kAnalogLeft : kAnalogRight);
    // Right-hand values start at index 8: "ring_r" is analog[14], taken from input byte 24 + 6 =
    // 30.
    float* out = tables.analog.data() + side * 8;
    out[0] = Unit(a[0]);                                      // trigger
    out[1] = Unit(a[1]);                                      // grip
    out[2] = Axis(a[2]);                                      // thumbstick x
    out[3] = Axis(a[3]);                                      // thumbstick y
    for (int k = 0; k < 4; ++k) out[4 + k] = Unit(a[4 + k]);  // index, middle, ring, pinky
  }
}

}  // namespace orvel::driver
