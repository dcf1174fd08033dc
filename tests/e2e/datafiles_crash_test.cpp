// The test client's data files under a process that is killed while it rewrites them: the
// next construction must load, per file, either the old or the new records, all of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/support/child.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using tvtest::form;

constexpr int kRecords = 20;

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

// Copies of the servers file that rewrites left beside it (each holds the scrambled secrets).
int server_temporaries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "server", 6) == 0 && strcmp(e->d_name, "server") != 0) n++;
  closedir(d);
  return n;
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

TEST(DataFilesCrash, KilledRewritesLeaveWholeOldOrNewRecords) {
  testsupport::TempDir dir;
  tvtest::form_ptr settings = form({{"tvdir", dir.path().c_str()}});
  registry reg(settings.get());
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
  for (int round = 0; round < 200; round++) {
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

    tarvix t(true, &reg);
    std::string why;
    const generations now = loaded(t, why);
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (auto [was, is] :
         {std::make_pair(last.servers, now.servers), std::make_pair(last.monitors, now.monitors),
          std::make_pair(last.listeners, now.listeners),
          std::make_pair(last.profiles, now.profiles)}) {
      ASSERT_GE(is, 0) << why;
      ASSERT_GE(is, was) << "an older generation came back";
    }
    if (now.servers != last.servers) moved++;
    last = now;
    // Each writer removes what killed writers left: at most the last one's copy remains.
    ASSERT_LE(server_temporaries(dir.path()), 1);
  }
  RecordProperty("rounds_with_new_servers", moved);
  EXPECT_GT(moved, 0);
}

}  // namespace
