// lumoralinkserver: the headset server. Start-up, the request loop, shutdown.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "lumoralinkserver/device_event.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "orvelhmd_log.h"
#include "platform/cli_args.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "shm_accessor_api.h"

using orvel::bus::AtomicExchange;

namespace {

const orvel::platform::CliTable kCli{
    "lumoralinkserver",
    "",
    "The headset server: creates the headset data bus, runs the headset while it is connected\n"
    "and serves update and exit requests until SIGINT or SIGTERM. A second server of the same "
    "session ends at once (status 0).",
    {},
    0,
    0,
    "files:\n"
    "  registry  ${XDG_CONFIG_HOME:-~/.config}/Software/OrvelCorporation/LumoraLink/"
    "registry.json,\n"
    "            member \"UserDataPath\" (a folder)\n"
    "  log       <UserDataPath>/Log/output_<start time>.log; standard output without UserDataPath\n"
    "  lock      ${XDG_RUNTIME_DIR:-/tmp}/LumoralinkServerProgram.lock\n"
    "  manifest  ./hmd_firmwares/version.json (working directory), read at every headset open\n"
    "  companion <prefix>/../lumoralink/LumoraLink, started at every headset open unless running"};

// Names the registry file that was read when no log folder could be made from it.
void ExplainMissingLogFolder() {
  // This runs only after GetLogFolderPath returned an empty path, so a UserDataPath that can be
  // read here means the folder itself could not be created.
  const char* key = "Software\\OrvelCorporation\\LumoraLink";
  auto file = orvel::platform::Registry::KeyFile(key);
  if (!file) return;
  std::string why;
  if (auto folder = orvel::platform::Registry::GetString(key, "UserDataPath")) {
    why = "names the folder \"" + *folder + "\", whose Log folder could not be created";
  } else if (FILE* f = std::fopen(file->c_str(), "r")) {
    // The file is opened just to tell a readable file without the string from one that cannot be
    // read at all.
    std::fclose(f);
    why = "has no string \"UserDataPath\" (missing member or not valid JSON)";
  } else {
    // errno still holds the failed fopen's reason, so no other call may come between the two.
    why = errno == ENOENT ? "does not exist" : "could not be read";
  }
  std::fprintf(stderr, "lumoralinkserver: registry file %s %s; running without a log file\n",
               file->c_str(), why.c_str());
}

}  // namespace

// Start-up runs from the instance lock through logging and the bus to the device watcher, then the
// request loop holds the main thread until an exit request. Locals are destroyed in reverse order,
// so the instance lock outlives the log mutex.
int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  orvel::platform::KeepFreedMemory();

  // One server per user session; a second one leaves at once without touching anything.
  auto instance = orvel::platform::FileLock::TryAcquire("LumoralinkServerProgram");
  if (!instance) return 0;

  // Output goes to whatever started the server; a reader that has gone away must not end it.
  signal(SIGPIPE, SIG_IGN);

  // Both log writers share this one mutex because both are later given the same log file.
  auto logMutex = std::make_unique<std::mutex>();
  orvel::server::SetServerLogMutex(logMutex.get());
  olSetLogMutex(logMutex.get());
  // On every way out, the writers forget the mutex before it is deleted.
  struct ForgetLogMutex {
    ~ForgetLogMutex() {
      olSetLogMutex(nullptr);
      orvel::server::SetServerLogMutex(nullptr);
    }
  } forgetLogMutex;
  // No record is published yet, so a stop signal from here on is only remembered, and publishing
  // the record turns it into an exit request.
  orvel::server::InstallControlHandler();

  std::string startTime = orvel::server::MakeLocalTimeStamp();
  std::string logFolder = orvel::server::GetLogFolderPath();
  if (!logFolder.empty()) {
    orvel::server::DeleteOldLogFiles(logFolder);
    // The folder is joined without a separator, so GetLogFolderPath has to return it with a
    // trailing slash.
    std::string logPath = logFolder + "output_" + startTime + ".log";
    orvel::server::SetServerLogFilePath(logPath);
    olSetLogFilePath(orvel::platform::Utf8ToWide(logPath));
  } else {
    SERVER_LOG_ERROR("Cannot Generate Server Log File.");
    ExplainMissingLogFolder();
  }

  if (olSHMReaderOpen(true) != 1) {
    SERVER_LOG_ERROR("Cannot Shared Memory System open.");
    return 0;
  }

  orvel::server::DeviceEventWatcher watcher;
  std::string error;
  // The watcher has to run before the request loop, since it updates hmdPresent, which decides
  // whether a failed headset open is tried again.
  if (!watcher.Start(&error)) {
    SERVER_LOG_ERROR("Device notification failed: %s", error.c_str());
    olSHMReaderClose();
    return 1;
  }
  SERVER_LOG_INFO("Shared Memory System opened.");

  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  sShmOpenVRDriver* record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  // A request left in the record by an earlier server, such as exit, would otherwise be obeyed at
  // once. Both stores must come before the record is published: publishing can write a pending
  // exit, which a later store of kRequestRun would erase.
  AtomicExchange(record->request, uint8_t(kRequestRun));
  AtomicExchange(record->runState, uint8_t(kRunStateStopped));
  orvel::server::PublishRecordForControlHandler(record);
  SERVER_LOG_INFO("Build Timestamp: %s", __DATE__ " " __TIME__);
  wchar_t version[256] = {};
  olGetBuildVersionW(version, 256);
  std::string versionText = orvel::platform::WideToUtf8(version);
  SERVER_LOG_INFO("DLL Build Timestamp: %s", versionText.c_str());

  orvel::server::RunRequestLoop(record);

  // The record lies in the shared memory, so it is withdrawn before that is closed; a signal
  // arriving afterwards finds null and just sets the pending flag.
  orvel::server::PublishRecordForControlHandler(nullptr);
  olSHMReaderClose();
  watcher.Stop();
  SERVER_LOG_INFO("Lumoralink Server Shutdown.");
  return 0;
}
