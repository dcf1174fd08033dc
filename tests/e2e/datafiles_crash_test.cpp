// The test client's data files under a process that is killed while it writes them ("Write
// config"): the next construction must load all four files from one save, old or new, and
// find no new file or commit record of a save left behind, whatever process has the number
// in a leftover's name by then.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;

constexpr int kRecords = 20;
// Two hundred kills catch every kind of cut; more only lengthen the run on two processors.
constexpr int kRounds = 200;

// Generation g of every record: numbers and texts that say which generation they belong to.
void set_generation(tarvix& t, int g) {
  const std::string gen = std::to_string(g), secret = "secret-" + gen;
  for (int i = 1; i <= kRecords; i++) {
    const std::string n = std::to_string(i), server = "127.0.0." + n;
    t.set_server(
        form({{"name", server.c_str()}, {"secret", secret.c_str()}, {"retries", gen.c_str()}})
            .get());
    t.set_scoreboard(form({{"name", ("m" + n).c_str()},
                           {"hostname", server.c_str()},
                           {"password", secret.c_str()},
                           {"chkinterval_normal", gen.c_str()}})
                         .get());
    t.set_listener(
        form({{"name", ("l" + n).c_str()}, {"type", "0"}, {"retries", gen.c_str()}}).get());
    t.set_profile(form({{"name", ("p" + n).c_str()},
                        {"role", "2"},
                        {"attrname", "1"},
                        {"attributeid", "1"},
                        {"vendorid", "0"},
                        {"data", secret.c_str()}})
                      .get());
  }
}

// The generation each table holds whole, or -1 with the reason.
struct generations {
  int servers = -1, monitors = -1, listeners = -1, profiles = -1;
};

template <class Record, class Gen>
int whole(aaContext* table, const char* prefix, Gen gen_of, std::string& why) {
  // Every record must be there (the default profiles may stand beside them).
  int g = -1;
  for (int i = 1; i <= kRecords; i++) {
    const std::string name = prefix + std::to_string(i);
    const Record* r = static_cast<const Record*>(aa_get(table, name.c_str()));
    const int rg = r ? gen_of(r) : -2;
    if (g == -1) g = rg;
    if (rg < 0 || rg != g) {
      why = name + (r ? " is of another generation" : " is missing");
      return -1;
    }
  }
  return g;
}

// Files of saves left in the directory besides the four data files: new files (NAME~N)
// and commit records.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return {"(no directory)"};
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "server" && name != "profile.dat" &&
        name != "monitor.dat" && name != "listen.dat")
      out.push_back(name);
  }
  closedir(d);
  return out;
}

generations loaded(tarvix& t, std::string& why) {
  generations out;
  auto from_secret = [](const char* s) { return strncmp(s, "secret-", 7) == 0 ? atoi(s + 7) : -3; };
  out.servers = whole<server_entry>(
      t.servers.raw(), "127.0.0.",
      [&](const server_entry* s) { return from_secret(s->secret) == s->retries ? s->retries : -3; },
      why);
  out.monitors = whole<scoreboard>(
      t.scoreboards.raw(), "m",
      [&](const scoreboard* m) {
        return from_secret(m->password) == m->chkinterval_normal ? m->chkinterval_normal : -3;
      },
      why);
  out.listeners = whole<listener>(
      t.listeners.raw(), "l", [](const listener* l) { return l->retries; }, why);
  out.profiles = whole<profile>(
      t.profiles.raw(), "p",
      [&](const profile* p) {
        const profile_attr* a = p->attributes.find("1");
        return a ? from_secret(a->data) : -3;
      },
      why);
  return out;
}

// Kills writers over `rounds` rounds. With `linked`, the monitors file is a link into a
// folder of its own: the save's new file and its rename happen there, the record names them
// by their whole path, and the link must stay a link.
void kill_rounds(int rounds, bool linked) {
  testsupport::TempDir dir;
  tvtest::form_ptr settings = form({{"tvdir", dir.path().c_str()}});
  registry reg(settings.get());
  const std::string real = dir.path() + "/real";
  if (linked) {
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink("real/monitors", (dir.path() + "/monitor.dat").c_str()), 0);
  }
  {
    tarvix t(true, &reg);
    set_generation(t, 0);
    ASSERT_EQ(t.write_config(), 0) << t.get_error();
  }
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  generations last{0, 0, 0, 0};
  int moved = 0;
  testsupport::SharedCount writes;  // the child's finished writes
  const std::string live = std::to_string(getpid());
  for (int round = 0; round < rounds; round++) {
    const int start = std::max({last.servers, last.monitors, last.listeners, last.profiles}) + 1;
    writes.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tarvix t(true, &reg);
      for (int g = start;; g++) {
        set_generation(t, g);
        t.write_config();
        writes.add();
      }
    }
    // Half the kills wait for a finished write, whatever the speed of the machine; all land
    // anywhere within the delay after.
    if (std::uniform_int_distribution<int>(0, 1)(rng))
      testsupport::wait_until([&writes] { return writes.load() >= 1; });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    SCOPED_TRACE(testing::Message() << "round " << round);
    // At most the killed writer's one set: its new files and its commit record.
    for (const std::string& name : leftovers(dir.path()))
      ASSERT_TRUE(name == "datafiles.commit" || (linked && name == "real") ||
                  name.substr(name.rfind('~') + 1) == std::to_string(pid))
          << name;
    // What a killed writer leaves may carry the number of a process that runs now.
    for (const char* name : {"server~", "monitor.dat~", "listen.dat~~"})
      testsupport::spit(dir.path() + "/" + name + live, "copy\n");
    testsupport::spit(dir.path() + "/profile.dat~1", "copy\n");

    tarvix t(true, &reg);
    std::string why;
    const generations now = loaded(t, why);
    for (auto [was, is] :
         {std::make_pair(last.servers, now.servers), std::make_pair(last.monitors, now.monitors),
          std::make_pair(last.listeners, now.listeners),
          std::make_pair(last.profiles, now.profiles)}) {
      ASSERT_GE(is, 0) << why;
      ASSERT_GE(is, was) << "an older generation came back";
    }
    ASSERT_TRUE(now.servers == now.monitors && now.servers == now.listeners &&
                now.servers == now.profiles)
        << "files of different saves: servers " << now.servers << ", monitors " << now.monitors
        << ", listeners " << now.listeners << ", profiles " << now.profiles;
    if (now.servers != last.servers) moved++;
    last = now;
    if (linked) {
      EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"real"});
      EXPECT_EQ(leftovers(real), std::vector<std::string>{"monitors"});
      char to[64] = {};
      EXPECT_EQ(readlink((dir.path() + "/monitor.dat").c_str(), to, sizeof to - 1), 13);
      EXPECT_STREQ(to, "real/monitors");
    } else {
      EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
  }
  testing::Test::RecordProperty(
      linked ? "linked_rounds_with_new_servers" : "rounds_with_new_servers", moved);
  EXPECT_GT(moved, 0);
}

TEST(DataFilesCrash, KilledRewritesLeaveWholeOldOrNewRecords) { kill_rounds(kRounds, false); }

TEST(DataFilesCrash, KilledRewritesThroughALinkLeaveWholeOldOrNewRecords) {
  kill_rounds(kRounds / 2, true);
}

}  // namespace
