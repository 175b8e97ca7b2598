// The user during a controller update: X on the left controller once the update asks for it
// (progress 30 to 59), then A on the right one (60 to 95), each once.
#pragma once

#include "sim/radio_receiver.h"

namespace orvel::test {

struct PromptedPresses {
  bool x = false, a = false;

  // Presses what the update asks for at this progress, if not pressed yet.
  void See(int progress, orvel::sim::RadioReceiverModel& model) {
    orvel::sim::RadioReceiverModel::ControllerInputs in;
    in.buttons = 1;
    if (!x && progress >= 30 && progress <= 59) {
      model.SetInputs(1, in);
      x = true;
    }
    if (!a && progress >= 60 && progress <= 95) {
      model.SetInputs(2, in);
      a = true;
    }
  }
  bool Done() const { return x && a; }
};

}  // namespace orvel::test
