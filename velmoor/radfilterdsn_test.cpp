// ODBC connection groups on a real server: adding, listing and deleting through the page.
#include "velmoor/radfilterdsn.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/webtext.h"
#include "velmoor/radpages_harness.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;

// Drives the page through a test server started from settings text, then checks both the returned
// HTML and the settings read back with value(). Adding takes two requests in order: "save" leaves
// the entry under the new-group keys, and the following visit to "filterdsn" turns it into a
// listed group with its own keys. value() shows pending changes at once, while file() keeps the
// old text. A group name appears raw in keys, HTML-escaped in the page and URL-encoded in links,
// so the expectations build each form separately.
std::string urlencoded(const std::string& text) {
  char* e = urlencode(text.c_str());
  std::string out = e;
  free(e);
  return out;
}

// Saves the new-group rows as the form would, then visits the page, which lists the group.
std::string add_group(radpages_server& server, const std::string& name,
                      const std::string& user = "dbuser",
                      const std::string& password = "db & pass") {
  // The blank before "main" is deliberate: the first test expects it unchanged in the hidden field
  // and in the stored key.
  server.request("save", {{"FilterDSN", name},
                          {"FilterDataSource", " main backup"},
                          {"FilterUsername", user},
                          {"FilterPassword", password},
                          {"FilterPassword~type", "pw"}});
  return server.request("filterdsn");
}

// All cases share one server, so each must delete its group again; a leftover would break the next
// case's expected list, "Main|" plus the new name.
TEST(RadFilterDsn, GroupsAreAddedAndDeletedByName) {
  // 64 characters is the longest accepted name; the refusal test uses 65.
  const std::string long64(64, 'g');
  struct {
    std::string name;
    std::string shown;  // the name as the page writes it
  } cases[] = {{"A&B", "A&amp;B"},
               {"x y", "x y"},
               {long64, long64},
               {"Back<up>", "Back&lt;up&gt;"},
               {"it's", "it's"}};
  radpages_server server("[Pellion]\nFilterDSNs=Main\nFilter_Main_Username=m\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = add_group(server, c.name);
    EXPECT_EQ(server.value("FilterDSNs"), "Main|" + c.name);
    EXPECT_TRUE(has(page, "<B>Connection Group: " + c.shown + "</B>"));
    // The HREF value has no quotes, so a blank or ">" in a raw name would end it early; "x y" and
    // "Back<up>" cover this.
    EXPECT_TRUE(has(page, "<A HREF=filterdsn?FilterNoDSN=" + urlencoded(c.name) + ">Delete</A>"));
    // The group's own fields carry its name quoted, so they post under its keys.
    EXPECT_TRUE(has(page, "<INPUT TYPE=HIDDEN NAME=\"Filter_" + c.shown +
                              "_DataSource\" VALUE=\" main backup\">"));
    EXPECT_TRUE(has(page, "NAME=\"Filter_" + c.shown + "_Username\" VALUE=\"dbuser\""));
    EXPECT_EQ(server.value("Filter_" + c.name + "_DataSource"), " main backup");
    EXPECT_EQ(server.value("Filter_" + c.name + "_Username"), "dbuser");
    // rfind with position 0 matches only at the start, so this proves the stored form begins with
    // "{pse}"; the next line reads back the plain text.
    EXPECT_EQ(server.value("Filter_" + c.name + "_Password").rfind("{pse}", 0), 0u);
    EXPECT_EQ(server.value("Filter_" + c.name + "_Password", true), "db & pass");
    // The new-group keys must be empty after the add, or a later visit would find the same entry
    // waiting again.
    EXPECT_EQ(server.value("FilterDSN"), "");
    EXPECT_EQ(server.value("FilterPassword"), "");

    page = server.request("filterdsn?FilterNoDSN=" + urlencoded(c.name));
    EXPECT_FALSE(has(page, "Connection Group: " + c.shown + "</B>"));
    EXPECT_EQ(server.value("FilterDSNs"), "Main");
    EXPECT_EQ(server.value("Filter_" + c.name + "_Username"), "");
  }
  EXPECT_EQ(server.write(), "WRITTEN");
  // Comparing the whole key set also catches leftovers not checked in the loop, such as a deleted
  // group's data source or password.
  std::map<std::string, std::string> expect = {{"FilterDSNs", "Main"},
                                               {"Filter_Main_Username", "m"}};
  EXPECT_EQ(server.keys(), expect);
}

// The name sits in two contexts. In the NAME attribute a double quote becomes &quot;, while inside
// the script string even a blank or underscore becomes a \x code, so "it's" turns into it\x27s and
// cannot end the string.
TEST(RadFilterDsn, ListHandlersQuoteTheGroupName) {
  radpages_server server("[Pellion]\nFilterDSNs=it's \\ \"x\"\n");
  std::string page = server.request("filterdsn");
  EXPECT_TRUE(has(page,
                  "<SELECT NAME=\"Filter_it's \\ &quot;x&quot;_DataSource_list\" size=10 WIDTH=25 "
                  "onChange=\"listRend(this,'"
                  "Filter\\x5fit\\x27s\\x20\\x5c\\x20\\x22x\\x22\\x5fDataSource')\">"))
      << page;
}

// "main" is refused beside "Main", so duplicates are found regardless of case. "<b>" is refused
// only as a duplicate, which shows that the message escapes the name.
TEST(RadFilterDsn, UnusableNamesAreRefused) {
  struct {
    std::string name;
    const char* message;
  } cases[] = {
      {std::string(65, 'g'), "Filter New Datasource label must not be larger than 64 characters"},
      {"a|b", "Filter New Datasource label must not hold"},
      {"a=b", "Filter New Datasource label must not hold"},
      {"[x]", "Filter New Datasource label must not hold"},
      {"main", "Filter New Datasource label already exists: main"},
      {"<b>", "Filter New Datasource label already exists: &lt;b&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radpages_server server("[Pellion]\nFilterDSNs=Main|<b>\n");
    std::string page = add_group(server, c.name);
    EXPECT_TRUE(has(page, std::string("<P><B><FONT COLOR=red>Error:</FONT></B> ") + c.message))
        << page;
    // An error replaces the groups and the new-group rows alike.
    EXPECT_FALSE(has(page, "Connection Group: "));
    EXPECT_FALSE(has(page, "New Connection Group"));
    EXPECT_EQ(server.value("FilterDSNs"), "Main|<b>");
    // The refused name is dropped, so the next visit does not fail on it again.
    EXPECT_EQ(server.value("FilterDSN"), "");
    // The next visit draws the groups again.
    EXPECT_TRUE(has(server.request("filterdsn"), "Connection Group: Main</B>"));
  }
}

TEST(RadFilterDsn, ATooLongDeleteKeepsTheGroupBeingAdded) {
  radpages_server server;
  server.request("save", {{"FilterDSN", "Backup"}});
  // The delete is refused before the waiting "Backup" is added, so the entry must survive for the
  // next visit.
  std::string page = server.request("filterdsn?FilterNoDSN=" + std::string(65, 'x'));
  EXPECT_TRUE(has(page, "Filter Delete Datasource label must not be larger than 64 characters"));
  EXPECT_EQ(server.value("FilterDSN"), "Backup");
  EXPECT_TRUE(has(server.request("filterdsn"), "Connection Group: Backup</B>"));
  EXPECT_EQ(server.value("FilterDSNs"), "Backup");
}

TEST(RadFilterDsn, DeletingIsPendingAndResetRestoresTheFile) {
  const std::string original =
      "[Pellion]\nFilterDSNs=Main|Backup|Third\nFilter_Backup_DataSource= "
      "pg\nFilter_Backup_Username=u\n"
      "Filter_Main_Username=m\n";
  radpages_server server(original);
  // Lower-case "backup" removes "Backup", and taking out the middle name leaves a single "|"
  // between its neighbours.
  server.request("filterdsn?FilterNoDSN=backup");
  EXPECT_EQ(server.value("FilterDSNs"), "Main|Third");
  EXPECT_EQ(server.value("Filter_Backup_DataSource"), "");
  EXPECT_EQ(server.file(), original);
  EXPECT_EQ(server.reset(), "RESET");
  EXPECT_EQ(server.file(), original);
  EXPECT_EQ(server.value("FilterDSNs"), "Main|Backup|Third");

  // Deleting the only group leaves no group listed.
  server.restart("[Pellion]\nFilterDSNs=Only\n");
  EXPECT_FALSE(has(server.request("filterdsn?FilterNoDSN=Only"), "Connection Group:"));
  EXPECT_EQ(server.value("FilterDSNs"), "");
}

}  // namespace
