// The data bus object: creation, opening, lifetime across processes and the bus mutex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/names.h"
#include "platform/shared_memory.h"
#include "shared_hmd_data_bus.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"

namespace {

// Exercises the bus object that maps six named shared memory regions and guards them with a mutex
// shared between processes. Initialize(true) makes an object the creator, while Initialize(false)
// succeeds only as long as a live creator serves the bus. Several tests start bus_peer as the
// other side and use its printed line as the signal that it has reached a known state, then close
// its input to let it go on. The tests share the same region names, so one that ran while another
// held the bus would be refused as a second creator.
const char* const kRegionNames[] = {"orvelhmd_mmap_left",     "orvelhmd_mmap_right",
                                    "orvelhmd_mmap_rgb",      "orvelhmd_mmap_hmddata",
                                    "orvelhmd_mmap_vrdriver", "orvelhmd_mmap_zc_system"};

std::string Peer() { return orvel::test::TestProgram("bus_peer"); }

// The iterator's own descriptor is counted too, so only the difference between two calls is
// meaningful.
int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool AllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

TEST(SharedHMDDataBusTest, GeometryAndMemorySizes) {
  SharedHMDDataBus bus;
  struct Row {
    eShmParam param;
    int w, h, z, memorySize;
    // Bytes in the mapping itself, w * h * z, as opposed to memorySize, which is rounded up to
    // whole 4096-byte pages.
    size_t mapped;
  };
  // For the rgb region 1632 * 1225 * 4 gives 7996800 bytes, and 1953 pages of 4096 give 7999488.
  // The left and right images fill exactly 75 pages, so both numbers agree.
  const Row rows[] = {
      {eShmLeft, 640, 480, 1, 307200, 307200},    {eShmRight, 640, 480, 1, 307200, 307200},
      {eShmRgb, 1632, 1225, 4, 7999488, 7996800}, {eShmHmdData, 1, 1, 52, 4096, 52},
      {eShmVrDriver, 1, 1, 944, 4096, 944},       {eShmZcSystem, 1, 1, 8, 4096, 8},
  };
  ASSERT_TRUE(bus.Initialize(true));
  for (const Row& r : rows) {
    EXPECT_EQ(bus.GetSizeW(r.param), r.w);
    EXPECT_EQ(bus.GetSizeH(r.param), r.h);
    EXPECT_EQ(bus.GetSizeZ(r.param), r.z);
    EXPECT_EQ(bus.GetMemorySize(r.param), r.memorySize);
    ASSERT_NE(bus.GetData(r.param), nullptr);
    // The whole mapping is usable.
    bus.GetData(r.param)[r.mapped - 1] = 1;
  }
  auto* d = bus.ByteToOpenVRDriverDataPtr(bus.GetData(eShmVrDriver));
  EXPECT_EQ(static_cast<void*>(d), bus.GetData(eShmVrDriver));
}

TEST(SharedHMDDataBusTest, FreshBusReadsZeroAndSecondInitializeFails) {
  SharedHMDDataBus bus;
  EXPECT_TRUE(bus.Mutex(100));  // never initialised: no mutex to wait for
  ASSERT_TRUE(bus.Initialize(true));
  auto* d = bus.ByteToOpenVRDriverDataPtr(bus.GetData(eShmVrDriver));
  EXPECT_EQ(d->runState, 0);
  EXPECT_EQ(d->request, 0);
  EXPECT_EQ(d->driverWatchdog, 0.0f);
  EXPECT_TRUE(AllZero(reinterpret_cast<unsigned char*>(d), sizeof(*d)));

  // A marker: if either failed Initialize below cleared or remapped the region, the 3 or the
  // pointer would change.
  d->luminance = 3;
  EXPECT_FALSE(bus.Initialize(true));
  EXPECT_FALSE(bus.Initialize(false));
  EXPECT_EQ(d->luminance, 3);
  EXPECT_EQ(bus.GetData(eShmVrDriver), reinterpret_cast<unsigned char*>(d));

  // A second creator elsewhere is refused while this one serves the bus; an opener shares it.
  SharedHMDDataBus other;
  EXPECT_FALSE(other.Initialize(true));
  ASSERT_TRUE(other.Initialize(false));
  EXPECT_EQ(other.ByteToOpenVRDriverDataPtr(other.GetData(eShmVrDriver))->luminance, 3);
}

TEST(SharedHMDDataBusTest, OpenWithoutCreatorFailsAndLeaksNothing) {
  // Taken before the attempt, so a descriptor left open by the failed Initialize would raise the
  // later count.
  int fdsBefore = OpenFdCount();
  SharedHMDDataBus bus;
  EXPECT_FALSE(bus.Initialize(false));
  for (int i = 0; i < SharedHMDDataBus::kRegionCount; ++i)
    EXPECT_EQ(bus.GetData(eShmParam(i)), nullptr);
  EXPECT_TRUE(bus.Mutex(100));  // closed again, mutex handle included
  EXPECT_EQ(OpenFdCount(), fdsBefore);
  // A failed open must not create the regions as a side effect either.
  for (const char* name : kRegionNames) EXPECT_FALSE(orvel::platform::SharedMemory::Exists(name));
}

TEST(SharedHMDDataBusTest, CopiesShareHandlesAndCloseTogether) {
  SharedHMDDataBus bus;
  ASSERT_TRUE(bus.Initialize(true));
  SharedHMDDataBus copy;
  copy = bus;
  EXPECT_EQ(copy.GetData(eShmZcSystem), bus.GetData(eShmZcSystem));
  // Handles belong to the copies jointly: closing one clears the pointers the other sees, so no
  // copy may use region data after any of them is closed.
  copy.Close();
  EXPECT_EQ(bus.GetData(eShmZcSystem), nullptr);
  bus.Close();  // closing twice is harmless
  for (const char* name : kRegionNames) EXPECT_FALSE(orvel::platform::SharedMemory::Exists(name));
}

TEST(SharedHMDDataBusTest, CrashedCreatorLeavesNothingToOpenAndIsTakenOverZeroed) {
  orvel::test::PeerProcess creator;
  ASSERT_TRUE(creator.Start(Peer(), {"create", "die"}));
  std::string line;
  // Blocks until the peer has created the bus; opening earlier could fail.
  ASSERT_TRUE(creator.ReadLine(line));
  ASSERT_EQ(line, "created");
  {
    SharedHMDDataBus reader;
    ASSERT_TRUE(reader.Initialize(false));
    // Dirties the first byte of each region so that the zero checks at the end prove the takeover
    // cleared old contents.
    for (int i = 0; i < SharedHMDDataBus::kRegionCount; ++i) reader.GetData(eShmParam(i))[0] = 0xAB;
  }
  // End of input makes the peer leave through _exit without closing the bus, so the region names
  // stay behind.
  creator.CloseInput();
  EXPECT_EQ(creator.Wait(), 0);
  for (const char* name : kRegionNames) EXPECT_TRUE(orvel::platform::SharedMemory::Exists(name));

  SharedHMDDataBus reader;
  // Existing names are not enough: with the creator dead, an opener is refused although the
  // regions are still there.
  EXPECT_FALSE(reader.Initialize(false));

  SharedHMDDataBus server;
  ASSERT_TRUE(server.Initialize(true));
  EXPECT_TRUE(AllZero(server.GetData(eShmLeft), 307200));
  EXPECT_TRUE(AllZero(server.GetData(eShmRgb), 7996800));
  EXPECT_TRUE(AllZero(server.GetData(eShmVrDriver), 944));
  EXPECT_TRUE(AllZero(server.GetData(eShmZcSystem), 8));
}

TEST(SharedHMDDataBusTest, ShortStaleRegionIsGrownNotMappedShort) {
  {
    // Leaves a 16-byte region where the record needs 944, filled with a nonzero pattern so that
    // old bytes would be noticed.
    auto stale = orvel::platform::SharedMemory::Map(
        "orvelhmd_mmap_vrdriver", 16, orvel::platform::SharedMemory::Mode::kCreateOrOpen);
    ASSERT_TRUE(stale);
    std::memset(stale->Data(), 0x5A, 16);
  }
  SharedHMDDataBus server;
  ASSERT_TRUE(server.Initialize(true));
  // The last byte of the record is backed by the object (no SIGBUS) and zero.
  EXPECT_TRUE(AllZero(server.GetData(eShmVrDriver), 944));
  server.GetData(eShmVrDriver)[943] = 1;

  orvel::test::PeerProcess reader;
  ASSERT_TRUE(reader.Start(Peer(), {"read"}));
  std::string out = reader.ReadAll();
  EXPECT_EQ(reader.Wait(), 0);
  // Byte 0 held 0x5A, which would print as runStatus=90 had the old contents survived.
  EXPECT_NE(out.find("runStatus=0\n"), std::string::npos);
}

TEST(SharedHMDDataBusTest, RegionOthersCouldOpenIsReplacedByAPrivateOne) {
  struct Case {
    const char* name;
    mode_t mode;
    bool foreignOwner;
    bool takenOver;  // the creator serves the bus in the object it found
  } cases[] = {
      {"left by this user, private", 0600, false, true},
      {"open to other accounts", 0644, false, false},
      {"owned by another account", 0600, true, false},
  };
  const std::string objName = *orvel::platform::ShmObjectName("orvelhmd_mmap_vrdriver");
  // For each leftover object, checks whether the creator reuses it or puts a new one under the
  // same name. Only an object owned by this user with mode 0600 is reused.
  for (const Case& c : cases) {
    if (c.foreignOwner && geteuid() != 0) continue;  // only root can make one for another account
    int fd = shm_open(objName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << c.name;
    // Sets the exact mode, since the mode given to shm_open is narrowed by the umask.
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.foreignOwner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    // The object must have its size before it is touched through the mapping, or the access raises
    // SIGBUS.
    ASSERT_EQ(ftruncate(fd, 944), 0);
    // Whoever made it keeps a mapping of it.
    auto* earlier =
        static_cast<unsigned char*>(mmap(nullptr, 944, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(earlier, MAP_FAILED);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    earlier[0] = 0x5A;

    {
      SharedHMDDataBus server;
      ASSERT_TRUE(server.Initialize(true)) << c.name;
      server.GetData(eShmVrDriver)[0] = 7;
      // The old mapping acts as the probe. Seeing 7 means the server writes into the same object;
      // a remaining 0x5A means it serves the bus from another one.
      EXPECT_EQ(earlier[0], c.takenOver ? 7 : 0x5A) << c.name;
      struct stat st {};
      // Looks the object up by name, so it describes what a new opener would find and not what the
      // old mapping refers to.
      ASSERT_EQ(stat(("/dev/shm" + objName).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      EXPECT_EQ(st.st_uid, geteuid()) << c.name;
    }
    munmap(earlier, 944);
  }
}

TEST(SharedHMDDataBusTest, MutexTimesOutWhileHeldAndSurvivesADeadOwner) {
  SharedHMDDataBus server;
  ASSERT_TRUE(server.Initialize(true));
  std::string line;

  orvel::test::PeerProcess holder;
  ASSERT_TRUE(holder.Start(Peer(), {"hold"}));
  // The timed wait below makes sense only once the peer holds the mutex.
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line, "locked");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Mutex(100));
  // Ten milliseconds of slack allow for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_TRUE(server.Mutex(100));
  server.MutexRelease();

  // An owner that dies holding the mutex does not lock the others out.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not model robust mutexes taken over from a dead owner";
#endif
  orvel::test::PeerProcess dying;
  ASSERT_TRUE(dying.Start(Peer(), {"hold", "die"}));
  ASSERT_TRUE(dying.ReadLine(line));
  ASSERT_EQ(line, "locked");
  dying.CloseInput();
  // The owner must be gone before the next lock, so that the lock is taken over from a dead
  // process.
  EXPECT_EQ(dying.Wait(), 0);
  ASSERT_TRUE(server.Mutex(100));
  server.MutexRelease();

  // A third process locks as well, showing that the takeover left the mutex usable and not just
  // lockable once.
  orvel::test::PeerProcess next;
  ASSERT_TRUE(next.Start(Peer(), {"hold"}));
  ASSERT_TRUE(next.ReadLine(line));
  EXPECT_EQ(line, "locked");
  next.CloseInput();
  EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
