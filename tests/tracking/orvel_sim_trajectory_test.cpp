// orvel-sim --trajectory: the stereo camera streams the rendered sequence and the HID reports its
// IMU samples, both on one clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hid/hid_report.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "protocol/frame_stream.h"
#include "sim/camera_device.h"
#include "sim/hid_device.h"
#include "sim/sequence_generator.h"
#include "tests/common/test_env.h"

namespace orvel::test {
namespace {

namespace fsp = orvel::framestream;

// Opens a client socket of the given type on a Unix-domain path and returns its descriptor, which
// the caller must close, or -1 when connecting fails. The type must match the server:
// SOCK_SEQPACKET keeps each HID report a separate packet, while SOCK_STREAM gives a byte stream
// that ReadAll has to reassemble.
int Connect(const std::string& path, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects exactly size bytes, however the stream splits them. Returns false on timeout, error or
// a closed peer, and the buffer may then be partly filled. A size of 0 succeeds without reading.
bool ReadAll(int fd, void* data, size_t size, int timeoutMs) {
  auto* p = static_cast<uint8_t*>(data);
  // One deadline covers the whole read, not each chunk. The LL factor keeps the product in 64
  // bits: 20000 ms is 20,000,000,000 ns.
  const int64_t deadline = platform::MonotonicNowNs() + timeoutMs * 1'000'000LL;
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (platform::MonotonicNowNs() > deadline) return false;
    // The short poll lets the loop look at the deadline again at least every 100 ms; a poll
    // timeout or an interrupted call just goes round again.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one header and then its payload. The header is validated before its length sizes the
// buffer, and afterwards payload->size() is the message length. Each of the two reads has its own
// 20 s limit.
bool ReadMessage(int fd, fsp::Header* h, std::vector<uint8_t>* payload) {
  if (!ReadAll(fd, h, sizeof *h, 20000) || !fsp::HeaderValid(*h)) return false;
  payload->resize(h->length);
  return ReadAll(fd, payload->data(), h->length, 20000);
}

// Owns the simulator process. A failed ASSERT returns from the test early, so stopping the child
// in the destructor ends it on that path too; a pid that is not positive means there is nothing to
// stop.
struct SimProcess {
  std::string dir;
  pid_t pid = -1;
  ~SimProcess() {
    if (pid > 0) {
      platform::AskToClose(pid);
      platform::WaitForExit(pid, 30000);
    }
  }
};

TEST(SimulatorTrajectory, CameraAndHidPlayTheSequenceOnOneClock) {
  SimProcess sim;
  sim.dir = MakeTempSubdir("sim-trajectory");
  sim.pid = platform::StartProcess(
      {BuildBinDir() + "/orvel-sim",
       {"--dir", sim.dir, "--only", "stereo-camera,hid", "--trajectory", "room-slow"},
       "",
       std::nullopt});
  ASSERT_GT(sim.pid, 0);
  // The files and sockets used below are touched only after the simulator has created its ready
  // file.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(sim.dir + "/ready"); }, 60000));
  std::ifstream info(sim.dir + "/sequence.txt");
  std::string key, name;
  int64_t startNs = 0;
  // The file holds key and value pairs; key is overwritten and ignored, so only the order matters:
  // name first, then the start time in ns.
  info >> key >> name >> key >> startNs;
  ASSERT_EQ(name, "room-slow");
  ASSERT_GT(startNs, 0);
  OLHMD::OrvelHMDSetting setting;
  ASSERT_TRUE(setting.ReadConfigFromFile(sim.dir + "/orvelhmd_conf.json"));

  std::string error;
  // A second generator with the same name and default options gives the expected samples and
  // images without asking the running simulator.
  auto sequence = sim::SequenceGenerator::Create("room-slow", {}, &error);
  ASSERT_TRUE(sequence) << error;

  // HID: every report is the trajectory's IMU sample at its own device time.
  const int hid = Connect(sim.dir + "/hid.sock", SOCK_SEQPACKET);
  ASSERT_GE(hid, 0);
  int checked = 0;
  // Each empty poll uses up an attempt, so a silent device ends the loop after about 200 * 200 ms
  // = 40 s.
  for (int i = 0; i < 200 && checked < 20; ++i) {
    pollfd pfd{hid, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    uint8_t buffer[64];
    // Byte 0 is left free for the report ID, which the packet does not carry; with it, the 43
    // received bytes make the 44 that DecodeReport is given.
    const ssize_t n = ::recv(hid, buffer + 1, sizeof buffer - 1, 0);
    ASSERT_EQ(n, 43);  // the long report without its ID byte
    buffer[0] = 0;
    sShmHIDPackData record{};
    ASSERT_TRUE(hid::DecodeReport({buffer, 44}, 2, &record));
    // One sampleTime tick is 25000 ns, so 40 ticks make 1 ms; a sampleTime of 4000 is 0.1 s.
    const int64_t deviceNs = static_cast<int64_t>(record.sampleTime) * 25000;
    EXPECT_EQ(deviceNs % 1'000'000, 0);  // on the 1 kHz grid of the sequence's clock
    const sim::HidSample expected = sim::ImuSampleAt(
        *sequence->Sequence().trajectory, deviceNs * 1e-9, deviceNs, sequence->ImuErrors());
    const std::vector<uint8_t> encoded = sim::EncodeHidReport(expected, 2);
    // The match is byte for byte, leaving out only the ID byte.
    EXPECT_EQ(std::memcmp(encoded.data() + 1, buffer + 1, 43), 0)
        << "sample at " << deviceNs << " ns";
    ++checked;
  }
  ::close(hid);
  // Without this count, a device that sent nothing would pass with no comparison made.
  EXPECT_EQ(checked, 20);

  // Camera: 60 frames/s, parity alternating; each even frame the sequence at its host time, each
  // odd frame (the controllers' short exposure) uniformly dark.
  const int cam = Connect(sim.dir + "/video0.sock", SOCK_STREAM);
  ASSERT_GE(cam, 0);
  fsp::Header h{};
  std::vector<uint8_t> payload;
  ASSERT_TRUE(ReadMessage(cam, &h, &payload));
  ASSERT_EQ(h.type, fsp::kCapabilities);
  fsp::FormatEntry chosen{};
  // The camera speaks first with its formats; the first entry is sent back unchanged as the
  // selection before any frame is read.
  std::memcpy(&chosen, payload.data(), sizeof chosen);
  const fsp::Header select = fsp::MakeHeader(fsp::kSelect, sizeof chosen);
  ASSERT_EQ(::send(cam, &select, sizeof select, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof select));
  ASSERT_EQ(::send(cam, &chosen, sizeof chosen, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof chosen));
  const int w = 640, hgt = 480;
  std::vector<uint8_t> left(w * hgt), right(w * hgt), expectedLeft(w * hgt), expectedRight(w * hgt);
  uint32_t previousNumber = 0;
  for (int f = 0; f < 4; ++f) {
    ASSERT_TRUE(ReadMessage(cam, &h, &payload));
    // Taken once the whole frame is in, so it is an upper bound for the frame's host time.
    const int64_t receivedNs = platform::MonotonicNowNs();
    ASSERT_EQ(h.type, fsp::kFrame);
    ASSERT_EQ(payload.size(), static_cast<size_t>(w * hgt * 2));
    // Rows are 1280 bytes, left image then right, so the last row starts at 479 * 1280. Its bytes
    // 2-3 hold the time code and 4-7 the frame number, both high byte first.
    const uint8_t* last = &payload[static_cast<size_t>(hgt - 1) * w * 2];
    const uint16_t timeCode = static_cast<uint16_t>(last[2] << 8 | last[3]);
    const uint32_t number =
        static_cast<uint32_t>(last[4]) << 24 | last[5] << 16 | last[6] << 8 | last[7];
    if (f > 0) {
      // A frame whose rendering missed its slot is dropped (as a loaded machine may force), so
      // numbers only rise.
      EXPECT_GT(number, previousNumber);
    }
    previousNumber = number;
    for (int y = 0; y < hgt; ++y) {
      std::memcpy(&left[static_cast<size_t>(y) * w], &payload[static_cast<size_t>(y) * w * 2], w);
      std::memcpy(&right[static_cast<size_t>(y) * w], &payload[static_cast<size_t>(y) * w * 2 + w],
                  w);
    }
    // The frame's host time from its 125 us time code (it wraps every 8.192 s): the latest
    // time with that code before the frame arrived.
    const int64_t unit = 125000, wrap = unit * 65536;
    // The doubled modulo turns a negative difference into the age in units. With receivedNs / unit
    // = 10 and code 65530, -65520 becomes 16, so the frame is 2 ms old. The part of receivedNs
    // below one unit stays in the result.
    int64_t hostNs = receivedNs - ((receivedNs / unit - timeCode) % 65536 + 65536) % 65536 * unit;
    if (hostNs > receivedNs) hostNs -= wrap;
    const double t = (hostNs - startNs) * 1e-9;
    ASSERT_GT(t, 0.0);
    if (number % 2 == 1) {
      // (The last row carries the time code and the frame number.)
      const auto dark = [&](const std::vector<uint8_t>& image) {
        return std::all_of(image.begin(), image.end() - w,
                           [&](uint8_t v) { return v == image[0]; }) &&
               image[0] < 16;
      };
      EXPECT_TRUE(dark(left) && dark(right)) << "frame " << number;
      continue;
    }
    // Rendering at t with the received number reproduces the noise, so what remains is mainly the
    // error of t.
    sequence->Renderer()->Render(sequence->Sequence().trajectory->At(t), number, false,
                                 expectedLeft.data(), expectedRight.data());
    // Same noise (keyed by the frame number); the time code is 125 us coarse.
    double diffLeft = 0, diffRight = 0;
    // The bytes are promoted to int, so differences do not wrap. The last row is included: the six
    // time code and number bytes can add at most 6 * 255 / 307200, about 0.005, to the left mean.
    for (size_t i = 0; i < left.size(); ++i) {
      diffLeft += std::abs(left[i] - expectedLeft[i]);
      diffRight += std::abs(right[i] - expectedRight[i]);
    }
    diffLeft /= static_cast<double>(left.size());
    diffRight /= static_cast<double>(right.size());
    std::printf(
        "[ info ] frame %u (parity %u) at %.3f s: mean |difference| %.3f / %.3f grey levels\n",
        number, number % 2, t, diffLeft, diffRight);
    EXPECT_LT(diffLeft, 1.0);
    EXPECT_LT(diffRight, 1.0);
  }
  ::close(cam);
}

TEST(SimulatorTrajectory, UnknownTrajectoryIsRefused) {
  const std::string dir = MakeTempSubdir("sim-bad-trajectory");
  const std::string log = dir + "/out.txt";
  // Run through the shell so that both output streams land in the log. The log lies in dir itself,
  // which exists before the simulator starts.
  const std::string command = "'" + BuildBinDir() + "/orvel-sim' --dir '" + dir +
                              "/sim' --only hid --trajectory room-run >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  // The exit code has a meaning only if the process ended normally, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("unknown trajectory \"room-run\""), std::string::npos) << text;
  // The ready file is what a caller waits for, so a refused start must not leave one.
  EXPECT_FALSE(std::filesystem::exists(dir + "/sim/ready"));
}

}  // namespace
}  // namespace orvel::test
