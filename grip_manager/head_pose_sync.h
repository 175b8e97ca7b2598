// Head-pose sync link of one client: records the submitted head poses for a capture peer (a
// reference tracking system on the local network) and hands them to it over TCP.
//
// Off unless configured: the peer's address comes from the setting "HeadPoseSyncPeer"
// ("host[:port]", port 37037 by default) under "Software\OrvelCorporation\LumoraLink". Without it
// no socket and no thread exist and every submitted pose is dropped. The link only ever connects
// out to that one address, and what it records is bounded (queue, samples per capture, bytes
// under the capture root).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamo {

// Fed with every head pose submitted to its client, from the host's head-data thread.
class HeadPoseSync {
 public:
  virtual ~HeadPoseSync() = default;
  virtual void PushSample(const float* position, const float* orientation,
                          uint64_t timestampNs) = 0;
};

// The link of a new client, or null when no peer is configured (the client then records nothing).
std::unique_ptr<HeadPoseSync> CreateHeadPoseSync(const std::string& clientName);

// Writes the line about a malformed peer setting, if one is waiting: called once the client's log
// file is set (a client may be created before that).
void LogPendingHeadPoseSyncNotice();

namespace hps {

inline constexpr char kSettingKey[] = "Software\\OrvelCorporation\\LumoraLink";
inline constexpr char kSettingValue[] = "HeadPoseSyncPeer";
inline constexpr uint16_t kDefaultPort = 37037;

// Wire format: every message is this 20-byte header (little-endian) and its payload.
inline constexpr char kMagic[4] = {'T', 'D', 'R', '1'};
inline constexpr uint16_t kVersion = 3;
inline constexpr size_t kHeaderSize = 20;
enum MessageType : uint16_t {
  kHello = 1,
  kTimeSyncRequest = 2,
  kTimeSyncReply = 3,
  kTimeOffset = 4,
  kOffsetAcknowledged = 5,
  kCaptureStart = 6,
  kCaptureStop = 7,
  kCaptureStopped = 8,
  kFetchDataset = 9,
  kSample = 12,
  kDatasetEnd = 13,
};
// Payload length of a message the peer may send, or nullopt for a type it may not send.
std::optional<uint32_t> PeerPayloadLength(uint16_t type);

struct MessageHeader {
  bool tdr1 = false;  // magic "TDR1" and version 3
  uint16_t type = 0;
  uint32_t length = 0;
  uint64_t sequence = 0;
};
MessageHeader DecodeHeader(const uint8_t (&bytes)[kHeaderSize]);
// Whether a header from the peer is accepted: TDR1 version 3 and a type/length pair of the table.
// Checked before any payload byte is read, so the peer's length never sizes a buffer.
bool AcceptPeerHeader(const MessageHeader& header);

// One row of a capture's raw file (the line is cut at its line end in place): nine
// comma-separated fields, two unsigned decimals and seven floats. On false, wrongFieldCount tells
// a row of another field count from a field that does not parse.
bool ParseDatasetRow(char* line, uint64_t stamps[2], float values[7], bool* wrongFieldCount);

struct Peer {
  std::string host;
  uint16_t port = kDefaultPort;
};
// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Peer> ParsePeer(const std::string& text);

// PC time of a device time: offset + device time, 0 below 1 and saturated at the top.
uint64_t PcTimestamp(int64_t offsetNs, uint64_t deviceNs);

struct Options {
  Peer peer;
  std::string captureRoot;                    // created with mode 0700
  size_t maxQueued = 8192;                    // samples waiting for the writer; more are dropped
  uint64_t maxSamplesPerCapture = 1'000'000;  // about 17 minutes at 1 kHz, ~250 MB of files
  uint64_t maxRootBytes = 1ull << 30;         // a capture start over this is refused
  int64_t connectTimeoutMs = 2000;
  int64_t retryMs = 1000;
};

struct Sample {
  uint64_t timestampNs;
  float position[3];
  float orientation[4];
};

class HeadPoseSyncLink final : public HeadPoseSync {
 public:
  explicit HeadPoseSyncLink(Options options);
  ~HeadPoseSyncLink() override;
  HeadPoseSyncLink(const HeadPoseSyncLink&) = delete;
  HeadPoseSyncLink& operator=(const HeadPoseSyncLink&) = delete;

  void PushSample(const float* position, const float* orientation, uint64_t timestampNs) override;

  // Samples dropped because the writer lagged (queue full), since construction.
  uint64_t DroppedSamples() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void LinkThread();
  void WriterThread();
  int Connect();
  void Serve(int fd);
  bool SendAll(int fd, const uint8_t* data, size_t size);
  bool Send(int fd, uint16_t type, const void* payload, uint32_t length);
  bool ReceiveExactly(int fd, void* data, size_t size);
  bool Upload(int fd);
  void CloseLink();  // link thread only
  bool CaptureStart(uint64_t id);
  void CaptureStop();
  bool WaitDrainedAndCloseFiles(std::unique_lock<std::mutex>& lock);
  void CloseFilesLocked();
  void SleepWhileRunning(int64_t ms);

  const Options options_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> dropped_{0};
  uint64_t sequence_ = 0;  // link thread only

  std::mutex mutex_;
  std::condition_variable sampleReady_;
  std::condition_variable drained_;
  std::deque<Sample> queue_;
  std::string captureDir_, rawPath_, evoPath_;
  FILE* raw_ = nullptr;
  FILE* evo_ = nullptr;
  uint64_t sampleCount_ = 0;
  int64_t offsetNs_ = 0;
  bool capturing_ = false, recording_ = false, writerBusy_ = false, stop_ = false;
  int socket_ = -1;  // stored and closed by the link thread

  std::thread writer_;
  std::thread link_;
};

}  // namespace hps
}  // namespace tamo
