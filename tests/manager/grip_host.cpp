// A host process that uses nothing but libGripManager.so: attaches to the running tracking
// service, pairs the controllers, reads their status, raw input and poses, and submits camera
// frames. Prints one line per step; exit status 0 when every step worked.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grip_manager/controller_manager.h"
#include "platform/cli_args.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards gEvents: the event callback appends to it while main scans it, and the two may run on
// different threads.
std::mutex gMutex;
std::vector<std::string> gEvents;

// Runs pred at least once, then every 20 ms until it holds. The deadline is looked at only after a
// failed try, so a slow pred can run past timeoutMs.
bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int Fail(const char* step) {
  std::printf("FAIL %s\n", step);
  return 1;
}

uint64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

const orvel::platform::CliTable kCli{
    "grip_host",
    "",
    "A host process that uses nothing but the controller manager library: attaches to the\n"
    "running tracking service, pairs the controllers, reads their status, raw input and poses,\n"
    "and submits camera frames. Prints one line per step.",
    {},
    0,
    0,
    "exit status: 0 every step worked, 1 a step failed, 2 a refused argument"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  // A value here means the run ends now with that exit status, for example 2 for a refused
  // argument.
  if (auto code = args.Parse(argc, argv)) return *code;
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  if (!m) return Fail("factory");
  bool attached = false;
  // Ten attempts with a second between them and none before the first, so at most nine seconds go
  // to sleeping.
  for (int i = 0; i < 10 && !attached; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
    attached = m->Initialize(
        [](ZC::ControllerEvent e, const char* data, int len) {
          std::lock_guard<std::mutex> lock(gMutex);
          // The length is passed on, so data is not read as a null-terminated string.
          gEvents.push_back(std::to_string(e) + " " + std::string(data, len));
        },
        0, 0, "");
  }
  if (!attached) return Fail("initialize");
  std::printf("OK initialize\n");

  std::string version;
  if (!Eventually(
          [&] {
            // A reply that mentions a command timeout counts as not ready and is asked for again;
            // the first other reply stays in version for printing.
            version = m->Action(std::string(R"({"type":"sdk_version"})"));
            return version.find("command timeout") == std::string::npos;
          },
          10000))
    return Fail("sdk_version");
  std::printf("OK sdk_version %s\n", version.c_str());

  // The reply is only printed. Whether both controllers are there is decided by the status poll
  // that follows.
  ZC::Result pair = m->Action(R"({"type":"pair_controller","command":"start"})");
  std::printf("OK pair_controller %s\n", pair.GetData());
  uint8_t info[139] = {};
  if (!Eventually(
          [&] {
            m->GetSystemInfo(info);
            return info[0] == 1 && info[7] == 1;
          },
          10000))
    return Fail("controllers connected");
  std::printf("OK connected left=%d right=%d\n", info[0], info[7]);
  if (!Eventually(
          [&] {
            // The lock is held for one scan only, so the callback can add events during the sleep
            // between polls.
            std::lock_guard<std::mutex> lock(gMutex);
            for (auto& e : gEvents)
              if (e.find("device_state_changed") != std::string::npos ||
                  e.find("pair") != std::string::npos)
                return true;
            return false;
          },
          10000))
    return Fail("events");
  std::printf("OK events\n");

  ZC::TvrHandDeviceRawData raw{};
  if (!m->GetHandDeviceRawData(1, &raw) || !m->GetHandDeviceRawData(2, &raw))
    return Fail("raw data");
  uint8_t pose[128];
  if (!m->GetHandTrackingData(1, pose) || !m->GetHandTrackingData(2, pose)) return Fail("poses");
  std::printf("OK raw data and poses\n");

  // Frames as the cameras send them: the time code of each one in its last row.
  std::vector<uint8_t> frame(1280 * 480, 0x30);
  // The fields start at offsets 22 and 123, which are not aligned for their types, hence memcpy
  // instead of a cast.
  auto imageAlive = [&] {
    m->GetSystemInfo(info);
    int32_t alive;
    memcpy(&alive, info + 22, 4);
    uint64_t base;
    memcpy(&base, info + 123, 8);
    return alive == 1 && base != 0;
  };
  bool seen = false;
  // At most 299 frames, 33 ms apart, so about ten seconds before giving up.
  for (uint32_t fn = 1; fn < 300 && !seen; ++fn) {
    // Counts steps of 125 microseconds and keeps 16 bits, so the code wraps after 65536 steps, or
    // 8.192 s.
    const uint32_t code = uint32_t((NowNs() / 125000) & 0xFFFF);
    // The last row starts at 479 * 1280 = 613120, so the code sits in its columns 2 and 3, high
    // byte first.
    frame[613122] = uint8_t(code >> 8);
    frame[613123] = uint8_t(code & 0xFF);
    if (!m->SubmitShortFrameImage(0, frame.data(), 0, 64, 1280, 480, fn)) return Fail("submit");
    seen = imageAlive();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  if (!seen) return Fail("service takes the frames");
  std::printf("OK frames\n");
  return 0;
}
