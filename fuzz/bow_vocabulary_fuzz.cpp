// libFuzzer target: the bag-of-words vocabulary reader, then the transform and score of a
// vocabulary it accepted.
#include <cstddef>
#include <cstdint>

#include "orvelhmd_6dof/bow_vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bow::Vocabulary vocabulary;
  if (!vocabulary.Parse(data, size)) return 0;
  // A few descriptors made of the input's bytes descend the accepted tree.
  cv::Mat descriptors(4, vocabulary.GetParams().descriptorSize, CV_8UC1);
  for (size_t i = 0; i < descriptors.total(); ++i) descriptors.data[i] = data[i % size];
  bow::BowVector words;
  if (vocabulary.Transform(descriptors, &words)) bow::Vocabulary::Score(words, words);
  return 0;
}
