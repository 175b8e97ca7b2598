// Stereo camera, colour camera, head-tracking and head-data threads.
#include "lumoralinkserver/head_threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/camera_api.h"
#include "camera/orvelhmd_cam.h"
#include "controller/zc_controller_exports.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/head_tracking.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/thread_timing.h"
#include "platform/clock.h"
#include "platform/exception_guard.h"
#include "platform/time_units.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"

using orvel::bus::AtomicLoad;

namespace orvel::server {

std::mutex stereoImageMutex;
std::atomic<uint8_t> stereoPairReady{0};
std::mutex headDataMutex;
ZCHeadTrackingData headData{};
std::atomic<uint32_t> stereoImageCount{0};

namespace {

constexpr int64_t kHeadDataPeriodNs = 1'000'000;

bool Running(sShmOpenVRDriver* record) { return AtomicLoad(record->runState) != kRunStateStopped; }

void SleepMs(int64_t ms) { platform::GetClock().SleepMs(ms); }

// One pass of a worker, its exceptions reported on standard output.
template <class Pass>
void Guarded(Pass&& pass) {
  platform::RunGuarded(pass, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
}

// Bytes of one camera image, or 0 (logged) when it would not fit the region it goes to.
size_t ImageBytesFor(SharedHMDDataBus& bus, eShmParam region, size_t bytes) {
  if (bytes <= static_cast<size_t>(bus.GetMemorySize(region))) return bytes;
  SERVER_LOG_ERROR("Camera image of %zu bytes does not fit bus region %d; not published.", bytes,
                   static_cast<int>(region));
  return 0;
}

}  // namespace

BridgeHandle ConnectedBridge(sShmOpenVRDriver* record) {
  BridgeHandle bridge = GetBridgeHolder().Get();
  if (!bridge) return nullptr;
  if (AtomicLoad(record->connectedLeft, std::memory_order_relaxed) == 0 &&
      AtomicLoad(record->connectedRight, std::memory_order_relaxed) == 0)
    return nullptr;
  return bridge;
}

void StereoCameraComputeThread(sShmOpenVRDriver* record) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr || record == nullptr) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return;
  }
  SERVER_LOG_INFO("Start StereoCamera Compute Thread.");
  uint8_t* left = bus->GetData(eShmLeft);
  uint8_t* right = bus->GetData(eShmRight);
  const int w = bxGetImageWidth(), h = bxGetImageHeight(), pixel = bxGetPixelSize();
  const size_t image = static_cast<size_t>(w) * h * pixel;
  const size_t published =
      std::min(ImageBytesFor(*bus, eShmLeft, image), ImageBytesFor(*bus, eShmRight, image));
  std::vector<uint8_t> joined(image * 2);
  stereoImageCount.store(0);

  while (Running(record)) {
    Guarded([&] {
      if (bxGetIsVideoTransfer() == 0) {
        stereoPairReady.store(0);
        SleepMs(10);
        return;
      }
      OrvelHMDCam* camera = bxOrvelHMDCamObject();
      if (camera == nullptr) {
        SleepMs(10);
        return;
      }
      // Only a new frame is published: a stalled camera gives head tracking and the controllers
      // nothing rather than the previous pair again.
      const int parity = camera->TakeFrame();
      if (parity < 0) return;
      if (parity == 0) {
        if (published == 0 || left == nullptr || right == nullptr) return;
        std::lock_guard<std::mutex> lock(stereoImageMutex);
        bxGetCamImage(left, 0, 1);
        bxGetCamImage(right, 1, 1);
        stereoPairReady.store(1);
        return;
      }
      BridgeHandle bridge = ConnectedBridge(record);
      if (!bridge) return;
      const uint8_t* l = bxGetCamImagePointer(2, 1);
      const uint8_t* r = bxGetCamImagePointer(3, 1);
      if (l == nullptr || r == nullptr || pixel != 1) return;
      olHconcatImage(l, r, w, h, joined.data());
      const uint32_t count = stereoImageCount.fetch_add(1) + 1;
      ZCImageData data{};
      data.reserved0 = 0;
      data.reserved1 = 64;
      data.frameNumber = count;
      data.width = static_cast<uint32_t>(2 * w);
      data.height = static_cast<uint32_t>(h);
      data.pixels = joined.data();
      bridge->ImageSubmit(data);
    });
  }
  SERVER_LOG_INFO("Finished StereoCamera Compute Thread.");
}

void RGBCameraComputeThread(sShmOpenVRDriver* record) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr || record == nullptr) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return;
  }
  SERVER_LOG_INFO("Start RGBCamera Compute Thread.");
  uint8_t* region = bus->GetData(eShmRgb);
  const size_t size = static_cast<size_t>(bus->GetMemorySize(eShmRgb));
  const size_t lastRow = size - static_cast<size_t>(bus->GetSizeZ(eShmRgb)) *
                                    static_cast<size_t>(bus->GetSizeW(eShmRgb));
  // The image must leave the counter row alone.
  const size_t image = static_cast<size_t>(bxRGBGetBufferSize());
  const bool fits = region != nullptr && image <= lastRow;
  if (!fits)
    SERVER_LOG_ERROR("Colour image of %zu bytes does not fit bus region 2; not published.", image);
  bxRGBVideoTransfer(0);
  SERVER_LOG_INFO("Start RGBCamera Compute Thread - hmd_staus[%d]",
                  static_cast<int>(AtomicLoad(record->runState)));

  while (Running(record)) {
    Guarded([&] {
      if (bxRGBGetIsVideoTransfer() == 1) {
        {
          std::lock_guard<std::mutex> lock(rgbMutex);
          rgbStreamBusy = true;
        }
        OrvelHMDCam* camera = bxOrvelHMDCamRGBObject();
        // A stalled camera leaves the region and its counter as they are.
        if (camera != nullptr && camera->TakeFrame() >= 0 && fits) {
          bxRGBGetCamImageBGRA(region, 1);
          // The counter last: a reader that sees it changed finds the whole image.
          bus::AtomicStore(region[lastRow], static_cast<uint8_t>(region[lastRow] + 1));
        }
        SleepMs(1);
        return;
      }
      bool busy;
      {
        std::lock_guard<std::mutex> lock(rgbMutex);
        busy = rgbStreamBusy;
      }
      if (busy) {
        if (region != nullptr) std::memset(region, 0, size);
        std::lock_guard<std::mutex> lock(rgbMutex);
        rgbStreamBusy = false;
        return;
      }
      // Nothing to copy: a short wait keeps this thread off the processor until the stream runs.
      SleepMs(1);
    });
  }
  SERVER_LOG_INFO("Finished RGBCamera Compute Thread.");
}

void VSLAMComputeThread(sShmOpenVRDriver* record) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr || record == nullptr) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return;
  }
  platform::Clock& clock = platform::GetClock();
  const int w = bxGetImageWidth(), h = bxGetImageHeight(), pixel = bxGetPixelSize();
  const uint8_t* left = bus->GetData(eShmLeft);
  const uint8_t* right = bus->GetData(eShmRight);
  const size_t image = std::min(ImageBytesFor(*bus, eShmLeft, static_cast<size_t>(w) * h * pixel),
                                ImageBytesFor(*bus, eShmRight, static_cast<size_t>(w) * h * pixel));
  std::vector<uint8_t> leftImage(image), rightImage(image);
  stereoPairReady.store(0);
  int64_t lastUploadNs = clock.NowNs();

  HeadTracking& tracking = GetHeadTracking();
  if (tracking.Open(bxOrvelHMDCamObject()) != 1) {
    SERVER_LOG_ERROR("VSLAM System Error.");
    return;
  }
  SERVER_LOG_INFO("VSLAM System Initialized.");

  double imageTime = 0.0;
  while (Running(record)) {
    Guarded([&] {
      if (slamResetRequest.load() != 0) {
        tracking.ResetPose();
        slamResetRequest.exchange(0);
      }
      if (stereoPairReady.load() == 0 || image == 0 || left == nullptr || right == nullptr) return;
      // Each pair carries the time of its own upload (seconds since the thread started): head
      // tracking takes the difference to the previous pair as the interval between the two, so
      // the interval is added before the upload, not after it (which would give every pair the
      // interval of the pair before). Only differences count; the IMU samples' time has an origin
      // of its own.
      const int64_t now = clock.NowNs();
      imageTime += platform::HeadTrackingSecondsFromNs(now - lastUploadNs);
      lastUploadNs = now;
      {
        std::lock_guard<std::mutex> lock(stereoImageMutex);
        std::memcpy(leftImage.data(), left, image);
        std::memcpy(rightImage.data(), right, image);
        stereoPairReady.store(0);
      }
      tracking.UploadStereoImages(imageTime, leftImage.data(), rightImage.data());
    });
    SleepMs(3);
  }
  tracking.Close();
  SERVER_LOG_INFO("Finished VSLAM System.");
}

void HeadDataSubmitThread(sShmOpenVRDriver* record) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr || record == nullptr) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return;
  }
  SERVER_LOG_INFO("Start HeadDataSubmit Thread.");
  RaiseToTimeCritical();
  platform::Clock& clock = platform::GetClock();
  while (Running(record)) {
    const int64_t passStart = clock.NowNs();
    Guarded([&] {
      BridgeHandle bridge = ConnectedBridge(record);
      if (!bridge) return;
      ZCHeadTrackingData data;
      int64_t stamp;
      {
        std::lock_guard<std::mutex> lock(headDataMutex);
        data = headData;
        stamp = GetHeadTracking().GetTimeStamp_ns();
      }
      data.timestampNs = static_cast<uint64_t>(stamp);
      bool finite = true;
      for (float v : data.position) finite = finite && std::isfinite(v);
      for (float v : data.quaternion) finite = finite && std::isfinite(v);
      if (!finite) {
        SERVER_LOG_ERROR("skip HeadDataSubmit: non-finite pose detected");
        return;
      }
      // Before head tracking has an instance its clock reads -1: no time, nothing to hand over.
      if (stamp < 0) return;
      bridge->HeadDataSubmit(data);
    });
    const int64_t rest = passStart + kHeadDataPeriodNs - clock.NowNs();
    if (rest > 0) clock.SleepNs(rest);
  }
  SERVER_LOG_INFO("Finished HeadDataSubmit Thread.");
}

}  // namespace orvel::server
