// C exports of the MCU command port and of the property settings storage.
#include "serial/orvelhmd_serial_api.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "orvelhmd_log.h"
#include "serial/orvelhmd_USERDATAprog.h"
#include "serial/serial_command.h"

namespace {
// Exposes the MCU command port and the property storage as plain functions with integer or bool
// results. The command functions share g_SerialCommand and hold gCommandMutex while using it;
// SerialCommand then takes its own lock inside, so the order is this mutex first. The property
// functions leave that object alone and work through a local UserDataProgrammer or the settings
// file.
constexpr int kImuCurveValues = 16;
// The command-port object is made, replaced and freed here while other threads use it: the
// device-change watcher's search makes it, the run opens and closes it, workers send commands.
std::mutex gCommandMutex;
}  // namespace

bool olSerialDeviceSearch() {
  {
    std::lock_guard<std::mutex> lock(gCommandMutex);
    if (!g_SerialCommand) g_SerialCommand = new SerialCommand();
  }
  // The port scan runs outside the lock, so it does not hold up commands on other threads.
  if (!FindComPortsByVidPid(kMcuVendorText, kMcuProductText).empty()) return true;
  return !FindComPortsByVidPid(L"1915", L"5210").empty();
}

int olCommanderOpen() {
  std::lock_guard<std::mutex> lock(gCommandMutex);
  // The old object goes first because it may hold the port, and ports are opened exclusively.
  delete g_SerialCommand;
  g_SerialCommand = new SerialCommand();
  if (g_SerialCommand->SerialPortOpen(kMcuVendorText, kMcuProductText)) return 1;
  delete g_SerialCommand;
  g_SerialCommand = nullptr;
  return 0;
}

// The mutex is held for the whole exchange, so olCommanderClose cannot free the object in the
// middle of a command.
bool olCmdSetParamInt(int param, int value) {
  std::lock_guard<std::mutex> lock(gCommandMutex);
  return g_SerialCommand ? g_SerialCommand->SetParamValue(param, value) : false;
}

int olCmdGetParamInt(int param) {
  std::lock_guard<std::mutex> lock(gCommandMutex);
  return g_SerialCommand ? g_SerialCommand->GetParamValue(param) : -1;
}

int olCmdGetParamFloatArray(int param, float* values) {
  std::lock_guard<std::mutex> lock(gCommandMutex);
  return g_SerialCommand ? g_SerialCommand->GetParamFloatArray(param, values, kImuCurveValues) : -1;
}

int olCommanderClose() {
  std::lock_guard<std::mutex> lock(gCommandMutex);
  if (!g_SerialCommand) return 0;
  g_SerialCommand->ClosePort();
  delete g_SerialCommand;
  g_SerialCommand = nullptr;
  return 1;
}

int olGetPropertyDataFromFlush(char* buffer, int capacity) {
  if (capacity < 0 || (capacity > 0 && !buffer)) return 0;
  UserDataProgrammer programmer;
  std::string text;
  if (!programmer.ReadUserData(true, text)) return 0;
  // A longer text is cut and still reported as success: capacity 100 with 250 stored bytes copies
  // 100 and returns 1.
  size_t n = std::min(static_cast<size_t>(capacity), text.size());
  if (n > 0) std::memcpy(buffer, text.data(), n);
  return 1;
}

int olSetPropertyDataToFlush(const char* text, int length) {
  if (!text || length <= 0) return 0;
  UserDataProgrammer programmer;
  return programmer.WriteUserData(true, reinterpret_cast<const uint8_t*>(text), length) ? 1 : 0;
}

int olGetPropertyDataFromFile(char* buffer, int capacity) {
  if (capacity < 0 || (capacity > 0 && !buffer)) return 0;
  std::string text;
  if (!UserDataDownloaderFromFile(text)) return 0;
  size_t n = std::min(static_cast<size_t>(capacity), text.size());
  if (n > 0) std::memcpy(buffer, text.data(), n);
  return 1;
}

int olSetPropertyDataToFile(const char* text, int length) {
  if (length < 0 || (length > 0 && !text)) return 0;
  // Unlike the flash setter, this accepts length 0 and leaves an empty file; the "" stands in
  // because std::string must not be built from a null pointer.
  return UserDataUploaderToFile(std::string(text ? text : "", static_cast<size_t>(length))) ? 1 : 0;
}

int olGetUserDataPath(std::wstring& path) {
  if (ReadUserDataPath(path)) return 1;
  WriteLogLine("[ERROR]", "-", "Cannot Get UserDataPath.", "olGetUserDataPath", __LINE__, __FILE__);
  return 0;
}

int olCreateDirectory(std::wstring folder) { return CreateDirectoryIfMissing(folder) ? 1 : 0; }
