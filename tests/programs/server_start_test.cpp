// The server's start-up without a usable registry value: the system's own lines stay, one more
// line names the registry file that was read.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerStart, NamesTheRegistryFileWhenNoLogFolderComesOfIt) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* says;
    bool noValue;  // the runtime library's own "Cannot Get UserDataPath." line comes too
  } cases[] = {
      {"missing", nullptr, "does not exist", true},
      {"damaged", "{\"UserDataPath\": \"/tmp", "has no string \"UserDataPath\"", true},
      {"number", "{\"UserDataPath\": 7}", "has no string \"UserDataPath\"", true},
      {"unusable folder", "{\"UserDataPath\": \"/proc/orvel-no-such\"}",
       "names the folder \"/proc/orvel-no-such\", whose Log folder could not be created", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = orvel::test::MakeTempSubdir("config");
    const std::string keyDir = config + "/Software/OrvelCorporation/LumoraLink";
    const std::string file = keyDir + "/registry.json";
    if (c.content) {
      std::filesystem::create_directories(keyDir);
      std::ofstream(file) << c.content;
    }
    const std::string sysfs = orvel::test::MakeTempSubdir("sysfs");
    auto server =
        orvel::test::StartChild(orvel::test::BuildBinDir() + "/lumoralinkserver", {},
                                {"XDG_CONFIG_HOME=" + config, "ORVEL_SYSFS_ROOT=" + sysfs});
    const std::string expected = "lumoralinkserver: registry file " + file + " " + c.says;
    EXPECT_TRUE(orvel::test::WaitFor(
        [&] { return server.Err().find(expected) != std::string::npos; }, 30000))
        << server.Err();
    // The server goes on without a log file, as it always did.
    EXPECT_TRUE(orvel::test::WaitFor(
        [&] { return server.Out().find("Shared Memory System opened.") != std::string::npos; },
        30000))
        << server.Out();
    EXPECT_EQ(server.Out().find("Cannot Get UserDataPath.") != std::string::npos, c.noValue)
        << server.Out();
    EXPECT_EQ(Count(server.Err(), "registry file"), 1u);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(orvel::test::WaitChild(server, 30000), 0);
    orvel::test::StopChild(server);
  }
}

}  // namespace
