/*
 * Compares the widgets' HTML character for character and the validators' answers value by value,
 * from tables of cases. A test stores settings in the registry of a test page, passes that page's
 * config to the function under test and looks at the return value or at what html() hands back.
 * Many cases run on one page, so a row passes only if html() yields the output of its own draw and
 * nothing from earlier ones. The link test also builds a real webconfigs, because the titles come
 * from its page table.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "web/httpd.h"
#include "web/wc_testpage.h"
#include "web/webconfig.h"

namespace {

using Page = testsupport::wc_testpage;

// One set of settings and tables serves all rows, so changing a value here changes several
// expected texts: Port, for example, is drawn as a number input, a read-only input and a text
// area.
TEST(WcWidgets, GoldenHtml) {
  Page p;
  // Holds all four escaped characters, and its end already looks like an entity. Escaping must not
  // recognise that: "&amp;" has to come out as "&amp;amp;", or the browser would show and send
  // back a different value.
  p.reg->set("Name", "a\"b<c>&amp;");
  p.reg->set("Port", "8011");
  p.reg->set("Pw", "secret");
  // Differs in case from the "TWO" of the list below, which must still be selected and keep its
  // own spelling in VALUE.
  p.reg->set("Mode", "two");
  // 5 is 4 + 1, so boxes 1 and 4 are expected checked and box 2 clear.
  p.reg->set("Mask", "5");
  // The blank separates items: the list shows "one" and "t&o", while the hidden field carries the
  // whole text.
  p.reg->set("Words", "one t&o");
  aaContext* addr = aa_new(AA_ORDERED);
  // Bind is never stored, and a missing value is matched to this empty key. The flags 0 ask for
  // neither a copied key nor an owned value, which suits string literals.
  aa_set(addr, "", "All <interfaces>", 0);
  aa_set(addr, "10.0.0.1", "eth&0", 0);
  aaContext* bits = aa_new(AA_ORDERED);
  aa_set(bits, "1", "One", 0);
  aa_set(bits, "4", "F<o>ur", 0);
  // The label with <b> must pass through as markup, while the quote in the value x"y must be
  // escaped. The null label after x"y still gives that option, with empty text.
  const char* modes[] = {"one", "First", "TWO", "<b>Second</b>", "x\"y", nullptr, nullptr};
  const char* bitlist[] = {"1", "One", "2", "Two", "4", "Four", nullptr};
  // Single items, not value/label pairs as in the two arrays above.
  const char* choices[] = {"alpha", "b<c", nullptr};
  // Browsers do not send cleared check boxes, so this hidden field is what still names the mask
  // when every box is off.
  const char* lone = "<INPUT TYPE=HIDDEN NAME=\"Mask!0\" VALUE=on>";
#if ADMIN_BUILD
  const std::string cell = "<TR><TD BGCOLOR=#55a155>";
#else
  // The blank before the bracket stays when no colour is written, and the comparison is exact.
  const std::string cell = "<TR><TD >";
#endif

  struct Case {
    const char* name;
    // Some of these capture the tables and arrays above by reference, so they may run only while
    // those exist.
    std::function<void(wc_config*)> draw;
    std::string expect;
  };
  const Case cases[] = {
      {"text input escapes everything, ampersand included",
       [](wc_config* c) { wc_input(c, "Name", WC_TEXT, 20, 30, "Label"); },
       "<TR><TD>Label</TD><TD><INPUT SIZE=20 MAXLEN=30 NAME=\"Name\" "
       "VALUE=\"a&quot;b&lt;c&gt;&amp;amp;\" ></TD>"},
      {"number input", [](wc_config* c) { wc_input(c, "Port", WC_NUMBER, 5, 5, "Port"); },
       "<TR><TD>Port</TD><TD><INPUT SIZE=5 MAXLEN=5 NAME=\"Port\" VALUE=\"8011\" "
       "onKeyPress=\"return onlynumbers(this,event)\"></TD>"},
      {"password never shows the stored value",
       [](wc_config* c) { wc_input(c, "Pw", WC_PASSWORD, 15, 20, "Secret"); },
       "<TR><TD>Secret</TD><TD><INPUT SIZE=15 MAXLEN=20 NAME=\"Pw\" VALUE=\"NOCHANGE\" "
       "TYPE=PASSWORD></TD><INPUT TYPE=HIDDEN NAME=\"Pw~type\" VALUE=\"pw\">"},
      {"a new record's password starts empty: there is nothing to keep",
       [](wc_config* c) { wc_input(c, "Pw", WC_NEWPASSWORD, 15, 20, "Secret"); },
       "<TR><TD>Secret</TD><TD><INPUT SIZE=15 MAXLEN=20 NAME=\"Pw\" VALUE=\"\" "
       "TYPE=PASSWORD></TD><INPUT TYPE=HIDDEN NAME=\"Pw~type\" VALUE=\"pw\">"},
      {"only the administrator password asks for confirmation",
       [](wc_config* c) { wc_input(c, "WCPassword", WC_PASSWORD, 15, 20, nullptr); },
       "<TR><TD></TD><TD><INPUT SIZE=15 MAXLEN=20 NAME=\"WCPassword\" VALUE=\"NOCHANGE\" "
       "TYPE=PASSWORD onChange=pwcfrm(this)></TD><INPUT TYPE=HIDDEN NAME=\"WCPassword~type\" "
       "VALUE=\"pw\">"},
      {"read-only", [](wc_config* c) { wc_input(c, "Port", WC_READONLY, 5, 5, "P"); },
       "<TR><TD>P</TD><TD><INPUT SIZE=5 MAXLEN=5 NAME=\"Port\" VALUE=\"8011\"  DISABLED></TD>"},
      {"MAC address, missing key shows empty",
       [](wc_config* c) { wc_input(c, "Mac", WC_MAC, 17, 17, "MAC"); },
       "<TR><TD>MAC</TD><TD><INPUT SIZE=17 MAXLEN=17 NAME=\"Mac\" VALUE=\"\" "
       "onKeyPress=\"return onlymac(this,event)\"></TD>"},
      {"text area with label", [](wc_config* c) { wc_text(c, "Name", 4, 40, "SQL"); },
       "<TR><TD>SQL</TD><TD><TEXTAREA NAME=\"Name\" ROWS=4 COLS=40>a&quot;b&lt;c&gt;&amp;amp;"
       "</TEXTAREA></TD>"},
      {"text area without label", [](wc_config* c) { wc_text(c, "Port", 2, 10, nullptr); },
       "<TR><TD COLSPAN=2><TEXTAREA NAME=\"Port\" ROWS=2 COLS=10>8011</TEXTAREA></TD>"},
      {"select marks the stored value ignoring case; a null label ends the list",
       [&](wc_config* c) { wc_select(c, "Mode", modes, "onChange=x()", "Mode"); },
       "<TR><TD>Mode</TD><TD><SELECT NAME=\"Mode\" onChange=x()><OPTION VALUE=\"one\" >First"
       "<OPTION VALUE=\"TWO\" SELECTED><b>Second</b><OPTION VALUE=\"x&quot;y\" ></SELECT></TD>"},
      {"select with nothing stored marks nothing",
       [&](wc_config* c) { wc_select(c, "Missing", modes, nullptr, nullptr); },
       "<TR><TD></TD><TD><SELECT NAME=\"Missing\" ><OPTION VALUE=\"one\" >First"
       "<OPTION VALUE=\"TWO\" ><b>Second</b><OPTION VALUE=\"x&quot;y\" ></SELECT></TD>"},
      {"table select marks the empty value when nothing is stored and escapes its labels",
       [&](wc_config* c) { wc_aaselect(c, "Bind", addr, nullptr, "Listen"); },
       "<TR><TD>Listen</TD><TD><SELECT NAME=\"Bind\" ><OPTION VALUE=\"\" SELECTED>All "
       "&lt;interfaces&gt;<OPTION VALUE=\"10.0.0.1\" >eth&amp;0</SELECT></TD>"},
      {"bit boxes", [&](wc_config* c) { wc_bit(c, "Mask", bitlist, "Flags"); },
       "<TR><TD>Flags</TD><TD><TABLE BORDER=0 CELLPADDING=3>" + std::string(lone) + cell +
           "<INPUT NAME=\"Mask!1\" TYPE=CHECKBOX CHECKED></TD><TD>One</TD>" + cell +
           "<INPUT NAME=\"Mask!2\" TYPE=CHECKBOX ></TD><TD>Two</TD>" + cell +
           "<INPUT NAME=\"Mask!4\" TYPE=CHECKBOX CHECKED></TD><TD>Four</TD></TABLE></TD>"},
      {"bit boxes from a table, missing mask checks none",
       [&](wc_config* c) { wc_bitaa(c, "Other", bits, "B"); },
       "<TR><TD>B</TD><TD><TABLE BORDER=0 CELLPADDING=3><INPUT TYPE=HIDDEN NAME=\"Other!0\" "
       "VALUE=on>" +
           cell + "<INPUT NAME=\"Other!1\" TYPE=CHECKBOX ></TD><TD>One</TD>" + cell +
           "<INPUT NAME=\"Other!4\" TYPE=CHECKBOX ></TD><TD>F&lt;o&gt;ur</TD></TABLE></TD>"},
      {"editable list with choices and buttons",
       [&](wc_config* c) { wc_list(c, "Words", "Words", choices, 5, 20, true); },
       "<TR><TD>Words</TD><TD><TABLE><TD ALIGN=RIGHT><SELECT NAME=Words_list size=5 WIDTH=20 "
       "onChange=listRend(this,'Words')><OPTION>one<OPTION>t&amp;o</SELECT></TD><TD ALIGN=LEFT>"
       "<INPUT TYPE=BUTTON VALUE=Up onClick=moveUp(this,'Words')><BR><INPUT TYPE=BUTTON "
       "VALUE=Down onClick=moveDown(this,'Words')><P><INPUT TYPE=BUTTON VALUE=Delete "
       "onClick=listNoAdd(this,'Words')><INPUT TYPE=HIDDEN NAME=Words VALUE=\"one t&amp;o\">"
       "</TD><TR><TD><SELECT NAME=\"Words_add\"><OPTION>alpha<OPTION>b&lt;c</SELECT></TD><TD>"
       "<INPUT TYPE=BUTTON VALUE=\"Add\" onClick=listAdd(this,'Words',this.form.elements["
       "'Words_add'].options[this.form.elements['Words_add'].selectedIndex].text)></TD>"
       "</TABLE></TD>"},
      {"editable list with free text and the default size",
       [](wc_config* c) { wc_list(c, "Empty", "E", nullptr, false); },
       "<TR><TD>E</TD><TD><TABLE><TD ALIGN=RIGHT><SELECT NAME=Empty_list size=10 WIDTH=25 "
       "onChange=listRend(this,'Empty')></SELECT></TD><TD ALIGN=LEFT><INPUT TYPE=BUTTON "
       "VALUE=Delete onClick=listNoAdd(this,'Empty')><INPUT TYPE=HIDDEN NAME=Empty VALUE=\"\">"
       "</TD><TR><TD ALIGN=RIGHT><INPUT SIZE=17 NAME=\"Empty_add\" onKeyPress = "
       "\"if(event.which==32)return false; else true;\"></TD><TD><INPUT TYPE=BUTTON "
       "VALUE=\"Add\" onClick=listAdd(this,'Empty',this.form.elements['Empty_add'].value)></TD>"
       "</TABLE></TD>"},
      {"hidden field escapes the given name and value",
       [](wc_config* c) { wc_hidden(c, "a\"b", "<x>&"); },
       "<INPUT TYPE=HIDDEN NAME=\"a&quot;b\" VALUE=\"&lt;x&gt;&amp;\">"},
  };
  for (const Case& c : cases) {
    c.draw(&p.config);
    // A failed row does not end the test, so the remaining rows are still drawn and the tables are
    // freed.
    EXPECT_EQ(p.html(), c.expect) << c.name;
  }
  aa_free(addr);
  aa_free(bits);
}

// Validators read what a write would commit: pending values hide stored ones.
TEST(WcWidgets, ValidatorsSeePendingValues) {
  Page p;
  // Not touched after trans_begin, so it shows that a stored value is still seen while others are
  // pending.
  p.reg->set("StoredPort", "80");
  p.reg->set("PendingPort", "80");
  p.reg->set("Hosts", "10.0.0.1");
  p.reg->trans_begin();
  p.reg->set("PendingPort", "abc");
  // The stored value alone would pass wc_isip. One bad item fails the whole list: 127.1 lacks two
  // of the four parts.
  p.reg->set("Hosts", "10.0.0.1 127.1");
  p.reg->set("Blank", " ");
  struct Row {
    const char* value;  // null: key missing
    // One column per validator, in the order of the checks in the loop; range stands for 1 to
    // 65535.
    bool exist, isnum, range, isip, resolves, isalpha;
  };
  // A missing or blank value passes everything except wc_exist, so a required field needs both
  // checks. wc_isnum looks at digits only: 0 and 65536 pass it but fall just outside the range,
  // while " 443 " fails it and yet is in range, since blanks around the number are allowed there.
  // The last two rows ask the system's resolver; names under .invalid are reserved and never
  // resolve.
  const Row rows[] = {
      {nullptr, false, true, true, true, true, true},
      {" ", false, true, true, true, true, true},
      {"8011", true, true, true, false, false, true},
      {" 443 ", true, false, true, false, false, false},
      {"0", true, true, false, false, false, true},
      {"65536", true, true, false, false, false, true},
      {"abc", true, false, false, false, false, true},
      {"12x", true, false, false, false, false, true},
      {"-1", true, false, false, false, false, false},
      {"127.0.0.1 10.1.2.3", true, false, false, true, true, false},
      {"127.1", true, false, false, false, false, false},
      {"255.255.255.255", true, false, false, false, false, false},
      {"localhost", true, false, false, false, true, true},
      {"no-such-host.invalid", true, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    // K keeps the value of the row before, so a missing key has to be made by deleting it.
    if (r.value)
      p.reg->set("K", r.value);
    else
      p.reg->del("K");
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    EXPECT_EQ(wc_exist(&p.config, "K"), r.exist);
    EXPECT_EQ(wc_isnum(&p.config, "K"), r.isnum);
    EXPECT_EQ(wc_range(&p.config, "K", 1, 65535), r.range);
    EXPECT_EQ(wc_isip(&p.config, "K"), r.isip);
    EXPECT_EQ(wc_resolves(&p.config, "K"), r.resolves);
    EXPECT_EQ(wc_isalpha(&p.config, "K"), r.isalpha);
  }
  EXPECT_TRUE(wc_range(&p.config, "StoredPort", 1, 65535));
  EXPECT_FALSE(wc_range(&p.config, "PendingPort", 1, 65535));
  EXPECT_FALSE(wc_isip(&p.config, "Hosts"));
  EXPECT_TRUE(wc_range(&p.config, "Blank", 1, 65535));
  // Drops the values set since trans_begin; the checks above therefore saw them without any
  // commit.
  p.reg->trans_rollback();
}

// The keys go in as b, then a, so a sorted result would fail.
TEST(WcWidgets, ConversionsKeepTableOrder) {
  aaContext* aa = aa_new(AA_ORDERED);
  aa_set(aa, "b", "B", 0);
  // A null value must become an empty label in the pairs, because a null label would end the list
  // early.
  aa_set(aa, "a", nullptr, 0);
  char** list = aa2list(aa);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "b");
  EXPECT_STREQ(list[1], "a");
  EXPECT_EQ(list[2], nullptr);
  free(list);
  char** pairs = aa2pairs(aa);
  ASSERT_NE(pairs, nullptr);
  EXPECT_STREQ(pairs[0], "");
  EXPECT_STREQ(pairs[1], "");
  EXPECT_STREQ(pairs[2], "b");
  EXPECT_STREQ(pairs[3], "B");
  EXPECT_STREQ(pairs[4], "a");
  EXPECT_STREQ(pairs[5], "");
  // The heading pair and two keys make three pairs, six entries, so the end mark is at index 6.
  EXPECT_EQ(pairs[6], nullptr);
  free(pairs);
  // Comes last, since both arrays point at texts that the table owns.
  aa_free(aa);
}

// The order of declaration matters: locals are destroyed in reverse, and the destructor of
// webconfigs rolls back the registry, so reg has to outlive wc, and the folder both of them.
TEST(WcWidgets, LinksSkipUnregisteredPages) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("common.ini")) << "[]\n";
  std::ofstream(dir.file("settings.ini")) << "[Pellion]\n";
  // Must come before wc is built: the constructor copies this path and opens the file there, and
  // would otherwise use the installed default.
  webconfigs::setcommonfile(dir.file("common.ini").c_str());
  registry reg(dir.file("settings.ini").c_str(), "Pellion");
  // This constructor starts a real server, hence the free port.
  webconfigs wc(&reg, testsupport::free_port(), nullptr);
  wc.pageAdd("a", "Page A", nullptr);
  wc.pageAdd("c", "Page <i>C</i>", nullptr);
  Page p;
  // wc_framework casts this pointer back to webconfigs, so it must point at exactly that type.
  p.req->user = &wc;
  // Without a heading, the bar after a link depends on whether another name follows, registered or
  // not: in a, c, b the unregistered b still leaves a bar after c, while in a, b, c nothing
  // follows c. With a heading but no names, not even the heading is written.
  struct Case {
    const char* heading;
    std::vector<const char*> names;
    const char* expect;
  } cases[] = {
      {nullptr,
       {"a", "b", "c"},
       "<FONT COLOR=#000000 SIZE=2>[<A HREF=\"a\"><NOBR>Page A</NOBR></A> | "
       "<A HREF=\"c\"><NOBR>Page <i>C</i></NOBR></A>  ]</FONT>"},
      {nullptr,
       {"a", "c", "b"},
       "<FONT COLOR=#000000 SIZE=2>[<A HREF=\"a\"><NOBR>Page A</NOBR></A> | "
       "<A HREF=\"c\"><NOBR>Page <i>C</i></NOBR></A> | ]</FONT>"},
      {"Pages",
       {"b", "c"},
       "<B>Pages</B><UL><LI TYPE = SQUARE><A HREF =\"c\">Page <i>C</i></A></UL>"},
      {"Pages", {}, ""},
  };
  for (auto& c : cases) {
    // wc_link finds the end by this null; it also gives the empty case a valid array. Adding it is
    // why the cases are not const.
    c.names.push_back(nullptr);
    wc_link(&p.config, c.heading, c.names.data());
    EXPECT_EQ(p.html(), c.expect);
  }
  // The path is shared by the whole process and the folder is about to go, so the default is put
  // back; wc keeps its own copy.
  webconfigs::setcommonfile(nullptr);
}

}  // namespace
