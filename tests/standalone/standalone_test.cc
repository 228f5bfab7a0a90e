#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/standalone/buildinfo.h"
#include "backend/standalone/standalone.h"
#include "support/log_capture.h"

namespace backend::standalone {
namespace {

TEST(BuildInfoTest, RepositoryAddressLosesItsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:ghp_secret@git.example.com/team/repo.git", "https://git.example.com/team/repo.git"},
      {"https://token@git.example.com/repo", "https://git.example.com/repo"},
      {"https://git.example.com/repo", "https://git.example.com/repo"},
      {"ssh://git@git.example.com:22/repo.git", "ssh://git.example.com:22/repo.git"},
      {"git@git.example.com:team/repo.git", "git@git.example.com:team/repo.git"},
      {"user:pass@host:repo", "host:repo"},
      {"https://git.example.com/a@b", "https://git.example.com/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripCredentials(c.in), c.out) << c.in;
}

TEST(BuildInfoTest, JsonLeavesOutEmptyMembersInTableOrder) {
  Info info;
  EXPECT_EQ(InfoJSON(info), "{}");
  info.Time = 1700000000000;
  info.PluginID = "vantor-korimo-datasource";
  info.Version = "0.1.0";
  info.Hash = "abc";
  info.PR = 7;
  EXPECT_EQ(InfoJSON(info),
            R"({"time":1700000000000,"pluginID":"vantor-korimo-datasource","version":"0.1.0","hash":"abc","pr":7})");
  auto back = DecodeInfo(InfoJSON(info));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Time, info.Time);
  EXPECT_EQ(back->Hash, "abc");
  EXPECT_EQ(back->PR, 7);
  EXPECT_FALSE(DecodeInfo(R"({"time":"soon"})"));
  // Credentials in a recorded address never come back out.
  auto with_secret = DecodeInfo(R"({"repo":"https://u:p@h/r"})");
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(with_secret->Repo, "https://h/r");
}

TEST(BuildInfoTest, InfoModeNeedsAFlag) {
  auto st = RunInfoMode(false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "build info mode not enabled");
}

TEST(StandaloneTest, AddressVariableName) {
  EXPECT_EQ(AddressVariable("vantor-korimo-datasource"), "VT_PLUGIN_GRPC_ADDRESS_VANTOR_KORIMO_DATASOURCE");
}

TEST(StandaloneTest, ClientCheckReasons) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vk-standalone-" + std::to_string(getpid()));
  fs::create_directories(dir);
  unsetenv("VT_PLUGIN_GRPC_ADDRESS_P");
  auto reason = [&] {
    auto c = FindClientSettings("p", dir.string());
    return c ? std::string("enabled") : c.error().Text();
  };
  EXPECT_EQ(reason(), "address is empty");
  std::ofstream(dir / "standalone.txt") << "  :6000 \n";
  EXPECT_EQ(reason(), "standalone server is not running");
  std::ofstream(dir / "pid.txt") << "12ab";
  EXPECT_EQ(reason().rfind("could not parse pid: ", 0), 0u) << reason();
  std::ofstream(dir / "pid.txt") << getpid();
  auto c = FindClientSettings("p", dir.string());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->address, ":6000");
  EXPECT_EQ(c->pid, getpid());
  // A set variable counts even when empty.
  setenv("VT_PLUGIN_GRPC_ADDRESS_P", "", 1);
  EXPECT_EQ(reason(), "address is empty");
  unsetenv("VT_PLUGIN_GRPC_ADDRESS_P");
  fs::remove_all(dir);
}

// The check runs on every start of the plugin: its outcome is a log record,
// the ordinary one at debug, never a line of another format.
TEST(StandaloneTest, ClientCheckLogsWhyTheModeIsOff) {
  const std::string var = AddressVariable("vk-test-plugin");
  struct Case {
    const char* address;  // the address variable; the test's own folder has no PID file
    const char* line;
  };
  const Case cases[] = {
      {"", R"({"@level":"debug","@message":"Standalone client mode not enabled",)"
           R"("@timestamp":"2024-05-06T05:08:09.123456Z","reason":"address is empty"})"
           "\n"},
      {":6000", R"({"@level":"warn","@message":"Standalone client mode not enabled",)"
                R"("@timestamp":"2024-05-06T05:08:09.123456Z","reason":"standalone server is not running"})"
                "\n"},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    setenv(var.c_str(), c.address, 1);
    ClientSettings settings = ClientCheck("vk-test-plugin", log.logger);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.address;
  }
  unsetenv(var.c_str());
}

}  // namespace
}  // namespace backend::standalone
