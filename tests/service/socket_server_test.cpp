// The command socket server over real loopback TCP: per-connection framing, loopback-only binding,
// slow and vanished clients, and a prompt stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/local_socket_server.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

namespace tamo {
namespace {

using orvel::test::WaitFor;
using test::TcpClient;

// Echoes every chunk back to its sender, so the tests see what reached the server.
class EchoServer {
 public:
  EchoServer() {
    server.SetCloseCallback([this](int32_t) { ++closed; });
    ok = server.Initialize(
        "127.0.0.1",
        [this](int32_t socket, const char* data, int32_t length) {
          server.SendTo(uint64_t(socket), data, uint64_t(length));
        },
        [this](int32_t) { ++accepted; }, 0);
  }
  LocalSocketServer server;
  bool ok = false;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

TEST(LocalSocketServer, ServesClientsAndDropsVanishedOnes) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  ASSERT_NE(echo.server.Port(), 0);
  TcpClient a("127.0.0.1", echo.server.Port());
  TcpClient b("127.0.0.1", echo.server.Port());
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_TRUE(WaitFor([&] { return echo.server.ClientCount() == 2; }, 10000));
  auto reply = a.Request(5, 1, "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");

  b.Close();
  ASSERT_TRUE(WaitFor([&] { return echo.closed == 1; }, 10000));
  EXPECT_EQ(echo.server.ClientCount(), 1u);
  EXPECT_TRUE(a.Request(6, 2, "{}"));  // the others go on
}

TEST(LocalSocketServer, ListensOnLoopbackOnly) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  TcpClient other("127.0.0.2", echo.server.Port());
  EXPECT_FALSE(other.Connected());
  EXPECT_EQ(other.Error(), ECONNREFUSED);
}

// A client that stops reading neither blocks the thread that raises events nor delays the other
// clients; once it has more unread data than the server keeps, it is dropped.
TEST(LocalSocketServer, SlowClientBlocksNobody) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  TcpClient slow("127.0.0.1", echo.server.Port());
  TcpClient fast("127.0.0.1", echo.server.Port());
  ASSERT_TRUE(WaitFor([&] { return echo.server.ClientCount() == 2; }, 10000));

  const std::string body(60000, 'e');
  auto event = BuildPacket(kEventDeviceState, 0, body.data(), body.size());
  // Events of 60 kB are raised until the slow client is dropped. How much it takes before that
  // is the server's outbox plus whatever the kernel buffers for the connection, and the kernel's
  // share depends on the machine's socket buffer limits; the bound is far beyond any of them.
  constexpr int kMaxEvents = 2000;
  std::atomic<int> raised{0};
  std::atomic<bool> producing{true};
  std::atomic<size_t> fastBytes{0};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      if (!producing && fastBytes >= size_t(raised) * event.size()) break;
      pollfd pfd{fast.Fd(), POLLIN, 0};
      const int ready = poll(&pfd, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = recv(fast.Fd(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      fastBytes += size_t(n);
    }
  });
  // Each event is raised once the fast client has the one before, so the fast client never falls
  // behind by more than one event however loaded the machine is, while the slow one takes none.
  std::thread producer([&] {
    for (int i = 0; i < kMaxEvents && echo.closed == 0; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (fastBytes < size_t(i) * event.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      echo.server.SendAll(event.data(), event.size());
      ++raised;
    }
    producing = false;
  });
  producer.join();  // would hang here if a send blocked on the slow client
  reader.join();
  ASSERT_TRUE(WaitFor([&] { return echo.closed == 1; }, 20000)) << raised << " events raised";
  // Dropped only once it held more than the outbox keeps; the fast client got every event.
  EXPECT_GT(size_t(raised) * event.size(), LocalSocketServer::kMaxOutbox);
  EXPECT_EQ(fastBytes, size_t(raised) * event.size());
  EXPECT_EQ(echo.server.ClientCount(), 1u);
}

// Up to 63 clients are read (64 sockets with the listening one); a further client stays connected
// unread until a place frees up.
TEST(LocalSocketServer, ReadsAtMostSixtyThreeClients) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0.1", echo.server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(WaitFor([&] { return echo.accepted == i + 1; }, 10000));
  }
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(clients[size_t(i)]->Send(11, uint64_t(i), "{}"));
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(clients[size_t(i)]->Read()) << i;
  EXPECT_FALSE(clients[63]->Read(300));
  clients[0]->Close();
  auto late = clients[63]->Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->requestId, 63u);
}

// Connections beyond the table's limit are closed at once; the kept ones go on being served and
// a freed place is taken by the next connection.
TEST(LocalSocketServer, ConnectionsBeyondTheLimitAreClosed) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  constexpr size_t kExtra = 5;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (size_t i = 0; i < LocalSocketServer::kMaxClients + kExtra; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0.1", echo.server.Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  auto closedByServer = [&] {
    size_t n = 0;
    for (auto& c : clients) {
      char byte;
      if (c->Fd() >= 0 && recv(c->Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return closedByServer() == kExtra; }, 10000)) << closedByServer();
  EXPECT_EQ(echo.server.ClientCount(), LocalSocketServer::kMaxClients);
  EXPECT_EQ(size_t(echo.accepted.load()), LocalSocketServer::kMaxClients);

  // The first client is read and answered.
  ASSERT_TRUE(clients[0]->Send(11, 7, "{}"));
  auto reply = clients[0]->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->requestId, 7u);

  // A place frees up and the next connection keeps it.
  clients[1]->Close();
  ASSERT_TRUE(WaitFor(
      [&] { return echo.server.ClientCount() == LocalSocketServer::kMaxClients - 1; }, 20000));
  TcpClient late("127.0.0.1", echo.server.Port());
  ASSERT_TRUE(late.Connected());
  ASSERT_TRUE(
      WaitFor([&] { return echo.server.ClientCount() == LocalSocketServer::kMaxClients; }, 20000));
}

// Out of descriptors, accept fails and the connection stays queued: the socket thread must not
// spin on the listening socket meanwhile, and it takes the waiting connections once it can.
TEST(LocalSocketServer, OutOfDescriptorsNeitherSpinsNorLosesWaitingClients) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (to probe memory, to report), so with
  // none left they report faults that are not there.
  GTEST_SKIP() << "needs a process whose descriptors are all its own";
#endif
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  constexpr int kClients = 6;
  int fds[kClients];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  // Room for exactly two more descriptors in this process (the server's accepted sockets): lower
  // the limit to two above the highest open descriptor, fill every free number below it (gaps
  // included, if there are any), then free two.
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = rlim_t(highest + 3);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd = dup(fds[0]); fd >= 0; fd = dup(fds[0])) fillers.push_back(fd);
  ASSERT_GE(fillers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    close(fillers.back());
    fillers.pop_back();
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(echo.server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(WaitFor([&] { return echo.accepted == 2; }, 20000)) << echo.accepted;

  // A spinning thread would burn about the whole half second; a waiting one next to nothing.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  getrusage(RUSAGE_SELF, &after);
  auto cpuMs = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  const double used = cpuMs(after) - cpuMs(before);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 250.0);

  // Descriptors are available again: every waiting client is taken.
  EXPECT_TRUE(WaitFor([&] { return echo.accepted == kClients; }, 20000)) << echo.accepted;
  for (int fd : fds) close(fd);
}

TEST(LocalSocketServer, StopEndsTheSocketThreadPromptly) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok);
  TcpClient a("127.0.0.1", echo.server.Port());
  ASSERT_TRUE(WaitFor([&] { return echo.accepted == 1; }, 10000));
  echo.server.Stop();  // the thread sits in poll without a deadline; Stop must wake it
  echo.server.Stop();
  char c;
  EXPECT_EQ(recv(a.Fd(), &c, 1, 0), 0);  // the connection was closed
  // The port is free again at once for a restarted server.
  LocalSocketServer again;
  EXPECT_TRUE(again.Initialize("127.0.0.1", nullptr, nullptr, echo.server.Port()));
}

}  // namespace
}  // namespace tamo
