// Seeded hierarchical k-majority clustering of binary descriptors into a bag-of-words vocabulary,
// and the training set the shipped relocalisation vocabulary is built from.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "orvelhmd_6dof/bow_vocabulary.h"

namespace bow {

struct BuildOptions {
  uint32_t k = 10;         // branching factor
  int levels = 3;          // depth of the tree below the root
  uint64_t seed = 1;       // k-means++ seeding
  int maxIterations = 10;  // k-majority iterations per node
  std::string name = "akaze";
};

// Clusters the descriptors (one matrix per training image, rows of one width, CV_8UC1) into a
// tree of at most k^levels words. Word weights are inverse document frequencies: ln(images /
// images whose descriptors reach the word). The result depends only on the descriptors of each
// image as a set and on the options.
bool BuildVocabulary(const std::vector<cv::Mat>& perImage, const BuildOptions& options, Tree* tree,
                     std::string* error = nullptr);

// AKAZE descriptors of a grey image as the tracker computes them: histogram-equalised image,
// MLDB descriptor of full size over 3 channels, threshold 0.005, 3 octaves, 3 layers, PM-G2
// diffusivity (61 bytes per row).
cv::Mat AkazeDescriptors(const cv::Mat& grey);
// AkazeDescriptors of each training image, computed with the image library's baseline code
// rather than the SIMD variants chosen for this processor, so that a vocabulary rebuilds to the
// same bytes on any x86-64 machine with the same image library. Not thread-safe: it switches
// the library's optimisations off (process-wide) while it runs.
std::vector<cv::Mat> TrainingDescriptors(const std::vector<cv::Mat>& images);

// The rendered training views of the shipped vocabulary: left images of the simulated stereo rig
// in seeded rooms of the named sequences, from seeded poses inside them.
std::vector<cv::Mat> RenderedTrainingImages();

// The shipped vocabulary's options.
BuildOptions ShippedOptions();

}  // namespace bow
