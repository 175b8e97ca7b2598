// A fresh process that opens the stereo camera as any host does (the calibration read from the
// headset flash first) and prints the baseline and calibration identifier it finds.
#include <cstdio>

#include "camera/camera_api.h"

int main() {
  bxOpen(0, 0);
  char id[64] = {};
  bxGetCalibrationBuildID(id, sizeof id);
  std::printf("%.6f %s\n", bxGetStereoBaseline(), id);
  bxClose();
  return 0;
}
