// The ODBC data-source pages on a real server: the chooser, the type choice, the product's
// fields and defaults, the save, and what is refused (drivers that are not installed, names
// that would break odbc.ini, fields no product draws).
#include "velmoor/radodbc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/dbservers.h"
#include "velmoor/radpages_harness.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;
using fields = std::vector<std::pair<std::string, std::string>>;
using keymap = std::map<std::string, std::string>;

// The driver manager keeps the configuration it read first: the private ODBC files (drivers
// "nv-postgres" and "nv-mariadb") are named before any test makes an ODBC handle.
const bool odbc_files_named = (testsupport::dbservers::get(), true);

class RadOdbc : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(odbc_files_named);
    testsupport::spit(odbcini,
                      "[ODBC Data Sources]\nold=old\n\n[old]\nDBType=5\nPassword=stored secret\n");
    wp_odbcsetfile(odbcini.c_str());
  }
  void TearDown() override { wp_odbcsetfile(nullptr); }

  // The keys of one section of the data-source file.
  keymap section(const std::string& name) {
    keymap out;
    std::istringstream in(testsupport::slurp(odbcini));
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') {
        inside = line == "[" + name + "]";
        continue;
      }
      size_t eq = line.find('=');
      if (inside && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  radpages_server server;
  std::string odbcini = server.dir.file("odbc.ini");
};

TEST_F(RadOdbc, FirstVisitDrawsTheChooser) {
  std::string page = server.request("odbccp");
  EXPECT_TRUE(has(page, "</FORM><FORM METHOD=POST ACTION=odbccp>"));
  EXPECT_TRUE(has(page, "Edit existing datasource"));
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"nvpg\" >nvpg"));  // the system data sources
  EXPECT_TRUE(has(page, "NAME=\"NewDSN\""));
  EXPECT_TRUE(has(page, "<INPUT TYPE=HIDDEN NAME=\"action\" VALUE=\"edit\">"));
  EXPECT_TRUE(has(page, "&gt;&gt; Continue") || has(page, ">> Continue"));
}

TEST_F(RadOdbc, ANewPostgresSourceTakesFourPosts) {
  std::string page = server.request("odbccp", {{"NewDSN", "radius"}, {"EditDSN", ""}});
  EXPECT_TRUE(has(page, "Database type"));
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"6\" >PostgreSQL 7.2+"));
  EXPECT_TRUE(section("radius").empty());

  page = server.request("odbccp", {{"DSN", "radius"}, {"DBType", "6"}, {"action", "edit"}});
  for (const char* row :
       {"NAME=\"Servername\"", "NAME=\"Database\"", "NAME=\"Port\" VALUE=\"5432\"",
        "<OPTION VALUE=\"nv-postgres\" SELECTED>nv-postgres",
        "<INPUT TYPE=HIDDEN NAME=\"action\" VALUE=\"save\">"})
    EXPECT_TRUE(has(page, row)) << row;
  keymap drawn = section("radius");
  EXPECT_EQ(drawn["DBType"], "6");
  EXPECT_EQ(drawn["Driver"], "nv-postgres");
  EXPECT_EQ(drawn["ExtraSysTablePrefixes"], "dd_;");
  EXPECT_EQ(drawn.size(), 30u);  // the type, 28 defaults and the driver
  EXPECT_EQ(server.value("ODBCDataSource"), "radius");

  page = server.request("odbccp",
                        {{"DSN", "radius"},
                         {"DBType", "6"},
                         {"action", "save"},
                         {"Servername", "127.0.0.1"},
                         {"Port", "5433"},
                         {"Database", "radius"},
                         {"Description", "RADIUS <users>"},
                         {"Driver", "nv-postgres"},
                         {"Evil", "1"},
                         {"UserName", "x"}},
                        true);
  EXPECT_TRUE(
      has(page, "<SCRIPT>if(opener!=null){opener.location.reload();window.close();}</SCRIPT>"));
  EXPECT_TRUE(has(page, "Datasource updated"));
  keymap saved = section("radius");
  EXPECT_EQ(saved["Servername"], "127.0.0.1");
  EXPECT_EQ(saved["Port"], "5433");
  EXPECT_EQ(saved["Description"], "RADIUS <users>");
  for (const char* posted : {"Evil", "UserName", "DSN", "action"})
    EXPECT_EQ(saved.count(posted), 0u) << posted;
  EXPECT_EQ(section("ODBC Data Sources")["radius"], "radius");
}

TEST_F(RadOdbc, DriversComeOnlyFromTheInstalledList) {
  server.request("odbccp", {{"DSN", "radius"}, {"DBType", "6"}, {"action", "edit"}});
  keymap before = section("radius");
  for (const char* driver : {"../evil.so", "/tmp/evil.so", "psqlodbcw.so", "<b>x</b>"}) {
    SCOPED_TRACE(driver);
    std::string page = server.request(
        "odbccp",
        {{"DSN", "radius"}, {"action", "save"}, {"Servername", "evil"}, {"Driver", driver}});
    EXPECT_FALSE(has(page, "Datasource updated"));
    EXPECT_TRUE(has(page, "Driver not installed: "));
    EXPECT_FALSE(has(page, "<b>x"));
    EXPECT_EQ(section("radius"), before);
    EXPECT_EQ(section("ODBC Data Sources").count("radius"), 0u);
  }
  // Another installed driver is a choice.
  server.request("odbccp", {{"DSN", "radius"}, {"action", "save"}, {"Driver", "nv-mariadb"}});
  EXPECT_EQ(section("radius")["Driver"], "nv-mariadb");
}

TEST_F(RadOdbc, NamesThatWouldBreakTheFileAreRefused) {
  for (const char* name : {"a[b", "a]b", "a=b", "a;b", "ab ", "a\tb", "a\x01"}) {
    SCOPED_TRACE(name);
    std::string before = testsupport::slurp(odbcini);
    std::string page = server.request("odbccp", {{"NewDSN", name}, {"DBType", "6"}});
    EXPECT_TRUE(has(page, "A datasource name may not hold"));
    EXPECT_TRUE(has(page, "Create new datasource"));
    EXPECT_EQ(testsupport::slurp(odbcini), before);
  }
  // Not starting with a letter or digit: the name chosen from the list is taken instead.
  std::string page = server.request("odbccp", {{"NewDSN", " -x"}, {"EditDSN", "old"}});
  EXPECT_TRUE(has(page, "<INPUT TYPE=HIDDEN NAME=\"DSN\" VALUE=\"old\">"));
}

TEST_F(RadOdbc, DrawingDoesNotReplaceTheChosenDataSource) {
  ASSERT_EQ(server.save({{"ODBCDataSource", "main"}}), "SAVED");
  server.request("odbccp", {{"DSN", "other"}, {"DBType", "5"}, {"action", "edit"}});
  EXPECT_EQ(server.value("ODBCDataSource"), "main");
}

TEST_F(RadOdbc, PasswordsAreNeverShown) {
  std::string page = server.request("odbccp", {{"NewDSN", "old"}});
  EXPECT_TRUE(has(page, "NAME=\"Password\" VALUE=\"NOCHANGE\" TYPE=PASSWORD"));
  EXPECT_FALSE(has(page, "stored secret"));
  EXPECT_EQ(section("old")["Driver"], "nv-mariadb");
  server.request("odbccp",
                 {{"DSN", "old"}, {"action", "save"}, {"Password", "NOCHANGE"}, {"USER", "u"}});
  EXPECT_EQ(section("old")["Password"], "stored secret");
  EXPECT_EQ(section("old")["USER"], "u");
  server.request("odbccp", {{"DSN", "old"}, {"action", "save"}, {"Password", "new secret"}});
  // The drivers read odbc.ini themselves: the password is kept as they expect it.
  EXPECT_EQ(section("old")["Password"], "new secret");
}

TEST_F(RadOdbc, SqlServerDefaultsAndMasterDatabase) {
  std::string page = server.request("odbccp", {{"NewDSN", "ms"}, {"masterdb", "1"}});
  EXPECT_TRUE(has(page, "<INPUT TYPE=HIDDEN NAME=\"masterdb\" VALUE=\"1\">"));
  server.request("odbccp", {{"DSN", "ms"}, {"DBType", "1"}, {"masterdb", "1"}, {"action", "edit"}});
  keymap expect = {{"DBType", "1"},
                   {"Port", "1433"},
                   {"TDS_Version", "7.1"},
                   {"Database", "master"},
                   {"ClientCharset", "CP1252"},
                   {"UseProcForPrepare", "0"},
                   {"QuotedId", "No"},
                   {"AnsiNPW", "No"}};
  // No FreeTDS driver is installed here, so the driver has no default.
  EXPECT_EQ(section("ms"), expect);
}

// No installed driver fits the product: the choice says so first, a save that chose none is
// refused and writes nothing, and a driver the operator picks is taken.
TEST_F(RadOdbc, NoFittingDriverIsSaidAndNoneIsTakenByDefault) {
  std::string page =
      server.request("odbccp", {{"DSN", "ms"}, {"DBType", "1"}, {"action", "edit"}}, true);
  const std::string none = "<OPTION VALUE=\"\" >No installed driver fits this database type";
  ASSERT_TRUE(has(page, none));
  EXPECT_LT(page.find(none), page.find("<OPTION VALUE=\"nv-postgres\""));
  EXPECT_EQ(section("ms").count("Driver"), 0u);
  const std::string before = testsupport::slurp(odbcini);
  for (const fields& driver : {fields{{"Driver", ""}}, fields{}}) {
    fields save = {{"DSN", "ms"}, {"action", "save"}, {"Server", "sql1"}};
    save.insert(save.end(), driver.begin(), driver.end());
    page = server.request("odbccp", save, true);
    EXPECT_TRUE(has(page,
                    "No installed ODBC driver fits this database type: choose a driver "
                    "from the list"));
    EXPECT_FALSE(has(page, "Datasource updated"));
    EXPECT_EQ(testsupport::slurp(odbcini), before);
  }
  page = server.request("odbccp", {{"DSN", "ms"}, {"action", "save"}, {"Driver", "nv-postgres"}},
                        true);
  EXPECT_TRUE(has(page, "Datasource updated"));
  EXPECT_EQ(section("ms")["Driver"], "nv-postgres");
}

// The data-source file holds passwords: when the pages (or the driver manager they ask) make
// it, only its owner can read it; a file that exists keeps its mode.
TEST_F(RadOdbc, TheDataSourceFileIsMadePrivate) {
  auto mode = [&] {
    struct stat st {};
    return stat(odbcini.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // As in the service, the driver manager's own file is the pages' file.
  const std::string drivermanager = getenv("ODBCINI");
  setenv("ODBCINI", odbcini.c_str(), 1);
  ASSERT_EQ(unlink(odbcini.c_str()), 0);
  EXPECT_TRUE(has(server.request("odbccp"), "Create new datasource"));
  EXPECT_EQ(mode(), 0600);
  ASSERT_EQ(unlink(odbcini.c_str()), 0);
  server.request("odbccp", {{"NewDSN", "radius"}, {"EditDSN", ""}});
  server.request("odbccp", {{"DSN", "radius"}, {"DBType", "6"}, {"action", "edit"}});
  server.request("odbccp", {{"DSN", "radius"}, {"action", "save"}, {"Password", "pw"}});
  EXPECT_EQ(section("ODBC Data Sources")["radius"], "radius");
  EXPECT_EQ(mode(), 0600);
  ASSERT_EQ(chmod(odbcini.c_str(), 0640), 0);
  server.request("odbccp", {{"DSN", "radius"}, {"action", "save"}, {"Database", "radius"}});
  EXPECT_EQ(section("radius")["Database"], "radius");
  EXPECT_EQ(mode(), 0640);
  setenv("ODBCINI", drivermanager.c_str(), 1);
}

}  // namespace
