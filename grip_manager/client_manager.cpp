// Client table, one-time connection set-up, synchronous requests and routing of packets.
#include "grip_manager/client_manager.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "grip_manager/head_pose_sync.h"
#include "grip_manager/local_socket_client.h"
#include "grip_manager/tamo_controller_client.h"
#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {
namespace {
// The headset runtime library, already loaded in the host process.
constexpr const char* kRuntimeLibrary = "liborvelhmd.so";
// Looked up by this plain name in SaveHeadsetCalibration, so it has to match the library's
// exported C symbol exactly; a mismatch shows only at run time, as a failed dlsym.
constexpr const char* kCalibSaveExport = "bxOrvelHMDCalibParamSave";
// How long a requester watches for its reply before it sleeps until woken.
constexpr int64_t kReplyWatchUs = 200;

// A short pause inside a watch loop, leaving the core's resources to its sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}
}  // namespace

// The instance is built on the first call, which C++ makes thread-safe, and destroyed at process
// exit, where the destructor closes the link and deletes the clients.
ClientManager& ClientManager::Instance() {
  static ClientManager instance;
  return instance;
}

// The parser's callback captures this and uses clients_ and count_, which are declared after
// parser_. It must therefore not run before construction is complete; bytes reach it only through
// OnServiceBytes.
ClientManager::ClientManager()
    : parser_([this](const DataHeader* header, const uint8_t* body, int32_t) {
        OnDataComing(header, body);
      }) {
  LogPrintf("%s debug:client version = %s\n", "cli_mgr", kVersion);
}

ClientManager::~ClientManager() { Close(); }

// A null name counts as the empty name, so both give the same client. The lock spans lookup and
// insertion, so two threads asking for one new name cannot create two clients. The manager keeps
// ownership of the returned pointer until Close.
TamoControllerClient* ClientManager::CreateClient(const char* name) {
  std::string key(name ? name : "");
  std::lock_guard<std::mutex> lock(clientMutex_);
  auto it = names_.find(key);
  if (it != names_.end()) return it->second;
  LogPrintf("%s debug:CreateClient 2\n", "suit_client");
  int index = count_.load();
  // Slots 0 to 19 are usable: the twentieth name gets index 19 and the next new one gets null.
  // Names already registered are found above and still work when the table is full.
  if (index >= kMaxClients) {
    LogPrintf("%s error:Initialize too many clients\n", "cli_mgr");
    return nullptr;
  }
  auto* client = new TamoControllerClient(key, index, &data_share_client_);
  // The slot is filled before the count is raised. Readers take no lock, so a thread that loads a
  // count of 3 must already find slots 0 to 2 filled; the release stores pair with the acquire
  // loads in FindClient and OnDataComing.
  clients_[index].store(client, std::memory_order_release);
  count_.store(index + 1, std::memory_order_release);
  names_[key] = client;
  LogPrintf("%s debug:CreateClient 3\n", "suit_client");
  return client;
}

// Repeated calls return true without redoing anything. If the share cannot be opened the flag
// stays false, so a later call tries again.
bool ClientManager::Initialize() {
  std::lock_guard<std::mutex> lock(clientMutex_);
  if (initialised_.load()) return true;
  LogPrintf("%s debug:client version=%s\n", "cli_mgr", kVersion);
  if (!data_share_client_.Open(kShareName)) {
    LogPrintf("%s error:data_share_client_.Initialize failed\n", "cli_mgr");
    return false;
  }
  // The port is read here once, so SetServicePort has no effect on a link that already exists.
  socket_client_ = std::make_unique<LocalSocketClient>(
      kHost, port_.load(),
      [this](const char* data, unsigned long long count) { OnServiceBytes(data, count); });
  socket_client_->EnableReceive(true);
  // Set only after socket_client_ is in place: Request and Post test this flag without the mutex
  // and then use the socket. The calibration step below comes later and cannot make Initialize
  // fail; its result only decides whether the log file is set up.
  initialised_.store(true, std::memory_order_release);
  if (SaveHeadsetCalibration()) {
    SetLogFileInAppData(L"ctrl_mgr_client.log");
    LogPendingHeadPoseSyncNotice();
  }
  return true;
}

// The result says whether the runtime library could be opened, not whether the save ran: a missing
// export is logged and still gives true.
bool ClientManager::SaveHeadsetCalibration() {
  void* lib = dlopen(kRuntimeLibrary, RTLD_NOW);
  if (!lib) {
    std::cerr << "LoadLibrary failed." << std::endl;
    LogPrintf("%s error:LoadLibrary failed.\n", "suit_client");
    return false;
  }
  auto save = reinterpret_cast<void (*)()>(dlsym(lib, kCalibSaveExport));
  if (!save) {
    std::cerr << "GetProcAddress failed." << std::endl;
    LogPrintf("%s error:GetProcAddress failed.\n", "suit_client");
  } else {
    save();
    LogPrintf("%s debug:bxOrvelHMDCalibParamSave res = %d\n", "suit_client", 1);
  }
  // This gives back only the reference taken by dlopen above; a library the host already holds
  // stays loaded.
  dlclose(lib);
  return true;
}

// Sends one request and blocks until pendingCommand_ is cleared or the deadline passes.
// requestMutex_ is held throughout, so a client has one request in flight at a time and a second
// caller queues behind it; mutex_ guards the reply fields and is always taken second.
std::string ClientManager::Request(TamoControllerClient* client, uint32_t request,
                                   const std::string& json) {
  LogPrintf("%s debug:request cmd = %d, tid = %u\n", "cli_mgr", request,
            static_cast<unsigned>(gettid()));
  // Nothing can answer before the connection exists.
  if (!initialised_.load(std::memory_order_acquire)) return MakeTimeoutReply(request);

  std::lock_guard<std::mutex> serial(client->requestMutex_);
  std::unique_lock<std::mutex> lock(client->mutex_);
  // The reply state is reset before the packet leaves; done after the send, it could wipe out a
  // reply that had already arrived.
  client->reply_.clear();
  client->pendingCommand_ = request;
  client->replied_.store(false, std::memory_order_relaxed);
  // The deadline is fixed before the request leaves, so that it never depends on how soon this
  // thread runs again after the send.
  const uint64_t deadline = static_cast<uint64_t>(NowNanoseconds()) + kReplyTimeoutNs;
  SendPacket(request, client->id_, json.data(), json.size());
  // The service on this host mostly answers within a few tens of microseconds: watch for the
  // reply that long before going to sleep, so that the receive thread hands it over without
  // having to wake this thread. The watch is short and real, whatever the injected clock.
  lock.unlock();
  const auto watchEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(kReplyWatchUs);
  while (!client->replied_.load(std::memory_order_acquire)) {
    // Pausing 64 times between clock reads keeps the loop mostly idle.
    for (int i = 0; i < 64; ++i) CpuRelax();
    if (std::chrono::steady_clock::now() >= watchEnd) break;
  }
  // The watch is only a shortcut. Whether it saw the reply or ran out, the outcome is decided
  // below from pendingCommand_ under the mutex.
  lock.lock();
  while (client->pendingCommand_ != 0) {
    const uint64_t now = static_cast<uint64_t>(NowNanoseconds());
    if (now >= deadline) {
      LogPrintf("%s error:t_request timeout, cmd = %d\n", "cli_mgr", request);
      client->pendingCommand_ = 0;
      return MakeTimeoutReply(request);
    }
    // The deadline is kept on the injectable clock; the wait itself is short and real.
    const auto step = std::min<uint64_t>(deadline - now, 20000000ull);
    // Any wake-up, even a spurious one, leads back to the checks of pendingCommand_ and the
    // deadline. With 5 ms left the wait is 5 ms, otherwise at most 20 ms.
    client->sleeping_ = true;
    client->cv_.wait_for(lock, std::chrono::nanoseconds(step));
    client->sleeping_ = false;
  }
  LogPrintf("%s debug:t_request result = %s\n", "cli_mgr", client->reply_.c_str());
  return client->reply_;
}

bool ClientManager::IsConnected() const {
  return initialised_.load(std::memory_order_acquire) && socket_client_ &&
         socket_client_->IsConnected();
}

// Sends without touching the reply state, so the caller neither waits nor learns the outcome.
// Before Initialize the message is dropped.
void ClientManager::Post(TamoControllerClient* client, const std::string& json) {
  if (!initialised_.load(std::memory_order_acquire)) return;
  SendPacket(kRequestHapticWithArgs, client->id_, json.data(), json.size());
}

void ClientManager::SendPacket(uint32_t request, uint64_t clientId, const void* body,
                               size_t length) {
  // Only the low 16 bits of the request number go out, so 0x10007 is sent as 7. The caller gets no
  // result: in Request, a packet that never left shows up as a timeout.
  std::vector<char> packet =
      BuildPacket(request & 0xFFFF, clientId, static_cast<const char*>(body), length);
  if (socket_client_) socket_client_->Send(packet.data(), static_cast<int>(packet.size()));
}

std::string ClientManager::MakeTimeoutReply(uint32_t request) {
  nlohmann::json reply = {{"action_result", "command timeout"},
                          {"code", -1},
                          {"command", ""},
                          {"type", CommandName(request)}};
  return reply.dump();
}

std::string ClientManager::CommandName(uint32_t request) {
  // Indexed by request number, so the order matters and unused numbers need a nullptr to hold
  // their place. Request 3 gives "pair_controller"; 0, 16, 17 and anything from 20 up give
  // "unknown".
  static const char* const kNames[] = {nullptr,
                                       "sdk_version",
                                       "device_info",
                                       "pair_controller",
                                       "update_firmware",
                                       "pause",
                                       "resume",
                                       "haptic_with_args",
                                       "start_offline_test",
                                       "stop_offline_test",
                                       "query_pair_state",
                                       "camera_parameter",
                                       "save_offline_data",
                                       "end_save_offline_data",
                                       "start_imu_lost_analyze",
                                       "stop_imu_lost_analyze",
                                       nullptr,
                                       nullptr,
                                       "enable_debug_log",
                                       "disable_debug_log"};
  if (request < sizeof(kNames) / sizeof(kNames[0]) && kNames[request]) return kNames[request];
  return "unknown";
}

// Runs without the client mutex, relying on the publishing order in CreateClient. Null means that
// no registered client has this id.
TamoControllerClient* ClientManager::FindClient(uint64_t requestId) const {
  const int count = count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    TamoControllerClient* c = clients_[i].load(std::memory_order_acquire);
    if (c && c->Id() == requestId) return c;
  }
  return nullptr;
}

void ClientManager::OnDataComing(const DataHeader* header, const uint8_t* bytes) {
  const char* body = reinterpret_cast<const char*>(bytes);
  const uint32_t command = header->command & 0xFFFF;
  // The header's length includes the header itself, so a packet without a body gives 0. It must
  // not be smaller than the header.
  const int length = static_cast<int>(header->length - sizeof(DataHeader));
  // Numbers above the last local request are events and go to every client, whatever their request
  // id. The others are replies and go only to the client whose id they carry.
  if (command > kLastLocalRequest) {
    const int count = count_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
      TamoControllerClient* c = clients_[i].load(std::memory_order_acquire);
      if (c) {
        LogPrintf("%s error:OnDataComing 6, cmd = %d\n", "cli_mgr", command);
        c->AddEvent(command, body, length);
      } else {
        LogPrintf("%s warn:client not found\n", "cli_mgr");
      }
    }
    LogPrintf("%s error:OnDataComing 8\n", "cli_mgr");
    return;
  }
  TamoControllerClient* c = FindClient(header->requestId);
  if (!c) {
    LogPrintf("%s error:client not found, client id = %llu\n", "cli_mgr",
              static_cast<unsigned long long>(header->requestId));
    return;
  }
  LogPrintf("%s error:OnDataComing 3\n", "cli_mgr");
  c->OnRequestResult(command, body, length);
}

void ClientManager::Close() {
  // The link goes first because its receive thread runs OnDataComing, which uses the clients
  // deleted below.
  if (socket_client_) {
    socket_client_->Stop();
    socket_client_.reset();
  }
  data_share_client_.CloseShare();
  std::lock_guard<std::mutex> lock(clientMutex_);
  const int count = count_.load();
  // Pointers handed out by CreateClient are invalid from here on. The slots become null while
  // count_ keeps its value, so loops over the table must test each entry.
  for (int i = 0; i < count; ++i) delete clients_[i].exchange(nullptr);
  names_.clear();
}

}  // namespace tamo
