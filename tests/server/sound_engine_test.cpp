// Button feedback sounds: the RIFF walk on crafted files, the embedded sounds, and the sound
// engine against a private PulseAudio daemon (recorded on its output's monitor).
#include "lumoralinkserver/sound_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "device_api.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/run_feedback.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/sound_resources.h"
#include "lumoralinkserver/wave_riff.h"
#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "tests/common/private_pulse.h"
#include "tests/common/sink_recorder.h"
#include "tests/common/test_env.h"

namespace {

using orvel::server::OrvelXAudio;
using orvel::server::ParseWave;
using orvel::test::SinkRecorder;
using Bytes = std::vector<uint8_t>;

// Appends the value low byte first, as RIFF stores numbers: 48000 (0xBB80) becomes 80 BB 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// A non-zero sizeField replaces the true body size in the header, which lets a case claim more
// bytes than it has. With pad false an odd body goes without the zero byte that keeps the next
// chunk at an even offset.
Bytes Chunk(const char* id, const Bytes& body, bool pad = true, uint32_t sizeField = 0) {
  Bytes b(id, id + 4);
  Put32(b, sizeField ? sizeField : uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && body.size() % 2) b.push_back(0);
  return b;
}
// Builds a mono, 48000 Hz, 16-bit format body: 96000 bytes per second and 2 bytes per sample
// frame. The length can cut it short (14 loses the bits per sample) or extend it; from 18 on, the
// extra size field holds 0x1122, so a test can tell whether it was read.
Bytes Fmt(uint16_t tag = 1, size_t length = 16) {
  Bytes b = {uint8_t(tag), uint8_t(tag >> 8), 1, 0};
  Put32(b, 48000);
  Put32(b, 96000);
  b.insert(b.end(), {2, 0, 16, 0});
  if (length >= 18) b.insert(b.end(), {0x22, 0x11});
  b.resize(length, 0);
  return b;
}
Bytes Wave(const std::vector<Bytes>& chunks) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b = {'R', 'I', 'F', 'F'};
  // The RIFF size covers the WAVE tag and the chunks, but not the 8 bytes of this header itself.
  Put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(WaveRiffTest, ChunkWalk) {
  const Bytes samples(20, 0x11);
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
    size_t sampleBytes = 0;
  };
  // The smallest file with both chunks: 12 bytes of RIFF header, 8 + 16 for the format and 8 for
  // an empty data chunk make 44.
  Bytes exact44 = Wave({Chunk("fmt ", Fmt()), Chunk("data", {})});
  Bytes short43 = exact44;
  short43.pop_back();
  Bytes notWave = Wave({Chunk("fmt ", Fmt()), Chunk("data", samples)});
  // Offset 8 is the W of WAVE, behind the RIFF tag and the size.
  notWave[8] = 'X';
  // Sizes are chosen at the edges of the walk. Without its pad byte, a 27-byte chunk makes a walk
  // that rounds up to 28 land one byte inside the next header. The size 0xFFFFFFF9, rounded up to
  // even and added to the 8 header bytes, would wrap to 2 in 32 bits and lead the walk back into
  // the same chunk. A bad size is tolerated only once both needed chunks have been found.
  const std::vector<Case> cases = {
      {"all four chunks",
       Wave({Chunk("JUNK", Bytes(28)), Chunk("fmt ", Fmt()), Chunk("data", samples),
             Chunk("iXML", Bytes(7, 'x'))}),
       true, 20},
      {"odd chunk padded to even",
       Wave({Chunk("JUNK", Bytes(27)), Chunk("fmt ", Fmt()), Chunk("data", samples)}), true, 20},
      {"odd chunk without its pad byte",
       Wave({Chunk("JUNK", Bytes(27), false), Chunk("fmt ", Fmt()), Chunk("data", samples)}),
       false},
      {"data before fmt", Wave({Chunk("data", samples), Chunk("fmt ", Fmt())}), true, 20},
      {"odd data at the very end", Wave({Chunk("fmt ", Fmt()), Chunk("data", Bytes(21, 1), false)}),
       true, 21},
      {"fmt of 18 bytes", Wave({Chunk("fmt ", Fmt(1, 18)), Chunk("data", samples)}), true, 20},
      {"short fmt", Wave({Chunk("fmt ", Fmt(1, 14)), Chunk("data", samples)}), false},
      {"not PCM", Wave({Chunk("fmt ", Fmt(3)), Chunk("data", samples)}), false},
      {"no data", Wave({Chunk("fmt ", Fmt()), Chunk("JUNK", samples)}), false},
      {"data past the end", Wave({Chunk("fmt ", Fmt()), Chunk("data", samples, true, 21)}), false},
      {"size field near 4 GiB",
       Wave({Chunk("JUNK", samples, true, 0xFFFFFFF9u), Chunk("fmt ", Fmt()),
             Chunk("data", samples)}),
       false},
      {"chunk past the end after both",
       Wave({Chunk("fmt ", Fmt()), Chunk("data", samples), Chunk("iXML", samples, true, 999)}),
       true, 20},
      {"44 bytes", exact44, true, 0},
      {"43 bytes", short43, false},
      {"not WAVE", notWave, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wave = ParseWave(c.file);
    // Fatal on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(wave.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(wave->samples.size(), c.sampleBytes);
    EXPECT_EQ(wave->format.formatTag, 1);
    EXPECT_EQ(wave->format.samplesPerSec, 48000u);
    EXPECT_EQ(wave->format.blockAlign, 2);
  }
  // The 18-byte format has to deliver its extra size; the 16-byte ones have no such field.
  EXPECT_EQ(ParseWave(Wave({Chunk("fmt ", Fmt(1, 18)), Chunk("data", samples)}))->format.extraSize,
            0x1122);
}

TEST(WaveRiffTest, EmbeddedSoundsAreMonoPcmOfTheirLengths) {
  const std::pair<int, double> sounds[] = {{103, 1.174}, {104, 0.978}, {105, 0.662}};
  for (auto [number, seconds] : sounds) {
    SCOPED_TRACE(number);
    auto wave = ParseWave(orvel::server::FindSoundResource(number));
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->format.channels, 1);
    EXPECT_EQ(wave->format.samplesPerSec, 48000u);
    EXPECT_EQ(wave->format.bitsPerSample, 16);
    // Seconds to samples to bytes: 1.174 s is 56352 samples, or 112704 bytes. Rounding absorbs the
    // inexact product of the decimal fraction.
    EXPECT_EQ(wave->samples.size(), size_t(std::lround(seconds * 48000)) * 2);
  }
  EXPECT_TRUE(orvel::server::FindSoundResource(106).empty());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test has its own daemon with the null output "orvel_null".
class SoundEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, so it must work without
    // pulse_ or a log path.
    if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
    pulse_ = std::make_unique<orvel::test::PrivatePulse>();
    ASSERT_TRUE(pulse_->Start());
    logPath_ = orvel::test::MakeTempSubdir("sound") + "/server.log";
    orvel::server::SetServerLogFilePath(logPath_);
    SetAudioPreview(true);
  }
  void TearDown() override {
    SetAudioPreview(false);
    orvel::server::SetServerLogFilePath("");
  }
  static void SetAudioPreview(bool on) {
    // Reads all the settings and writes them back with one field changed, so the others keep their
    // values.
    orvel::server::HmdSettings s = orvel::server::GetHmdSettings();
    s.audioPreview = on;
    orvel::server::SetHmdSettings(s);
  }
  // The length in ms of the sound recorded from sample `from` on (-1: none).
  static double RecordedMs(SinkRecorder& recorder, size_t from) {
    // Sound counts as over after 300 ms of quiet, so a longer gap inside a sound would cut the
    // measurement short. The -1 for no sound lies far outside every tolerance used here.
    if (!recorder.WaitSoundEnded(from, 300, 10000)) return -1;
    size_t first = 0, last = 0;
    recorder.LoudStretch(from, &first, &last);
    return (last - first) * 1000.0 / SinkRecorder::kRate;
  }

  std::unique_ptr<orvel::test::PrivatePulse> pulse_;
  std::string logPath_;
};

TEST_F(SoundEngineTest, SoundsPlayOnTheDefaultOutputAndFollowItsChanges) {
  SinkRecorder first("orvel_null");
  ASSERT_TRUE(first.WaitRecording());
  OrvelXAudio engine;
  ASSERT_TRUE(engine.Open());
  EXPECT_EQ(engine.MasteringSink(), "orvel_null");

  // Taken before the sound starts, so that its first loud sample cannot fall ahead of the searched
  // range.
  size_t from = first.Size();
  engine.PlayButtonSound(105);
  EXPECT_NEAR(RecordedMs(first, from), 662, 30);

  // A new default output: the next sound rebuilds the output and plays there.
  const char* load[] = {"load-module", "module-null-sink", "sink_name=orvel_second", nullptr};
  const char* makeDefault[] = {"set-default-sink", "orvel_second", nullptr};
  ASSERT_EQ(orvel::test::Pactl(load), 0);
  ASSERT_EQ(orvel::test::Pactl(makeDefault), 0);
  // The news of the new default arrives some time after pactl returns; playing earlier could still
  // use the old output.
  ASSERT_TRUE(orvel::test::WaitFor([&] { return engine.DeviceChanged(); }, 10000));
  SinkRecorder second("orvel_second");
  ASSERT_TRUE(second.WaitRecording());
  // Taken anew, since the recording of the first output already holds sound 105.
  from = first.Size();
  const size_t fromSecond = second.Size();
  engine.PlayButtonSound(104);
  EXPECT_EQ(engine.MasteringSink(), "orvel_second");
  EXPECT_NEAR(RecordedMs(second, fromSecond), 978, 30);
  size_t a = 0, b = 0;
  // Checked after the second output's sound has ended, so the whole playing time has passed in
  // which the first could have received it.
  EXPECT_FALSE(first.LoudStretch(from, &a, &b));

  // Audio preview off: silent.
  SetAudioPreview(false);
  engine.PlayButtonSound(104);
  // Read right after the call: a suppressed sound must not even be started.
  EXPECT_EQ(engine.SoundsInFlight(), 0);
  engine.Close();
  EXPECT_EQ(engine.SoundsInFlight(), 0);
}

TEST_F(SoundEngineTest, CloseWaitsForTheSoundsStillPlaying) {
  OrvelXAudio engine;
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(engine.PlaySoundResource(104, 1.0f));
  // Started while the first still plays, so that two sounds overlap and Close has more than one to
  // wait for.
  ASSERT_TRUE(engine.PlaySoundResource(104, 0.5f));
  EXPECT_EQ(engine.SoundsInFlight(), 2);
  engine.Close();
  EXPECT_EQ(engine.SoundsInFlight(), 0);
  // Each ended by its drain, not by the clean-up's time limit.
  EXPECT_EQ(ReadFile(logPath_).find("did not end"), std::string::npos) << ReadFile(logPath_);
  EXPECT_EQ(engine.MasteringSink(), "");
  // Closed: sounds are skipped.
  EXPECT_FALSE(engine.PlaySoundResource(104, 1.0f));
  // Closing an engine that is already closed has to be harmless.
  engine.Close();
}

TEST_F(SoundEngineTest, VanishedServerEndsTheSoundsWithoutHanging) {
  OrvelXAudio engine;
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(engine.PlaySoundResource(103, 1.0f));
  pulse_.reset();  // the daemon ends in the middle of the sound
  EXPECT_TRUE(orvel::test::WaitFor([&] { return engine.SoundsInFlight() == 0; }, 5000));
  EXPECT_TRUE(orvel::test::WaitFor([&] { return engine.DeviceChanged(); }, 5000));
  engine.PlayButtonSound(104);  // rebuild fails: nothing plays, nothing hangs
  EXPECT_EQ(engine.SoundsInFlight(), 0);
  engine.Close();
}

TEST_F(SoundEngineTest, StalledServerDoesNotHoldTheCleanUpBeyondTheSoundsLength) {
  OrvelXAudio engine;
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(engine.PlaySoundResource(105, 1.0f));
  pulse_->Pause(true);  // the end of the sound is never reported
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(orvel::test::WaitFor([&] { return engine.SoundsInFlight() == 0; }, 15000));
  // 0.662 s of sound plus the margin, well before the server would answer again.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_NE(ReadFile(logPath_).find("Sound 105 did not end in time; stopped."), std::string::npos);
  engine.Close();  // still stalled: close returns too
  pulse_->Pause(false);
}

TEST_F(SoundEngineTest, DamagedResourcePlaysNothingAndIsLoggedOnce) {
  Bytes file = Wave({Chunk("fmt ", Fmt(3)), Chunk("data", Bytes(200, 1))});
  // The span only points into file, which is declared before the engine and so outlives it.
  OrvelXAudio engine([&](int) { return std::span<const uint8_t>(file); });
  ASSERT_TRUE(engine.Open());
  EXPECT_FALSE(engine.PlaySoundResource(104, 1.0f));
  EXPECT_FALSE(engine.PlaySoundResource(104, 1.0f));
  EXPECT_EQ(engine.SoundsInFlight(), 0);
  engine.Close();
  EXPECT_EQ(Count(ReadFile(logPath_), "Sound resource 104 cannot be played."), 1);
}

// No sound server: the engine stays closed and skips sounds; the run's open logs one line and
// goes on.
TEST(SoundEngineNoServer, OpenFailsAndTheRunGoesOn) {
  // Outside the fixture, so this test starts no daemon of its own.
  OrvelXAudio engine;
  EXPECT_FALSE(engine.Open());
  EXPECT_FALSE(engine.EnsureMasteringVoice());
  EXPECT_FALSE(engine.PlaySoundResource(104, 1.0f));
  engine.Close();

  const std::string log = orvel::test::MakeTempSubdir("nosound") + "/server.log";
  orvel::server::SetServerLogFilePath(log);
  // True although no server answers: missing sound must not end the run.
  EXPECT_TRUE(orvel::server::OpenSoundEngine());
  orvel::server::CloseSoundEngine();
  orvel::server::SetServerLogFilePath("");
  EXPECT_EQ(Count(ReadFile(log), "[ERROR]WARNING No sound server: the button sounds are off."), 1);
}

// A volume-up press from the simulated headset's HID stream, read as the VR system thread reads
// it and handed to the button controller: the output's volume rises one step and the rising
// sound plays; with audio preview off only the volume changes.
TEST_F(SoundEngineTest, VolumeUpPressFromTheHeadsetRaisesTheVolumeAndPlaysItsSound) {
  const std::string dir = orvel::test::MakeTempSubdir("hid");
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  // Set before the simulated device starts and the HID is opened, and removed at the end so that
  // later tests do not inherit this tree.
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{dir, sysfs};
  // The largest value means no press yet. Atomic, since the motion callback may run on another
  // thread than the one that sets it.
  std::atomic<int64_t> pressAtNs{INT64_MAX};
  orvel::sim::SimHidDevice::Options options;
  options.epochNs = orvel::platform::MonotonicNowNs();
  options.motion = [&, epoch = options.epochNs](int64_t tNs) {
    orvel::sim::HidSample s;
    const int64_t press = pressAtNs.load();
    // The first comparison has to stay first: while press is INT64_MAX it is false, and the sum
    // that would overflow is not evaluated. A press set 50 ms after the epoch reads as held from
    // 50 ms up to, but not including, 250 ms.
    s.volumeUp = epoch + tNs >= press && epoch + tNs < press + 200'000'000;
    return s;
  };
  orvel::sim::SimHidDevice hid(options);
  std::string error;
  ASSERT_TRUE(hid.Start(context, &error)) << error;
  ASSERT_EQ(olHIDOpen(2), 1);
  ASSERT_EQ(olAudioOpen(), 1);
  olAudioSetVolume(0.5f);
  orvel::server::ResetButtonState();
  ASSERT_TRUE(orvel::server::ButtonSoundEngine().Open());
  SinkRecorder recorder("orvel_null");
  ASSERT_TRUE(recorder.WaitRecording());

  sShmOpenVRDriver record{};
  // The VR system thread's part: every 5 ms the newest button state goes to the controller.
  auto pressAndRelease = [&] {
    // Placed 50 ms ahead, so the controller sees the button released before it goes down.
    pressAtNs = orvel::platform::MonotonicNowNs() + 50'000'000;
    bool up = false, seenPress = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs until a press and its release have both been handed on; the 10 s limit turns a lost
    // press into a false result instead of a hang.
    while (std::chrono::steady_clock::now() < end && !(seenPress && !up)) {
      const int n = olHIDGetDataPolling();
      for (int i = 0; i < n; ++i) {
        sShmHIDPackData data{};
        // The last sample of a batch wins, and up keeps its value when a poll brings nothing, so a
        // held button is not mistaken for a release.
        if (olHIDGetData(i, &data) > 0) up = data.volumeUpButton != 0;
      }
      seenPress = seenPress || up;
      // The 0.005 s passed here matches the sleep of the loop.
      orvel::server::HmdButtonContoller(&record, up, false, false, 0.005f);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seenPress && !up;
  };

  SetAudioPreview(false);
  size_t from = recorder.Size();
  ASSERT_TRUE(pressAndRelease());
  // One step from 0.5. The tolerance is well below the step of 0.01, so a missed or doubled step
  // fails.
  EXPECT_NEAR(olAudioGetVolume(), 0.51f, 0.002f);
  // Longer than the 978 ms of the rising sound, so one played by mistake would be in the recording
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  size_t a = 0, b = 0;
  EXPECT_FALSE(recorder.LoudStretch(from, &a, &b));

  SetAudioPreview(true);
  from = recorder.Size();
  ASSERT_TRUE(pressAndRelease());
  // Counts on from the 0.51 left by the silent press, so the two presses depend on their order.
  EXPECT_NEAR(olAudioGetVolume(), 0.52f, 0.002f);
  EXPECT_NEAR(RecordedMs(recorder, from), 978, 30);

  orvel::server::ButtonSoundEngine().Close();
  olAudioClose();
  olHIDClose();
  hid.Stop();
  unsetenv("ORVEL_SYSFS_ROOT");
}

}  // namespace
