// Relocalisation with the shipped vocabulary on rendered views of a room whose textures the
// vocabulary was not trained on, records made by the stereo frame pipeline; and the builder
// reproducing the shipped vocabulary.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/core/utility.hpp>

#include "tests/tracking/relocalization_fixture.h"
#include "tools/vocabulary_builder/bow_builder.h"

namespace {

using orvel::test::CameraPose;
using orvel::test::Offset;

// Renders a seeded room and checks that a loop closer holding one record recovers the pose of two
// nearby views and refuses the view facing the other way. The room fixture supplies both sides:
// AddRecord feeds the loop closer through the stereo pipeline, and Query gives the features passed
// to Relocalize. A second, independent test rebuilds the vocabulary from rendered training images
// and compares it with the file at this path, which the first test also loads.
const std::string kShipped =
    std::string(ORVEL_SOURCE_DIR) + "/orvel_system/src/orvelhmd_6dof/vslam_vocabulary.fbow";

// Under the thread sanitizer the image library runs on the calling thread: its pool's hand-overs
// are invisible to the sanitizer (and suppressed), and checking each one made these tests take
// minutes.
class SerialImageLibraryUnderTsan {
 public:
  SerialImageLibraryUnderTsan() {
#if defined(__SANITIZE_THREAD__)
    cv::setNumThreads(0);
#endif
  }
  ~SerialImageLibraryUnderTsan() { cv::setNumThreads(threads_); }

 private:
  // Member initialisers run before the constructor body, so this holds the count in force before
  // the body can set it to 0; the destructor puts that count back.
  int threads_ = cv::getNumThreads();
};

TEST(RelocalizeRendered, QueriesNearARecordRecoverTheirPoseAndTheOppositeWallDoesNot) {
  const SerialImageLibraryUnderTsan serial;
  const orvel::test::RenderedRoom room(7);
  VSLAM_LoopCloser lc(kShipped, 0.04, 3.0);
  ASSERT_TRUE(lc.VocabularyLoaded());
  ASSERT_TRUE(lc.SetCamera(room.camera.get()));

  const Eigen::Matrix4d viewA = CameraPose(0.3, 0.05, {0.2, 0.1, -0.2});
  ASSERT_TRUE(room.AddRecord(lc, 1, viewA, 1));

  struct Query {
    const char* what;
    Eigen::Matrix4d T_w_c;
  };
  const Query queries[] = {
      {"0.05 m / 2 deg",
       Offset(viewA, Eigen::Vector3d(0.03, -0.02, 0.035).normalized() * 0.05, 2.0, {0.3, 1, 0.2})},
      {"0.1 m / 5 deg",
       Offset(viewA, Eigen::Vector3d(-0.06, 0.03, -0.07).normalized() * 0.1, 5.0, {-0.2, 1, 0.4})},
  };
  // Incremented before use, so the queries render with noise keys 11 and 12, neither equal to the
  // record's key 1.
  uint64_t key = 10;
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    const auto f = room.Query(q.T_w_c, ++key);
    cv::Mat pose;
    ASSERT_TRUE(lc.Relocalize(f.keypoints, f.descriptors, pose));
    const Eigen::Matrix4d P = orvel::test::ToEigen(pose);
    // The record was stored with the rectified left camera's pose, so the recovered pose is in
    // that frame too; comparing with q.T_w_c itself would add the rotation R1 to the error.
    const Eigen::Matrix4d truth = room.RectifiedPose(q.T_w_c);
    const double dt = orvel::test::TranslationError(P, truth);
    const double dr = orvel::test::RotationErrorDeg(P, truth);
    std::printf("relocalised %s: %zu features, error %.2f mm / %.3f deg\n", q.what,
                f.keypoints.size(), dt * 1000, dr);
    EXPECT_LT(dt, 0.01);
    EXPECT_LT(dr, 0.5);
  }

  const auto opposite = room.Query(CameraPose(0.3 + M_PI, 0.05, {0.2, 0.1, -0.2}), 20);
  cv::Mat pose;
  EXPECT_FALSE(lc.Relocalize(opposite.keypoints, opposite.descriptors, pose));
  EXPECT_TRUE(pose.empty());
  std::printf("opposite wall: %zu features, %d candidates, %d tried, %d reached PnP\n",
              opposite.keypoints.size(), lc.LastStats().candidates, lc.LastStats().tried,
              lc.LastStats().pnpAttempts);
}

TEST(RelocalizeRendered, BuilderReproducesTheShippedVocabularyByteForByte) {
  const SerialImageLibraryUnderTsan serial;
  const std::vector<cv::Mat> descriptors = bow::TrainingDescriptors(bow::RenderedTrainingImages());
  bow::Tree tree;
  std::string error;
  ASSERT_TRUE(bow::BuildVocabulary(descriptors, bow::ShippedOptions(), &tree, &error)) << error;
  std::vector<uint8_t> built;
  ASSERT_TRUE(bow::Vocabulary::Serialize(tree, &built, &error)) << error;
  std::ifstream in(kShipped, std::ios::binary);
  const std::vector<uint8_t> shipped((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as zero bytes; the size check tells that case apart from a
  // real mismatch.
  EXPECT_GT(shipped.size(), 50000u);
  EXPECT_TRUE(built == shipped) << "rebuild with: vocabulary_builder --rendered --out " << kShipped;
}

}  // namespace
