// The action pages on a real server: save, write (with a validation that refuses or passes,
// and with a commit that fails), reset, the welcome page and the refused key save.
#include "velmoor/radactions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "foundation/aacontext.h"
#include "foundation/text_exception.h"
#include "tests/support/joined_thread.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "velmoor/radpages_harness.h"
#include "velmoor/radprofile.h"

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

// A reset pressed in another tab while a write validates drops nothing from under it: it says
// a write is in progress, and the write commits and names what it validated.
std::atomic<bool> write_validating{false}, write_letgo{false};
void held_write_check(wc_config*) {
  write_validating = true;
  testsupport::wait_until([] { return write_letgo.load(); });
}

TEST(RadActionsThreaded, AResetDuringAWriteLeavesItsChanges) {
  radpages_server server("[Pellion]\n", held_write_check);
  EXPECT_EQ(server.save({{"UsersFile", "/etc/users"}}), "SAVED");
  std::string written;
  testsupport::joined_thread writer([&] { written = server.request("write"); },
                                    [] { write_letgo = true; });
  ASSERT_TRUE(testsupport::wait_until([] { return write_validating.load(); }));
  EXPECT_TRUE(has(server.request("reset"), "A write is in progress: nothing was reset."));
  write_letgo = true;
  writer.join();
  EXPECT_EQ(radpages_server::message(written), "Changes saved successfully<BR>Written: UsersFile");
  EXPECT_EQ(server.keys()["UsersFile"], "/etc/users");
}

TEST(RadActions, AGoodWriteCommitsAndStampsLastSave) {
  radpages_server server("[Pellion]\n", steered);
  EXPECT_EQ(server.save({{"UsersFile", "/etc/users"}}), "SAVED");
  time_t before = time(nullptr);
  std::string page = server.request("write");
  time_t after = time(nullptr);
  // The write names what it wrote.
  EXPECT_EQ(radpages_server::message(page), "Changes saved successfully<BR>Written: UsersFile");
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

// ---- Two administrators at once --------------------------------------------------------------

using keymap = std::map<std::string, std::string>;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What each preset stores, key (lower case) to value ("" for a cleared key).
const std::map<std::string, keymap>& preset_keys() {
  static const std::map<std::string, keymap> all = [] {
    std::map<std::string, keymap> out;
    const std::pair<const char*, int (*)(registry*)> presets[] = {
        {"none", rad_profile_set_clear},
        {"mysql", rad_profile_set_mysql},
        {"postgres", rad_profile_set_postgres},
        {"trend", rad_profile_set_trend},
        {"eci", rad_profile_set_eci}};
    for (const auto& p : presets) {
      aaContext* aa = aa_new(AA_NOCASE);
      registry* store = registry::create(aa);
      p.second(store);
      aa_first(aa, nullptr);
      void* v = nullptr;
      while (char* key = aa_next(aa, &v)) out[p.first][lower(key)] = static_cast<char*>(v);
      aa_done(aa);
      delete store;
      aa_free(aa);
    }
    return out;
  }();
  return all;
}

// Why settings (seen through `value`, "" for a blank or missing key) are not whole: a preset
// named in "Profile" with a template that is not that preset's, or a listed connection group
// without the data source it was added with. Empty when whole.
std::string unwhole(const std::function<std::string(const std::string&)>& value) {
  auto p = preset_keys().find(lower(value("Profile")));
  if (p != preset_keys().end())
    for (const auto& kv : p->second)
      if (value(kv.first) != kv.second)
        return "Profile=" + p->first + " with " + kv.first + "=" + value(kv.first);
  std::string groups = value("FilterDSNs");
  for (size_t at = 0; at < groups.size();) {
    size_t bar = groups.find('|', at);
    std::string g = groups.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (value("Filter_" + g + "_DataSource") != "ds-" + g)
      return "group " + g + " without its data source";
    at = bar == std::string::npos ? groups.size() : bar + 1;
  }
  return "";
}

// The validation of this race: only whole settings may be written.
void whole_only(wc_config* config) {
  std::string why = unwhole([config](const std::string& key) {
    char* v = nullptr;
    std::string out = config->reg->get(key.c_str(), v) == 0 ? v : "";
    registry::free(v);
    return out;
  });
  if (!why.empty()) throw text_exception(why);
}

// One request over a plain socket, for the many requests of a race (a curl process each would
// take longer than the race). A POST when there is a body; the answer, headers and all.
std::string http(int port, const std::string& path, const std::string& body = "") {
  static const std::string auth = [] {
    std::string user = std::string("admin:") + radpages_server::PASSWORD;
    char* e = registry::uuencode(user.c_str(), user.size());
    std::string out = e;
    registry::free(e);
    return out;
  }();
  std::string req =
      (body.empty() ? "GET /" : "POST /") + path +
      " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Requested-By: test\r\nAuthorization: Basic " + auth +
      "\r\n";
  if (!body.empty())
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return testsupport::loopback_exchange(port, req, 30);
}

// The section's keys as the file holds them.
keymap file_keys(const std::string& text) {
  keymap out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[lower(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return out;
}

// One administrator switches presets and adds and deletes connection groups while another
// writes again and again, and a third party watches radiusd.ini: the file only ever holds
// what a validated write produced. Every store of the pages takes the save lock, and a write
// opens the next pending set in the same step as its commit, so no key lands in between.
TEST(RadActionsThreaded, RacingAdministratorsNeverLeaveAnUnvalidatedFile) {
  const int rounds = 300;
  radpages_server server("[Pellion]\nProfile=custom\n", whole_only);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  std::string violation;  // the watcher's, read once it has ended
  std::thread watcher([&] {
    std::string last;
    while (!failed.load()) {
      bool finished = done.load();
      std::string text = server.file();
      if (text != last) {
        keymap keys = file_keys(text);
        violation = unwhole([&keys](const std::string& k) {
          auto it = keys.find(lower(k));
          return it == keys.end() ? std::string() : it->second;
        });
        if (!violation.empty()) {
          violation += " in\n" + text;
          failed = true;
        }
        last = text;
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    while (!done.load())
      if (has(http(server.port, "write"), "Changes saved successfully")) written++;
  });
  const char* const presets[] = {"mysql", "none", "postgres", "trend", "eci"};
  for (int i = 0; i < rounds && !failed.load(); i++) {
    http(server.port, "profile", "Profile=" + std::string(presets[i % 5]));
    std::string g = "g" + std::to_string(i);
    http(server.port, "save", "FilterDSN=" + g + "&FilterDataSource=ds-" + g);
    http(server.port, "filterdsn?FilterNoDSN=g" + std::to_string(i - 1));
  }
  done = true;
  writer.join();
  watcher.join();
  EXPECT_EQ(violation, "");
  EXPECT_GT(written.load(), 0);
  std::printf("%d validated writes during %d rounds\n", written.load(), rounds);
}

}  // namespace
