// The headset's HID IMU channel: finds the headset's HID interface and drains its input reports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/bus_records.h"

// Where the input reports of an open device come from: the device node, or a scripted source in a
// test or a fuzzer.
class HidReportSource {
 public:
  virtual ~HidReportSource() = default;
  // Takes one queued report without waiting, into `data` (at most `room` bytes). Returns its
  // length, which is more than `room` for a report that did not fit (it is lost); -1 with errno
  // set when none could be taken: EAGAIN when none is queued, a disconnect error (ENODEV, EIO,
  // ENOTCONN, ...) when the device is gone.
  virtual ssize_t ReadReport(uint8_t* data, size_t room) = 0;
  // A descriptor that poll() reports readable while a report is queued (or the device has gone),
  // owned by the source; -1 when the source has none.
  virtual int ReadableFd() const { return -1; }
};

// One reader exists at a time, behind the olHID exports. It takes no lock: one thread (the
// server's IMU thread) opens, polls and copies records out; polling never blocks.
class HmdHidReader {
 public:
  HmdHidReader();
  ~HmdHidReader();
  HmdHidReader(const HmdHidReader&) = delete;
  HmdHidReader& operator=(const HmdHidReader&) = delete;

  // kind 1: 27-byte short reports, kind 2: 44-byte long reports. True when the device is open.
  bool Open(uint32_t kind);
  // The same on a source already found: checks the device's report descriptor against the kind,
  // drops what queued before the open and takes the source. False (source dropped) when the
  // descriptor does not declare reports of the kind's length.
  bool Open(uint32_t kind, std::unique_ptr<HidReportSource> source,
            std::span<const uint8_t> descriptor);
  // Replaces the records with the reports that arrived since the last poll.
  void Poll();
  // Raw reports of the open kind's length (report-ID byte first): their number, or -1 when no
  // device is open or the device has gone (the reader is then closed).
  int ReadShortReports(std::vector<std::vector<uint8_t>>& reports);
  int ReadLongReports(std::vector<std::vector<uint8_t>>& reports);
  // Closes the device; the reader stays, closed (kind 0).
  void Close();

  const std::vector<sShmHIDPackData>& Records() const { return records_; }
  // The open device's descriptor for waiting on new reports (poll() readable), -1 while closed
  // or when the source has none. Valid until the reader closes.
  int ReadableFd() const { return source_ ? source_->ReadableFd() : -1; }
  uint32_t Kind() const { return kind_; }
  bool IsOpen() const { return source_ != nullptr; }

  // Bit k set while thermistor k of the latest long report reads as an open or shorted sensor
  // (its stored temperature is then meaningless, -273.5). Readable from any thread.
  uint32_t ThermistorFaultMask() const { return thermistorFault_.load(std::memory_order_relaxed); }

 private:
  // Reads every queued report of `length` bytes without waiting and hands each to `sink`.
  // Returns the count, or -1 when the device is gone.
  template <class Sink>
  int DrainReports(size_t length, Sink&& sink);
  int ReadReports(size_t length, std::vector<std::vector<uint8_t>>& reports);
  void NoteThermistors(const uint8_t* report, size_t length);

  std::vector<sShmHIDPackData> records_;
  std::unique_ptr<HidReportSource> source_;  // null while closed
  bool prependReportId_ = false;  // the device declares no report IDs: hidraw omits the 0 byte
  uint32_t kind_ = 0;
  bool errorLogged_ = false;
  std::atomic<uint32_t> thermistorFault_{0};
};
