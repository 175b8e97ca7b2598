// vocabulary_builder: builds a bag-of-words vocabulary file from the AKAZE descriptors of images.
//
//   vocabulary_builder --out FILE [--k N] [--levels N] [--seed N] (--rendered | IMAGE...)
//
// --rendered uses the rendered training views of the shipped vocabulary; with the default
// options the output is the shipped file, byte for byte.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "platform/cli_args.h"
#include "tools/vocabulary_builder/bow_builder.h"

namespace {

// Runs the build as one straight sequence: arguments are parsed and checked first, then images are
// rendered or loaded, described, clustered and written. The table here drives the parsing, and
// main replaces a default of ShippedOptions only where its flag was given. Images and descriptor
// matrices are parallel lists, so an image's position is also its identity in the word weights. An
// unreadable image or a failed build or write ends the run with a message and status 1.
const orvel::platform::CliTable kCli{
    "vocabulary_builder",
    "[IMAGE...]",
    "Builds a bag-of-words vocabulary file from the AKAZE descriptors of images: the rendered\n"
    "training views (--rendered; with the default options the output is the shipped file, byte\n"
    "for byte) or the IMAGE files given.",
    {{"--out", "FILE", "the vocabulary file to write (required)"},
     {"--k", "N", "branching factor"},
     {"--levels", "N", "depth of the tree"},
     {"--seed", "N", "clustering seed"},
     {"--rendered", "", "use the rendered training views instead of IMAGE files"}},
    0,
    SIZE_MAX,
    "exit status: 0 written, 1 an image could not be read or the vocabulary not built, 2 a\n"
    "refused argument"};

// Accepts digits from the first character to the last: "12" passes, while "12x", "-1", "+1", an
// empty text and a number beyond 64 bits fail.
bool ParseWhole(const std::string& text, unsigned long long* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  bow::BuildOptions options = bow::ShippedOptions();
  const std::string out = args.Value("--out");
  const bool rendered = args.Has("--rendered");
  const std::vector<std::string>& files = args.Positionals();
  unsigned long long value = 0;
  if (args.Has("--k")) {
    // The bound makes the narrowing casts here and for the levels lossless. BuildVocabulary checks
    // the usable range, so a k of 1 passes here and is refused there with status 1.
    if (!ParseWhole(args.Value("--k"), &value) || value > INT32_MAX)
      return args.Refuse("--k takes a whole number");
    options.k = static_cast<uint32_t>(value);
  }
  if (args.Has("--levels")) {
    if (!ParseWhole(args.Value("--levels"), &value) || value > INT32_MAX)
      return args.Refuse("--levels takes a whole number");
    options.levels = static_cast<int>(value);
  }
  if (args.Has("--seed")) {
    if (!ParseWhole(args.Value("--seed"), &value))
      return args.Refuse("--seed takes a whole number");
    options.seed = value;
  }
  if (out.empty()) return args.Refuse("--out FILE is required");
  // The two sides are equal when both sources are given (true, true) or neither is (false, false).
  if (rendered == !files.empty()) return args.Refuse("give either --rendered or image files");
  std::vector<cv::Mat> images;
  if (rendered) images = bow::RenderedTrainingImages();
  for (const std::string& f : files) {
    cv::Mat img = cv::imread(f, cv::IMREAD_GRAYSCALE);
    // The image reader reports a missing or undecodable file by an empty matrix.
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
  // Writing is attempted only after a successful build, and whichever step fails supplies the
  // error text.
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
