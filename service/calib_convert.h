// Conversion of the headset's camera calibration ("orvelhmd_conf.json") into the engine's
// camera-rig file ("head.yaml").
#pragma once

#include <string>

namespace tamo {

// Runs on the service's start-up thread; keeps no state between calls.
class CalibConvert {
 public:
  // Converts "orvelhmd_conf.json" of the working directory into "head.yaml" there. True when
  // head.yaml was written; false (head.yaml untouched) when the input is missing or unusable or
  // the output cannot be written.
  bool Convert();

  // The same conversion between explicit paths.
  static bool ConvertFile(const std::string& jsonPath, const std::string& yamlPath);
};

}  // namespace tamo
