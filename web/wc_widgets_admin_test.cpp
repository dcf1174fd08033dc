#include <fcntl.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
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

// The system data sources as the driver manager itself lists them, one call per source, in a
// child process: the manager keeps what it read of a file in the process, beyond a change.
std::vector<std::pair<std::string, std::string>> managerlist() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) _exit(1);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLCHAR name[65], desc[513];
    SQLSMALLINT namelen = 0, desclen = 0;
    std::string text;
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST_SYSTEM; SQL_SUCCEEDED(
             SQLDataSources(env, dir, name, sizeof name, &namelen, desc, sizeof desc, &desclen));
         dir = SQL_FETCH_NEXT)
      text +=
          std::string(reinterpret_cast<char*>(name)) + '\0' + reinterpret_cast<char*>(desc) + '\0';
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 0; at < text.size();) {
    const size_t mid = text.find('\0', at), end = text.find('\0', mid + 1);
    out.emplace_back(text.substr(at, mid - at), text.substr(mid + 1, end - mid - 1));
    at = end + 1;
  }
  return out;
}

// Rule: the page lists exactly the sources, in the order and with the descriptions, that the
// driver manager gives for the same odbc.ini, however the file is written.
TEST_F(WcWidgetsAdmin, DataSourcesAreThoseOfTheDriverManager) {
  const std::string ini = dir->file("odbc.ini");
  const std::string original = testsupport::slurp(ini);
  std::string many;
  for (int i = 0; i < 300; i++)
    many += "[src" + std::to_string(i) + "]\nDriver=d" + std::to_string(i % 7) + "\n";
  const std::string files[] = {
      "",
      "[Alpha]\nDriver=First <db>\n\n[beta]\nDriver=B&B\n",
      "; comment\n# hash\n[ODBC Data Sources]\nalpha=x\n\n[ODBC]\nTrace=No\n\n"
      "  [ spaced ]  trailing\n  Driver  =  a b ;not a comment  \n  ; Driver=no\n",
      "[ odbc data sources ]\na=b\n[a]\nDRIVER=x\n",
      "[Alpha]\nDriver=one\n[beta]\nDescription=only\n[alpha]\nDriver=two\n[ALPHA]\n",
      "[a]\nDriver=\nDescription=fallback\n[b]\nDescription=d\nDriver=late\n[c]\nfoo=bar\n"
      "[d]\nDriver=first\nDriver=second\n[e]\ndriver\n",
      "orphan=1\n[a]\nDriver=x\n",
      "[a]\nDriver=x\n[]\nDriver=e\n[b]\nDriver=y\n",
      "[a]\nDriver=x\n[b\nDriver=y\n[c] ; note\nDriver=z\n",
      "[a]\r\nDriver=crlf\r\n\r\n[b]\r\nDriver=y\r\n",
      "\xEF\xBB\xBF[a]\nDriver=x\n",
      "[" + std::string(70, 'n') + "]\nDriver=" + std::string(600, 'd') + "\n[short]\nDriver=s\n",
      "\t[tab]\t\n\tDriver\t=\tt\t\n",
      "[tab]\nDriver\t=\tt\t\n[x]\n\tDriver=t\n\t[y]\nDriver=y\n[\tz\t] \r\nDriver= \tq \r\r\n",
      "[a]\n  ; c\n\t; Driver=c\n\t# c\n\t\nDriver=x\n",
      many,
  };
  for (const std::string& text : files) {
    SCOPED_TRACE(text.substr(0, 120));
    // Through a new file, so that the list counts as changed.
    testsupport::spit(ini + ".new", text);
    ASSERT_EQ(rename((ini + ".new").c_str(), ini.c_str()), 0);
    std::vector<wc_datasource> list;
    ASSERT_TRUE(wc_datasources(list));
    std::vector<std::pair<std::string, std::string>> ours;
    for (const wc_datasource& d : list) ours.emplace_back(d.name, d.description);
    EXPECT_EQ(ours, managerlist());
  }
  testsupport::spit(ini, original);
}

}  // namespace
