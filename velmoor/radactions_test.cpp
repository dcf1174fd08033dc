// The action pages on a real server: save, write (with a validation that refuses or passes,
// and with a commit that fails), reset, the welcome page and the refused key save.
#include "velmoor/radactions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "foundation/text_exception.h"
#include "velmoor/radpages_harness.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;

// The validation the tests steer: it refuses with the text in "Refuse" (a pending key) when
// there is one.
void steered(wc_config* config) {
  char* text = nullptr;
  if (config->reg->get("Refuse", text) == 0) {
    std::string t = text;
    registry::free(text);
    throw text_exception(t);
  }
  registry::free(text);
}

TEST(RadActions, SaveThenResetLeavesTheFileAlone) {
  radpages_server server("[Pellion]\nAuthPort=1812\n");
  std::string before = server.file();
  EXPECT_EQ(server.save({{"AuthPort", "1645"}, {"UsersFile", "/etc/users"}}), "SAVED");
  EXPECT_EQ(server.value("AuthPort"), "1645");
  EXPECT_EQ(server.reset(), "RESET");
  EXPECT_EQ(server.value("AuthPort"), "1812");
  EXPECT_EQ(server.value("UsersFile"), "");
  EXPECT_EQ(server.file(), before);
  // The reset page's own colour, five zeros and all.
  EXPECT_TRUE(has(server.request("reset"),
                  "<FONT COLOR=#00000>All changes since last save have been reset</FONT>"));
}

TEST(RadActions, AGoodWriteCommitsAndStampsLastSave) {
  radpages_server server("[Pellion]\n", steered);
  EXPECT_EQ(server.save({{"UsersFile", "/etc/users"}}), "SAVED");
  time_t before = time(nullptr);
  std::string page = server.request("write");
  time_t after = time(nullptr);
  EXPECT_EQ(radpages_server::message(page), "Changes saved successfully");
  EXPECT_EQ(server.keys()["UsersFile"], "/etc/users");
  long long stamp = std::stoll(server.value("LastSave"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(has(server.file(), "LastSave=" + std::to_string(stamp) + "\n"));
}

TEST(RadActions, ARefusedWriteKeepsEverythingPendingAndShowsTheTextEscaped) {
  radpages_server server("[Pellion]\nAuthPort=1812\n", steered);
  std::string before = server.file();
  EXPECT_EQ(server.save({{"AuthPort", "1645"}, {"Refuse", "Users file <required> & more"}}),
            "SAVED");
  std::string page = server.request("write");
  EXPECT_EQ(radpages_server::message(page),
            "Error validating changes: Users file &lt;required&gt; &amp; more.  Please correct "
            "this problem and "
            "try again.");
  EXPECT_EQ(server.file(), before);
  EXPECT_EQ(server.value("AuthPort"), "1645");
  EXPECT_NE(server.value("LastSave"), "");
  // Corrected, the same pending set goes in.
  EXPECT_EQ(server.save({{"Refuse", ""}}), "SAVED");
  EXPECT_EQ(server.write(), "WRITTEN");
  EXPECT_EQ(server.keys()["AuthPort"], "1645");
}

TEST(RadActions, AFailedCommitKeepsTheFailedKeysPendingAndNamesThem) {
  radpages_server server("[Pellion]\n");
  EXPECT_EQ(server.save({{"AuthPort", "1645"}, {"AcctPort", "1646"}}), "SAVED");
  // The rewrite goes through path + "~" + pid; a directory in that place makes it fail,
  // whoever runs the test.
  std::string blocker = server.settings + "~" + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  std::string page = server.request("write");
  std::string msg = radpages_server::message(page);
  EXPECT_EQ(msg.rfind("Error writing changes<BR>Not written, still pending: ", 0), 0u) << msg;
  for (const char* key : {"AuthPort", "AcctPort", "LastSave"}) EXPECT_TRUE(has(msg, key)) << key;
  EXPECT_FALSE(has(page, "Changes saved successfully"));
  EXPECT_EQ(server.value("AuthPort"), "1645");
  rmdir(blocker.c_str());
  EXPECT_EQ(server.write(), "WRITTEN");
  EXPECT_EQ(server.keys()["AuthPort"], "1645");
  EXPECT_EQ(server.keys()["AcctPort"], "1646");
}

TEST(RadActions, WelcomeNoteFollowsTheCommonPassword) {
  // The harness keeps the administrator password in the common file, none in radiusd.ini.
  radpages_server server("[Pellion]\n");
  std::string page = server.request("index");
  EXPECT_TRUE(
      has(page, "<FONT COLOR=#000000>Welcome, select an item from the list above to get started."));
  EXPECT_FALSE(has(page, "Note: The default password"));
  EXPECT_FALSE(has(page, "&gt;&gt; Continue") || has(page, ">> Continue"));
}

TEST(RadActions, ARefusedKeySaveSaysSo) {
  radpages_server server("[Pellion]\n");
  for (const char* key : {"abc", "NOCHANGE"}) {
    SCOPED_TRACE(key);
    std::string page =
        server.request("save", {{"savetype", "encmgr"}, {"encoption", "1"}, {"encdata", key}});
    EXPECT_FALSE(has(page, "Update successful"));
    EXPECT_TRUE(
        has(page, "Update failed: the key or key file name must be longer than 3 characters."));
  }
  EXPECT_EQ(
      server.save({{"savetype", "encmgr"}, {"encoption", "1"}, {"encdata", "long enough key"}}),
      "SAVED");
}

TEST(RadActions, KeyPageOpensOnTheKeyFileWhenOneIsSet) {
  radpages_server server("[Pellion]\n");
  std::string page = server.request("encryption", {}, true);
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"1\" SELECTED>")) << page;
  EXPECT_EQ(
      server.save({{"savetype", "encmgr"}, {"encoption", "3"}, {"encdata", "/etc/radius/key"}}),
      "SAVED");
  page = server.request("encryption", {}, true);
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"3\" SELECTED>")) << page;
  EXPECT_TRUE(has(page, "&gt;&gt; Continue") || has(page, ">> Continue"));
  // The chooser is not a setting: nothing of it reaches the settings being edited.
  EXPECT_EQ(server.value("encoption"), "");
}

TEST(RadActions, PasswordPageHasContinueOnlyWithItsForm) {
  radpages_server server("[Pellion]\n");
  std::string page = server.request("passwd");
  EXPECT_TRUE(has(page, "&gt;&gt; Continue") || has(page, ">> Continue"));
}

}  // namespace
