/*
 * Drives tarvix objects over temporary directories to check how their data files are loaded, saved
 * and recovered after an interrupted save. A typical test writes raw bytes with spit, lets the
 * constructor load them, changes tables through the set operations, calls write_config, and then
 * builds a second object to see what reached the disk. The fixture's directory and registry are
 * shared by the loads of one test, so each load sees what the earlier steps left there. Log checks
 * need the stderr capture started before the load they watch. Expected texts include exact error
 * messages and file bytes, so a change of wording or format shows up here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "foundation/text_exception.h"
#include "tarvix/tarvix.h"
#include "tests/support/files.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::slurp;
using testsupport::spit;
using tvtest::form;

// The order matters to the tests that index this array: first[0] is the server file, first[2] the
// monitors and first[3] the listeners. The interrupted-save test also writes the lines of its
// commit record in this order.
const char* const kFiles[] = {"server", "profile.dat", "monitor.dat", "listen.dat"};

// New files of saves and commit records left in the directory.
std::vector<std::string> leftovers(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, because the loop condition turns into
  // nullptr at once. Names come in readdir's order, which is not sorted, so an expected list of
  // more than one name would need sorting first.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (strchr(e->d_name, '~') != nullptr || strcmp(e->d_name, "datafiles.commit") == 0)
      out.push_back(e->d_name);
  if (d) closedir(d);
  return out;
}

// An application object over a data directory of the test's own.
class DataFiles : public testing::Test {
protected:
  // The constructor does the whole load and throws text_exception when it refuses, so a test that
  // expects a refusal wraps this call in a try block. The object gets the address of reg, which as
  // a fixture member outlives the objects that a test body holds.
  std::unique_ptr<tarvix> load(bool loadonly = true) {
    return std::make_unique<tarvix>(loadonly, &reg);
  }
  // Reads the disk afresh on each call, so a value kept from before a save can be compared with
  // one read after it.
  std::string file(const char* name) { return slurp(dir.file(name)); }
  // Lists the keys in the table's own order, which the tests compare as well as the contents. The
  // keys are copied into strings, so the list stays valid when the table changes or its object
  // goes away.
  static std::vector<std::string> names(aaContext* table) {
    std::vector<std::string> out;
    // aa_first starts the walk that aa_next continues, and aa_done ends it after the last key.
    aa_first(table, nullptr);
    while (const char* k = aa_next(table, nullptr)) out.push_back(k);
    aa_done(table);
    return out;
  }

  // The declaration order of these three members is needed: settings is built from the path of
  // dir, and reg from the table in settings. C++ builds members from top to bottom and destroys
  // them in reverse, so each one finds what it depends on.
  testsupport::TempDir dir;
  tvtest::form_ptr settings = form({{"tvdir", dir.path().c_str()}});
  registry reg{settings.get()};
};

TEST_F(DataFiles, AFreshDirectoryGetsTheDefaultProfiles) {
  // The message reports 0 profiles although five are in the table afterwards: the built-in
  // defaults are not part of that count.
  auto t = load();
  EXPECT_EQ(t->get_error(), "Config loaded successfully.  0 servers, 0 profiles, 0 monitors");
  // Loading an empty directory already creates the four files, with no bytes in them. The default
  // profiles therefore exist in memory at this point and not yet in profile.dat.
  for (const char* f : kFiles) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_size, 0) << f;
  }
  EXPECT_EQ(names(t->profiles.raw()),
            (std::vector<std::string>{"Disconnect", "Authentication", "Accounting",
                                      "Asterisk (RADIUS Standard)", "Asterisk (Digium VSA)"}));
  // One row for each default profile: its role, event, number of attributes, and a single
  // attribute picked by key as a sample. Keys are text, so "18" in the last row names an entry of
  // the attribute table and is not an index.
  const struct {
    const char* name;
    unsigned int role;
    const char* astevent;
    int attributes;
    const char* key;  // one attribute checked
    unsigned int attributeid, vendorid;
    const char* data;
  } rows[] = {
      {"Disconnect", 4, "", 4, "7", 44, 0, "$AcctSessionID"},
      {"Authentication", 1, "", 5, "2", 32, 0, "Localhost"},
      {"Accounting", 2, "", 8, "8", 41, 0, "$counter2"},
      {"Asterisk (RADIUS Standard)", 128, "Cdr", 9, "6", 61, 0, "5"},
      {"Asterisk (Digium VSA)", 128, "Cdr", 23, "18", 118, 22736, "$UserField"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const profile* p = t->profiles.find(r.name);
    // The ASSERT leaves the test on a missing profile, since the lines below dereference the
    // pointer; the EXPECT checks after it let the other fields still be reported.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->role, r.role);
    EXPECT_EQ(p->authmethod, unsigned(PROFILE_AUTH_PAP));
    EXPECT_STREQ(p->astevent, r.astevent);
    EXPECT_EQ(p->attributes.count(), r.attributes);
    const profile_attr* a = p->attributes.find(r.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->attributeid, r.attributeid);
    EXPECT_EQ(a->vendorid, r.vendorid);
    EXPECT_STREQ(a->data, r.data);
  }
}

TEST_F(DataFiles, HandWrittenFilesLoadAndRewriteToTheSameBytes) {
  // Plain secrets, a six-field server line, a blank line and an empty e-mail (0xB3).
  spit(dir.file("server"),
       "127.0.0.1\tplain\t1645\t1646\t4\t1\n"
       "localhost\tother\t1812\t1813\t3\t2\t3799\tkey\n");
  spit(dir.file("monitor.dat"),
       "m1\t127.0.0.1\tAuthentication\tu\tpw\t15\t5\t1\t60\t120\t\xB3\t\n"
       "\n"
       "m2\tlocalhost\tAccounting\tu2\t\xB3\t30\t10\t0\t90\t180\tops@example.org\t\n");
  spit(dir.file("listen.dat"),
       "pbx\t0\t127.0.0.1\tAsterisk (RADIUS Standard)\t30\t127.0.0.1\t5038\tadmin\tsec\t3\t\n");
  // Declared outside the block so that the bytes of the first save outlive the first object and
  // can be compared with those of the second.
  std::string first[4];
  {
    auto t = load();
    // Two monitors are counted from three lines, so the blank line between them adds nothing to
    // the count.
    EXPECT_EQ(t->get_error(), "Config loaded successfully.  2 servers, 0 profiles, 2 monitors");
    const server_entry* s = t->servers.find("127.0.0.1");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->secret, "plain");
    EXPECT_EQ(s->discport, 3799);
    EXPECT_STREQ(s->authkey, "");
    const scoreboard* m = t->scoreboards.find("m1");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->email, "");
    EXPECT_EQ(m->timeout_notify, 120);
    EXPECT_STREQ(t->listeners.find("pbx")->password, "sec");
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
    for (int i = 0; i < 4; i++) first[i] = file(kFiles[i]);
  }
  // The secret was typed in plain text and must not be in the file once it has been saved. It is
  // written with a {pse} mark in front, which tells the next load that the value has to be turned
  // back.
  EXPECT_EQ(first[0].find("plain"), std::string::npos);
  EXPECT_NE(first[0].find("127.0.0.1\t{pse}"), std::string::npos);
  // The six-field row is written out with all eight fields: the default 3799 and the empty key
  // become stored values, the key in its marked form.
  EXPECT_NE(first[0].find("\t1645\t1646\t4\t1\t3799\t{pse}"), std::string::npos);
  // An empty e-mail goes back to the file as the single byte 0xB3, so the field still has
  // something between its tabs.
  EXPECT_NE(first[2].find("\t120\t\xB3\t\n"), std::string::npos);
  EXPECT_NE(first[2].find("\t{pse}"), std::string::npos);
  EXPECT_EQ(first[3].find("\tsec\t"), std::string::npos);
  {
    // The second object starts from the rewritten files, so finding "plain" and "pw" again shows
    // that the marked form can be reversed. The byte comparison after its save covers the secrets
    // too: the same secret has to give the same stored text each time, or an unchanged
    // configuration would alter its files on every save.
    auto t = load();
    const server_entry* s = t->servers.find("127.0.0.1");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->secret, "plain");
    EXPECT_STREQ(t->scoreboards.find("m1")->password, "pw");
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
    for (int i = 0; i < 4; i++) EXPECT_EQ(file(kFiles[i]), first[i]) << kFiles[i];
  }
}

TEST_F(DataFiles, TheEngineListIsBuiltOnceFromTheWholeServersFile) {
  spit(dir.file("server"),
       "127.0.0.3\ta\t1812\t1813\t2\t1\t3799\tk\n"
       "127.0.0.1\tb\t1645\t1646\t4\t2\t3799\tk\n"
       "127.0.0.3\tc\t1700\t1701\t5\t3\t3799\tk\n"  // a later row changes the first
       "127.0.0.2\td\t1812\t1813\t2\t1\t3799\tk\n");
  auto t = load();
  struct want {
    const char* server;
    const char* secret;
    int auth_port, timeout;
  } const expected[] = {
      {"127.0.0.3", "c", 1700, 5}, {"127.0.0.1", "b", 1645, 4}, {"127.0.0.2", "d", 1812, 2}};
  // The engine's list is singly linked, so its order is checked by following next from the head.
  const RA_SERVER* s = t->rc->server_list;
  for (const want& w : expected) {
    ASSERT_NE(s, nullptr) << w.server;
    EXPECT_STREQ(s->server, w.server);
    EXPECT_STREQ(s->secret, w.secret);
    EXPECT_EQ(s->auth_port, w.auth_port);
    EXPECT_EQ(s->timeout, w.timeout);
    // No row of the file states a role; each entry gets 15 from the load itself.
    EXPECT_EQ(s->roles, 15u);
    s = s->next;
  }
  EXPECT_EQ(s, nullptr);
  // Adds after the load append at the end of the same list.
  ASSERT_EQ(t->set_server(form({{"name", "127.0.0.9"}, {"secret", "e"}}).get()), 0);
  // Three steps from the head reach the fourth node, where the added server belongs. The null test
  // in the loop keeps a list that is too short from crashing the walk, so the ASSERT after it
  // reports the failure.
  s = t->rc->server_list;
  for (int i = 0; i < 3; i++) s = s ? s->next : nullptr;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->server, "127.0.0.9");
}

TEST_F(DataFiles, RowsWithoutANameAreSkippedWithAWarning) {
  spit(dir.file("server"), "\n127.0.0.1\ts\t1812\t1813\t2\t0\t3799\tk\n");
  // The first row has 0xB3 as its name, which stands for an empty text, so it is as nameless as
  // the blank line after it. Of the three lines m1 alone is left, which gives the count of one
  // monitor.
  spit(dir.file("monitor.dat"), "\xB3\th\tp\t\n\nm1\th\tp\tu\t\xB3\t1\t1\t0\t1\t1\t\xB3\t\n");
  spit(dir.file("listen.dat"), "\n");
  auto t = load();
  EXPECT_EQ(t->get_error(), "Config loaded successfully.  1 servers, 0 profiles, 1 monitors");
}

TEST_F(DataFiles, ProfileRowsOfEachKind) {
  // Only "A" rows: the profile is made with role 0; an unknown kind makes an empty profile.
  spit(dir.file("profile.dat"),
       "p1\tA\t3\t31\t0\t555\t0\t\n"
       "p1\ta\t5\t1\t0\t$user\t0\t\n"
       "p2\tX\t\n"
       "p3\t\n");
  auto t = load();
  // The message says 3 profiles while the table holds two. Three rows have a kind, two for p1 and
  // one for p2; the row for p3 has none and makes no profile.
  EXPECT_EQ(t->get_error(), "Config loaded successfully.  0 servers, 3 profiles, 0 monitors");
  EXPECT_EQ(names(t->profiles.raw()), (std::vector<std::string>{"p1", "p2"}));
  const profile* p = t->profiles.find("p1");
  EXPECT_EQ(p->role, 0u);
  // The next free key is one above the highest key read: p1 has the keys 3 and 5, so a new
  // attribute would get 6. The lower-case kind "a" of the second row is taken like "A", otherwise
  // key 5 would be missing here.
  EXPECT_EQ(p->nextkey, 6u);
  EXPECT_STREQ(p->attributes.find("5")->data, "$user");
}

// The data directory is the first of three settings that is set; blanks around the path are
// no part of it; what is set must be an existing absolute directory.
TEST_F(DataFiles, DataDirectoryChoiceAndRefusals) {
  testsupport::TempDir other;
  // The rows show the order tvdir, DataDirectory, WorkDir. In the third row DataDirectory wins and
  // the bad WorkDir is not held against it; in the fourth tvdir wins over a bad DataDirectory in
  // the same way. The choice therefore goes by which setting is set first, not by which one works.
  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;  // empty: loads from `other`
  } rows[] = {
      {{}, "Configs: Data directory not found"},
      {{{"WorkDir", other.path()}}, ""},
      {{{"DataDirectory", other.path()}, {"WorkDir", "/nonexistent"}}, ""},
      {{{"tvdir", other.path()}, {"DataDirectory", "/nonexistent"}}, ""},
      // "tvdir = /data" in a file: the value keeps the blank after "=", the path does not.
      {{{"tvdir", " " + other.path() + " \r"}}, ""},
      {{{"tvdir", "relative/dir"}},
       "Configs: Data directory relative/dir is not an existing absolute directory"},
      {{{"tvdir", other.file("missing")}}, "is not an existing absolute directory"},
  };
  for (const auto& r : rows) {
    // Each row gets its own settings table and registry, since the fixture's registry already has
    // tvdir set and would hide the other two settings.
    tvtest::form_ptr s = form({});
    for (const auto& [k, v] : r.settings)
      aa_set(s.get(), k.c_str(), v.c_str(), AA_COPYKEY | AA_COPYVAL);
    registry store(s.get());
    // Both results are declared outside the try block because the object lives only inside it.
    // After a refusal used stays empty, and after a successful load error does.
    std::string error, used;
    try {
      tarvix t(true, &store);
      used = t.datadir;
    } catch (const text_exception& e) {
      error = e.what();
    }
    SCOPED_TRACE(error);
    if (r.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(used, other.path());
    } else {
      // A part of the message is enough, as the row with the missing directory gives just the end
      // of its text. When nothing was thrown, error is empty and the search fails, so an accepted
      // bad directory is caught as well.
      EXPECT_NE(error.find(r.error), std::string::npos);
    }
  }
  // A refused directory must not be created by the attempt to use it.
  struct stat st;
  EXPECT_NE(stat("relative/dir", &st), 0);
  EXPECT_NE(stat(other.file("missing").c_str(), &st), 0);
}

TEST_F(DataFiles, FailedWritesAreReportedAndLeaveTheOldFile) {
  auto t = load();
  ASSERT_EQ(t->set_server(form({{"name", "127.0.0.1"}, {"secret", "s"}}).get()), 0);
  // The parent folders of this path do not exist, so the file cannot be opened for writing. The
  // failure does not spoil the object: the write_config call below still succeeds.
  EXPECT_EQ(t->write_servers(dir.file("no/such/dir/server").c_str()), -1);
  EXPECT_EQ(std::string(t->get_error()),
            "Can't open server file: " + dir.file("no/such/dir/server") + " for write");
  ASSERT_EQ(t->write_config(), 0);
  std::string before[4];
  for (int i = 0; i < 4; i++) before[i] = file(kFiles[i]);
  // A record that got into a table without its set operation: every record of every file is
  // checked before any file is rewritten, so none changes and the message names it.
  ASSERT_EQ(t->set_scoreboard(form({{"name", "m1"}, {"email", "new@example.org"}}).get()), 0);
  {
    // The table is changed directly here, so the test takes the lock itself. The block ends that
    // hold before write_config is called.
    std::lock_guard<std::mutex> hold(t->servers_lock);
    // Writing to the raw table goes around the checks of set_server, which would refuse this name.
    // AA_OWNVAL hands the new entry over to the table, so the test does not delete it.
    ASSERT_EQ(aa_set(t->servers.raw(), "bad\nname", new server_entry{}, AA_COPYKEY | AA_OWNVAL), 0);
  }
  EXPECT_EQ(t->write_config(), -1);
  for (int i = 0; i < 4; i++) EXPECT_EQ(file(kFiles[i]), before[i]) << kFiles[i];
  EXPECT_EQ(t->get_error(),
            "Nothing was saved: field \"name\" of server \"bad\nname\" cannot be stored in "
            "server: it holds a line feed");
  // Writing the server file alone makes the same check as the full save, and it also leaves the
  // old bytes in place.
  EXPECT_EQ(t->write_servers(dir.file("server").c_str()), -1);
  EXPECT_EQ(file("server"), before[0]);
  // A name that may not be stored can still be deleted. Without that, one bad record would block
  // every later save of the object.
  ASSERT_EQ(t->set_server(form({{"name", "bad\nname"}, {"action", "delete"}}).get()), 0);
  EXPECT_EQ(t->write_config(), 0) << t->get_error();
  // The monitor change refused along with the bad server is still in memory and is stored by the
  // first save that goes through.
  EXPECT_NE(file("monitor.dat").find("new@example.org"), std::string::npos);
}

TEST_F(DataFiles, ValuesThatCannotBeStoredAreRefusedWhereTheyEnter) {
  auto t = load();
  // The last case shows why a line break may not follow an incomplete character. A line feed is
  // stored as the byte 0xB1, so 0xC3 followed by a line feed would be written as 0xC3 0xB1, which
  // is one whole character, and the next load would return that character instead of the break.
  // Tabs are refused because they separate the fields of a row.
  const struct {
    const char* what;
    // Holds a pointer to one of the set operations. Called through std::function, its first
    // argument is the object the operation runs on.
    std::function<int(tarvix*, aaContext*)> set;
    std::vector<std::pair<const char*, const char*>> fields;
    const char* error;
  } cases[] = {
      {"server name",
       &tarvix::set_server,
       {{"name", "a\nb"}},
       "Server \"a\nb\": the value of \"name\" cannot be stored: it holds a line feed"},
      {"server name with a space",
       &tarvix::set_server,
       {{"name", "my server"}},
       "Server \"my server\": the name is not a host name or address"},
      {"monitor e-mail",
       &tarvix::set_scoreboard,
       {{"name", "m"}, {"email", "a\tb"}},
       "Monitor \"m\": the value of \"email\" cannot be stored: it holds a tab"},
      {"monitor host with an escape",
       &tarvix::set_scoreboard,
       {{"name", "m"}, {"hostname", "h\x1b[0m"}},
       "Monitor \"m\": the value of \"hostname\" cannot be stored: it holds a control character"},
      {"listener login",
       &tarvix::set_listener,
       {{"name", "l"}, {"login", "x\ty"}},
       "Listener \"l\": the value of \"login\" cannot be stored: it holds a tab"},
      {"profile name",
       &tarvix::set_profile,
       {{"name", "p\tq"}},
       "Profile \"p\tq\": the value of \"name\" cannot be stored: it holds a tab"},
      {"attribute value",
       &tarvix::set_profile,
       {{"name", "p"}, {"attrname", "1"}, {"data", "Se\xC3\n"}},
       "Profile \"p\": the value of \"data\" cannot be stored: a line break follows an "
       "incomplete character, or a byte 0xB1 or 0xB2 stands outside a character, so it would "
       "read back changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // AA_ORDERED keeps the fields in the order given, and both flags of aa_set make the table hold
    // copies of the texts.
    tvtest::form_ptr f(aa_new(AA_NOCASE | AA_ORDERED));
    for (const auto& [k, v] : c.fields) aa_set(f.get(), k, v, AA_COPYKEY | AA_COPYVAL);
    EXPECT_EQ(c.set(t.get(), f.get()), -1);
    EXPECT_EQ(t->get_error(), c.error);
  }
  // Nothing was created, and a write has nothing to refuse.
  EXPECT_EQ(t->servers.count() + t->scoreboards.count() + t->listeners.count(), 0);
  // The profiles are looked up by name, as the table already holds the defaults and its count is
  // not zero. The refused attribute was sent together with a new profile name, and that profile
  // must not be left behind without it.
  EXPECT_EQ(t->profiles.find("p"), nullptr);
  EXPECT_EQ(t->write_config(), 0) << t->get_error();
}

TEST_F(DataFiles, TextValuesSaveAndReadBackByteForByte) {
  // The non-ASCII values contain the bytes 0xB1, 0xB2 and 0xB3 inside whole characters, where they
  // must not be taken for a line break or an empty field. The next two hold real breaks, which
  // have to come back as breaks. The last ends in an incomplete character, which is allowed
  // because no break follows it.
  const char* const values[] = {
      "plain ASCII",
      "Se\xC3\xB1or",
      "\xD0\xB1\xD0\xB2\xD0\xB3 \xC3\xB2\xC3\xB3",
      "\xE6\xB1\x89\xE5\xAD\x97",
      "\xF0\x9F\x98\xB1",
      "line\nfeed",
      "carriage\rreturn",
      "ends in a lead byte \xC3",
  };
  {
    auto t = load();
    // The names m1 to m8 come from the position in values. The second half starts its own counter
    // at zero and walks the same array, so each value is looked up under the name it was saved
    // with.
    int n = 0;
    for (const char* v : values) {
      const std::string name = "m" + std::to_string(++n);
      // One value goes through three monitor fields at once. The password is among them because it
      // is stored in its scrambled form, so that path must keep each byte too.
      ASSERT_EQ(
          t->set_scoreboard(
              form({{"name", name.c_str()}, {"username", v}, {"email", v}, {"password", v}}).get()),
          0)
          << t->get_error();
      ASSERT_EQ(t->set_listener(form({{"name", name.c_str()}, {"login", v}}).get()), 0);
      ASSERT_EQ(t->set_profile(form({{"name", name.c_str()},
                                     {"astevent", "Cdr"},
                                     {"attrname", "1"},
                                     {"attributeid", "18"},
                                     {"data", v}})
                                   .get()),
                0)
          << t->get_error();
    }
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
  }
  // A new object reads the files, so the comparisons below are with what was stored and not with
  // what the first object still had in memory.
  auto t = load();
  int n = 0;
  for (const char* v : values) {
    const std::string name = "m" + std::to_string(++n);
    SCOPED_TRACE(v);
    const scoreboard* m = t->scoreboards.find(name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->username), v);
    EXPECT_EQ(std::string(m->email), v);
    EXPECT_EQ(std::string(m->password), v);
    const listener* l = t->listeners.find(name.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l->login), v);
    const profile* p = t->profiles.find(name.c_str());
    ASSERT_NE(p, nullptr);
    const profile_attr* a = p->attributes.find("1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->data), v);
  }
}

TEST_F(DataFiles, AFormTextCutToItsFieldKeepsWholeCharacters) {
  // 126 letters and a three-byte character into a 128-character field: a cut inside the
  // character would leave its lead and a 0xB1, which reads back as a line break.
  const std::string fits(126, 'a');
  // The text has 126 + 3 = 129 bytes, one more than the field's 128. The character does not fit
  // whole, so its three bytes are dropped together and the 126 letters remain.
  const std::string email = fits + "\xE6\xB1\x89";
  {
    auto t = load();
    ASSERT_EQ(t->set_scoreboard(form({{"name", "m"}, {"email", email.c_str()}}).get()), 0);
    EXPECT_EQ(std::string(t->scoreboards.find("m")->email), fits);
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
  }
  // The shortened text must also survive the file unchanged, with no line break appearing at its
  // end.
  auto t = load();
  EXPECT_EQ(std::string(t->scoreboards.find("m")->email), fits);
}

TEST_F(DataFiles, AProfileFileOfTheEarlierFormatLoadsAndRewritesTheSame) {
  // Line breaks stored as 0xB1 and 0xB2, also right after a whole character.
  const std::string old =
      "Notes\tP\t1\t1\tCdr\t\xB3\t\xB3\t\n"
      "Notes\tA\t1\t18\t0\tcaf\xC3\xA9\xB1"
      "bar\t0\t\n"
      "Notes\tA\t2\t18\t0\t\xD0\x94\xB2\xB1\xD0\x94\t0\t\n";
  // In the first attribute 0xC3 0xA9 is a complete character, so the 0xB1 after it stands on its
  // own and means a line feed. In the second, 0xB2 0xB1 between two complete characters mean a
  // carriage return and a line feed. The literal is split before "bar" because b and a are
  // hexadecimal digits and would otherwise become part of the escape.
  spit(dir.file("profile.dat"), old);
  auto t = load();
  const profile* p = t->profiles.find("Notes");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->attributes.find("1")->data, "caf\xC3\xA9\nbar");
  EXPECT_STREQ(p->attributes.find("2")->data, "\xD0\x94\r\n\xD0\x94");
  ASSERT_EQ(t->write_config(), 0) << t->get_error();
  // The rewritten file equals the old one byte for byte, so the stored form of a break has to stay
  // as it is for existing files to remain unchanged.
  EXPECT_EQ(file("profile.dat"), old);
}

TEST_F(DataFiles, AWriteRemovesTheServersCopiesOfWritersThatNoLongerRun) {
  // A writer killed mid-write leaves its copy (scrambled secrets and keys) named by its
  // process number; the next write removes it unless a writer still holds it, whatever
  // process has that number now.
  const pid_t gone = fork();
  // _exit leaves at once, without running the test runner's or the fixture's cleanup a second time
  // in the child.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, the ended child remains a zombie and its number stays taken.
  // Afterwards the number belongs to nobody.
  waitpid(gone, nullptr, 0);
  const std::string stale = dir.file("server~" + std::to_string(gone));
  // Process 1 is running, so a rule that asked only whether the number is alive would keep this
  // file. It has to go because nobody holds a lock on it.
  const std::string reused = dir.file("server~1");   // init's number, nobody's file
  const std::string held = dir.file("server~2");     // a writer at work holds its lock
  const std::string other = dir.file("server~12x");  // not a writer's name
  for (const std::string& f : {stale, reused, held, other}) spit(f, "copy\n");
  // A flock lock belongs to the open file, not to the process. Another open of the same path
  // conflicts with it even in this process, so the test can play the other writer without a second
  // process.
  const int lock = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  auto t = load();
  ASSERT_EQ(t->set_server(form({{"name", "127.0.0.1"}, {"secret", "s"}}).get()), 0);
  ASSERT_EQ(t->write_config(), 0) << t->get_error();
  // Closing the descriptor gives up the lock, so it has to stay open until write_config has
  // returned.
  close(lock);
  struct stat st;
  EXPECT_NE(stat(stale.c_str(), &st), 0);
  EXPECT_NE(stat(reused.c_str(), &st), 0);
  EXPECT_EQ(stat(held.c_str(), &st), 0);
  EXPECT_EQ(stat(other.c_str(), &st), 0);
  // The save's own copy, named with this process's number, must be gone too once the save has
  // succeeded.
  EXPECT_NE(stat(dir.file("server~" + std::to_string(getpid())).c_str(), &st), 0);
}

TEST_F(DataFiles, NewFilesArePrivateAndRewritesKeepTheMode) {
  {
    auto t = load();
    ASSERT_EQ(t->write_config(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("server").c_str(), &st), 0);
  // Readable and writable by the owner alone, since the file holds scrambled secrets and keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 0640 differs from the mode a new file gets, so finding it after the save shows that the mode
  // was carried over. This needs care in the save, because a new file takes the place of the old
  // one.
  ASSERT_EQ(chmod(dir.file("server").c_str(), 0640), 0);
  auto t = load();
  ASSERT_EQ(t->write_config(), 0);
  ASSERT_EQ(stat(dir.file("server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DataFiles, ABrokenDictionaryIsIgnoredUnlessLoadingOnly) {
  spit(dir.file("dictionary"), "ATTRIBUTE Broken-One\nVENDOR\n");
  {
    // With loadonly false the broken file is passed over, and the built-in attributes still have
    // to be there, as the lookup of User-Name shows.
    auto t = load(false);
    EXPECT_NE(t->rc->dict_get("User-Name", 0), nullptr);
  }
  try {
    // The returned object is dropped at once; the throw is what counts, and the line after this
    // one is reached only when there was none.
    load(true);
    ADD_FAILURE() << "a load-only object accepted a broken dictionary";
  } catch (const text_exception& e) {
    // rfind with position 0 can match just at the start, so this asks whether the message begins
    // with the given text and leaves the detail after it open.
    EXPECT_EQ(std::string(e.what()).rfind("Error loading dictionary: ", 0), 0u) << e.what();
  }
  // A good one adds its attributes.
  spit(dir.file("dictionary"), "VENDOR Example 9999\nATTRIBUTE Example-Thing 1 string Example\n");
  auto t = load(true);
  // An attribute is found by its name together with its vendor's number: 9999 here, as declared in
  // the VENDOR line, and 0 for User-Name above, which has no vendor.
  EXPECT_NE(t->rc->dict_get("Example-Thing", 9999), nullptr);
}

}  // namespace

namespace {

// Rows that cannot be read as the file's format says: not loaded, named in the log, and the
// file they were in kept as NAME.unread by the next write, so that nothing typed is lost.
TEST_F(DataFiles, DamagedRowsAreNamedNotLoadedAndKeptByTheNextWrite) {
  // The text starts with a tab, so putting a name in front of it gives a complete monitor row. The
  // server text below works the same way.
  const std::string monitor = "\t127.0.0.1\tp\tu\t\xB3\t3600\t5\t0\t60\t120\t\xB3\t\n";
  const std::string server = "\tsecret\t1812\t1813\t2\t0\t3799\tk\n";
  // Row numbers in the messages count the lines of the file from one. In the garbage-line case row
  // 2 is refused while m1 and m3 around it are loaded, so one bad row does not end the reading.
  // Monitor rows are tested for a closing tab; a server row may lack it, and there "garbage line"
  // fails because it is not a host name.
  const struct {
    const char* why;
    const char* file;
    std::string text;
    std::vector<std::string> loaded;  // names in the table after the load
    std::vector<std::string> log;     // texts the log must hold
  } cases[] = {
      {"cut short",
       "monitor.dat",
       "m1" + monitor + "m2\t127.0.0.1\tp\tu\t\xB3\t3",
       {"m1"},
       {"monitor row 2 of " + dir.file("monitor.dat") +
        " was not loaded: it has no line end (the file ends inside it)"}},
      {"binary bytes",
       "monitor.dat",
       "m1" + monitor +
           "m\x01"
           "2" +
           monitor + "m3" + monitor,
       {"m1", "m3"},
       {"monitor row 2 of " + dir.file("monitor.dat") + " was not loaded: it holds binary bytes"}},
      {"NUL byte",
       "monitor.dat",
       "m1" + monitor + std::string("m2\0", 3) + monitor,
       {"m1"},
       {"monitor row 2 of " + dir.file("monitor.dat") + " was not loaded: it holds binary bytes"}},
      {"garbage line",
       "monitor.dat",
       "m1" + monitor + "this is no row\n" + "m3" + monitor,
       {"m1", "m3"},
       {"monitor row 2 of " + dir.file("monitor.dat") +
        " was not loaded: it does not end with a tab as every row does"}},
      {"a profile row without its kind",
       "profile.dat",
       "p1\tP\t1\t1\t\xB3\t\xB3\t\xB3\t\np2\t\n",
       {"p1"},
       {"profile row 2 of " + dir.file("profile.dat") + " was not loaded: field 2 is missing"}},
      {"garbage in a number",
       "monitor.dat",
       "m1" + monitor + "m2\t127.0.0.1\tp\tu\t\xB3\t36oo\t5\t0\t60\t120\t\xB3\t\n",
       {"m1"},
       {"monitor row 2 of " + dir.file("monitor.dat") +
        " was not loaded: field 6 is not a whole number"}},
      {"servers",
       "server",
       "127.0.0.1" + server + "garbage line\n127.0.0.2\ts\t18x2\t1813\t2\t0\n127.0.0.3" + server +
           "127.0.0.4\ts\t1812\t1813\t2\t0\n",  // six fields: the earlier format
       {"127.0.0.1", "127.0.0.3", "127.0.0.4"},
       {"server row 2 of " + dir.file("server") +
            " was not loaded: field 1 is not a host name or address",
        "server row 3 of " + dir.file("server") +
            " was not loaded: field 3 is not a whole number"}},
      // A line cut short is no row of an earlier format, however few fields it has left.
      {"servers cut short",
       "server",
       "127.0.0.1" + server + "127.0.0.5\ts\t18",
       {"127.0.0.1"},
       {"server row 2 of " + dir.file("server") +
        " was not loaded: it has no line end (the file ends inside it)"}},
      {"servers with binary bytes",
       "server",
       "127.0.0.1" + server + "127.0.0.6\x01\n127.0.0.7\ts\x7f\n",
       {"127.0.0.1"},
       {"server row 2 of " + dir.file("server") + " was not loaded: it holds binary bytes",
        "server row 3 of " + dir.file("server") + " was not loaded: it holds binary bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share the fixture's directory, so the files of the previous case are removed
    // before the next one is laid out.
    for (const char* f : kFiles) unlink(dir.file(f).c_str());
    // An older copy is put in place so that the save has to replace it, which the comparison after
    // write_config would not show if the name were free.
    spit(dir.file(std::string(c.file) + ".unread"), "an older copy");
    spit(dir.file(c.file), c.text);
    // The capture must be running before the constructor, which writes the messages about refused
    // rows.
    testing::internal::CaptureStderr();
    auto t = load();
    const std::string log = testing::internal::GetCapturedStderr();
    aaContext* table = strcmp(c.file, "server") == 0        ? t->servers.raw()
                       : strcmp(c.file, "profile.dat") == 0 ? t->profiles.raw()
                                                            : t->scoreboards.raw();
    EXPECT_EQ(names(table), c.loaded);
    for (const std::string& line : c.log) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
      // The first and the last position of a text agree exactly when it occurs once, so a message
      // repeated for the same row fails here.
      EXPECT_EQ(log.find(line), log.rfind(line)) << "named once: " << log;
    }
    // The cases on other files have no m1 and pass this by. Where there is one, its interval shows
    // that the damaged neighbour did not disturb the fields of the good row.
    if (const scoreboard* m = t->scoreboards.find("m1")) {
      EXPECT_EQ(m->chkinterval_normal, 3600);
    }
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
    // The copy holds the complete file as it was found, with the good rows as well as the refused
    // ones.
    EXPECT_EQ(file((std::string(c.file) + ".unread").c_str()), c.text);
    // The written file holds only what was loaded; loading it names nothing.
    testing::internal::CaptureStderr();
    auto again = load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // This object read clean files, so its save has nothing to put aside and must leave the
    // earlier copy alone. Otherwise a second save would destroy the one record of the refused
    // rows.
    ASSERT_EQ(again->write_config(), 0) << again->get_error();
    EXPECT_EQ(file((std::string(c.file) + ".unread").c_str()), c.text) << "kept, not replaced";
    unlink(dir.file(std::string(c.file) + ".unread").c_str());
  }
  struct stat st;
  // The profile case removed its own copy, and the saves of the later cases met a clean profile
  // file. A copy found here would mean that an undamaged file had been put aside.
  EXPECT_NE(stat(dir.file("profile.dat.unread").c_str(), &st), 0) << "clean files are not kept";
}

// A save stopped after its commit record is carried out by the next load; new files without a
// record are a save that never happened and are removed.
TEST_F(DataFiles, AnUnfinishedSaveIsCompletedOrUndoneAsOne) {
  // A real save in a second directory supplies the new contents, so the files staged below are
  // exactly what a save would have written.
  testsupport::TempDir newer;
  tvtest::form_ptr newer_settings = form({{"tvdir", newer.path().c_str()}});
  registry newer_reg{newer_settings.get()};
  {
    auto t = load();
    ASSERT_EQ(t->set_server(form({{"name", "127.0.0.1"}, {"secret", "old"}}).get()), 0);
    ASSERT_EQ(t->set_scoreboard(form({{"name", "old"}}).get()), 0);
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
    tarvix n(true, &newer_reg);
    ASSERT_EQ(n.set_server(form({{"name", "127.0.0.2"}, {"secret", "new"}}).get()), 0);
    ASSERT_EQ(n.set_scoreboard(form({{"name", "new"}}).get()), 0);
    ASSERT_EQ(n.write_config(), 0) << n.get_error();
  }
  // The old contents are kept because each row starts by putting them back over what the previous
  // recovery left.
  std::string old[4];
  for (int i = 0; i < 4; i++) old[i] = file(kFiles[i]);
  const std::string pid = std::to_string(getppid());  // a number whose files nobody holds
  const struct {
    const char* what;
    bool decided;        // the commit record was written
    const char* placed;  // the file renamed into place before the save stopped
  } rows[] = {
      {"without the record", false, nullptr},
      {"with the record", true, nullptr},
      {"with the record, the monitors placed", true, "monitor.dat"},
      {"with the record, the servers placed", true, "server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The record is a heading, one line for each file with the new file's name, a tab and the
    // final name, and then a closing line "end". The loop collects the file lines while it lays
    // out the new files.
    std::string record = "tarvix data files commit\n";
    for (int i = 0; i < 4; i++) {
      spit(dir.file(kFiles[i]), old[i]);
      const std::string temp = std::string(kFiles[i]) + "~" + pid;
      spit(dir.file(temp), slurp(newer.file(kFiles[i])));
      record += temp + "\t" + kFiles[i] + "\n";
      if (r.placed && strcmp(r.placed, kFiles[i]) == 0) {
        // The rename plays the step that the stopped save had already done. The record still lists
        // that new file although it no longer exists, so the recovery has to take a missing one as
        // already placed and go on with the others.
        ASSERT_EQ(rename(dir.file(temp).c_str(), dir.file(kFiles[i]).c_str()), 0);
      }
    }
    // Whether the record exists is the only difference between a save that is undone and one that
    // is completed; the new files are the same in the first two rows.
    if (r.decided) spit(dir.file("datafiles.commit"), record + "end\n");
    auto t = load();
    EXPECT_EQ(names(t->servers.raw()),
              std::vector<std::string>{r.decided ? "127.0.0.2" : "127.0.0.1"});
    EXPECT_EQ(names(t->scoreboards.raw()), std::vector<std::string>{r.decided ? "new" : "old"});
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// Once the commit record is written every new file of the save is decided: a rename refused
// part way (here over a file mounted in place, in a mount namespace of a child's own) leaves
// the later files' new versions for the next load, which lands the whole save.
TEST_F(DataFiles, ARenameRefusedAfterTheRecordStillLandsTheWholeSave) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  {
    auto t = load();
    ASSERT_EQ(t->set_server(form({{"name", "127.0.0.1"}, {"secret", "s"}}).get()), 0);
    ASSERT_EQ(t->set_scoreboard(form({{"name", "old"}}).get()), 0);
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
  }
  // A copy with the same contents is mounted over profile.dat, so the child loads what it would
  // have loaded anyway and just the rename is disturbed.
  spit(dir.file("mounted"), file("profile.dat"));
  const pid_t kid = fork();
  if (kid == 0) {
    // The child gets its own view of the mounts, and making that view private keeps the new mount
    // from spreading to the parent. Exit code 3 is kept for a system that does not permit this, so
    // that the parent can skip the test instead of failing it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(dir.file("mounted").c_str(), dir.file("profile.dat").c_str(), nullptr, MS_BIND,
              nullptr) != 0)
      _exit(3);
    auto t = load();
    if (t->set_server(form({{"name", "127.0.0.2"}, {"secret", "s"}}).get()) != 0 ||
        t->set_scoreboard(form({{"name", "new"}}).get()) != 0)
      _exit(1);
    // The system refuses to rename over a mount point as busy. Both the return value and the file
    // named in the message are checked, so a failure for some other reason does not pass.
    const bool refused =
        t->write_config() == -1 &&
        t->get_error().find("profile.dat [Device or resource busy]") != std::string::npos;
    // The result travels back as the exit code, because failed checks in the child would not be
    // seen by the parent's test runner.
    _exit(refused ? 0 : 1);
  }
  int status = -1;
  // Waiting makes sure that the child, with its mounts and open files, is gone before the parent
  // loads the same directory.
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(status, 0);
  // The mount does not exist in the parent, so the renames left over from the child's save can be
  // carried out by this load. The second server and the second monitor then appear together.
  auto t = load();
  EXPECT_EQ(names(t->servers.raw()), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(names(t->scoreboards.raw()), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A recorded save that cannot be carried out stops the engine, naming the file, and the
// record stays for the next start: loading the old files beside half of a save would mix two.
TEST_F(DataFiles, ASaveThatCannotBeCompletedStopsTheStart) {
  const std::string temp = "monitor.dat~" + std::to_string(getppid());
  spit(dir.file(temp), "m\t\n");
  ASSERT_EQ(mkdir(dir.file("monitor.dat").c_str(), 0700), 0);
  spit(dir.file("monitor.dat/keep"), "");  // a folder with files cannot be renamed over
  // The record names a single file. It is well formed and complete, so the refusal comes from the
  // rename and not from the record.
  const std::string record = "tarvix data files commit\n" + temp + "\tmonitor.dat\nend\n";
  spit(dir.file("datafiles.commit"), record);
  try {
    load();
    ADD_FAILURE() << "started";
  } catch (const text_exception& e) {
    // The comparison ends at the opening bracket, which leaves the system's own text for the error
    // open.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Configs: an unfinished save could not be completed: " + dir.file(temp) +
                      " could not be renamed to " + dir.file("monitor.dat") + " [",
                  0),
              0u)
        << e.what();
  }
  // Both the record and the new file must still be there unchanged, or a later start could not
  // finish the save once the folder is out of the way.
  EXPECT_EQ(file("datafiles.commit"), record);
  EXPECT_EQ(file(temp.c_str()), "m\t\n");
}

}  // namespace

namespace {

// Rule: a row of a data file is its name followed by any number of the later fields, in
// order; the fields it lacks take the defaults a form without them gets. Rows written before
// the later fields existed load as they always did.
TEST_F(DataFiles, RowsOfEarlierFormatsLoadWithDefaultsForTheFieldsTheyLack) {
  const struct {
    const char* line;
    const char* name;
    const char* secret;
    int authport, acctport, timeout, retries, discport;
    const char* authkey;
  } servers[] = {
      {"10.0.1.8\n", "10.0.1.8", "", 1812, 1813, 2, 0, 3799, ""},
      {"10.0.1.2\tsec\n", "10.0.1.2", "sec", 1812, 1813, 2, 0, 3799, ""},
      {"10.0.1.3\tsec\t1645\n", "10.0.1.3", "sec", 1645, 1813, 2, 0, 3799, ""},
      {"10.0.1.4\tsec\t1812\t1813\t5\n", "10.0.1.4", "sec", 1812, 1813, 5, 0, 3799, ""},
      {"10.0.1.5\tsec\t1645\t1646\t4\t1\n", "10.0.1.5", "sec", 1645, 1646, 4, 1, 3799, ""},
      {"10.0.1.6\tsec\t1645\t1646\t4\t1\t1700\n", "10.0.1.6", "sec", 1645, 1646, 4, 1, 1700, ""},
      {"10.0.1.7\tsec\t1645\t1646\t4\t1\t1700\tkey\n", "10.0.1.7", "sec", 1645, 1646, 4, 1, 1700,
       "key"},
      {"10.0.1.9\tsec\t1645\t1646\t4\t1\t1700\tkey\r\n", "10.0.1.9", "sec", 1645, 1646, 4, 1, 1700,
       "key"},
  };
  std::string text;
  for (const auto& s : servers) text += s.line;
  spit(dir.file("server"), text);
  // The same expectations are applied to the rows as typed and again after a save. An ASSERT in
  // the lambda leaves just the lambda, so the test goes on after a missing server.
  auto check_servers = [&servers](tarvix& t, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(t.servers.count(), 8);
    for (const auto& s : servers) {
      SCOPED_TRACE(s.line);
      const server_entry* e = t.servers.find(s.name);
      ASSERT_NE(e, nullptr);
      EXPECT_STREQ(e->secret, s.secret);
      EXPECT_EQ(e->authport, s.authport);
      EXPECT_EQ(e->acctport, s.acctport);
      EXPECT_EQ(e->timeout, s.timeout);
      EXPECT_EQ(e->retries, s.retries);
      EXPECT_EQ(e->discport, s.discport);
      EXPECT_STREQ(e->authkey, s.authkey);
    }
  };
  // The other kinds: a name alone, and a name with some of the later fields (a profile row
  // needs its kind as well).
  spit(dir.file("monitor.dat"), "m1\t\nm2\t127.0.0.1\tAuthentication\tu\t\n");
  spit(dir.file("listen.dat"), "l1\t\nl2\t0\t127.0.0.1\t\n");
  spit(dir.file("profile.dat"), "p2\tP\t\np3\tP\t2\t\np4\tA\t1\t31\t\n");
  testing::internal::CaptureStderr();
  {
    auto t = load();
    const std::string log = testing::internal::GetCapturedStderr();
    // Other lines in the log are allowed; what may not appear is a message about a row that was
    // not loaded.
    EXPECT_EQ(log.find("not loaded"), std::string::npos) << log;
    EXPECT_EQ(t->get_error(), "Config loaded successfully.  8 servers, 3 profiles, 2 monitors");
    check_servers(*t, "as written");
    EXPECT_EQ(names(t->scoreboards.raw()), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_STREQ(t->scoreboards.find("m2")->username, "u");
    EXPECT_EQ(names(t->listeners.raw()), (std::vector<std::string>{"l1", "l2"}));
    EXPECT_STREQ(t->listeners.find("l2")->hostname, "127.0.0.1");
    EXPECT_EQ(names(t->profiles.raw()), (std::vector<std::string>{"p2", "p3", "p4"}));
    EXPECT_EQ(t->profiles.find("p3")->role, 2u);
    // Nothing is kept aside: every row was read.
    ASSERT_EQ(t->write_config(), 0) << t->get_error();
  }
  struct stat st;
  for (const char* f : kFiles)
    EXPECT_NE(stat(dir.file(std::string(f) + ".unread").c_str(), &st), 0) << f;
  // The saved rows were written from filled-in entries, so this shows that the defaults mean the
  // same when they stand in the file as when they are left out.
  auto t = load();
  check_servers(*t, "as saved");
}

}  // namespace

namespace {

// What a path is now: "<missing>", "<folder>", "<fifo>", "<link to TEXT>", or the file's text.
std::string what_is(const std::string& path) {
  struct stat st;
  // lstat looks at the path itself and does not follow a link. A link whose target is missing is
  // therefore reported as a link and not as "<missing>".
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  if (S_ISDIR(st.st_mode)) return "<folder>";
  // This has to be settled before slurp is reached, since opening a FIFO for reading waits for a
  // writer and the test would hang.
  if (S_ISFIFO(st.st_mode)) return "<fifo>";
  if (S_ISLNK(st.st_mode)) {
    char buf[512];
    // readlink does not end its text with a zero byte, so the returned length decides how much of
    // the buffer is used. A failure returns -1 and gives an empty target.
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return "<link to " + std::string(buf, n > 0 ? size_t(n) : 0) + ">";
  }
  return slurp(path);
}

std::string with_dir(std::string text, const std::string& dir) {
  // Each pass looks from the start of the text for the next "$D" and puts the directory in its
  // place. The directory must not contain "$D" itself, or the loop would find it again and not
  // end. The text is taken by value, so the table's row stays as written.
  for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, dir);
  return text;
}

// Whatever stands where a data file belongs: a person's NAME.bak copy is read only in place
// of a missing or damaged file and never removed; a link stays a link and its file takes the
// save; a folder, a FIFO or a device is refused, naming it, before anything is written.
TEST_F(DataFiles, WhatStandsInPlaceOfADataFile) {
  const std::string m1 = "m1\th\tp\tu\t\xB3\t1\t1\t0\t1\t1\t\xB3\t\n";
  const std::string m2 = "m2\th\tp\tu\t\xB3\t1\t1\t0\t1\t1\t\xB3\t\n";
  // One good row followed by one that stops in its third field, without a line end.
  const std::string cut = m1 + "m3\th\tp";
  // Members left out of a row take their empty defaults, so a refused start needs just its files
  // and its error. When the damaged file has a copy beside it, "m2" alone is expected: the copy
  // replaces the whole file, and the good row m1 is not merged in. When the copy's name belongs to
  // a FIFO, the damaged file itself is read and m1 is kept. Trouble with the listeners lets the
  // start go on and stops the save; for the other three files it stops the start.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, std::string>> files;       // "$D/x" for a link's target
    std::string load_error = {};                                  // empty: the start goes on
    std::vector<std::string> monitors = {};                       // loaded
    std::string log = {};                                         // said once in the log
    std::string save_error = {};                                  // empty: the save goes through
    std::vector<std::pair<const char*, std::string>> after = {};  // paths after the save
    std::vector<std::string> left = {};  // what leftovers() finds at the end
  } cases[] = {
      {"a person's copy beside the file",
       {{"monitor.dat", m1}, {"monitor.dat.bak", m2}},
       "",
       {"m1"},
       "Configs: $D/monitor.dat was read; the copy $D/monitor.dat.bak beside it is left in "
       "place and not read",
       "",
       {{"monitor.dat.bak", m2}, {"monitor.dat.unread", "<missing>"}}},
      {"the copy in place of a missing file",
       {{"monitor.dat.bak", m2}},
       "",
       {"m2"},
       "Configs: $D/monitor.dat is missing; its rows were read from $D/monitor.dat.bak",
       "",
       {{"monitor.dat.bak", m2}}},
      {"the copy in place of a file cut short",
       {{"monitor.dat", cut}, {"monitor.dat.bak", m2}},
       "",
       {"m2"},
       "Configs: $D/monitor.dat is damaged (cut short or binary); its rows were read from "
       "$D/monitor.dat.bak, and the next save keeps it as $D/monitor.dat.unread",
       "",
       {{"monitor.dat.bak", m2}, {"monitor.dat.unread", cut}}},
      {"a link to a file elsewhere",
       {{"monitor.dat", "<link to $D/real/monitors>"}, {"real/monitors", m1}},
       "",
       {"m1"},
       "",
       "",
       {{"monitor.dat", "<link to $D/real/monitors>"}}},
      {"a relative link through a second link",
       {{"monitor.dat", "<link to hop>"},
        {"hop", "<link to real/monitors>"},
        {"real/monitors", m1}},
       "",
       {"m1"},
       "",
       "",
       {{"monitor.dat", "<link to hop>"}, {"hop", "<link to real/monitors>"}}},
      {"a link to nowhere with a copy beside it",
       {{"monitor.dat", "<link to $D/real/monitors>"}, {"monitor.dat.bak", m2}},
       "",
       {"m2"},
       "Configs: $D/monitor.dat is missing; its rows were read from $D/monitor.dat.bak",
       "",
       {{"monitor.dat", "<link to $D/real/monitors>"}, {"monitor.dat.bak", m2}}},
      {"a link to nowhere",
       {{"monitor.dat", "<link to $D/real/monitors>"}},
       "",
       {},
       "",
       "",
       {{"monitor.dat", "<link to $D/real/monitors>"}}},
      {"an empty file beside a copy",
       {{"monitor.dat", ""}, {"monitor.dat.bak", m2}},
       "",
       {},
       "Configs: $D/monitor.dat was read; the copy $D/monitor.dat.bak beside it is left in "
       "place and not read",
       "",
       {{"monitor.dat.bak", m2}}},
      {"a FIFO named like the copy",
       {{"monitor.dat", cut}, {"monitor.dat.bak", "<fifo>"}},
       "",
       {"m1"},
       "Configs: monitor row 2 of $D/monitor.dat was not loaded",
       "",
       {{"monitor.dat.bak", "<fifo>"}, {"monitor.dat.unread", cut}}},
      {"a copy beside a link, the link's file cut short",
       {{"monitor.dat", "<link to $D/real/monitors>"},
        {"real/monitors", cut},
        {"monitor.dat.bak", m2}},
       "",
       {"m2"},
       "",
       "",
       {{"monitor.dat", "<link to $D/real/monitors>"},
        {"monitor.dat.bak", m2},
        {"monitor.dat.unread", cut}}},
      {"a folder in place of the monitors",
       {{"monitor.dat", "<folder>"}},
       "flOpen fail on $D/monitor.dat [Is a directory]"},
      {"a FIFO in place of the servers",
       {{"server", "<fifo>"}},
       "flOpen fail on $D/server [not a regular file]"},
      {"a link to a device",
       {{"profile.dat", "<link to /dev/null>"}},
       "flOpen fail on $D/profile.dat [not a regular file]"},
      {"a FIFO in place of the save record",
       {{"datafiles.commit", "<fifo>"}, {"monitor.dat", m1}},
       "Configs: the save record $D/datafiles.commit cannot be read [not a regular file]",
       {},
       "",
       "",
       {{"datafiles.commit", "<fifo>"}, {"monitor.dat", m1}},
       {"datafiles.commit"}},
      {"two data files linked to one file",
       {{"listen.dat", "<link to monitor.dat>"}, {"monitor.dat", m1}},
       "",
       {"m1"},
       "",
       "Nothing was saved: $D/listen.dat leads to the same file as $D/monitor.dat",
       {{"listen.dat", "<link to monitor.dat>"}, {"monitor.dat", m1}}},
      {"a FIFO in place of the listeners",
       {{"listen.dat", "<fifo>"}, {"monitor.dat", m1}},
       "",
       {"m1"},
       "Configs: flOpen fail on $D/listen.dat [not a regular file]",
       "Nothing was saved: $D/listen.dat is not a regular file",
       {{"listen.dat", "<fifo>"}, {"monitor.dat", m1}}},
      {"a folder in place of the listeners",
       {{"listen.dat", "<folder>"}, {"monitor.dat", m1}},
       "",
       {"m1"},
       "Configs: flOpen fail on $D/listen.dat [Is a directory]",
       "Nothing was saved: $D/listen.dat is a folder",
       {{"listen.dat", "<folder>"}, {"monitor.dat", m1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a directory of its own. This name and the settings and reg below hide the
    // fixture's members, so nothing from an earlier case can be picked up.
    testsupport::TempDir dir;
    const std::string d = dir.path();
    // The folder is made for every case, so that a link to a file not yet there still leads to a
    // place where the save can create it.
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    for (const auto& [name, text] : c.files) {
      const std::string path = dir.file(name), t = with_dir(text, d);
      // The kind is chosen by the text. For a link, "<link to " is 9 characters and the closing
      // bracket one more: "<link to hop>" has 13, so 3 are taken from position 9, which gives
      // "hop". A link may be made before its target exists.
      if (t == "<folder>")
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      else if (t == "<fifo>")
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      else if (t.rfind("<link to ", 0) == 0)
        ASSERT_EQ(symlink(t.substr(9, t.size() - 10).c_str(), path.c_str()), 0);
      else
        spit(path, t);
    }
    tvtest::form_ptr settings = form({{"tvdir", d.c_str()}});
    registry reg{settings.get()};
    testing::internal::CaptureStderr();
    // Stays null when the constructor throws, which is how the part below knows that there is no
    // object to save with.
    std::unique_ptr<tarvix> t;
    std::string error;
    try {
      t = std::make_unique<tarvix>(true, &reg);
    } catch (const text_exception& e) {
      error = e.text();
    }
    // The capture is ended outside the try block, so it is closed after a refused start too and
    // the next case can begin its own.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, with_dir(c.load_error, d));
    // A case without an expected log text makes no statement about the log, so an empty entry does
    // not mean that nothing was written.
    if (!c.log.empty()) {
      const std::string line = with_dir(c.log, d);
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    }
    if (t) {
      EXPECT_EQ(names(t->scoreboards.raw()), c.monitors);
      // The save carries a change, so a file that takes it shows it.
      ASSERT_EQ(t->set_scoreboard(form({{"name", "m9"}}).get()), 0);
      EXPECT_EQ(t->write_config(), c.save_error.empty() ? 0 : -1);
      if (c.save_error.empty()) {
        // The new object goes through the same names, links included, so the change has to have
        // reached the file that a link leads to.
        auto saved = std::make_unique<tarvix>(true, &reg);
        std::vector<std::string> want = c.monitors;
        want.push_back("m9");
        EXPECT_EQ(names(saved->scoreboards.raw()), want);
      } else {
        EXPECT_EQ(t->get_error(), with_dir(c.save_error, d));
      }
    }
    // Also runs after a refused start, where it shows that the attempt changed nothing. A link is
    // compared by its own text, so a save that replaced the link with a plain file would be
    // noticed.
    for (const auto& [name, text] : c.after)
      EXPECT_EQ(what_is(dir.file(name)), with_dir(text, d)) << name;
    EXPECT_EQ(leftovers(d), c.left);
    // A save through a link lands in this folder, so it is searched for abandoned new files as
    // well.
    EXPECT_EQ(leftovers(dir.file("real")), std::vector<std::string>{});
  }
}

}  // namespace
