// Numbers of the local command socket that the service and its client library agree on: the
// requests a client sends (1..20), the events the service sends unasked (request id 0), and the
// interface version both sides report. Each side keeps its own name table for its log lines.
#pragma once

#include <cstdint>

namespace tamo {

inline constexpr uint16_t kRequestSdkVersion = 1;
inline constexpr uint16_t kRequestDeviceInfo = 2;
inline constexpr uint16_t kRequestPairController = 3;
inline constexpr uint16_t kRequestUpdateFirmware = 4;
inline constexpr uint16_t kRequestPause = 5;
inline constexpr uint16_t kRequestResume = 6;
inline constexpr uint16_t kRequestHapticWithArgs = 7;  // gets no reply
inline constexpr uint16_t kRequestStartOfflineTest = 8;
inline constexpr uint16_t kRequestStopOfflineTest = 9;
inline constexpr uint16_t kRequestQueryPairState = 10;
inline constexpr uint16_t kRequestCameraParameter = 11;
inline constexpr uint16_t kRequestSaveOfflineData = 12;
inline constexpr uint16_t kRequestEndSaveOfflineData = 13;
inline constexpr uint16_t kRequestStartImuLostAnalyze = 14;
inline constexpr uint16_t kRequestStopImuLostAnalyze = 15;
inline constexpr uint16_t kRequestTestStartCameraData = 16;
inline constexpr uint16_t kRequestTestStopCameraData = 17;
inline constexpr uint16_t kRequestEnableDebugLog = 18;
inline constexpr uint16_t kRequestDisableDebugLog = 19;
inline constexpr uint16_t kRequestReadVddVoltage = 20;
inline constexpr uint16_t kLastLocalRequest = kRequestReadVddVoltage;

// Events the service sends without a request (request id 0).
inline constexpr uint32_t kEventCommandResult = 257;  // pairing results, update progress
inline constexpr uint32_t kEventDeviceState = 258;    // device_state_changed

// Version text of the local interface: the service's "version_name" and the client's own.
inline constexpr const char* kInterfaceVersion = "V1.0.28";

}  // namespace tamo
