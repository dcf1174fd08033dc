#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "tests/support/files.h"
#include "tests/support/joined_thread.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

using testsupport::slurp;

// The "key=value" lines of one snapshot of an ini file.
std::map<std::string, std::string> inikeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A posted form on its own request.
struct Post {
  std::unique_ptr<http_request> req = std::make_unique<http_request>();
  explicit Post(std::initializer_list<std::pair<const char*, const char*>> fields,
                void* framework = nullptr) {
    req->form = aa_new(AA_NOCASE | AA_NOSHRINK);
    for (auto& f : fields) aa_set(req->form, f.first, f.second, AA_COPYKEY | AA_COPYVAL);
    req->user = framework;
  }
  ~Post() { aa_free(req->form); }
};

struct Files {
  testsupport::TempDir dir;
  std::string settings = dir.file("settings.ini");
  std::string common = dir.file("common.ini");
  Files() {
    std::ofstream(settings) << "[Pellion]\nOld=kept\nName=before\n";
    std::ofstream(common) << "[]\n";
    webconfigs::setcommonfile(common.c_str());
  }
  ~Files() { webconfigs::setcommonfile(nullptr); }
};

void needs_even_port(wc_config* config) {
  if (!wc_range(config, "Port", 1, 65535)) throw text_exception("Invalid port number");
}

TEST(WcSave, SaveThenWrite) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), needs_even_port);
  Post post({{"Mask!1", "on"},
             {"Mask!4", "on"},
             {"Mask!0", "on"},
             {"None!0", "on"},
             {"Pw", "s3cret"},
             {"Pw~type", "pw"},
             {"Old", "NOCHANGE"},
             {"Lower", "nochange"},
             {"Name", "after"},
             {"Port", "8011"}},
            &wc);
  wc_config config{post.req.get(), &reg, wc.regcm, "t"};
  ASSERT_EQ(wc_save(&config), 0);
  // Pending only: the file is untouched until the write.
  EXPECT_EQ(slurp(f.settings), "[Pellion]\nOld=kept\nName=before\n");
  ASSERT_EQ(wc_check_write(&config), 0);
  EXPECT_TRUE(reg.intrans());
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["Mask"], "5");
  EXPECT_EQ(keys["None"], "0");
  EXPECT_EQ(keys["Old"], "kept");
  EXPECT_EQ(keys["Lower"], "nochange");
  EXPECT_EQ(keys["Name"], "after");
  EXPECT_EQ(keys.count("Pw~type") + keys.count("Mask!1") + keys.count("Mask!0"), 0u);
  EXPECT_EQ(keys["Pw"].rfind("{pse}", 0), 0u) << keys["Pw"];
  char* clear = nullptr;
  ASSERT_EQ(reg.getcrypt("Pw", clear), 0);
  EXPECT_STREQ(clear, "s3cret");
  registry::free(clear);
}

// Bit values come from the browser: sums that leave the 64-bit range stop at its ends.
TEST(WcSave, BitSumsStayInRange) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  reg.trans_begin();
  Post post({{"High!9223372036854775807", "on"},
             {"High!1", "on"},
             {"High!0", "on"},
             {"Low!-9223372036854775808", "on"},
             {"Low!-1", "on"},
             {"Big!99999999999999999999", "on"},
             {"Big!99999999999999999999x", "on"}});
  wc_config config{post.req.get(), &reg, nullptr, "t"};
  ASSERT_EQ(wc_save(&config), 0);
  ASSERT_EQ(reg.trans_commit(), 0);
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["High"], "9223372036854775807");
  EXPECT_EQ(keys["Low"], "-9223372036854775808");
  EXPECT_EQ(keys["Big"], "9223372036854775807");
}

TEST(WcSave, CommonSaveGoesStraightToTheCommonFile) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  registry common(f.common.c_str(), nullptr);
  reg.trans_begin();
  ASSERT_EQ(webconfigs::storepassword(&common, "first"), 0);
  const std::string stored = inikeys(f.common)["WCPassword"];
  Post post(
      {{"savetype", "regcm"}, {"Shared", "x"}, {"WCPassword", "admin"}, {"WCPassword~type", "pw"}});
  wc_config config{post.req.get(), &reg, &common, "t"};
  ASSERT_EQ(wc_save(&config), 0);
  auto keys = inikeys(f.common);
  EXPECT_EQ(keys["Shared"], "x");
  EXPECT_EQ(keys.count("savetype"), 0u);  // it steers the save, it is no setting
  EXPECT_EQ(keys["WCPassword"], stored);
  EXPECT_EQ(inikeys(f.settings).count("Shared"), 0u);
  reg.trans_rollback();
}

// The administrator password changes only through the password pages (confirmed, under the
// password rules): a generic save to either store leaves it as it was.
TEST(WcSave, GenericSaveNeverChangesTheAdministratorPassword) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  registry common(f.common.c_str(), nullptr);
  ASSERT_EQ(webconfigs::storepassword(&common, "first"), 0);
  const std::string stored = inikeys(f.common)["WCPassword"];
  // Nor with a suffix the save understands (a bit of a bit field, a field's type).
  // Nor a key that a reader of the file takes for it, with blanks or tabs around it.
  const std::pair<const char*, const char*> fields[] = {
      {"WCPassword", "X"},         {"wcpassword", "Y"},    {"WCPassword!7", "on"},
      {"wcpassword~x", "y"},       {"WCPASSWORD!1", "on"}, {"WCPassword~type", "pw"},
      {"WCPassword ", "p8"},       {" WCPassword", "p9"},  {"WCPassword\t", "p10"},
      {"\t wcPassword \t", "p11"},
  };
  for (const char* savetype : {"regcm", "other"}) {
    for (const auto& [name, value] : fields) {
      Post post({{"savetype", savetype}, {name, value}});
      wc_config config{post.req.get(), &reg, &common, "t"};
      ASSERT_EQ(wc_save(&config), 0);
      EXPECT_EQ(inikeys(f.common)["WCPassword"], stored) << savetype << " " << name;
      EXPECT_EQ(inikeys(f.settings).count("WCPassword"), 0u) << savetype << " " << name;
    }
  }
  EXPECT_TRUE(webconfigs::checkpassword(stored.c_str(), "first"));
}

// A key with a blank at either end, a tab or a control character could be read back as another
// key: the save that carries one is refused and stores nothing, in either store. A blank
// inside a key is no such key.
TEST(WcSave, KeysThatReadBackAsOthersAreRefused) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  registry common(f.common.c_str(), nullptr);
  const char* const keys[] = {"Port ",    " Port",    "Po\trt",      "Port\t",
                              "Port\x01", "Port\x7f", "Port\x1b[0m", "\tShared"};
  for (const char* savetype : {"regcm", "other"}) {
    reg.trans_begin();
    for (const char* key : keys) {
      Post post({{"savetype", savetype}, {"Fine", "1"}, {key, "2"}});
      wc_config config{post.req.get(), &reg, &common, "t"};
      EXPECT_EQ(wc_save(&config), -1) << savetype << " [" << key << "]";
    }
    EXPECT_TRUE(reg.trans_keys().empty()) << savetype;
    reg.trans_rollback();
  }
  EXPECT_EQ(slurp(f.common), "[]\n");
  Post group({{"savetype", "regcm"}, {"Filter_x y_Username", "u"}});
  wc_config config{group.req.get(), &reg, &common, "t"};
  EXPECT_EQ(wc_save(&config), 0);
  EXPECT_EQ(inikeys(f.common)["Filter_x y_Username"], "u");
}

TEST(WcSave, RefusedValidationLeavesFileAndPendingSet) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), needs_even_port);
  Post post({{"Port", "abc"}, {"Name", "changed"}}, &wc);
  wc_config config{post.req.get(), &reg, wc.regcm, "t"};
  wc_save(&config);
  std::string before = slurp(f.settings);
  try {
    wc_check_write(&config);
    FAIL() << "validation did not refuse";
  } catch (const text_exception& e) {
    EXPECT_STREQ(e.what(), "Invalid port number");
  }
  EXPECT_EQ(slurp(f.settings), before);
  char* v = nullptr;
  ASSERT_EQ(reg.get("Port", v), 0);
  EXPECT_STREQ(v, "abc");
  registry::free(v);

  // Drawing defaults adds to the same pending set; a corrected save then writes it all.
  wc_default(&config, "Fresh", "dflt");
  wc_default(&config, "Name", "ignored");
  wc_default(&config, "Count", 7);
  Post fix({{"Port", "1812"}}, &wc);
  config.request = fix.req.get();
  wc_save(&config);
  ASSERT_EQ(wc_check_write(&config), 0);
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["Port"], "1812");
  EXPECT_EQ(keys["Name"], "changed");
  EXPECT_EQ(keys["Fresh"], "dflt");
  EXPECT_EQ(keys["Count"], "7");
}

TEST(WcSave, FailedCommitKeepsItsKeysPending) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), nullptr);
  Post post({{"Name", "lost?"}}, &wc);
  wc_config config{post.req.get(), &reg, wc.regcm, "t"};
  wc_save(&config);
  // The rewrite goes through path + "~" + pid; a directory there makes it fail, even for root.
  std::string blocker = f.settings + "~" + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  EXPECT_EQ(wc_check_write(&config), -1);
  rmdir(blocker.c_str());
  EXPECT_EQ(inikeys(f.settings)["Name"], "before");
  ASSERT_EQ(wc_check_write(&config), 0);
  EXPECT_EQ(inikeys(f.settings)["Name"], "lost?");
}

TEST(WcSave, ResetDropsThePendingSet) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  reg.trans_begin();
  Post post({{"Name", "pending"}});
  wc_config config{post.req.get(), &reg, nullptr, "t"};
  wc_save(&config);
  wc_reset(&config);
  EXPECT_FALSE(reg.intrans());
  char* v = nullptr;
  ASSERT_EQ(reg.get("Name", v), 0);
  EXPECT_STREQ(v, "before");
  registry::free(v);
}

// The validation accepts only equal, even values of A and B. Savers post both odd and even
// pairs while writers validate and commit: a commit must never carry an odd value.
void even_pair(wc_config* config) {
  int a = -1, b = -2;
  config->reg->get("A", a);
  config->reg->get("B", b);
  if (a != b || a % 2 != 0) throw text_exception("refused");
}

TEST(WcSaveThreaded, SavesRacingWritesNeverCommitUnvalidatedValues) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), even_pair);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, bad{0};
  std::vector<std::thread> savers, writers;
  for (int t = 0; t < 3; t++)
    savers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop) {
        std::string v = std::to_string(rng() % 1000);
        Post post({{"A", v.c_str()}, {"B", v.c_str()}}, &wc);
        wc_config config{post.req.get(), &reg, wc.regcm, "t"};
        wc_save(&config);
      }
    });
  // On a busy machine the savers may not have run once by the end of the writers' rounds, so
  // the writers go on until a write has committed: the test needs one to judge.
  const auto end = std::chrono::steady_clock::now() + testsupport::kWaitDeadline;
  for (int t = 0; t < 2; t++)
    writers.emplace_back([&] {
      Post post({}, &wc);
      wc_config config{post.req.get(), &reg, wc.regcm, "t"};
      for (int i = 0; i < 150 || (writes == 0 && std::chrono::steady_clock::now() < end); i++) {
        try {
          if (wc_check_write(&config) == 0) writes++;
        } catch (const text_exception&) {
        }
        auto keys = inikeys(f.settings);
        for (const char* k : {"A", "B"})
          if (keys.count(k) && std::stoi(keys[k]) % 2 != 0) bad++;
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : savers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(writes.load(), 0);
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["A"], keys["B"]);
}

// A validation may wait seconds on a database: saves and pages that draw defaults go on
// meanwhile, and what they changed is validated again before anything is committed.
std::atomic<int> checks{0};
std::atomic<bool> held{false}, release{false};
std::string lastport;
void slow_check(wc_config* config) {
  char* port = nullptr;
  config->reg->get("Port", port);
  lastport = port != nullptr ? port : "";
  registry::free(port);
  if (checks++ == 0) {
    held = true;
    testsupport::wait_until([] { return release.load(); });
  }
}

TEST(WcSaveThreaded, SavesAndDefaultsGoOnWhileAWriteValidates) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), slow_check);
  Post first({{"Port", "1645"}}, &wc);
  wc_config config{first.req.get(), &reg, wc.regcm, "t"};
  wc_save(&config);
  int rc = -5;
  testsupport::joined_thread writer(
      [&] {
        Post post({}, &wc);
        wc_config wconfig{post.req.get(), &reg, wc.regcm, "t"};
        rc = wc_check_write(&wconfig);
      },
      [] { release = true; });
  ASSERT_TRUE(testsupport::wait_until([] { return held.load(); }));
  std::atomic<bool> done{false};
  testsupport::joined_thread saver([&] {
    Post post({{"Port", "1812"}}, &wc);
    wc_config sconfig{post.req.get(), &reg, wc.regcm, "t"};
    wc_default(&sconfig, "Fresh", "dflt");
    wc_save(&sconfig);
    done = true;
  });
  EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }));
  EXPECT_EQ(checks.load(), 1);  // the write is still in its first validation
  release = true;
  saver.join();
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(lastport, "1812");
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["Port"], "1812");
  EXPECT_EQ(keys["Fresh"], "dflt");
}

// A reset pressed while a write validates drops nothing: the write commits what it checked and
// reports those keys; the reset says it did nothing.
std::atomic<bool> resetheld{false}, resetrelease{false};
void held_check(wc_config*) {
  resetheld = true;
  testsupport::wait_until([] { return resetrelease.load(); });
}

TEST(WcSaveThreaded, AResetDuringAWriteDropsNothingItValidated) {
  Files f;
  registry reg(f.settings.c_str(), "Pellion");
  webconfigs wc(&reg, testsupport::free_port(), held_check);
  Post first({{"Port", "1645"}, {"Name", "new"}}, &wc);
  wc_config config{first.req.get(), &reg, wc.regcm, "t"};
  ASSERT_EQ(wc_save(&config), 0);
  int rc = -5;
  std::vector<std::string> written;
  testsupport::joined_thread writer(
      [&] {
        Post post({}, &wc);
        wc_config wconfig{post.req.get(), &reg, wc.regcm, "t"};
        rc = wc_check_write(&wconfig, &written);
      },
      [] { resetrelease = true; });
  ASSERT_TRUE(testsupport::wait_until([] { return resetheld.load(); }));
  Post other({}, &wc);
  wc_config rconfig{other.req.get(), &reg, wc.regcm, "t"};
  EXPECT_EQ(wc_discard(&rconfig), -1);
  EXPECT_EQ(wc_reset(&rconfig), -1);
  resetrelease = true;
  writer.join();
  EXPECT_EQ(rc, 0);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"Name", "Port"}));
  auto keys = inikeys(f.settings);
  EXPECT_EQ(keys["Port"], "1645");
  EXPECT_EQ(keys["Name"], "new");
  // Once the write is done, a reset drops what is pending again.
  Post later({{"Name", "dropped"}}, &wc);
  config.request = later.req.get();
  ASSERT_EQ(wc_save(&config), 0);
  EXPECT_EQ(wc_discard(&rconfig), 0);
  EXPECT_TRUE(reg.trans_keys().empty());
}

}  // namespace
