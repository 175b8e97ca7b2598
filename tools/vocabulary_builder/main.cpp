// vocabulary_builder: builds a bag-of-words vocabulary file from the AKAZE descriptors of images.
//
//   vocabulary_builder --out FILE [--k N] [--levels N] [--seed N] (--rendered | IMAGE...)
//
// --rendered uses the rendered training views of the shipped vocabulary; with the default
// options the output is the shipped file, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "tools/vocabulary_builder/bow_builder.h"

int main(int argc, char** argv) {
  bow::BuildOptions options = bow::ShippedOptions();
  std::string out;
  bool rendered = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--out" && hasValue)
      out = argv[++i];
    else if (a == "--k" && hasValue)
      options.k = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--levels" && hasValue)
      options.levels = std::atoi(argv[++i]);
    else if (a == "--seed" && hasValue)
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rendered")
      rendered = true;
    else if (!a.empty() && a[0] != '-')
      files.push_back(a);
    else {
      std::fprintf(stderr,
                   "usage: %s --out FILE [--k N] [--levels N] [--seed N] (--rendered | IMAGE...)\n",
                   argv[0]);
      return 2;
    }
  }
  if (out.empty() || (rendered == !files.empty())) {
    std::fprintf(stderr, "give --out and either --rendered or image files\n");
    return 2;
  }
  std::vector<cv::Mat> images;
  if (rendered) images = bow::RenderedTrainingImages();
  for (const std::string& f : files) {
    cv::Mat img = cv::imread(f, cv::IMREAD_GRAYSCALE);
    if (img.empty()) {
      std::fprintf(stderr, "cannot read image %s\n", f.c_str());
      return 1;
    }
    images.push_back(img);
  }
  const std::vector<cv::Mat> descriptors = bow::TrainingDescriptors(images);
  size_t total = 0;
  for (const cv::Mat& d : descriptors) total += static_cast<size_t>(d.rows);
  bow::Tree tree;
  std::string error;
  if (!bow::BuildVocabulary(descriptors, options, &tree, &error) ||
      !bow::Vocabulary::Write(tree, out, &error)) {
    std::fprintf(stderr, "vocabulary not built: %s\n", error.c_str());
    return 1;
  }
  size_t words = 0;
  for (const auto& b : tree.blocks)
    for (const auto& n : b.nodes) words += n.leaf ? 1 : 0;
  std::printf("%zu images, %zu descriptors -> %zu blocks, %zu words: %s\n", images.size(), total,
              tree.blocks.size(), words, out.c_str());
  return 0;
}
