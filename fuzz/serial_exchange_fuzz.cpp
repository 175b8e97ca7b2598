// libFuzzer target: the headset's serial exchange loops (the MCU command channel, the framed
// packet programmer and the external-flash user-data reader and writer) against a scripted
// device. The first three input bytes pick the operation and its arguments; the rest is what
// the device sends, as a list of reads: a length byte and that many bytes, where length 0xFF is
// a silent read and 0xFE a hang-up. A read takes at most what it asked for from the current
// piece; a flush drops the rest of it. After the script the device is silent. Runs on the test
// clock, so the loops' pauses cost nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "serial/orvelhmd_Serialprog.h"
#include "serial/orvelhmd_USERDATAprog.h"
#include "serial/serial_command.h"

namespace {

using orvel::platform::SerialLink;

class ScriptedLink final : public SerialLink {
 public:
  explicit ScriptedLink(std::string_view script) {
    orvel::fuzz::Input in(reinterpret_cast<const uint8_t*>(script.data()), script.size());
    while (in.Left()) {
      const uint8_t n = in.Byte();
      if (n == 0xFF) {
        pieces_.push_back({ReadStatus::kTimeout, {}});
      } else if (n == 0xFE) {
        pieces_.push_back({ReadStatus::kHangUp, {}});
      } else {
        pieces_.push_back({ReadStatus::kOk, std::string(in.Take(n))});
      }
    }
  }

  bool Write(const void* data, size_t size, int64_t) override {
    written_ += size;
    return size == 0 || data != nullptr;
  }

  ReadStatus Read(void* data, size_t size, size_t* got, Timeouts) override {
    *got = 0;
    if (next_ >= pieces_.size()) return ReadStatus::kTimeout;
    Piece& piece = pieces_[next_];
    if (piece.status != ReadStatus::kOk) {
      ++next_;
      return piece.status;
    }
    const size_t n = std::min(size, piece.bytes.size() - offset_);
    std::memcpy(data, piece.bytes.data() + offset_, n);
    offset_ += n;
    *got = n;
    if (offset_ == piece.bytes.size()) {
      ++next_;
      offset_ = 0;
    }
    return n ? ReadStatus::kOk : ReadStatus::kTimeout;
  }

  void Flush() override {
    if (offset_ != 0) {
      ++next_;
      offset_ = 0;
    }
  }

 private:
  struct Piece {
    ReadStatus status;
    std::string bytes;
  };
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  size_t offset_ = 0;
  size_t written_ = 0;
};

orvel::platform::TestClock gClock;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  orvel::platform::SetClock(&gClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::fuzz::Input in(data, size);
  const uint8_t op = in.Byte();
  const uint8_t a = in.Byte();
  const uint8_t b = in.Byte();
  auto link = std::make_unique<ScriptedLink>(in.Rest());
  switch (op % 9) {
    case 0: {
      SerialCommand command;
      command.portHandle = std::move(link);
      command.SetParamValue(a % 19, b % 7);
      break;
    }
    case 1: {
      SerialCommand command;
      command.portHandle = std::move(link);
      command.GetParamValue(a % 19);
      break;
    }
    case 2: {
      SerialCommand command;
      command.portHandle = std::move(link);
      std::vector<float> values(size_t(b % 40) + 1, -1.0f);
      const int count = command.GetParamFloatArray(9 + a % 6, values.data(), int(values.size()));
      if (count > int(values.size())) std::abort();
      break;
    }
    case 3: {
      UserDataProgrammer programmer;
      programmer.portHandle = std::move(link);
      programmer.chunkSize = 1 + b % 64;
      std::string text;
      const bool property = a & 1;
      if (programmer.ReadUserData(property, text) &&
          text.size() > size_t(property ? kPropertyAreaLength : kCalibrationAreaLength)) {
        std::abort();
      }
      break;
    }
    case 4: {
      UserDataProgrammer programmer;
      programmer.portHandle = std::move(link);
      programmer.chunkSize = 1 + b % 64;
      const std::string text = "{\"DeviceID\":\"" + std::string(a % 32, 'x') + "\"}";
      programmer.WriteUserData(a & 1, reinterpret_cast<const uint8_t*>(text.data()),
                               int32_t(text.size()));
      break;
    }
    case 5: {
      UserDataProgrammer programmer;
      programmer.portHandle = std::move(link);
      programmer.chunkSize = 1 + b % 64;
      std::vector<uint8_t> buffer(size_t(a) * 4 + 1);
      const int32_t read = programmer.ReadExtFlash(0xFF1000, buffer.data(), int32_t(buffer.size()));
      if (read > int32_t(buffer.size())) std::abort();
      break;
    }
    case 6: {
      SerialProgrammer programmer(int32_t(a % 64));
      programmer.portHandle = std::move(link);
      programmer.replyRetries = b % 8;
      const uint8_t packet[6] = {a, b, 0x1C, 0x1D, 0x7E, 0};
      programmer.SendPacketData(packet, 2 + b % 5);
      break;
    }
    case 7: {
      SerialProgrammer programmer(64);
      programmer.portHandle = std::move(link);
      const uint8_t packet[4] = {0xA5, a, b, 0};
      std::vector<uint8_t> reply(size_t(b % 80));
      programmer.WriteFramedPacket(packet, 4, reply.data(), int32_t(reply.size()));
      break;
    }
    default: {
      SerialProgrammer programmer(64);
      programmer.portHandle = std::move(link);
      programmer.replyRetries = b % 8;
      if (a & 0x80) {
        programmer.SendDataWait(L"extflash_select 0\r", (a & 1) ? L"OK" : L"");
      } else {
        const std::wstring reply =
            programmer.SendCommandReadReply(L"mcu_getver\r", int(a % 40) - 2, b);
        if (a % 40 >= 2 && !reply.empty() && reply.size() != size_t(a % 40 - 2)) std::abort();
      }
      break;
    }
  }
  return 0;
}
