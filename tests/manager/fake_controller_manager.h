// A scripted controller manager for bridge tests: records actions, answers from a script and
// serves pose, raw and status bytes that the test sets.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "grip_manager/controller_manager.h"

namespace orvel::test {

// Each override either records its arguments or copies out bytes the test has set; no device or
// service is involved. Fields are public so that tests can script and inspect them directly.
class FakeControllerManager : public ZC::ControllerManager {
 public:
  bool Initialize(ZC::EventCallback callback, int, int, const char*) override {
    ++initializeCalls;
    // Counts down the scripted failures: with 2, the first two calls return false and the third
    // stores the callback, leaving initializeCalls at 3. A failed call does not keep the callback.
    if (initializeFailures > 0) {
      --initializeFailures;
      return false;
    }
    this->callback = std::move(callback);
    return true;
  }
  // Passes through the string overload, so both forms are recorded and answered alike. The lock is
  // taken there only; std::mutex is not recursive.
  ZC::Result Action(const char* json) override {
    std::string reply = Action(std::string(json));
    return ZC::Result(reply);
  }
  std::string Action(std::string json) override {
    std::lock_guard<std::mutex> lock(mutex);
    actions.push_back(json);
    // Scripted replies are used once each, oldest first; after the last one each further action
    // gets defaultReply.
    if (replies.empty()) return defaultReply;
    std::string reply = replies.front();
    replies.pop_front();
    return reply;
  }
  bool GetHandTrackingData(int hand, void* pose) override {
    // Hands are numbered 1 and 2 and share one record. On refusal the caller's buffer stays
    // untouched.
    if (!poseOk || (hand != 1 && hand != 2)) return false;
    memcpy(pose, poseRecord, 128);
    return true;
  }
  bool HapticWithArgs(int deviceType, float, float, float) override {
    haptics.push_back(deviceType);
    return true;
  }
  bool SubmitShortFrameImage(int, const uint8_t* pixels, uint64_t, uint32_t, uint32_t width,
                             uint32_t height, uint32_t frameNumber) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    frameNumbers.push_back(frameNumber);
    frameWidth = width;
    frameHeight = height;
    // Reads width bytes from the image, taken as one byte per pixel, so it is done only on request
    // and never for a null image.
    if (pixels && keepFirstRow) firstRow.assign(pixels, pixels + width);
    return submitOk;
  }
  bool SubmitHeadTrackingData(int, const float* position, const float* quaternion, const float*,
                              const float*, uint64_t timestampNs) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++headSubmits;
    // sizeof covers the whole member array, so the caller must supply 3 floats here and 4 for the
    // quaternion.
    std::memcpy(lastHeadPosition, position, sizeof lastHeadPosition);
    std::memcpy(lastHeadQuaternion, quaternion, sizeof lastHeadQuaternion);
    lastHeadTimeNs = timestampNs;
    // The record is kept even when submitOk makes the call report failure, so a test can still see
    // what was sent.
    return submitOk;
  }
  bool GetHandDeviceRawData(int hand, ZC::TvrHandDeviceRawData* raw) override {
    if (hand != 1 && hand != 2) return false;
    memcpy(raw, rawRecord, 14);
    return true;
  }
  bool GetSystemInfo(void* info) override {
    if (!statusOk) return false;
    // Copies exactly 139 bytes, the size of statusBlock; the caller's buffer must hold that many.
    memcpy(info, statusBlock, 139);
    return true;
  }
  bool SubmitHandImuRawData(int, const int16_t*, const int16_t*, uint64_t, uint8_t) override {
    return true;
  }

  // Returns a copy made under the lock, so a test can walk through it while another thread adds
  // actions.
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mutex);
    return actions;
  }

  std::mutex mutex;
  std::vector<std::string> actions;
  std::deque<std::string> replies;
  std::string defaultReply = R"({"action_result":"success","code":0,"type":"x"})";
  ZC::EventCallback callback;
  int initializeCalls = 0;
  int initializeFailures = 0;
  bool poseOk = true, submitOk = true, statusOk = true;
  int frames = 0;
  // What the submissions carried (under mutex): frame numbers, the last image's size and first
  // row, the number of head records and the last one.
  std::vector<uint32_t> frameNumbers;
  uint32_t frameWidth = 0, frameHeight = 0;
  bool keepFirstRow = false;  // copy the first `width` bytes of each image (real images only)
  std::vector<uint8_t> firstRow;
  int headSubmits = 0;
  float lastHeadPosition[3] = {};
  float lastHeadQuaternion[4] = {};
  uint64_t lastHeadTimeNs = 0;
  std::vector<int> haptics;
  uint8_t poseRecord[128] = {};
  uint8_t rawRecord[14] = {};
  uint8_t statusBlock[139] = {};
};

}  // namespace orvel::test
