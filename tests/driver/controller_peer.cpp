// The headset server's side of the controller fields, as a second process on the bus: creates
// the bus with a running server in SteamVR mode, then obeys one command a line on its input and
// answers each with one line.
//
//   u8|i32|f32|u64 OFFSET VALUE   write the driver record field at OFFSET under the bus mutex
//                                 (one atomic store), answer "ok"
//   haptic HAND                   HAND 0 left, 1 right: "pending DURATION FREQUENCY AMPLITUDE"
//                                 (the values only when pending is 1), leaving the request as is
//   take HAND                     as haptic, then clears the pending byte as the server does
// End of input closes the bus; exit code 2 when the bus cannot be created.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/cli_args.h"
#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"

namespace {

template <class T>
void Store(sShmOpenVRDriver* rec, size_t offset, T value) {
  auto* field = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(rec) + offset);
  orvel::bus::AtomicStore<T>(*field, value, std::memory_order_relaxed);
}

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

const orvel::platform::CliTable kCli{
    "controller_peer",
    "",
    "The headset server's side of the controller fields: creates the bus with a running server in\n"
    "SteamVR mode, then obeys one command a line on its input (u8|i32|f32|u64 OFFSET VALUE,\n"
    "haptic HAND, take HAND) and answers each with one line.",
    {},
    0,
    0,
    "exit status: 0 at end of input, 2 the bus could not be created (or a refused argument)"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  SharedHMDDataBus bus;
  if (!bus.Initialize(true)) return 2;
  sShmOpenVRDriver* rec = bus.ByteToOpenVRDriverDataPtr(bus.GetData(eShmVrDriver));
  bus.Mutex(1000);
  Store<uint8_t>(rec, offsetof(sShmOpenVRDriver, runState), kRunStateSteamVR);
  Store<uint8_t>(rec, offsetof(sShmOpenVRDriver, displayMode), 1);
  Store<float>(rec, offsetof(sShmOpenVRDriver, driverWatchdog), 5.0001f);
  bus.MutexRelease();
  Say("created");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "haptic" || cmd == "take") {
      int hand = 0;
      in >> hand;
      sShmHapticRequest& r = rec->hapticRequest[hand == 1 ? 1 : 0];
      float d = 0, f = 0, a = 0;
      const bool pending = orvel::bus::TakeHapticRequest(r, d, f, a);
      char buf[128];
      if (pending)
        std::snprintf(buf, sizeof(buf), "1 %.9g %.9g %.9g", double(d), double(f), double(a));
      else
        std::snprintf(buf, sizeof(buf), "0");
      if (pending && cmd == "take") orvel::bus::AtomicStore<uint8_t>(r.pending, 0);
      Say(buf);
      continue;
    }
    size_t offset = 0;
    in >> offset;
    if (!in || offset >= sizeof(sShmOpenVRDriver)) {
      Say("error");
      continue;
    }
    bus.Mutex(1000);
    bool ok = true;
    if (cmd == "u8") {
      unsigned v = 0;
      in >> v;
      Store<uint8_t>(rec, offset, uint8_t(v));
    } else if (cmd == "i32" && offset % 4 == 0) {
      int32_t v = 0;
      in >> v;
      Store<int32_t>(rec, offset, v);
    } else if (cmd == "f32" && offset % 4 == 0) {
      float v = 0;
      in >> v;
      Store<float>(rec, offset, v);
    } else if (cmd == "u64" && offset % 8 == 0) {
      uint64_t v = 0;
      in >> v;
      Store<uint64_t>(rec, offset, v);
    } else {
      ok = false;
    }
    bus.MutexRelease();
    Say(ok && in ? "ok" : "error");
  }
  bus.Close();
  return 0;
}
