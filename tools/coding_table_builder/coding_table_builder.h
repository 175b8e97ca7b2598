// Builds the LED coding table of two hand LED models: for camera positions around each
// controller, the codes of every four LEDs the camera sees, with the LEDs in code order.
// Deterministic: the same models and options give the same table, byte for byte, whatever the
// number of threads.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <vector>

#include "identify/coding_table.h"

namespace coding_table {

struct LedModel {
  std::vector<Eigen::Vector3d> points;   // model frame, metres
  std::vector<Eigen::Vector3d> normals;  // unit
};

struct BuildOptions {
  int directions = 300;                                     // Fibonacci sphere around the model
  std::vector<double> distances{0.2, 0.3, 0.45, 0.7, 1.0};  // metres from the LED centroid
  double maxViewAngleDeg = 80.0;  // LED normal to the LED-to-camera direction
  int jitterCopies = 2;           // extra copies with bearing noise, for codes near bin edges
  double jitterRad = 0.0015;      // largest bearing offset per axis (about 0.4 px at f = 280)
  uint64_t seed = 1;
  int threads = 1;  // the result does not depend on it
};

// The options of the shipped table.
BuildOptions ShippedOptions();

// The LED models as the engine loads them (positions moved inwards along the normals) from the
// two hand template files. False with a message when a file cannot be read.
bool LoadLedModels(const std::string& leftFile, const std::string& rightFile,
                   std::vector<LedModel>& models, std::string& error);

// Entries in ascending key order; records of a key ordered by (hand, LED indices), each once;
// an entry's value is its record count. models[h] is hand index h.
tamo_hand::CodingTable BuildCodingTable(const std::vector<LedModel>& models,
                                        const BuildOptions& options);

}  // namespace coding_table
