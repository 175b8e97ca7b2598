// Serial packet programmer base: framed packets with echo acknowledgement and text exchanges.
#include "serial/orvelhmd_Serialprog.h"

#include <algorithm>
#include <cstring>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"

using orvel::platform::GetClock;
using orvel::platform::SerialLink;

namespace {

bool ReadOk(SerialLink::ReadStatus status) {
  return status == SerialLink::ReadStatus::kOk || status == SerialLink::ReadStatus::kTimeout;
}

std::string HexWithBlanks(const uint8_t* data, size_t size) {
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    if (i) s.push_back(' ');
    s += orvel::hmd::HexBytes(data + i, 1);
  }
  return s;
}

// One read of up to `size` bytes under the port's total and inter-byte deadlines, as a single
// SerialLink::Read would do it, except that it stops as soon as `length` characters other than
// line ends have come and a line feed follows them: the reply is complete, and nothing the device
// sends after it is taken from the port. Each step asks for no more bytes than the reply still
// needs at the least (its missing characters and the line feed), so it never reaches into what
// follows the reply, yet a reply that is already in the port comes in one or two steps. A short
// reply, a silent device or a reply without its line feed still ends at the deadlines.
SerialLink::ReadStatus ReadExactReply(SerialLink& port, char* buffer, size_t size, size_t length,
                                      size_t* got, SerialLink::Timeouts timeouts) {
  *got = 0;
  const int64_t deadline = orvel::platform::MonotonicNowNs() + timeouts.totalMs * 1'000'000;
  size_t characters = 0;
  bool nul = false;
  while (*got < size) {
    const int64_t now = orvel::platform::MonotonicNowNs();
    int64_t waitNs = std::max<int64_t>(0, deadline - now);
    if (*got > 0 && timeouts.interByteMs > 0)
      waitNs = std::min(waitNs, timeouts.interByteMs * 1'000'000);
    // After a NUL nothing counts for the reply any more: read on to the buffer's end as before.
    const size_t missing = length > characters ? length - characters : 0;
    const size_t need = nul ? size - *got : std::min(size - *got, missing + 1);
    size_t step = 0;
    // Whole milliseconds, rounded up, as the port's own deadlines are kept.
    const SerialLink::Timeouts bounds{(waitNs + 999'999) / 1'000'000, timeouts.interByteMs};
    auto status = port.Read(buffer + *got, need, &step, bounds);
    if (step == 0) {
      if (status == SerialLink::ReadStatus::kTimeout || status == SerialLink::ReadStatus::kOk)
        break;
      return *got > 0 ? SerialLink::ReadStatus::kOk : status;
    }
    bool complete = false;
    for (size_t i = *got; i < *got + step; ++i) {
      const char c = buffer[i];
      if (c == '\0') nul = true;
      if (nul) continue;
      if (c == '\n') {
        if (characters >= length) {
          complete = true;
          break;  // the line feed is the last byte asked for: nothing follows it in this step
        }
      } else if (c != '\r' && (static_cast<uint8_t>(c) & 0xC0) != 0x80) {
        ++characters;  // UTF-8 continuation bytes belong to the character before them
      }
    }
    *got += step;
    if (complete) break;
    if (status != SerialLink::ReadStatus::kOk && status != SerialLink::ReadStatus::kTimeout) break;
  }
  return *got > 0 ? SerialLink::ReadStatus::kOk : SerialLink::ReadStatus::kTimeout;
}

bool Holds(const char* data, size_t size, const std::string& want) {
  return std::string_view(data, size).find(want) != std::string_view::npos;
}

// The command as a log line shows it: without its line end, long data cut short.
std::string CommandForLog(const std::string& command) {
  std::string shown;
  for (char c : command) {
    if (c == '\r' || c == '\n') continue;
    if (shown.size() == 40) return shown + "...";
    shown.push_back(static_cast<uint8_t>(c) < 0x20 ? '?' : c);
  }
  return shown;
}

// What a line holds when a command is about to go out can only be left over from an earlier
// exchange (a late echo or reply); it is taken off the line so that it is never read as the reply
// to this command. Returns the bytes taken.
std::string TakeLeftovers(SerialLink& port) {
  std::string taken;
  char chunk[256];
  // Bounded, so that a device that never stops talking cannot hold the command back.
  while (taken.size() < 64 * 1024) {
    size_t got = 0;
    port.Read(chunk, sizeof(chunk), &got, SerialLink::Timeouts{0, 0});
    if (got == 0) break;
    taken.append(chunk, got);
  }
  return taken;
}

}  // namespace

SerialProgrammer::SerialProgrammer(int32_t payloadCapacity)
    : crcTable(orvel::hmd::MakeCrc32Table()),
      packetLength(payloadCapacity + 11),
      packet(static_cast<size_t>(std::max(payloadCapacity + 11, 0))) {}

bool SerialProgrammer::SerialPortOpen(const std::wstring& vendor, const std::wstring& product) {
  if (portHandle) return true;
  portHandle = OpenComPortByVidPid(vendor, product);
  return portHandle != nullptr;
}

bool SerialProgrammer::WriteAll(const void* data, size_t size) {
  return portHandle && portHandle->Write(data, size, timeouts.writeTotalMs);
}

void SerialProgrammer::DropLeftovers(const char* function) {
  if (!portHandle) return;
  const std::string stale = TakeLeftovers(*portHandle);
  if (stale.empty()) return;
  constexpr size_t kShown = 32;
  std::string shown =
      HexWithBlanks(reinterpret_cast<const uint8_t*>(stale.data()), std::min(stale.size(), kShown));
  if (stale.size() > kShown) shown += " ...";
  WriteLogLine("INFO", "-", "Discarded %zu stale bytes before the command: %s", function, __LINE__,
               __FILE__, stale.size(), shown.c_str());
}

bool SerialProgrammer::SendPacketData(const uint8_t* packetBytes, int32_t length) {
  if (packetLength < 11) {
    WriteLogLine("[ERROR]", "-", "Data size error: %d < %d", "SendPacketData", __LINE__, __FILE__,
                 packetLength, 11);
    return false;
  }
  if (!packetBytes || length < 2) return false;  // nothing the device could echo
  // Once per packet: a late echo of an earlier attempt at this packet acknowledges it as well.
  DropLeftovers("SendPacketData");
  bool acknowledged = false;
  for (int attempt = 0; attempt < 15 && !acknowledged; ++attempt) {
    std::vector<uint8_t> frame = orvel::hmd::BuildFrame(packetBytes, static_cast<size_t>(length));
    GetClock().SleepMs(1);
    if (!WriteAll(frame.data(), frame.size())) {
      WriteLogLine("[ERROR]", "-", "WriteFile is failed.", "SendPacketData", __LINE__, __FILE__);
      continue;
    }
    for (int read = 0; read < 3; ++read) {
      GetClock().SleepMs(1);
      uint8_t echo[2] = {};
      size_t got = 0;
      auto status = portHandle->Read(echo, 2, &got, timeouts.ForRead());
      if (!ReadOk(status)) {
        WriteLogLine("[ERROR]", "-", "ReadFile is failed.", "SendPacketData", __LINE__, __FILE__);
        continue;
      }
      // Only a full two-byte echo acknowledges; a short read is a mismatch.
      if (got == 2 && echo[0] == packetBytes[0] && echo[1] == packetBytes[1]) {
        acknowledged = true;
        break;
      }
      WriteLogLine("DEBUG", "-", "%s", "SendPacketData", __LINE__, __FILE__,
                   HexWithBlanks(echo, got).c_str());
    }
  }
  GetClock().SleepMs(5);
  return acknowledged;
}

bool SerialProgrammer::WriteFramedPacket(const uint8_t* packetBytes, int32_t length, uint8_t* reply,
                                         int32_t replyLength) {
  if (packetLength <= 10) return false;
  if (!packetBytes || length < 2 || replyLength < 0 || (replyLength > 0 && !reply) || !portHandle)
    return false;
  std::vector<uint8_t> frame = orvel::hmd::BuildFrame(packetBytes, static_cast<size_t>(length));
  DropLeftovers("WriteFramedPacket");
  WriteAll(frame.data(), frame.size());
  GetClock().SleepMs(1);
  std::vector<uint8_t> in(static_cast<size_t>(replyLength) + 2);
  size_t got = 0;
  auto status = portHandle->Read(in.data(), in.size(), &got, timeouts.ForRead());
  bool ok =
      ReadOk(status) && got == in.size() && in[0] == packetBytes[0] && in[1] == packetBytes[1];
  if (ok && replyLength > 0) std::memcpy(reply, in.data() + 2, static_cast<size_t>(replyLength));
  GetClock().SleepMs(5);
  return ok;
}

bool SerialProgrammer::SendDataWait(std::wstring command, std::wstring expected) {
  std::string out = orvel::platform::WideToUtf8(command);
  std::string want = orvel::platform::WideToUtf8(expected);
  DropLeftovers("SendDataWait");
  WriteAll(out.data(), out.size());
  GetClock().SleepMs(1);
  auto& clock = GetClock();
  const SerialLink::Timeouts port = timeouts.ForRead();
  // Reads start `replyRetryIntervalMs` apart, and a read waits for the reply's first byte only
  // until the next read is due: a device that stays silent is given up after about
  // (replyRetries + 1) x replyRetryIntervalMs, while a reply that comes is taken as it comes.
  // Once bytes arrive, the read runs on under the port's inter-byte deadline.
  const int64_t intervalNs = int64_t{std::max(replyRetryIntervalMs, 0)} * 1'000'000;
  int64_t readStartNs = clock.NowNs();
  for (int i = 0;; ++i) {
    if (i > replyRetries) {
      WriteLogLine("INFO", "-", "%s", "SendDataWait", __LINE__, __FILE__, "Timeout.");
      WriteLogLine("[ERROR]", "-", "No reply \"%s\" to \"%s\" after %d reads.", "SendDataWait",
                   __LINE__, __FILE__, want.c_str(), CommandForLog(out).c_str(), replyRetries + 1);
      return false;
    }
    if (i > 0) {
      const int64_t dueNs = readStartNs + intervalNs;
      const int64_t leftNs = dueNs - clock.NowNs();
      if (leftNs > 0) clock.SleepNs(leftNs);
      readStartNs = clock.NowNs();
    }
    if (!portHandle) continue;
    // A fresh buffer per read: bytes of an earlier read never count for this one.
    std::string buffer(std::min<size_t>(expected.size() + 4, 512), '\0');
    size_t got = 0;
    SerialLink::Timeouts first = port;
    if (intervalNs > 0) first.totalMs = std::min<int64_t>(port.totalMs, replyRetryIntervalMs);
    auto status = portHandle->Read(buffer.data(), buffer.size(), &got, first);
    if (status == SerialLink::ReadStatus::kOk && got < buffer.size() &&
        first.totalMs < port.totalMs && !Holds(buffer.data(), got, want)) {
      // The reply began before the read's time ran out: the rest is still this reply.
      size_t more = 0;
      const int64_t gap = port.interByteMs > 0 ? port.interByteMs : port.totalMs;
      status = portHandle->Read(buffer.data() + got, buffer.size() - got, &more, {gap, gap});
      got += more;
      if (got > 0) status = SerialLink::ReadStatus::kOk;
    }
    if (!ReadOk(status)) continue;
    std::string_view text = orvel::hmd::UpToNul(std::string_view(buffer.data(), got));
    if (!orvel::hmd::IsValidUtf8(text)) {
      WriteLogLine("INFO", "-", "%s", "SendDataWait", __LINE__, __FILE__,
                   "Reply is not valid UTF-8.");
      return false;
    }
    if (want.empty() || text.find(want) != std::string_view::npos) return true;
  }
}

std::wstring SerialProgrammer::SendCommandReadReply(std::wstring command, int mode, int byteCount) {
  std::string out = orvel::platform::WideToUtf8(command);
  DropLeftovers("SendCommandReadReply");
  WriteAll(out.data(), out.size());
  GetClock().SleepMs(1);
  if (!portHandle) return L"";
  std::string reply;
  if (mode == -2) {
    for (;;) {
      char c = 0;
      size_t got = 0;
      auto status = portHandle->Read(&c, 1, &got, timeouts.ForRead());
      if (status != SerialLink::ReadStatus::kOk || got == 0) break;
      if (c != '\r' && c != '\n') reply.push_back(c);
    }
  } else if (mode == -1) {
    if (byteCount <= 0) return L"";
    std::string buffer(static_cast<size_t>(byteCount), '\0');
    size_t got = 0;
    if (!ReadOk(portHandle->Read(buffer.data(), buffer.size(), &got, timeouts.ForRead())))
      return L"";
    reply = orvel::hmd::StripLineEnds(std::string_view(buffer.data(), got));
  } else if (mode >= 0) {
    std::string buffer(static_cast<size_t>(mode) + 4, '\0');
    size_t got = 0;
    if (!ReadOk(ReadExactReply(*portHandle, buffer.data(), buffer.size(), static_cast<size_t>(mode),
                               &got, timeouts.ForRead())))
      return L"";
    reply = orvel::hmd::StripLineEnds(orvel::hmd::UpToNul(std::string_view(buffer.data(), got)));
  } else {
    return L"";
  }
  if (!orvel::hmd::IsValidUtf8(reply)) {
    WriteLogLine("INFO", "-", "%s", "SendCommandReadReply", __LINE__, __FILE__,
                 "Reply is not valid UTF-8.");
    return L"";
  }
  std::wstring wide = orvel::platform::Utf8ToWide(reply);
  if (mode >= 0 && wide.size() != static_cast<size_t>(mode)) return L"";
  return wide;
}
