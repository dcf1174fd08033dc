/*
 * Checks the HTML that links and the page frame produce and the fields a web-service call returns,
 * using scratch pages whose output can be read back. The link and layout cases compare that text
 * directly. The web-service case builds an attribute list, turns it into a field table with vp2aa
 * and sends it through the reply helper, which writes it with tarvix_reply and parses it again, so
 * the comparison sees what a calling program would read.
 */
#include "tarvix/tvpages.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/webtext.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"
#include "web/wc_testpage.h"

namespace {

TEST(TarvixLink, DataIsFormEncodedAndNeverEntersTheQuestionsScript) {
  struct row {
    const char* location;
    const char* data;
    const char* confirm;
    // Without a question the HREF is unquoted and the location stands as given. With one it is
    // quoted, the location's "&" becomes "&amp;", and the question's spaces, quotes and question
    // mark become \xNN escapes.
    const char* html;
  } rows[] = {
      {"servers_edit?name=", "radius one&two", nullptr,
       "<A HREF=servers_edit?name=radius+one%26two>"},
      {"servers?action=delete&name=", "a'b\"c<d>", "Confirm Delete?",
       "<A HREF=\"servers?action=delete&amp;name=a%27b%22c%3Cd%3E\" "
       "onClick=\"return confirm('Confirm\\x20Delete\\x3f')\">"},
      {"profiles?action=delete&name=", "q\");alert(1);//\xe2\x80\xa8", "It's \"gone\"",
       "<A HREF=\"profiles?action=delete&amp;name=q%22%29%3Balert%281%29%3B%2F%2F%E2%80%A8\" "
       "onClick=\"return confirm('It\\x27s\\x20\\x22gone\\x22')\">"},
  };
  for (const row& r : rows) {
    testsupport::wc_testpage page;
    EXPECT_EQ(tarvix_link(&page.config, r.location, r.data, r.confirm), 0);
    EXPECT_EQ(page.html(), r.html);
  }
}

TEST(TarvixLayout, TitleBarStopsAtTheFirstTagAndTheFooterOffersContinue) {
  // The title has markup after its text: the bar must keep "RADIUS servers" and drop the rest from
  // the first "<" on.
  testsupport::wc_testpage page("RADIUS servers</A> (<A HREF=servers_edit>Add</A>)");
  tarvix_header(&page.config, nullptr);
  tarvix_footer(&page.config, true);
  std::string html = page.html();
  EXPECT_NE(
      html.find(
          "<FORM METHOD=POST ACTION=save><P><TABLE WIDTH=100% CELLPADDING=3 CELLSPACING=1><TR><TD "
          "ID=rw><B>RADIUS servers</B></FONT></TD>"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("<INPUT NAME=continue TYPE=SUBMIT VALUE = \">> Continue\">"),
            std::string::npos)
      << html;
}

std::map<std::string, std::string> reply(aaContext* table) {
  testsupport::wc_testpage page;
  EXPECT_EQ(tarvix_reply(&page.config, table), 0);
  std::map<std::string, std::string> out;
  std::stringstream s(page.html());
  for (std::string pair; std::getline(s, pair, '&');) {
    size_t eq = pair.find('=');
    std::string value = pair.substr(eq + 1);
    // Decoding happens in place and can shorten the text without changing the string's length, so
    // c_str() is used below to stop at the new terminator.
    urldecode(value.data());
    // The map refuses a second entry of the same name, so a field written twice fails here.
    EXPECT_TRUE(out.emplace(pair.substr(0, eq), value.c_str()).second) << pair;
  }
  return out;
}

TEST(WebServiceFields, NamesLoseTheirDashesTheLastDuplicateWinsAndLongOctetsStayWhole) {
  tvtest::app app;
  radclient* rc = app->rc;
  VALUE_PAIR* list = nullptr;
  ASSERT_EQ(rc->vp_append(list, 0, 18, "Hi & <bye>"), 0);  // Reply-Message
  ASSERT_EQ(rc->vp_append(list, 0, 25, "first", 5), 0);    // Class
  ASSERT_EQ(rc->vp_append(list, 0, 25, "second", 6), 0);
  ASSERT_EQ(rc->vp_append_num(list, 0, 27, 3600), 0);   // Session-Timeout
  ASSERT_EQ(rc->vp_append(list, 0, 8, "10.1.2.3"), 0);  // Framed-IP-Address
  std::string big(300, '\x5a');
  ASSERT_EQ(
      rc->vp_new(list, "Big-Blob", 0, 0, 26, DICT_TYPE_OCTETS, 0, int(big.size()), big.data()), 0);
  // Taken after the appends, because the first of them sets the head pointer.
  tvtest::list_ptr hold(list);
  aaContext* table = aa_new(AA_NOCASE);
  ASSERT_EQ(vp2aa(&app.t, list, table), 0);
  aa_set(table, "retcode", "0", AA_COPYKEY | AA_COPYVAL);
  auto f = reply(table);
  aa_free(table);
  EXPECT_EQ(f["ReplyMessage"], "Hi & <bye>");
  EXPECT_EQ(f["Class"], "second");
  EXPECT_EQ(f["SessionTimeout"], "3600");
  EXPECT_EQ(f["FramedIPAddress"], "10.1.2.3");
  EXPECT_EQ(f["retcode"], "0");
  // 300 bytes at three characters each (two hex digits and a space) make 900.
  EXPECT_EQ(f["BigBlob"].size(), 900u);
  EXPECT_EQ(f["BigBlob"].substr(0, 6), "5a 5a ");
}

}  // namespace
