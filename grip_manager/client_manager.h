// Process-wide core of the library: the clients, the service connection and request routing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "grip_manager/data_share_client.h"
#include "protocol/packet_header.h"
#include "protocol/service_share.h"
#include "service_common/packet_framing.h"

namespace tamo {

class LocalSocketClient;
class TamoControllerClient;

// Threads: host threads create clients, initialise and send requests; the socket client's
// receive thread runs OnDataComing. The client mutex guards the table, the name map and
// initialisation; table entries are only ever added and are published through an atomic count.
class ClientManager {
 public:
  static constexpr int kMaxClients = 20;
  static constexpr const char* kVersion = kInterfaceVersion;
  static constexpr const char* kShareName = kServiceShareName;
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr int kPort = kLocalSocketPort;
  static constexpr uint64_t kReplyTimeoutNs = 3800000000ull;

  static ClientManager& Instance();

  TamoControllerClient* CreateClient(const char* name);
  bool Initialize();
  std::string Request(TamoControllerClient* client, uint32_t request, const std::string& json);
  void Post(TamoControllerClient* client, const std::string& json);
  void SendPacket(uint32_t request, uint64_t clientId, const void* body, size_t length);
  TamoControllerClient* FindClient(uint64_t requestId) const;
  static std::string MakeTimeoutReply(uint32_t request);
  // The "type" name of a request number; "unknown" for numbers without one.
  static std::string CommandName(uint32_t request);
  bool SaveHeadsetCalibration();
  void Close();

  DataShareClient& Share() { return data_share_client_; }
  // Whether the link to the service is up (false before Initialize).
  bool IsConnected() const;
  // The service's port is fixed; tests that play the service on a free port of their own move
  // the client there before Initialize.
  void SetServicePort(int port) { port_.store(port); }
  // The receive thread's entry: bytes from the service as they came off the socket, cut into
  // packets and routed to the clients (replies by request id, events to every client).
  void OnServiceBytes(const char* data, uint64_t count) { parser_.Feed(data, count, 0); }

 private:
  ClientManager();
  ~ClientManager();
  void OnDataComing(const DataHeader* header, const uint8_t* body);

  std::unique_ptr<LocalSocketClient> socket_client_;
  DataShareClient data_share_client_;
  PacketStreamParser parser_;
  std::atomic<TamoControllerClient*> clients_[kMaxClients] = {};
  std::atomic<int> count_{0};
  std::mutex clientMutex_;
  std::atomic<bool> initialised_{false};
  std::map<std::string, TamoControllerClient*> names_;
  std::atomic<int> port_{kPort};
};

}  // namespace tamo
