// Audio endpoint control: the controller against a fake sound server, and the olAudio exports
// against a private PulseAudio daemon with a null sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_endpoint_control.h"
#include "device_api.h"
#include "tests/common/fake_audio_backend.h"
#include "tests/common/private_pulse.h"
#include "tests/common/test_env.h"

// Checks volume, mute and endpoint lookup at two levels: AudioEndpointControl over a fake server,
// then the olAudio exports with no server and with a private PulseAudio daemon. In the controller
// tests the backend works on the test's own FakeServer, so a test changes server state directly
// and reads back what the controller wrote. That server is declared before the controller, so it
// outlives it. A device change takes effect in two steps: a notification marks it, and the next
// volume or mute call looks the endpoint up again.
extern char** environ;

namespace {

using orvel::test::FakeBackend;
using orvel::test::FakeServer;

// Leaves the default indexes as FakeServer sets them; the tests then see "speakers" as the default
// output. The microphone wanted by name is second in the list, so picking the first source would
// give the wrong id.
FakeServer TwoSinks() {
  FakeServer s;
  s.sinks = {{"speakers", "Speakers", 2}, {"headset", "Lumora R7 Audio", 2}};
  s.sources = {{"webcam", "Webcam Microphone", 1},
               {"mic", "Microphone (Lumora R7 Audio)", 1},
               {"lower", "lumora r7 mic", 1}};
  // The two levels differ, so a volume reading also tells which sink answered.
  s.volume = {{"speakers", 0.5f}, {"headset", 0.25f}};
  return s;
}

TEST(AudioEndpointControl, VolumeClampsAndUnmutes) {
  FakeServer s = TwoSinks();
  AudioEndpointControl c(std::make_unique<FakeBackend>(s));
  ASSERT_TRUE(c.Open());
  struct Case {
    float in, stored;
  };
  for (const Case& k : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.3f, 0.3f}}) {
    // Muting again in each round proves that this round's SetVolume cleared the mute, even when
    // the stored level is 0.
    c.SetMute(1);
    EXPECT_EQ(c.GetMute(), 1);
    c.SetVolume(k.in);
    EXPECT_FLOAT_EQ(s.volume["speakers"], k.stored);
    EXPECT_FLOAT_EQ(c.GetVolume(), k.stored);
    EXPECT_EQ(c.GetMute(), 0);
  }
}

TEST(AudioEndpointControl, MicrophoneByCaseSensitiveName) {
  FakeServer s = TwoSinks();
  AudioEndpointControl c(std::make_unique<FakeBackend>(s));
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Microphone());
  EXPECT_EQ(c.Microphone()->id, "mic");
  // Two source names hold these letters in another case, so a match that ignored case would find
  // one here.
  EXPECT_FALSE(c.FindCaptureEndpointByName(L"LUMORA"));
  EXPECT_EQ(c.FindCaptureEndpointByName(L"lumora r7")->id, "lower");
  EXPECT_EQ(c.FindCaptureEndpointByName(L"")->id, "webcam");  // empty text: the first
  // Without the headset, the default capture endpoint.
  s.sources.erase(s.sources.begin() + 1);
  // After the erase the list is webcam, lower, so index 1 is "lower". Its lowercase name does not
  // match the headset's, which leaves the default endpoint as the reason it is chosen.
  s.defaultSource = 1;
  c.MarkChanged();
  // The volume call is what acts on the mark; the microphone is read after it.
  c.GetVolume();
  EXPECT_EQ(c.Microphone()->id, "lower");
}

TEST(AudioEndpointControl, DeviceChangeResolvesOnceOnNextCall) {
  FakeServer s = TwoSinks();
  AudioEndpointControl c(std::make_unique<FakeBackend>(s));
  ASSERT_TRUE(c.Open());
  ASSERT_NE(s.client, nullptr);
  EXPECT_FLOAT_EQ(c.GetVolume(), 0.5f);
  // Later checks compare against this count, so the lookups made by opening do not matter.
  const int lookups = s.renderLookups;
  // The headset becomes the default output; the server reports it on its own thread, twice.
  s.defaultSink = 1;
  // Joining before the checks means all three callbacks have returned, and the counter is not read
  // while the other thread runs.
  std::thread([&] {
    s.client->OnDeviceAdded();
    s.client->OnDefaultDeviceChanged();
    s.client->OnPropertyValueChanged();
  }).join();
  EXPECT_EQ(s.renderLookups, lookups);  // nothing resolved on the server's thread
  EXPECT_FLOAT_EQ(c.GetVolume(), 0.25f);
  // Three notifications cost one lookup, and the mute call below adds none because the change has
  // been dealt with.
  EXPECT_EQ(s.renderLookups, lookups + 1);
  c.GetMute();
  EXPECT_EQ(s.renderLookups, lookups + 1);
  c.Close();
  // Closing unregisters the callback object, so the server holds no pointer to a closed
  // controller.
  EXPECT_EQ(s.client, nullptr);
}

TEST(AudioEndpointControl, NoOutputOrNoServer) {
  FakeServer s = TwoSinks();
  s.defaultSink = -1;
  AudioEndpointControl c(std::make_unique<FakeBackend>(s));
  // A reachable server without a default output still opens. Setters then do nothing, volume reads
  // -1 and mute reads 0.
  ASSERT_TRUE(c.Open());
  c.SetVolume(0.9f);
  c.SetMute(1);
  EXPECT_FLOAT_EQ(c.GetVolume(), -1.0f);
  EXPECT_EQ(c.GetMute(), 0);
  // The empty map shows that the mute request reached no sink, not even under an empty name.
  EXPECT_TRUE(s.muted.empty());

  FakeServer gone = TwoSinks();
  gone.reachable = false;
  AudioEndpointControl d(std::make_unique<FakeBackend>(gone));
  EXPECT_FALSE(d.Open());
  EXPECT_FLOAT_EQ(d.GetVolume(), -1.0f);
}

TEST(AudioExports, WithoutServerStayNeutral) {
  // The test's private runtime folder has no sound server.
  EXPECT_EQ(olAudioOpen(), 0);
  // The export reports -1 for mute without a server, unlike the controller's 0 when just the
  // output is absent.
  EXPECT_EQ(olAudioGetMute(), -1);
  EXPECT_FLOAT_EQ(olAudioGetVolume(), -1.0f);
  olAudioSetVolume(0.5f);
  olAudioSetMute(1);
  EXPECT_EQ(olAudioClose(), 0);
}

TEST(AudioExports, RoundTripOnPrivatePulseAudio) {
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  orvel::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.Start());
  // Opening is retried until it succeeds or the wait runs out, so the first attempt may come too
  // early.
  ASSERT_TRUE(orvel::test::WaitFor(
      [] {
        if (olAudioOpen() == 1) return true;
        return false;
      },
      30000));
  olAudioSetVolume(0.4f);
  // PulseAudio stores volumes as integers, so 0.4 comes back with a small rounding error.
  EXPECT_NEAR(olAudioGetVolume(), 0.4f, 0.001f);
  EXPECT_EQ(olAudioGetMute(), 0);
  olAudioSetMute(1);
  EXPECT_EQ(olAudioGetMute(), 1);
  olAudioSetVolume(1.5f);
  EXPECT_NEAR(olAudioGetVolume(), 1.0f, 0.001f);
  EXPECT_EQ(olAudioGetMute(), 0);
  // A new output becomes the default: the next call reports its level.
  const char* load[] = {"load-module", "module-null-sink", "sink_name=orvel_second", nullptr};
  const char* volume[] = {"set-sink-volume", "orvel_second", "20%", nullptr};
  const char* makeDefault[] = {"set-default-sink", "orvel_second", nullptr};
  // The new sink gets its 20% before it becomes the default, so the reading moves from 1.0 to 0.2
  // with no other level between.
  ASSERT_EQ(orvel::test::Pactl(load), 0);
  ASSERT_EQ(orvel::test::Pactl(volume), 0);
  ASSERT_EQ(orvel::test::Pactl(makeDefault), 0);
  // The change notice arrives asynchronously, hence polling instead of a single read.
  EXPECT_TRUE(
      orvel::test::WaitFor([] { return std::abs(olAudioGetVolume() - 0.2f) < 0.001f; }, 20000));
  EXPECT_EQ(olAudioClose(), 1);
  EXPECT_EQ(olAudioClose(), 0);
}

}  // namespace
