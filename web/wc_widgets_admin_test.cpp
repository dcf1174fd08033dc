#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tests/support/files.h"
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

std::vector<std::string> datasources() {
  std::vector<wc_datasource> list;
  EXPECT_TRUE(wc_datasources(list));
  std::vector<std::string> names;
  for (const wc_datasource& d : list) names.push_back(d.name);
  return names;
}

// Moves the file's modification time by whole seconds from what it was.
void touch(const std::string& path, const timespec& base, int seconds) {
  timespec times[2] = {base, base};
  times[0].tv_sec += seconds;
  times[1].tv_sec += seconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The driver manager walks its list under a process-wide lock: the list is read again only
// when one of its files changes, and then at once; a change in place is seen even when the
// modification time is put back (the change time moves all the same).
TEST_F(WcWidgetsAdmin, DataSourceListIsReadAgainOnlyWhenItsFilesChange) {
  using V = std::vector<std::string>;
  const std::string ini = dir->file("odbc.ini"), inst = dir->file("odbcinst.ini");
  const std::string original = testsupport::slurp(ini);
  EXPECT_EQ(datasources(), (V{"Alpha", "beta"}));
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  {
    std::fstream f(ini, std::ios::in | std::ios::out);
    f.seekp(1);
    f << 'G';  // "[Glpha]": same file, same size
  }
  touch(ini, st.st_mtim, 0);
  EXPECT_EQ(datasources(), (V{"Glpha", "beta"}));
  touch(ini, st.st_mtim, 10);
  EXPECT_EQ(datasources(), (V{"Glpha", "beta"}));
  std::ofstream(ini, std::ios::app) << "\n[gamma]\nDriver=G\n";
  touch(ini, st.st_mtim, 20);
  EXPECT_EQ(datasources(), (V{"Glpha", "beta", "gamma"}));
  testsupport::spit(ini, original);
  touch(ini, st.st_mtim, 30);
  EXPECT_EQ(datasources(), (V{"Alpha", "beta"}));
  // The drivers' file counts too.
  {
    std::fstream f(ini, std::ios::in | std::ios::out);
    f.seekp(1);
    f << 'G';
  }
  touch(ini, st.st_mtim, 30);
  std::ofstream(inst) << "\n";
  EXPECT_EQ(datasources(), (V{"Glpha", "beta"}));
  testsupport::spit(ini, original);
  touch(ini, st.st_mtim, 40);
}

}  // namespace
