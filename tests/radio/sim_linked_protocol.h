// A radio protocol wired straight to the simulated receiver, in-process: each frame it sends is
// handled at once and the receiver's answers come back on the same thread, as the serial read
// thread would deliver them. For tests and benchmarks of the protocol's request-and-wait
// operations on the test clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/radio/firmware_protocol.h"
#include "sim/radio_receiver.h"

namespace tamo {

class SimLinkedProtocol : public FirmwareProtocol {
 public:
  SimLinkedProtocol(DongleTimerService& timers, orvel::sim::RadioReceiverModel& model)
      : FirmwareProtocol(timers), model_(model) {
    model_.sendToHost = [this](const uint8_t* d, size_t n) { OnUartData(d, uint32_t(n)); };
  }
  ~SimLinkedProtocol() override {
    linked_ = false;
    model_.sendToHost = nullptr;
  }
  // Payloads of the 0x100F frames sent, in order.
  std::vector<std::vector<uint8_t>> UpgradePayloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 protected:
  bool SendFrame(const uint8_t* f, uint32_t n) override {
    if (!linked_) return false;
    if (radio::ReadU16(f + 6) == radio::kCmdFirmwareUpgrade) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.emplace_back(f + 8, f + n);
    }
    model_.OnHostBytes(f, n);
    return true;
  }
  bool LinkIsOpen() const override { return linked_; }

 private:
  orvel::sim::RadioReceiverModel& model_;
  std::atomic<bool> linked_{true};
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace tamo
