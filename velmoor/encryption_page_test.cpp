/*
 * Draws the encryption-key form into a test page and looks in the HTML for its storage choice,
 * input box, hidden fields and script.
 */
#include "velmoor/encryption_page.h"

#include <gtest/gtest.h>

#include <string>

#include "web/wc_testpage.h"

namespace {

TEST(EncryptionPage, DrawsTheKeyFormForTheEncryptionManager) {
  testsupport::wc_testpage page;
  EXPECT_EQ(wp_encryption(&page.config), 0);
  const std::string html = page.html();
  for (const char* part : {
           "<SELECT NAME=\"encoption\" onChange=redraw()>",
           "<OPTION VALUE=\"1\" >Vessary configuration store",
           "<OPTION VALUE=\"3\" >Disk filename containing secret key",
           "<INPUT SIZE=32 MAXLEN=32 NAME=\"encdata\" VALUE=\"NOCHANGE\" TYPE=PASSWORD>",
           "<INPUT TYPE=HIDDEN NAME=\"encdata~type\" VALUE=\"pw\">",
           "<DIV ID='m1'>Vessary encryption secret key</DIV><DIV ID='m2'>Vessary encryption key "
           "filename</DIV>",
           "<INPUT TYPE=HIDDEN NAME=\"savetype\" VALUE=\"encmgr\">",
           "function redraw()",
       })
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  EXPECT_EQ(html.find("SELECTED"),
            std::string::npos);  // nothing stores the choice: the first shows
  // The second search text, with its semicolon and line break, matches the call and not the
  // definition, so this shows that the function is defined before it is run.
  EXPECT_LT(html.find("function redraw()"), html.find("redraw();\n"));
}

}  // namespace
