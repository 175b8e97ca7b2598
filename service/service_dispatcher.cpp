// JSON command dispatcher of the service: requests 1..20, their replies, and the events sent to
// every client (pairing results, update progress, device state changes).
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "service/controller_service.h"
#include "service_common/async_logger.h"

namespace tamo {
namespace {

using Json = nlohmann::json;  // keys kept in byte order, dumped compactly

// Turns the JSON requests of socket clients into calls on the firmware protocol, the update
// manager and the recorder, and sends back JSON text. OnDataReceiver parses the body, picks a
// handler by command number and sends the handler's text under the same request id; a bad
// parameter is thrown as MissingParameter and becomes an error reply there. Events travel
// separately, with request id 0, to all clients. Pairing spans both ways: DoPairController resets
// the reporting flags and OnPairResult later uses them to announce each step once. Cached device
// records are shared under cache_mutex_.
constexpr const char* kTag = "ctrl_svc";

// A request that lacks a key its handler needs, or carries it with another type.
struct MissingParameter {};

// Supplies the "type" of error replies. A listed name has to stay equal to the one its handler
// puts in a normal reply, or a client would see two types for one command. Commands without a case
// are answered as "unknown".
const char* RequestTypeName(uint16_t command) {
  switch (command) {
    case kRequestSdkVersion:
      return "sdk_version";
    case kRequestDeviceInfo:
      return "device_info";
    case kRequestPairController:
      return "pair_controller";
    case kRequestUpdateFirmware:
      return "update_firmware";
    case kRequestPause:
      return "pause";
    case kRequestResume:
      return "resume";
    case kRequestHapticWithArgs:
      return "haptic_with_args";
    case kRequestStartOfflineTest:
      return "start_offline_test";
    case kRequestStopOfflineTest:
      return "stop_offline_test";
    case kRequestQueryPairState:
      return "query_pair_state";
    case kRequestCameraParameter:
      return "camera_parameter";
    case kRequestSaveOfflineData:
      return "save_offline_data";
    case kRequestEndSaveOfflineData:
      return "end_save_offline_data";
    case kRequestStartImuLostAnalyze:
      return "start_imu_lost_analyze";
    case kRequestStopImuLostAnalyze:
      return "stop_imu_lost_analyze";
    case kRequestEnableDebugLog:
      return "enable_debug_log";
    case kRequestDisableDebugLog:
      return "disable_debug_log";
    case kRequestReadVddVoltage:
      return "read_vdd_voltage";
    default:
      return "unknown";
  }
}

// Code 0 goes with success and -1 with failure throughout this dispatcher. Since the keys are
// sorted, a pause reply reads {"action_result":"success","code":0,"type":"pause"}.
std::string MakeReply(const std::string& type, int32_t code, const char* actionResult) {
  Json j;
  j["type"] = type;
  j["code"] = code;
  j["action_result"] = actionResult;
  return j.dump();
}

std::string Success(const char* type) { return MakeReply(type, 0, "success"); }

// Reads a required member and throws MissingParameter when the JSON is not an object, the key is
// absent or the type does not match. Text is not converted to a number: "1" in quotes is refused
// where a number is wanted.
template <class T>
T Member(const Json& j, const char* key) {
  if (!j.is_object()) throw MissingParameter{};
  auto it = j.find(key);
  if (it == j.end()) throw MissingParameter{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw MissingParameter{};
    return it->get<T>();
  } else {
    // Any JSON number is taken, but only when its value fits T: converting a value outside the
    // target's range is undefined, and a peer on the socket chooses it.
    if (!it->is_number()) throw MissingParameter{};
    // Integers bound for an integral T are compared as integers, because a double cannot hold all
    // 64-bit values exactly. An integer bound for a float takes the double path below.
    if (it->is_number_integer() && std::is_integral_v<T>) {
      if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        // The parser stores non-negative integers as unsigned, so most integers are checked here.
        // For uint32_t, 4294967295 passes and 4294967296 is refused; for int64_t, 2^63 is refused
        // rather than turned negative.
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw MissingParameter{};
        return static_cast<T>(v);
      }
      const auto v = it->get<int64_t>();
      // Reached by negative integers: -1 is below the lowest uint32_t, which is 0, and is refused,
      // while int64_t takes it.
      if (v < static_cast<int64_t>(std::numeric_limits<T>::lowest()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        throw MissingParameter{};
      }
      return static_cast<T>(v);
    }
    const double v = it->get<double>();
    // For an integral T the value is truncated, so anything below max + 1 fits (for 64 bits,
    // max + 1 is 2^63 exactly as a double).
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    // With T = int64_t, 1.9 passes and becomes 1. With T = uint32_t, 4294967295.5 is still below
    // max + 1 and becomes 4294967295, while -0.5 is refused. With T = float, 1e39 is refused
    // because it exceeds the largest float.
    if (!std::isfinite(v) || v < lo || (std::is_integral_v<T> ? v >= hi + 1.0 : v > hi)) {
      throw MissingParameter{};
    }
    return static_cast<T>(v);
  }
}

// The "command" member, or empty when it is missing or not a string.
std::string CommandMember(const Json& j) {
  // Gives back an empty string instead of throwing, so the pairing and update handlers answer a
  // missing command with their own error text.
  if (!j.is_object()) return std::string();
  auto it = j.find("command");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The reply repeats the command and id of the request, which lets a client with several requests
// open match them. The text is sent by its size, without a terminating zero.
bool ControllerService::SendReply(int32_t socket, uint64_t requestId, uint16_t command,
                                  const std::string& text) {
  auto packet = BuildPacket(command, requestId, text.data(), text.size());
  return local_socket_server_.SendTo(uint64_t(socket), packet.data(), packet.size());
}

void ControllerService::SendErrorReply(int32_t socket, uint64_t requestId, uint16_t command,
                                       const char* message) {
  SendReply(socket, requestId, command, MakeReply(RequestTypeName(command), -1, message));
}

// Request id 0 is used because an event answers no request.
void ControllerService::SendEvent(int32_t command, const std::string& text) {
  auto packet = BuildPacket(uint32_t(command), 0, text.data(), text.size());
  local_socket_server_.SendAll(packet.data(), packet.size());
}

void ControllerService::OnDataReceiver(int32_t socket, const DataHeader& header,
                                       const uint8_t* body) {
  // Only the low 16 bits select the handler: 0x00010005 is treated as command 5.
  const uint16_t command = uint16_t(header.command & 0xFFFF);
  const uint64_t id = header.requestId;
  // A bare header is refused even for commands that read no parameter, so a client has to send at
  // least an empty object.
  if (header.length == kPacketHeaderSize) {
    SendErrorReply(socket, id, command, "Missing parameter");
    return;
  }
  // The header's length field counts the header itself, so the body is what remains after it.
  const std::string text(reinterpret_cast<const char*>(body), header.length - kPacketHeaderSize);
  LogPrintf("%s debug:OnDataReceiver=%s\n", kTag, text.c_str());
  // This parse stands outside the try block, so it reports bad text as a discarded value instead
  // of throwing. The handlers parse the same text again. Valid JSON that is not an object, such as
  // 5, passes here and is turned away by Member or CommandMember.
  const Json request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    LogPrintf("%s warn:request %u is not valid JSON\n", kTag, unsigned(command));
    // Haptic requests get no answer on success, so bad JSON in one is only logged.
    if (command != kRequestHapticWithArgs) SendErrorReply(socket, id, command, "Missing parameter");
    return;
  }

  std::string reply;
  try {
    switch (command) {
      case kRequestSdkVersion:
        // Asking for the version has a side effect: it resumes the firmware protocol.
        firmware_protocol_.Resume();
        {
          Json j = Json::parse(Success("sdk_version"));
          j["version_name"] = kServiceVersion;
          reply = j.dump();
        }
        break;
      case kRequestDeviceInfo: {
        // The flag is not used here, since a failure is already written in the reply text.
        bool ok = true;
        reply = DoGetDeviceInfo(text, &ok);
        break;
      }
      case kRequestPairController:
        reply = DoPairController(text);
        break;
      case kRequestUpdateFirmware:
        reply = DoUpdateFirmware(text);
        break;
      case kRequestPause:
        firmware_protocol_.Pause();
        StatusStore(status_, &ServiceSystemInfo::paused, uint8_t(1));
        reply = Success("pause");
        break;
      case kRequestResume:
        firmware_protocol_.Resume();
        StatusStore(status_, &ServiceSystemInfo::paused, uint8_t(0));
        reply = Success("resume");
        break;
      case kRequestHapticWithArgs:
        DoHapticWithArgs(text);
        return;  // haptics get no reply
      case kRequestStartOfflineTest:
        offline_test_ = true;
        reply = Success("start_offline_test");
        break;
      case kRequestStopOfflineTest:
        offline_test_ = false;
        reply = Success("stop_offline_test");
        break;
      case kRequestQueryPairState:
        reply = QueryPairState();
        break;
      case kRequestCameraParameter:
        LogPrintf("%s debug:DoSetCameraParameter\n", kTag);
        reply = Success("camera_parameter");
        break;
      case kRequestSaveOfflineData:
        LogPrintf("%s debug:DoSaveOfflineData\n", kTag);
        if (data_set_helper_.Start()) {
          // Raised only after the recorder has started, and lowered before it is stopped in the
          // end request.
          recording_ = true;
          reply = Success("save_offline_data");
        } else {
          // No folder to record into: said so, not answered as a success.
          recording_ = false;
          reply = MakeReply("save_offline_data", -1, "create offline data dir failed");
        }
        break;
      case kRequestEndSaveOfflineData:
        LogPrintf("%s debug:DoEndSaveOfflineData\n", kTag);
        recording_ = false;
        data_set_helper_.Stop();
        reply = Success("end_save_offline_data");
        break;
      case kRequestStartImuLostAnalyze:
        LogPrintf("%s debug:DoStartImuLostAnalysis\n", kTag);
        firmware_protocol_.StartImuLostAnalyze();
        reply = Success("start_imu_lost_analyze");
        break;
      case kRequestStopImuLostAnalyze:
        reply = DoStopImuLostAnalysis();
        break;
      case kRequestTestStartCameraData:
        // The suspend byte is inverted with regard to the command: 0 lets the camera data run, 1
        // holds it.
        SharedStore<uint8_t>(&TestControl()->suspend, 0);
        reply = Success("test_start_camera_data");
        break;
      case kRequestTestStopCameraData:
        SharedStore<uint8_t>(&TestControl()->suspend, 1);
        reply = Success("test_stop_camera_data");
        break;
      case kRequestEnableDebugLog:
        LogPrintf("%s debug:DoEnableDebugLog\n", kTag);
        firmware_protocol_.EnableDebugLog();
        reply = Success("enable_debug_log");
        break;
      case kRequestDisableDebugLog:
        LogPrintf("%s debug:DoDisableDebugLog\n", kTag);
        firmware_protocol_.DisableDebugLog();
        reply = Success("disable_debug_log");
        break;
      case kRequestReadVddVoltage:
        LogPrintf("%s debug:DoReadVddVoltage\n", kTag);
        firmware_protocol_.ReadVddVoltage();
        reply = Success("read_vdd_voltage");
        break;
      default:
        // Answers and returns here, so the common SendReply at the end does not send a second,
        // empty reply.
        SendErrorReply(socket, id, command, "invalid request");
        return;
    }
  } catch (const MissingParameter&) {
    // MissingParameter does not derive from std::exception and needs this handler of its own; the
    // one below would let it pass.
    LogPrintf("%s warn:request %u lacks a parameter\n", kTag, unsigned(command));
    if (command != kRequestHapticWithArgs) SendErrorReply(socket, id, command, "Missing parameter");
    return;
  } catch (const std::exception& e) {
    // The client gets the same text as for a missing parameter; the actual cause is found only in
    // this log line.
    LogPrintf("%s error:request %u failed: %s\n", kTag, unsigned(command), e.what());
    if (command != kRequestHapticWithArgs) SendErrorReply(socket, id, command, "Missing parameter");
    return;
  }
  // Each case that ends in break arrives here, so a handler only returns its text and must not
  // send it itself.
  SendReply(socket, id, command, reply);
}

// Types 0 to 2 are used directly as record indexes, while the auxiliary type 256 is mapped to
// index 3. Any other type gets an error reply and reads no record.
std::string ControllerService::DoGetDeviceInfo(const std::string& body, bool* ok) {
  const Json request = Json::parse(body);
  const int64_t type = Member<int64_t>(request, "device_type");
  TvrDeviceInfo info{};
  if (type >= 0 && type <= 2) {
    info = firmware_protocol_.GetDeviceInfo(int(type));
    // The record is fetched before the lock is taken, so cache_mutex_ covers only the copy.
    // SendDeviceStateChanged reads the same cache under this lock.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    device_info_[type] = info;
  } else if (type == ZC::kDeviceAuxiliary) {
    // The auxiliary record is returned but not cached.
    info = firmware_protocol_.GetDeviceInfo(3);
  } else {
    LogPrintf("%s error:Invalid device type: %d\n", kTag, int(type));
    *ok = false;
    return MakeReply("device_info", -1, "Invalid device type");
  }
  Json j = Json::parse(Success("device_info"));
  j["device_type"] = uint64_t(type);
  j["device_id"] = uint64_t(info.device_id);
  j["state"] = int32_t(info.state);
  j["enable"] = int32_t(info.enable);
  // strnlen stops at the array's end, so a version that fills all 42 bytes without a terminator is
  // still read within bounds.
  j["software_version"] = std::string(
      info.software_version, strnlen(info.software_version, sizeof(info.software_version)));
  j["hardware_version"] = std::string(
      info.hardware_version, strnlen(info.hardware_version, sizeof(info.hardware_version)));
  j["sn"] = std::string(info.sn, strnlen(info.sn, sizeof(info.sn)));
  // The strings may hold bytes that are not valid UTF-8. With the default setting dump would throw
  // on them and the client would get an error reply; here such bytes are replaced.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Handles "start", "complete" and "clear", and repeats the command in the reply so a client can
// tell which one was answered. All three stop any pairing in progress before going further; only
// "clear" can be refused, when the data flow has not started.
std::string ControllerService::DoPairController(const std::string& body) {
  const Json request = Json::parse(body);
  const std::string command = CommandMember(request);
  auto reply = [&](int32_t code, const char* result) {
    Json j = Json::parse(MakeReply("pair_controller", code, result));
    j["command"] = command;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (command == "start") {
    firmware_protocol_.StopPairController();
    // Cleared before pairing starts, so flags left from an earlier run cannot suppress the events
    // of this one.
    left_reported_ = right_reported_ = completion_reported_ = false;
    firmware_protocol_.StartPairController();
    pairing_active_ = true;
    // Clients see both sides as unpaired until OnPairResult records a new pairing.
    StatusStore(status_, &ServiceSystemInfo::leftPaired, uint8_t(0));
    StatusStore(status_, &ServiceSystemInfo::rightPaired, uint8_t(0));
    return reply(0, "success");
  }
  if (command == "complete") {
    LogPrintf("%s debug:ControllerStopPair\n", kTag);
    firmware_protocol_.StopPairController();
    LogPrintf("%s debug:ReStartDataFlow 2\n", kTag);
    // The restart is called directly here, whereas OnPairResult only requests one because of the
    // thread it runs on.
    firmware_protocol_.ReStartDataFlow();
    // From here on OnPairResult ignores further results until the next "start".
    pairing_active_ = false;
    return reply(0, "success");
  }
  if (command == "clear") {
    LogPrintf("%s debug:ControllerClearPair\n", kTag);
    // Checked before anything is changed, so a refused "clear" leaves the pairing state as it was.
    if (!firmware_protocol_.DataFlowStarted()) return reply(-1, "Data flow is not start");
    firmware_protocol_.StopPairController();
    firmware_protocol_.ClearControllerPair();
    LogPrintf("%s debug:ClearControllerPair\n", kTag);
    firmware_protocol_.ReStartDataFlow();
    pairing_active_ = false;
    StatusStore(status_, &ServiceSystemInfo::leftPaired, uint8_t(0));
    StatusStore(status_, &ServiceSystemInfo::rightPaired, uint8_t(0));
    return reply(0, "success");
  }
  return reply(-1, "Invalid command!");
}

// A "success" for "start" says only that the manager accepted the update; progress and outcome
// follow as events through OnUpdateProgress.
std::string ControllerService::DoUpdateFirmware(const std::string& body) {
  const Json request = Json::parse(body);
  const std::string command = CommandMember(request);
  auto reply = [&](int32_t code, const char* result) {
    Json j = Json::parse(MakeReply("update_firmware", code, result));
    j["command"] = command;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (command == "start") {
    // Both members are read before the manager is touched, so a request lacking either one changes
    // nothing.
    const auto type = Member<uint32_t>(request, "device_type");
    std::string path = Member<std::string>(request, "path");
    update_manager_.SetFirmwareHelper(&firmware_protocol_);
    // Installed before Start, so the first progress report already has a receiver. The callback
    // captures this, so the service must outlive any update that can still report.
    update_manager_.SetProgressCallback([this](bool final, ZC::DeviceType t, float percent,
                                               std::string state, std::string result,
                                               std::string details) {
      OnUpdateProgress(final, t, percent, state, result, details);
    });
    if (update_manager_.Start(type, {}, std::move(path))) return reply(0, "success");
    return reply(-1, "start update failed");
  }
  if (command == "stop") {
    // Stopping mid-update would leave the receiver or controller in its boot loader: refused,
    // and the update goes on.
    if (update_manager_.IsUpdating()) return reply(-1, "firmware update in progress");
    // With no update running there is nothing to stop, and this counts as success.
    return reply(0, "success");
  }
  return reply(-1, "nknown cmd");
}

std::string ControllerService::QueryPairState() {
  LogPrintf("%s debug:QueryPairState\n", kTag);
  const uint8_t state = firmware_protocol_.PairStatus();
  // 0xFF is the value for a state that could not be obtained; any other value is passed to the
  // client unchanged.
  if (state == 0xFF) {
    LogPrintf("%s warn:GetPairState -- invalid state\n", kTag);
    return MakeReply("query_pair_state", -1, "failed");
  }
  Json j = Json::parse(Success("query_pair_state"));
  j["state"] = unsigned(state);
  // Tells whether a pairing run is in progress, not whether the controllers are paired.
  j["is_pair"] = pairing_active_.load();
  return j.dump();
}

std::string ControllerService::DoStopImuLostAnalysis() {
  LogPrintf("%s debug:DoEndImuLostAnalysis\n", kTag);
  float right = 0, left = 0;
  // The right rate is the first output and the left the second; swapping them would still compile
  // and exchange the two sides in the reply.
  firmware_protocol_.StopImuLostAnalyze(&right, &left);
  Json j = Json::parse(Success("stop_imu_lost_analyze"));
  j["left_lost_rate"] = left;
  j["right_lost_rate"] = right;
  return j.dump();
}

// All four members must be present and numeric; otherwise Member throws before anything is sent to
// a controller, and the client hears nothing.
bool ControllerService::DoHapticWithArgs(const std::string& body) {
  const Json request = Json::parse(body);
  const int64_t type = Member<int64_t>(request, "device_type");
  // Whole numbers are accepted as well, so a duration of 1 is read as 1.0.
  const float duration = Member<float>(request, "duration");
  const float frequency = Member<float>(request, "frequency");
  const float amplitude = Member<float>(request, "amplitude");
  // Types 1 and 2 select that hand, and any other number, such as 0 or 7, becomes 0.
  const int hand = type == 1 ? 1 : type == 2 ? 2 : 0;
  firmware_protocol_.SendHaptic(hand, duration, frequency, amplitude);
  return true;
}

// Results may repeat while pairing runs, yet each event is sent once per run. For the calls
// (left), (left), (left and right) the first sends the left event, the second sends nothing, and
// the third sends the right event followed by the completion.
void ControllerService::OnPairResult(bool leftPaired, bool rightPaired) {
  if (!pairing_active_.load()) return;
  // State is updated before each event, so a client that reacts to the event reads it.
  if (leftPaired && !left_reported_.exchange(true)) {
    if (status_) StatusStore(status_, &ServiceSystemInfo::leftPaired, uint8_t(1));
    SendEvent(kEventCommandResult, Json{{"type", "pair_controller"},
                                        {"action_result", "success"},
                                        {"device_type", 1},
                                        {"result", "pairing"}}
                                       .dump());
  }
  if (rightPaired && !right_reported_.exchange(true)) {
    if (status_) StatusStore(status_, &ServiceSystemInfo::rightPaired, uint8_t(1));
    SendEvent(kEventCommandResult, Json{{"type", "pair_controller"},
                                        {"action_result", "success"},
                                        {"device_type", 2},
                                        {"result", "pairing"}}
                                       .dump());
  }
  if (leftPaired && rightPaired && !completion_reported_.exchange(true)) {
    firmware_protocol_.StopPairController();
    // This runs on the serial read thread, which must stay free to read the restart's replies.
    firmware_protocol_.RequestDataFlowRestart();
    // Closes the run, so later results return at the top of this method.
    pairing_active_ = false;
    if (status_) {
      StatusStore(status_, &ServiceSystemInfo::leftPaired, uint8_t(1));
      StatusStore(status_, &ServiceSystemInfo::rightPaired, uint8_t(1));
    }
    SendEvent(kEventCommandResult, Json{{"type", "pair_controller"},
                                        {"left_state", 1},
                                        {"right_state", 1},
                                        {"result", "complete"}}
                                       .dump());
  }
}

void ControllerService::SendDeviceStateChanged(int32_t device) {
  // Only the controllers are reported; the check also keeps the array indexes below at 1 or 2.
  if (device != 1 && device != 2) return;
  Json j;
  {
    // The event is built from one consistent snapshot and sent after the lock is released, so
    // sending to clients does not hold up other users of the cache.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    j = Json{{"type", "device_state_changed"},
             {"device_type", unsigned(device)},
             {"state", device_info_[device].state != 0},
             {"battery", battery_[device]},
             {"charging", charging_[device] != 0}};
  }
  SendEvent(kEventDeviceState, j.dump());
}

// The unnamed first argument, the final flag, is not passed on; clients see only the fields below.
// Text that is not valid UTF-8 is replaced, so a strange detail string cannot make dump throw
// inside the update's callback.
void ControllerService::OnUpdateProgress(bool, ZC::DeviceType deviceType, float percent,
                                         const std::string& state, const std::string& result,
                                         const std::string& details) {
  SendEvent(kEventCommandResult, Json{{"type", "update_firmware"},
                                      {"device_type", int32_t(deviceType)},
                                      {"state", state},
                                      {"percent", percent},
                                      {"result", result},
                                      {"details", details}}
                                     .dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace tamo
