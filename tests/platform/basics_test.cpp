// Clock, names, UTF-8 conversion, folders, the registry substitute and TCP helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/tcp.h"
#include "platform/utf.h"
#include "tests/common/test_env.h"

namespace orvel::platform {
namespace {

TEST(Clock, TestClockSleepAdvancesWithoutWaiting) {
  TestClock clock;
  ScopedClock scoped(clock);
  const int64_t wallBefore = GetClock().WallNowNs();
  const int64_t before = MonotonicNowNs();
  GetClock().SleepMs(600000);  // ten minutes
  EXPECT_EQ(clock.NowNs(), 1'000'000'000 + 600000LL * 1'000'000);
  EXPECT_EQ(GetClock().WallNowNs() - wallBefore, 600000LL * 1'000'000);
  EXPECT_LT(MonotonicNowNs() - before,
            60'000'000'000);  // far from the ten minutes, even on a busy machine
  EXPECT_EQ(clock.SleepCount(), 1);
}

TEST(Clock, ScopedClockRestoresSystemClock) {
  {
    TestClock clock(5);
    ScopedClock scoped(clock);
    EXPECT_EQ(GetClock().NowNs(), 5);
  }
  EXPECT_GT(GetClock().NowNs(), 1000);
}

TEST(Names, PrefixIsValidatedAndApplied) {
  struct Case {
    const char* prefix;
    bool ok;
  } cases[] = {{"", true},        {"t1_a.b-c", true},    {"has/slash", false},
               {"sp ace", false}, {"semi;colon", false}, {"ünï", false}};
  const std::string saved = std::getenv("ORVEL_SHM_PREFIX");
  for (const auto& c : cases) {
    setenv("ORVEL_SHM_PREFIX", c.prefix, 1);
    std::string error;
    auto name = ShmObjectName("orvelhmd_mmap_left", &error);
    EXPECT_EQ(name.has_value(), c.ok) << c.prefix;
    if (c.ok)
      EXPECT_EQ(*name, std::string("/") + c.prefix + "orvelhmd_mmap_left");
    else
      EXPECT_FALSE(error.empty());
  }
  setenv("ORVEL_SHM_PREFIX", std::string(65, 'a').c_str(), 1);
  EXPECT_FALSE(ShmObjectName("x"));
  setenv("ORVEL_SHM_PREFIX", saved.c_str(), 1);
  EXPECT_FALSE(ShmObjectName("a/b"));
  EXPECT_FALSE(ShmObjectName(""));
}

TEST(Utf, RoundTripsAndReplacesBadInput) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE";  // café € 🎮
  std::wstring wide = Utf8ToWide(text);
  EXPECT_EQ(wide, L"caf\u00E9 \u20AC \U0001F3AE");
  EXPECT_EQ(WideToUtf8(wide), text);

  struct Case {
    std::string in;
    std::wstring out;
  } bad[] = {
      {"\xFF", L"\uFFFD"},                                // never valid
      {"a\xC3", L"a\uFFFD"},                              // cut sequence
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : bad) EXPECT_EQ(Utf8ToWide(c.in), c.out);
  std::wstring badWide = {wchar_t(0xD800), wchar_t(0x110000), L'x'};
  EXPECT_EQ(WideToUtf8(badWide), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(Utf, TruncateNeverCutsASequence) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "c";  // a b € c
  EXPECT_EQ(TruncateUtf8(s, 10), s);
  EXPECT_EQ(TruncateUtf8(s, 2), "ab");
  EXPECT_EQ(TruncateUtf8(s, 3), "ab");
  EXPECT_EQ(TruncateUtf8(s, 4), "ab");
  EXPECT_EQ(TruncateUtf8(s, 5), "ab\xE2\x82\xAC");
}

TEST(Folders, DocumentsFollowUserDirs) {
  EXPECT_EQ(DocumentsDir(), HomeDir() + "/Documents");
  std::ofstream(ConfigDir() + "/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(DocumentsDir(), HomeDir() + "/Docs");
  EXPECT_EQ(StateDir(), test::TempDir() + "/state");
}

TEST(Registry, ValuesRoundTripWithTypes) {
  const std::string key = "Software\\OrvelCorporation\\LumoraLink";
  EXPECT_FALSE(Registry::GetString(key, "UserDataPath"));
  ASSERT_TRUE(Registry::SetString(key, "UserDataPath", "/data/LumoraLink"));
  ASSERT_TRUE(Registry::SetDword(key, "Count", 7));
  EXPECT_EQ(Registry::GetString(key, "UserDataPath"), "/data/LumoraLink");
  EXPECT_EQ(Registry::GetDword(key, "Count"), 7u);
  // Wrong type is rejected rather than converted.
  EXPECT_FALSE(Registry::GetDword(key, "UserDataPath"));
  EXPECT_FALSE(Registry::GetString(key, "Count"));
  EXPECT_TRUE(
      std::filesystem::exists(ConfigDir() + "/Software/OrvelCorporation/LumoraLink/registry.json"));

  setenv("ORVEL_TEST_ROOT", "/root/x", 1);
  ASSERT_TRUE(Registry::SetExpandString(key, "Expand", "%ORVEL_TEST_ROOT%/y"));
  EXPECT_EQ(Registry::GetString(key, "Expand"), "/root/x/y");
}

TEST(Registry, WritersOfOneKeyKeepEachOthersValues) {
  const std::string key = "Software\\Orvel\\Shared";
  ASSERT_TRUE(Registry::SetString(key, "Keep", "kept"));
  // Several writers at once, each changing its own value of the same key.
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&key, t] {
      for (uint32_t i = 1; i <= 20; ++i) Registry::SetDword(key, "W" + std::to_string(t), i);
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(Registry::GetDword(key, "W" + std::to_string(t)), 20u) << t;
  // A text that is not UTF-8 is refused, and nothing stored before is lost.
  EXPECT_FALSE(Registry::SetString(key, "Bad", "\xff\xfe"));
  EXPECT_EQ(Registry::GetString(key, "Keep"), "kept");
  EXPECT_FALSE(Registry::GetString(key, "Bad"));
}

TEST(Registry, BadKeysAndFilesReadAsMissing) {
  EXPECT_FALSE(Registry::KeyFile("Software\\..\\..\\etc"));
  EXPECT_FALSE(Registry::SetString("a\\b/c", "v", "x"));
  EXPECT_FALSE(Registry::KeyFile(""));
  const std::string key = "Software\\Broken";
  auto file = Registry::KeyFile(key);
  ASSERT_TRUE(file);
  MakeDirs(std::filesystem::path(*file).parent_path().string());
  std::ofstream(*file) << "{ not json";
  EXPECT_FALSE(Registry::GetString(key, "x"));
  // Writing over a malformed file starts a fresh object.
  EXPECT_TRUE(Registry::SetDword(key, "x", 1));
  EXPECT_EQ(Registry::GetDword(key, "x"), 1u);
}

}  // namespace
}  // namespace orvel::platform

// A socket bound to a loopback port and dialling that same port completes a simultaneous open with
// itself, as a client retrying a port in the ephemeral range may; a real connection is not taken
// for one.
TEST(Tcp, ASocketJoinedToItselfIsTold) {
  auto loopback = [](uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  const int self = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(self, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(self, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
  EXPECT_TRUE(orvel::platform::ConnectedToItself(self));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in l = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  len = sizeof l;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&l), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  EXPECT_FALSE(orvel::platform::ConnectedToItself(client));
  EXPECT_FALSE(orvel::platform::ConnectedToItself(listener)) << "not connected at all";
  EXPECT_FALSE(orvel::platform::ConnectedToItself(-1));
  for (int fd : {listener, client}) ::close(fd);

  // Let go at once, the port is free for a service's listening socket straight away; an orderly
  // close of a socket joined to itself would hold it in TIME_WAIT for a minute.
  orvel::platform::CloseAtOnce(self);
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(service, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(service, 1), 0);
  ::close(service);
}

// What the kernel's tables say listens where a dial to 127.0.0.1 goes: not a socket that is only
// bound, nor a listener on another loopback address.
TEST(Tcp, ListenersOnTheLoopbackPortAreSeen) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool listen;
    bool seen;
  } cases[] = {
      {"127.0.0.1 listening", AF_INET, "127.0.0.1", true, true},
      {"any address listening", AF_INET, "0.0.0.0", true, true},
      {"IPv6 any address listening", AF_INET6, "::", true, true},
      {"127.0.0.2 listening", AF_INET, "127.0.0.2", true, false},
      {"127.0.0.1 only bound", AF_INET, "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &in.sin_addr), 1);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6.sin6_addr), 1);
      len = sizeof in6;
    }
    // The other loopback address gets a port held on 127.0.0.1 (bound, not listening), so that no
    // other program's listener can be there.
    int guard = -1;
    if (std::string(c.address) == "127.0.0.2") {
      guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in g{};
      g.sin_family = AF_INET;
      g.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t glen = sizeof g;
      ASSERT_EQ(::bind(guard, reinterpret_cast<sockaddr*>(&g), glen), 0);
      ASSERT_EQ(::getsockname(guard, reinterpret_cast<sockaddr*>(&g), &glen), 0);
      reinterpret_cast<sockaddr_in&>(a).sin_port = g.sin_port;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    if (c.listen) ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                                    : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    EXPECT_EQ(orvel::platform::LoopbackPortListens(port), c.seen);
    ::close(fd);
    if (guard >= 0) ::close(guard);
  }
}
