#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tests/support/tempdir.h"
#include "web/httpd.h"
#include "web/wc_testpage.h"
#include "web/webconfig.h"

namespace {

// The ODBC driver manager reads the system data sources from $ODBCSYSINI/odbc.ini.
class WcWidgetsAdmin : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir;
    std::ofstream(dir->file("odbc.ini")) << "[Alpha]\nDriver=First <db>\n\n"
                                         << "[beta]\nDriver=B&B\n";
    std::ofstream(dir->file("odbcinst.ini")) << "";
    setenv("ODBCSYSINI", dir->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("ODBCSYSINI");
    delete dir;
  }
  static testsupport::TempDir* dir;

  void SetUp() override { page.reg->set("Dsn", "beta"); }
  std::string html() { return page.html(); }
  testsupport::wc_testpage page{"t"};
  wc_config& config = page.config;
};
testsupport::TempDir* WcWidgetsAdmin::dir = nullptr;

TEST_F(WcWidgetsAdmin, DataSourceDropDownAndList) {
  wc_dsnlist(&config, "Dsn", "Source", false, true);
  EXPECT_EQ(
      html(),
      "<TR><TD>Source</TD><TD><SELECT NAME=\"Dsn\" onChange=newdsn(this)><OPTION VALUE=\"\" >(none)"
      "<OPTION VALUE=\"\" >(new)<OPTION VALUE=\"Alpha\" >Alpha (First &lt;db&gt;)"
      "<OPTION VALUE=\"beta\" SELECTED>beta (B&amp;B)</SELECT></TD>");
  wc_dsnlist(&config, "Dsn", "Source", false, false);
  EXPECT_EQ(html(),
            "<TR><TD>Source</TD><TD><SELECT NAME=\"Dsn\" ><OPTION VALUE=\"\" >(none)"
            "<OPTION VALUE=\"Alpha\" >Alpha (First &lt;db&gt;)"
            "<OPTION VALUE=\"beta\" SELECTED>beta (B&amp;B)</SELECT></TD>");
  wc_dsnlist(&config, "Dsn", "Order", true, false);
  std::string list = html();
  EXPECT_NE(list.find("<SELECT NAME=Dsn_list size=10 WIDTH=25 "
                      "onChange=listRend(this,'Dsn')><OPTION>beta</SELECT>"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("moveUp(this,'Dsn')"), std::string::npos);
  EXPECT_NE(list.find("<SELECT NAME=\"Dsn_add\"><OPTION>Alpha<OPTION>beta</SELECT>"),
            std::string::npos);
}

TEST_F(WcWidgetsAdmin, DataSourceExistsIgnoringCase) {
  EXPECT_TRUE(wc_dsnexist(&config, "ALPHA"));
  EXPECT_TRUE(wc_dsnexist(&config, "beta"));
  EXPECT_FALSE(wc_dsnexist(&config, "gamma"));
}

}  // namespace
