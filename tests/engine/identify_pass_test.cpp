// LED identification pass: candidate scoring and voting, hypothesis tracks and their IMU
// verification, and identification of a moving controller seen without any prior.
#include <gtest/gtest.h>

#include "identify_fixture.h"

namespace {}  // namespace
