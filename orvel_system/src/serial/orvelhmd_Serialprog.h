// Base of the programmers that talk to a headset part over a USB serial port: framed binary
// packets sealed with CRC-32 and acknowledged by an echo, and text commands with text replies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "serial/serial_command.h"
#include "serial/serial_frame.h"

// An object is used by one thread. Its port is opened by SerialPortOpen and closed by its user
// (ClosePort); two objects never share a port because ports are opened exclusively.
class SerialProgrammer {
 public:
  explicit SerialProgrammer(int32_t payloadCapacity);
  virtual ~SerialProgrammer() = default;
  SerialProgrammer(const SerialProgrammer&) = delete;
  SerialProgrammer& operator=(const SerialProgrammer&) = delete;

  // The port opener shared with SerialCommand: true at once when a port is open.
  bool SerialPortOpen(const std::wstring& vendor, const std::wstring& product);
  void ClosePort() { portHandle.reset(); }

  // Frames the first `length` bytes of `packetBytes`, writes the frame and waits for the device to
  // echo bytes 0 and 1; up to 15 writes with up to 3 echo reads each. True when acknowledged.
  bool SendPacketData(const uint8_t* packetBytes, int32_t length);
  // Writes the framed packet once and reads the echo of bytes 0 and 1 followed by `replyLength`
  // bytes, which go to `reply`. True when the echo matched and the whole reply came.
  bool WriteFramedPacket(const uint8_t* packetBytes, int32_t length, uint8_t* reply,
                         int32_t replyLength);
  // Writes the command (UTF-8) and reads replies, `replyRetryIntervalMs` apart, until one holds
  // `expected` (an empty `expected` takes the first read) or `replyRetries` + 1 reads passed; a
  // read waits for a reply to begin only until the next one is due, so a silent device is given
  // up after about (`replyRetries` + 1) x `replyRetryIntervalMs`.
  bool SendDataWait(std::wstring command, std::wstring expected);
  // Writes the command and returns its reply without line ends. mode -2: byte by byte until the
  // line falls silent; -1: one read of `byteCount` bytes; n >= 0: one read, kept only when it is
  // exactly n characters. Empty when nothing usable came.
  std::wstring SendCommandReadReply(std::wstring command, int mode, int byteCount);

  const orvel::hmd::Crc32Table& CrcTable() const { return crcTable; }
  uint32_t Crc32(const uint8_t* data, size_t size) const {
    return orvel::hmd::Crc32(crcTable, data, size);
  }

  std::unique_ptr<orvel::platform::SerialLink> portHandle;  // null while no port is open
  orvel::hmd::Crc32Table crcTable;
  int32_t packetLength;         // payload capacity + 11 (7-byte head, 4-byte CRC)
  std::vector<uint8_t> packet;  // where derived programmers assemble a packet
  int32_t replyRetries = 100;   // highest read index of a reply wait
  int32_t replyRetryIntervalMs = 100;
  SerialPortTimeouts timeouts;

 private:
  bool WriteAll(const void* data, size_t size);
  // Takes off the line whatever an earlier exchange left there (a late echo or reply), before a
  // command goes out; logs it under `function` when there was any.
  void DropLeftovers(const char* function);
};
