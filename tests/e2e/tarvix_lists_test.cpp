// The list and edit pages over a real HTTP server and curl: states of monitors and listeners,
// escaping, the attribute editor's reloads and the listener templates.
#include <gtest/gtest.h>

#include <string>

#include "foundation/aacontext.h"
#include "tarvix/tvlists.h"
#include "tests/support/ami_peer.h"
#include "tests/support/files.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tarvix_web.h"
#include "tests/support/wait.h"

namespace {

// Fixture for tests that put records into an application object, fetch its pages with curl and
// search the HTML for exact text. googletest builds a new fixture for each test, so every test
// starts with its own application, registry and data directory in `w`. Records go in through the
// set_ calls on `w.app` or through posted forms. Where a test reads or changes the live lists
// directly, it holds the list's lock in a short scope, so that no page is fetched while the test
// holds it.
class Lists : public ::testing::Test {
protected:
  // Members are initialised before the constructor body runs, so `w` is ready here although it is
  // declared below. The check is an EXPECT because ASSERT macros return from the function, which
  // googletest does not support in a constructor.
  Lists() { EXPECT_EQ(tarvix_register(w.wc.get()), 0); }
  bool has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
  }

  tvtest::web w;
};

TEST_F(Lists, MonitorStatesUptimeAndAge) {
  // The up and down columns drive the percentages checked below: 0 of 50 gives 0.000%, 30 of 40
  // gives 75.000%, and no time at all gives a plain 100%.
  struct {
    const char* name;
    unsigned int status, failures, up, down;
    const char* row;
  } monitors[] = {
      {"fresh", MONITOR_UP, 0, 0, 0, "<TR id=ok><TD>"},
      {"never<up>", MONITOR_DOWN, 3, 0, 50, "<TR id=down><TD>"},
      {"half", MONITOR_FAILING, 1, 30, 10, "<TR id=timeout><TD>"},
      {"unknown", MONITOR_UNKNOWN, 0, 0, 0, "<TR id=na><TD>"},
  };
  for (const auto& m : monitors) {
    auto f = tvtest::form({{"name", m.name}});
    ASSERT_EQ(w.app->set_scoreboard(f.get()), 0);
    // Taken after set_scoreboard has returned and released at the end of each pass, so the page
    // fetch after the loop runs without it.
    std::lock_guard<std::mutex> hold(w.app->monitors_lock);
    scoreboard* s = w.app->scoreboards.find(m.name);
    s->status = m.status;
    s->failures = m.failures;
    s->uptime = m.up;
    s->downtime = m.down;
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds. The expected text stops after "2 mins, "
    // because the seconds depend on how long the test takes to reach the page.
    s->lastack = time(nullptr) - 3725;
    s->lastcheck = time(nullptr) - 7;
  }
  const std::string page = w.curl("/scoreboards");
  // The reload goes to the plain address, never repeating the action that brought the list.
  EXPECT_TRUE(has(page, "<SCRIPT>setTimeout('window.location=location.pathname',3000);</SCRIPT>"))
      << page;
  for (const auto& m : monitors) EXPECT_TRUE(has(page, m.row)) << m.name;
  // With up and down both 0 there is nothing to divide by; the row must show 100%, without the
  // three decimals of the other rows.
  EXPECT_TRUE(has(
      page, "fresh</A></TD><TD></TD><TD></TD><TD>OK</TD><TD>0 ms</TD><TD>0 ms</TD><TD>100%</TD>"))
      << page;
  EXPECT_TRUE(has(page,
                  "never&lt;up&gt;</A></TD><TD></TD><TD></TD><TD>DOWN: 3 missed, Last contact: 1 "
                  "hrs, 2 mins, "))
      << page;
  EXPECT_TRUE(has(page, "<TD>0.000%</TD>")) << page;
  EXPECT_TRUE(has(page, "<TD>TIMEOUT</TD>")) << page;
  EXPECT_TRUE(has(page, "<TD>75.000%</TD>")) << page;
  // The same name needs two encodings: HTML entities where it is text in the cell, percent escapes
  // where it is part of a link's query.
  EXPECT_TRUE(has(page, "scoreboards_edit?name=never%3Cup%3E>")) << page;
}

// Drives one listener into a mixed state: its connection to the fake manager comes up while its
// queue reports an error. The cells must show each state separately.
TEST_F(Lists, ListenerRowAndCellIds) {
  testsupport::ami_peer peer{"mgr-secret"};
  const std::string port = std::to_string(peer.port());
  // Runs before set_listener because the form below refers to one of the Asterisk profiles by
  // name.
  ASSERT_EQ(w.app->asterisk_profiles(), 0);
  auto f = tvtest::form({{"name", "pbx"},
                         {"type", "1"},
                         {"profile", "Asterisk (RADIUS Standard)"},
                         {"ipaddr", "127.0.0.1"},
                         {"port", port.c_str()},
                         {"login", "mgr"},
                         {"password", "mgr-secret"},
                         {"keepalive", "30"}});
  ASSERT_EQ(w.app->set_listener(f.get()), 0);
  // Sets the queue error by hand. The angle brackets in its text show whether the page escapes
  // status messages.
  ASSERT_EQ(w.app->listener_status("pbx", nullptr, 0, "Queue <stuck>", LISTEN_STATUS_ERROR, -1, 0),
            0);
  std::string page;
  // The login happens in the background, so the page is fetched until the connection cell says UP.
  // `page` lives outside the lambda so that the checks below look at the very page that ended the
  // wait; after a time-out they fail and print the last one fetched.
  testsupport::wait_until([&] {
    page = w.curl("/listeners");
    return has(page, "<TD ID=ok>UP");
  });
  // The row as a whole is marked down although the connection cell is ok: one failing part is
  // enough.
  EXPECT_TRUE(has(page, "<TR ID=down><TD>")) << page;
  EXPECT_TRUE(has(page,
                  "pbx</A></TD><TD>Any</TD><TD>Asterisk (RADIUS Standard)</TD><TD ID=ok>UP</TD><TD "
                  "ID=down>Queue &lt;stuck&gt;</TD><TD>0 "
                  "records</TD><TD>0 ms</TD>"))
      << page;
  EXPECT_TRUE(has(page, "<SCRIPT>setTimeout('window.location=location.pathname',3000);</SCRIPT>"))
      << page;
}

// Unlike the listener row test, this one never calls asterisk_profiles; only the fetch of the edit
// form comes before the checks.
TEST_F(Lists, ListenerFormRecreatesTheTemplates) {
  const std::string page = w.curl("/listeners_edit");
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"Asterisk (RADIUS Standard)\"") ||
              has(page, "VALUE=\"Asterisk (RADIUS Standard)\""))
      << page;
  std::lock_guard<std::mutex> hold(w.app->profiles_lock);
  // Looks for a second template, and in the application's own list, so a name merely printed in
  // the page would not be enough.
  EXPECT_NE(w.app->profiles.find("Asterisk (Digium VSA)"), nullptr);
}

TEST_F(Lists, AttributeLinksCarryTheWholeKeyAndTheEditorFollowsTheVendor) {
  // The ampersand in the name would split a query string if it were not sent as %26, so every link
  // on the page has to encode it.
  auto p = tvtest::form({{"name", "p&q"}, {"role", "1"}});
  ASSERT_EQ(w.app->set_profile(p.get()), 0);
  // Two keys that share their first 15 characters: each link names its own attribute.
  for (const char* key : {"abcdefghijklmnoLONG", "abcdefghijklmno"}) {
    auto a = tvtest::form({{"name", "p&q"},
                           {"attrname", key},
                           {"vendorid", "0"},
                           {"attributeid", "18"},
                           {"data", "<b>hi</b>"}});
    // A further set_profile call with the same name adds to the profile: both keys are still there
    // when the page is fetched.
    ASSERT_EQ(w.app->set_profile(a.get()), 0);
  }
  std::string page = w.curl("/attributes?name=p%26q");
  const std::string remove_long =
      "attributes?action=delete&amp;attrname=abcdefghijklmnoLONG&amp;name=p%26q";
  EXPECT_TRUE(has(page, "<A HREF=\"" + remove_long + "\"")) << page;
  // This link's HREF is unquoted and has bare ampersands, while the delete link above is quoted
  // and uses &amp;. Both are matched literally, so a change to either style breaks the test.
  EXPECT_TRUE(has(page,
                  "<A HREF=attributes_edit?&attrname=abcdefghijklmnoLONG&name=p%26q>"
                  "abcdefghijklmnoLONG</A>"))
      << page;
  EXPECT_TRUE(has(page, "<TD>Reply-Message</TD><TD>&lt;b&gt;hi&lt;/b&gt;</TD>")) << page;
  // The X of the long key deletes the long key.
  w.curl("/attributes?action=delete&attrname=abcdefghijklmnoLONG&name=p%26q");
  {
    // The block ends the hold before the next page is fetched.
    std::lock_guard<std::mutex> hold(w.app->profiles_lock);
    const profile* q = w.app->profiles.find("p&q");
    ASSERT_NE(q, nullptr);
    // If the key were cut to 15 characters on the way, the short key would be gone and the long
    // one left, the reverse of what these two checks ask.
    EXPECT_EQ(q->attributes.find("abcdefghijklmnoLONG"), nullptr);
    EXPECT_NE(q->attributes.find("abcdefghijklmno"), nullptr);
  }

  // A vendor without the chosen attribute: its own attributes are offered and the browser is
  // asked to post again with the first of them.
  page = w.curl(
      "/attributes_edit",
      tvtest::post(
          {{"name", "p&q"}, {"attrname", "ident"}, {"vendorid", "9"}, {"attributeid", "18"}}));
  EXPECT_TRUE(has(page, "<SCRIPT>reconfig();</SCRIPT>")) << page;
  EXPECT_TRUE(has(page, ">h323-conf-id")) << page;
  EXPECT_FALSE(has(page, "Reply-Message")) << page;
  page = w.curl(
      "/attributes_edit",
      tvtest::post(
          {{"name", "p&q"}, {"attrname", "ident"}, {"vendorid", "0"}, {"attributeid", "18"}}));
  // Vendor 0 does have attribute 18, so the choice stands: no reload is asked for and the value
  // field is offered.
  EXPECT_FALSE(has(page, "<SCRIPT>reconfig();</SCRIPT>")) << page;
  EXPECT_TRUE(has(page, "NAME=\"data\"")) << page;
}

// Text typed into the monitor and attribute forms, saved with the write page and read by a
// new application object: every byte comes back.
TEST_F(Lists, TextFromTheFormsSavesAndReadsBackByteForByte) {
  // The last three are the hard cases. A line feed or carriage return could pass for the end of a
  // record in a saved file, and \xC3 announces a continuation byte that never comes.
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
  int n = 0;
  for (const char* v : values) {
    const std::string name = std::to_string(++n);
    const std::string page = w.curl("/scoreboards", tvtest::post({{"name", ("m" + name).c_str()},
                                                                  {"hostname", "127.0.0.1"},
                                                                  {"username", v},
                                                                  {"email", v}}));
    EXPECT_FALSE(has(page, "Not saved")) << page;
    // No profile is created beforehand; posting the attribute has to create it, as the lookup of
    // "p1" and the others after loading shows.
    w.curl("/attributes", tvtest::post({{"name", ("p" + name).c_str()},
                                        {"attrname", "1"},
                                        {"attributeid", "18"},
                                        {"vendorid", "0"},
                                        {"data", v}}));
  }
  ASSERT_TRUE(has(w.curl("/write"), "All settings saved successfully.")) << w.app->get_error();
  // Built on the same registry, so it reads the directory that /write has just filled. It must
  // come after the write, or it would load the files without these records.
  tarvix loaded(true, w.reg.get());
  // Counting restarts so that each value meets the names it was saved under: the first is in m1
  // and p1, the second in m2 and p2.
  n = 0;
  for (const char* v : values) {
    SCOPED_TRACE(v);
    const std::string name = std::to_string(++n);
    const scoreboard* m = loaded.scoreboards.find(("m" + name).c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->username), v);
    EXPECT_EQ(std::string(m->email), v);
    const profile* p = loaded.profiles.find(("p" + name).c_str());
    ASSERT_NE(p, nullptr);
    const profile_attr* a = p->attributes.find("1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->data), v);
  }
}

// An attribute's edit form shows what a browser can show, carries the stored bytes beside it,
// and a value posted back as the browser shows it is stored as it was; a changed one is
// stored as typed, with the stored value's kind of line break.
TEST_F(Lists, AnUnchangedAttributeValueIsStoredUnchangedThroughItsEditForm) {
  // Browsers post line breaks as \r\n, so an unchanged "Se\xC3\xB1or\nok" comes back different and
  // must still be stored with \n. When edited, a value stored with \n gets \n again, but one
  // stored with a lone \r keeps the posted \r\n. A broken byte is shown as U+FFFD (EF BF BD), and
  // posting that back must restore \xC3. The newline after the TEXTAREA tag is one that HTML
  // parsers drop, so it is not part of the value.
  const struct {
    const char *stored, *shown, *browser_posts, *edited, *edited_stored;
  } cases[] = {
      {"Se\xC3\xB1or\nok", "<TEXTAREA NAME=\"data\" ROWS=4 COLS=45>\nSe\xC3\xB1or\nok</TEXTAREA>",
       "Se\xC3\xB1or\r\nok", "Se\xC3\xB1or\r\nokay", "Se\xC3\xB1or\nokay"},
      {"carriage\rreturn", "<TEXTAREA NAME=\"data\" ROWS=4 COLS=45>\ncarriage\rreturn</TEXTAREA>",
       "carriage\r\nreturn", "carriage\r\nreturns", "carriage\r\nreturns"},
      {"ends in a lead byte \xC3", "VALUE=\"ends in a lead byte \xEF\xBF\xBD\"",
       "ends in a lead byte \xEF\xBF\xBD", "ends in a lead byte", "ends in a lead byte"},
  };
  // Returns a copy made under the lock. A missing profile or attribute gives "(none)", so the
  // comparison fails with a readable message and no null pointer is followed.
  const auto stored = [&](const char* profname) {
    std::lock_guard<std::mutex> hold(w.app->profiles_lock);
    const profile* p = w.app->profiles.find(profname);
    const profile_attr* a = p ? p->attributes.find("1") : nullptr;
    return a ? std::string(a->data) : std::string("(none)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each pass overwrites attribute 1 of the same profile, so what the previous case left behind
    // does not matter.
    ASSERT_EQ(w.app->set_profile(tvtest::form({{"name", "p"},
                                               {"attrname", "1"},
                                               {"vendorid", "0"},
                                               {"attributeid", "18"},
                                               {"data", c.stored}})
                                     .get()),
              0);
    const std::string page = w.curl("/attributes_edit?attrname=1&name=p");
    EXPECT_TRUE(has(page, c.shown)) << page;
    const std::string mark = "NAME=\"data_was\" VALUE=\"";
    const size_t at = page.find(mark);
    ASSERT_NE(at, std::string::npos) << page;
    // The length is the closing quote's position less the start of the value. The mark is 23
    // characters, so with `at` 100 and the quote at 135 the value is 135 - 100 - 23 = 12 long. It
    // is posted back exactly as it stood in the page.
    const std::string was =
        page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
    // The unchanged post goes first. It leaves the stored value as it was, so the same `was` still
    // matches when the edited text follows.
    for (const auto& [posted, expect] :
         {std::pair{c.browser_posts, c.stored}, std::pair{c.edited, c.edited_stored}}) {
      w.curl("/attributes", tvtest::post({{"name", "p"},
                                          {"attrname", "1"},
                                          {"vendorid", "0"},
                                          {"attributeid", "18"},
                                          {"data", posted},
                                          {"data_was", was.c_str()}}));
      EXPECT_EQ(stored("p"), expect) << posted;
    }
  }
}

// A tab in a monitor's name is turned away by the form that brings it, with the reason; the
// next write succeeds and leaves every file as it was.
TEST_F(Lists, ATabInANameIsRefusedAtTheFormAndTheFilesStayAsTheyWere) {
  ASSERT_EQ(w.app->set_scoreboard(tvtest::form({{"name", "kept"}, {"email", "a@b"}}).get()), 0);
  // The first write sets the baseline: the files are read only after it, so they already hold the
  // monitor "kept".
  ASSERT_TRUE(has(w.curl("/write"), "All settings saved successfully."));
  const char* const files[] = {"server", "profile.dat", "monitor.dat", "listen.dat"};
  std::string before[4];
  for (int i = 0; i < 4; i++) before[i] = testsupport::slurp(w.datadir() + "/" + files[i]);
  const std::string page =
      w.curl("/scoreboards", tvtest::post({{"name", "tab\there"}, {"hostname", "127.0.0.1"}}));
  EXPECT_TRUE(has(page,
                  "<FONT COLOR=#dd4444><B>Not saved: Monitor &quot;tab\there&quot;: the value of "
                  "&quot;name&quot; cannot be stored: it holds a tab</B></FONT>"))
      << page;
  {
    std::lock_guard<std::mutex> hold(w.app->monitors_lock);
    // The refused monitor must be missing from memory too, otherwise the next write would meet it
    // again.
    EXPECT_EQ(w.app->scoreboards.find("tab\there"), nullptr);
  }
  ASSERT_TRUE(has(w.curl("/write"), "All settings saved successfully."));
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(testsupport::slurp(w.datadir() + "/" + files[i]), before[i]) << files[i];
}

// A record being added has no secret to keep: its secret fields start empty. A stored
// secret shows as NOCHANGE. A WS auth key the web service would not compare whole is
// refused where it was typed.
TEST_F(Lists, SecretFieldsStartEmptyForANewRecordAndALongKeyIsRefused) {
  ASSERT_EQ(w.app->set_server(
                tvtest::form({{"name", "s1"}, {"secret", "old"}, {"authkey", "key"}}).get()),
            0);
  ASSERT_EQ(w.app->set_scoreboard(tvtest::form({{"name", "m1"}, {"password", "pw"}}).get()), 0);
  // An edit page without a name in its query is the form for a new record; with a name it shows
  // the stored one.
  const struct {
    const char *page, *field, *value;
  } fields[] = {
      {"/servers_edit", "secret", ""},
      {"/servers_edit", "authkey", ""},
      {"/scoreboards_edit", "password", ""},
      {"/listeners_edit", "password", ""},
      {"/servers_edit?name=s1", "secret", "NOCHANGE"},
      {"/servers_edit?name=s1", "authkey", "NOCHANGE"},
      {"/scoreboards_edit?name=m1", "password", "NOCHANGE"},
  };
  for (const auto& f : fields) {
    const std::string page = w.curl(f.page);
    EXPECT_TRUE(
        has(page, std::string("NAME=\"") + f.field + "\" VALUE=\"" + f.value + "\" TYPE=PASSWORD"))
        << f.page << " " << f.field << "\n"
        << page;
  }
  const std::string page = w.curl(
      "/servers", tvtest::post({{"name", "s1"}, {"authkey", "123456789012345678901234567890123"}}));
  EXPECT_TRUE(has(page, "Not saved: WS auth key too long (33 characters, at most 32)")) << page;
  std::lock_guard<std::mutex> hold(w.app->servers_lock);
  // The refused post leaves the old key in place; it is neither cleared nor replaced by a
  // shortened one.
  EXPECT_STREQ(w.app->servers.find("s1")->authkey, "key");
}

TEST_F(Lists, NotStartedPagesSaySo) {
  // A second web object beside the fixture's own, created with false so that its pages are served
  // while the application has not started.
  tvtest::web idle(false);
  tarvix_register(idle.wc.get());
  EXPECT_TRUE(has(idle.curl("/servers"), "Tarvix server has not yet started"));
  EXPECT_TRUE(has(idle.curl("/servers_edit"), "Tarvix server has not yet started"));
  // The profiles page is the exception: it must come up without the notice.
  EXPECT_FALSE(has(idle.curl("/profiles"), "Tarvix server has not yet started"));
}

}  // namespace
