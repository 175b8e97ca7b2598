// Firmware update through the whole chain: the controller bridge asks, through the controller
// manager, the tracking service (in this process, on its fixed port, inside the test's own
// namespaces) to update the simulated receiver and both controllers, follows the update events,
// and reads the new versions back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller/zc_controller.h"
#include "platform/utf.h"
#include "protocol/firmware_update_messages.h"
#include "service/controller_service.h"
#include "tests/common/skip_long_waits_clock.h"
#include "tests/manager/service_fixture.h"

namespace {

using orvel::test::WaitFor;

class ZCUpdateChainTest : public orvel::test::ServiceFixture {};

TEST_F(ZCUpdateChainTest, ReceiverAndBothControllersUpdatedThroughTheBridge) {
  orvel::test::SkipLongWaitsClock clock;  // the update's reset and leave waits pass at once
  orvel::platform::ScopedClock scoped(clock);
  ASSERT_EQ(mkdir("hmd_firmwares", 0755), 0);
  tamo::FirmwareUpdateManager manager;
  tamo::ControllerService::Options options;
  options.updateManager = &manager;
  auto service = std::make_unique<tamo::ControllerService>(options);
  ASSERT_TRUE(service->Initialize());
  ASSERT_TRUE(WaitFor([&] { return service->Protocol().DataFlowStarted(); }, 20000));

  ZCController bridge;
  ASSERT_TRUE(bridge.Initialize(0, 0, true));
  struct Target {
    eZCDeviceIndex index;
    eZCAction versionAction;
    const char* stem;
    int32_t version[3];
  };
  const Target targets[] = {
      {ZC_DEVICE_RECEIVER, ZC_ACTION_RF_VERSION, "FP_rx", {6, 0, 1}},
      {ZC_DEVICE_LEFT, ZC_ACTION_LEFT_VERSION, "ControllerApp_l", {6, 1, 2}},
      {ZC_DEVICE_RIGHT, ZC_ACTION_RIGHT_VERSION, "ControllerApp_r", {6, 2, 3}}};
  for (const Target& t : targets) {
    SCOPED_TRACE(int(t.index));
    // A simulated image carries its version in its first three bytes.
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    for (int i = 0; i < 3; ++i) image[size_t(i)] = uint8_t(t.version[i]);
    char path[80];
    std::snprintf(path, sizeof path, "hmd_firmwares/%s_%04X.bin", t.stem,
                  unsigned(tamo::fwupdate::Crc16Kermit(image)));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

    ASSERT_TRUE(bridge.InitStartFirmwareUpdate(orvel::platform::Utf8ToWide(path), t.index));
    ASSERT_TRUE(WaitFor([] { return g_ZCFwUpdateState.load() != ZC_FW_RUNNING; }, 30000));
    EXPECT_TRUE(bridge.IsSucceededFirmwareUpdate());
    ASSERT_TRUE(WaitFor([&] { return !manager.IsUpdating(); }, 20000));
    ASSERT_TRUE(WaitFor(
        [&] {
          int32_t v[3] = {0, 0, 0};
          bridge.Action(t.versionAction);
          bridge.GetVersion(t.index, v);
          return v[0] == t.version[0] && v[1] == t.version[1] && v[2] == t.version[2];
        },
        20000));
  }
  bridge.Close();
  service.reset();
}

}  // namespace
