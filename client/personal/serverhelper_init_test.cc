// Initialising a personal server against the stand-in server program: the files written, the
// command lines run, the commands sent, and what a failed attempt leaves behind.
#include <gtest/gtest.h>

#include "client/personal/testing/personal_fixture.h"

namespace personaltest {
namespace {

using settings_test::Exists;
using settings_test::ReadText;
using settings_test::WriteText;

TEST_F(PersonalTest, InitWritesConfigurationStartsServerAndCreatesSpecAndStream) {
  std::string dir = Path("srv");
  auto api = Local(dir);
  enginetest::RecordingUser ui;
  Error e;
  ASSERT_EQ(api->Exists(&ui, &e), 0) << e.FmtText().ToString();
  ASSERT_EQ(api->InitLocalServer(&ui, &e), 0) << e.FmtText().ToString();
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_EQ(ReadText(dir + "/z7config.txt"),
            "Z7IGNORE=z7ignore.txt\n"
            "Z7CHARSET=none\n"
            "Z7INITROOT=$configdir\n"
            "Z7USER=bob\n"
            "Z7PORT=rsh:z7d -i -J off -r \"$configdir/.z7root\"\n"
            "Z7CLIENT=bob-ws\n");
  EXPECT_EQ(ReadText(dir + "/.z7root/server.id"), "bob-ws\n");
  std::vector<nlohmann::json> created = LogOf("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["args"],
            nlohmann::json({"-r", dir + "/.z7root", "-xnn", "-u", "bob", "-C0", "-q", "-Joff"}));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"server -i", "switch -i"}));
  EXPECT_EQ(InputOf("server"),
            "\nServerID: bob-ws\nType: server\nServices: local\nDescription:\n"
            "\tDVCS local personal repo\n");
  for (const nlohmann::json& serve : LogOf("serve"))
    EXPECT_EQ(serve["args"], nlohmann::json({"-i", "-J", "off", "-r", dir + "/.z7root"}));
  EXPECT_EQ(ReadText(dir + "/z7ignore.txt"),
            "z7config.txt\nz7ignore.txt\n.svn\n.git\n.DS_Store\n.z7root\n*.swp\n");
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), home_);
}

}  // namespace
}  // namespace personaltest
