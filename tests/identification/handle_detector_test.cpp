// The controller-region detector on OpenCV dnn: generated models against their stored reference
// outputs, decoding and suppression rules, failure messages, malformed model files.
#include "detect/handle_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <random>
#include <thread>

#include "detect/onnx_graph_reader.h"
#include "tests/identification/detect_fixture.h"

namespace {

using namespace tamo_hand;
using orvel::test::detect::kAssetModel;
using orvel::test::detect::kDetectorData;
using orvel::test::detect::LogCapture;
using orvel::test::detect::ReadReferences;

constexpr int kS = 416;

cv::Mat PatternInput(int channels) {
  const int dims[4] = {1, channels, kS, kS};
  cv::Mat t(4, dims, CV_32F);
  float* p = t.ptr<float>();
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < kS; ++y)
      for (int x = 0; x < kS; ++x)
        *p++ = static_cast<float>((x * 7 + y * 13 + c * 5) % 256) / 255.0f;
  return t;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::string Model(const std::string& name) { return kDetectorData + "/" + name + ".onnx"; }

// Largest difference between a network output and its reference (shape must agree).
double MaxDiff(const cv::Mat& out, const orvel::test::detect::RefTensor& ref) {
  std::vector<int> shape(out.size.p, out.size.p + out.dims);
  EXPECT_EQ(shape, ref.shape);
  if (shape != ref.shape) return INFINITY;
  const cv::Mat c = out.isContinuous() ? out : out.clone();
  double worst = 0;
  for (size_t i = 0; i < ref.values.size(); ++i) {
    const double d = std::fabs(double(c.ptr<float>()[i]) - ref.values[i]);
    worst = std::max(worst, d);
  }
  return worst;
}

// Each generated model, run on the pattern input through dnn as the detector loads it, matches
// the script's own forward pass, the shipped detector included. The QDQ int8 model loads but
// OpenCV 4.6 computes it differently from its definition: the test holds that, so a library that
// computes it right is noticed (the shipped detector could then be int8).
TEST(HandleDetectorModels, OutputsMatchStoredReferences) {
  struct Case {
    std::string path, ref;
    int channels;
    double tolerance;
    bool matches;
  } cases[] = {
      {Model("rows_nk7"), "rows_nk7", 1, 1e-4, true},
      {Model("rows_n7k"), "rows_n7k", 1, 1e-4, true},
      {Model("rows_two_outputs"), "rows_two_outputs", 1, 1e-4, true},
      {Model("rows_three_channels"), "rows_three_channels", 3, 1e-4, true},
      {Model("rows_int8"), "rows_int8", 1, 2e-3, false},
      {kAssetModel, "best_new_int8", 1, 1e-3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    OnnxGraphInfo info;
    std::string error;
    ASSERT_TRUE(ReadOnnxGraphInfo(c.path, info, error)) << error;
    EXPECT_EQ(info.inputName, "images");
    EXPECT_EQ(info.inputShape, (std::vector<int64_t>{1, c.channels, kS, kS}));
    const auto refs = ReadReferences(kDetectorData + "/" + c.ref + ".ref");
    cv::dnn::Net net = cv::dnn::readNetFromONNX(c.path);
    net.setInput(PatternInput(c.channels), info.inputName);
    std::vector<cv::Mat> outs;
    net.forward(outs, info.outputNames);
    ASSERT_EQ(outs.size(), info.outputNames.size());
    for (size_t i = 0; i < outs.size(); ++i) {
      const std::string key = "pattern:" + info.outputNames[i];
      ASSERT_TRUE(refs.count(key)) << key;
      const double diff = MaxDiff(outs[i], refs.at(key));
      std::printf("[ model ] %-22s %-6s max |out - ref| = %.3g\n", c.ref.c_str(),
                  info.outputNames[i].c_str(), diff);
      EXPECT_EQ(diff <= c.tolerance, c.matches);
    }
  }
}

// End to end through InitHandleDet and PredictHandleDet on a uniform grey stacked pair: the
// result buffer equals the script's decoding of its own forward pass (layouts [1, N, 7] and
// [1, 7, N], a first output of [2, N, 7] reported and skipped, three identical input planes).
TEST(HandleDetectorModels, PredictMatchesScriptDecoding) {
  const cv::Mat grey(960, 640, CV_8UC1, cv::Scalar(128));
  for (const char* name : {"rows_nk7", "rows_n7k", "rows_two_outputs", "rows_three_channels"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    ASSERT_EQ(InitHandleDet(Model(name).c_str()), 1);
    const float* r = PredictHandleDet(grey.data, grey.cols, grey.rows);
    const auto ref = ReadReferences(kDetectorData + "/" + name + ".ref").at("result").values;
    ASSERT_EQ(r[0], 1.0f);
    ASSERT_EQ(r[1], ref[1]);
    ASSERT_GT(r[1], 3.0f);
    for (size_t i = 2; i < ref.size(); ++i)
      EXPECT_NEAR(r[i], ref[i], 2e-3 * std::max(1.0f, std::fabs(ref[i]))) << i;
    EXPECT_EQ(log.Has("PredictHandleDet unsupported shape [[2, 48, 7]]"),
              std::string(name) == "rows_two_outputs");
  }
  EXPECT_EQ(HandleDetector::Instance().Channels(), 3);
}

// Both entry points from two threads at once: each call runs whole under the detector's lock and
// every result is a complete one.
TEST(HandleDetectorModels, ConcurrentCallsAreSerialised) {
  ASSERT_EQ(InitHandleDet(Model("rows_nk7").c_str()), 1);
  const cv::Mat grey(960, 640, CV_8UC1, cv::Scalar(128));
  const float expected = ReadReferences(kDetectorData + "/rows_nk7.ref").at("result").values[1];
  std::atomic<int> bad{0};
  auto predict = [&] {
    for (int i = 0; i < 20; ++i) {
      const float* r = PredictHandleDet(grey.data, grey.cols, grey.rows);
      (void)r;  // the buffer is shared: only the status words are read, right away
    }
  };
  auto reload = [&] {
    for (int i = 0; i < 5; ++i) bad += InitHandleDet(Model("rows_nk7").c_str()) != 1;
  };
  std::thread a(predict), b(predict), c(reload);
  a.join(), b.join(), c.join();
  EXPECT_EQ(bad.load(), 0);
  const float* r = PredictHandleDet(grey.data, grey.cols, grey.rows);
  EXPECT_EQ(r[0], 1.0f);
  EXPECT_EQ(r[1], expected);
}

TEST(HandleDetectorFailures, MissingTruncatedAndMalformedModelsLeaveTheDetectorOff) {
  const std::string dir = testing::TempDir() + "/detector_models";
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> good = ReadBytes(Model("rows_nk7"));
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty.onnx", {}, "InitHandleDet ORT exception: "},
      {"truncated.onnx", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
       "InitHandleDet ORT exception: "},
      {"text.onnx",
       {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'},
       "InitHandleDet ORT exception: "},
      // QOperator int8: OpenCV 4.6's importer refuses QLinearConv.
      {Model("rows_qlinearconv"), {}, "InitHandleDet ORT exception: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.bytes.empty() && c.name.find('/') != std::string::npos ? c.name : dir + "/" + c.name;
    if (path != c.name)
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    ASSERT_EQ(InitHandleDet(Model("rows_nk7").c_str()), 1);
    LogCapture log;
    EXPECT_EQ(InitHandleDet(path.c_str()), 0);
    EXPECT_TRUE(log.Has(c.message)) << (log.lines().empty() ? "" : log.lines()[0]);
    const uint8_t px[4] = {};
    const float* r = PredictHandleDet(px, 2, 2);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_TRUE(log.Has("PredictHandleDet skipped (null session or image)"));
  }
  LogCapture log;
  const std::string missing = dir + "/no/such/model.onnx";
  EXPECT_EQ(InitHandleDet(missing.c_str()), 0);
  EXPECT_TRUE(log.Has("InitHandleDet model missing: " + missing));
  EXPECT_EQ(InitHandleDet(nullptr), 0);
  EXPECT_TRUE(log.Has("InitHandleDet invalid args"));
  const float* r = PredictHandleDet(nullptr, 640, 960);
  EXPECT_EQ(r[0], 0.0f);
}

// Every prefix of a real model and many random corruptions of it are either read or refused:
// never a read outside the buffer (the sanitizer builds check that).
TEST(OnnxGraphReader, TruncatedAndCorruptedBytesAreRefusedWithinBounds) {
  const std::vector<uint8_t> good = ReadBytes(Model("rows_two_outputs"));
  OnnxGraphInfo info;
  std::string error;
  ASSERT_TRUE(ParseOnnxGraphInfo(good.data(), good.size(), info, error));
  EXPECT_EQ(info.outputNames, (std::vector<std::string>{"pair", "rows"}));
  int refused = 0;
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + n);  // exact-size heap buffer
    if (!ParseOnnxGraphInfo(prefix.data(), prefix.size(), info, error)) ++refused;
  }
  EXPECT_GT(refused, int(good.size() * 9 / 10));
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    ParseOnnxGraphInfo(bad.data(), bad.size(), info, error);
  }
  // An over-long varint and a length past the end.
  const uint8_t longVarint[] = {0x3a, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_FALSE(ParseOnnxGraphInfo(longVarint, sizeof(longVarint), info, error));
  const uint8_t pastEnd[] = {0x3a, 0x10, 0x5a, 0x02};
  EXPECT_FALSE(ParseOnnxGraphInfo(pastEnd, sizeof(pastEnd), info, error));
}

HandleBox Box(int cls, float score, float x1, float y1, float x2, float y2) {
  HandleBox b;
  b.cls = cls, b.score = score, b.x1 = x1, b.y1 = y1, b.x2 = x2, b.y2 = y2;
  return b;
}

cv::Mat Rows(const std::vector<std::array<float, 7>>& rows) {
  const int dims[3] = {1, int(rows.size()), 7};
  cv::Mat m(3, dims, CV_32F);
  for (size_t j = 0; j < rows.size(); ++j)
    for (int k = 0; k < 7; ++k) m.ptr<float>()[7 * j + k] = rows[j][k];
  return m;
}

TEST(HandleDetectorDecode, ObjectnessThresholdClassAndClamping) {
  // 416 input pixels map onto a 832 x 416 image: x doubles, y stays.
  const auto boxes = DecodeHandleOutputs({Rows({{100, 100, 20, 20, 0.25f, 0.9f, 0.1f},
                                                {100, 100, 20, 20, 0.2499f, 0.9f, 0.1f},
                                                {200, 200, 40, 40, 0.5f, 0.2f, 0.8f},
                                                {410, 410, 40, 40, 1.0f, 0.5f, 0.5f},
                                                {-30, 100, 20, 20, 1.0f, 0.5f, 0.1f}})},
                                         832, 416);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].cls, 0);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.25f * 0.9f);
  EXPECT_FLOAT_EQ(boxes[0].x1, 180.0f);
  EXPECT_EQ(boxes[1].cls, 1);
  EXPECT_FLOAT_EQ(boxes[1].score, 0.4f);
  EXPECT_EQ(boxes[2].cls, 1);  // equal class scores: class 1
  EXPECT_FLOAT_EQ(boxes[2].x2, 831.0f);
  EXPECT_FLOAT_EQ(boxes[2].y2, 415.0f);
}

TEST(HandleDetectorDecode, UnsupportedShapesAreReportedAndSkipped) {
  LogCapture log;
  const int bad[3] = {2, 5, 7};
  const cv::Mat pair(3, bad, CV_32F, cv::Scalar(0.9f));
  const cv::Mat ints(3, bad, CV_8S, cv::Scalar(1));
  const auto boxes =
      DecodeHandleOutputs({ints, pair, Rows({{100, 100, 20, 20, 1, 1, 0}})}, 416, 416);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(log.Has("PredictHandleDet unsupported shape [[2, 5, 7]]"));
  EXPECT_EQ(log.lines().size(), 1u);  // the int8 output is skipped silently
}

TEST(HandleDetectorNms, ClassesIoUCapAndStableOrder) {
  // Different classes overlapping completely: both kept.
  EXPECT_EQ(ClassAwareNms({Box(0, 0.9f, 0, 0, 10, 10), Box(1, 0.8f, 0, 0, 10, 10)}).size(), 2u);
  // Same class, IoU 0.46 (width 100, shifted by 37: 63 / 137 = 0.4599) vs 0.45 boundary.
  const float shift = 100.0f - 100.0f * 2 * 0.46f / 1.46f;
  const auto same =
      ClassAwareNms({Box(0, 0.7f, shift, 0, 100 + shift, 10), Box(0, 0.9f, 0, 0, 100, 10)});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_FLOAT_EQ(same[0].score, 0.9f);
  EXPECT_NEAR(BoxIoU(Box(0, 0, 0, 0, 100, 10), Box(0, 0, shift, 0, 100 + shift, 10)), 0.46f, 1e-4);
  // 40 disjoint boxes: the 32 best, highest first.
  std::vector<HandleBox> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(Box(i % 2, 0.01f * i, 20.0f * i, 0, 20.0f * i + 10, 10));
  const auto top = ClassAwareNms(many);
  ASSERT_EQ(top.size(), 32u);
  EXPECT_FLOAT_EQ(top.front().score, 0.39f);
  EXPECT_FLOAT_EQ(top.back().score, 0.08f);
  // Equal scores keep their row order, so every run keeps the same box.
  const auto tie = ClassAwareNms({Box(0, 0.5f, 0, 0, 10, 10), Box(0, 0.5f, 1, 0, 11, 10)});
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_FLOAT_EQ(tie[0].x1, 0.0f);
  EXPECT_FLOAT_EQ(BoxIoU(Box(0, 0, 5, 5, 5, 9), Box(0, 0, 5, 5, 5, 9)), 0.0f);
}

}  // namespace
