// Custom SQL presets: the stored templates against a golden file, and the page on a real
// server.
#include "velmoor/radprofile.h"

#include <gtest/gtest.h>

#include "foundation/aacontext.h"
#include "velmoor/radpages_harness.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;

using keymap = std::map<std::string, std::string>;

// Sections of "[name]" lines, each a map of key=value lines.
std::map<std::string, keymap> golden_presets() {
  // Lines without an equals sign are skipped. A key line ahead of the first header would land in a
  // section with an empty name, which the size check in the golden test counts as one too many.
  std::map<std::string, keymap> out;
  std::istringstream in(testsupport::slurp(SOURCE_DIR "/velmoor/testdata/presets.golden"));
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Creates the entry even if no key follows, so an empty section still counts in the map's
      // size.
      out[section];
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      // Splits at the first equals sign only, since SQL text has its own: "SQLClearNAS=UPDATE
      // Calls SET x=1" gives the key SQLClearNAS and the value "UPDATE Calls SET x=1".
      out[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// Every template key and the integration flag: what clearing must blank out.
const char* const TEMPLATE_KEYS[] = {
    "CustomFlag",         "SQLRadGetUser",    "SQLRadGetServers",   "SQLConnectInit",
    "SQLConfigs",         "SQLAttributes",    "SQLValues",          "SQLCheckOnline",
    "SQLCheckOnlineSNMP", "SQLRadConfigs",    "SQLRadATConfigs",    "SQLFilterGroups",
    "SQLFilters",         "SQLRoamServers",   "SQLRoamDomains",     "SQLDNIS",
    "SQLServerAccess",    "SQLPoolConfigs",   "SQLProxyAttributes", "SQLCMDTriggers",
    "SQLRejects",         "SQLMapAttributes", "SQLMapValues",       "SQLClearNAS",
    "ODBCTable",          "PortsTable",       "SQLServerPorts"};

// Every key starts as "old", so a template that a preset neither sets nor clears shows up as a
// difference.
TEST(RadProfile, PresetsStoreExactlyTheGoldenTemplates) {
  const std::map<std::string, int (*)(registry*)> presets = {
      {"trend", rad_profile_set_trend},
      {"eci", rad_profile_set_eci},
      {"mysql", rad_profile_set_mysql},
      {"postgres", rad_profile_set_postgres},
      {"oldoracle", rad_profile_set_oracle_old}};
  auto golden = golden_presets();
  // Needed because golden[name] below silently inserts an empty section for an unknown name;
  // together with the comparison per preset, this also catches a golden section that no preset
  // covers.
  ASSERT_EQ(golden.size(), presets.size());
  for (const auto& [name, apply] : presets) {
    SCOPED_TRACE(name);
    aaContext* store = aa_new(AA_NOCASE);
    registry* reg = registry::create(store);
    for (const char* k : TEMPLATE_KEYS) reg->set(k, "old");
    ASSERT_EQ(reg->trans_begin(), 0);
    ASSERT_EQ(apply(reg), 0);
    ASSERT_EQ(reg->trans_commit(), 0);
    keymap expect;
    for (const auto& [k, v] : golden[name])
      if (!v.empty()) expect[k] = v;  // an empty template is no template
    // Walks the whole store instead of asking for known keys, so a key written under a wrong name
    // fails the comparison too.
    keymap got;
    aa_first(store, nullptr);
    void* v = nullptr;
    for (char* k; (k = aa_next(store, &v)) != nullptr;) got[k] = static_cast<const char*>(v);
    aa_done(store);
    EXPECT_EQ(got, expect);
    delete reg;
    aa_free(store);
  }
}

// Checks two views: value() shows the pending change at once, while file() must stay the same
// until write().
TEST(RadProfile, AMySqlPresetIsPendingUntilWrittenAndResetUndoesIt) {
  const std::string original =
      "[Pellion]\nProfile=custom\nSQLClearNAS=UPDATE Calls SET x=1\nSQLRadGetUser=old\nMode=1\n";
  radpages_server server(original);
  std::string page = server.request("profile", {{"Profile", "mysql"}});
  EXPECT_FALSE(has(page, "NAME=\"SQLRadGetUser\"")) << "template rows shown for a preset";
  EXPECT_TRUE(has(page, "<OPTION VALUE=\"mysql\" SELECTED>"));
  const keymap mysql = golden_presets()["mysql"];
  for (const auto& [k, v] : mysql) EXPECT_EQ(server.value(k), v) << k;
  // The file has a value for this key and the preset has none, so only a pending blank can hide
  // it.
  EXPECT_EQ(server.value("SQLClearNAS"), "");
  EXPECT_EQ(server.value("Profile"), "mysql");
  EXPECT_EQ(server.file(), original);

  EXPECT_EQ(server.reset(), "RESET");
  EXPECT_EQ(server.file(), original);
  EXPECT_EQ(server.value("SQLClearNAS"), "UPDATE Calls SET x=1");

  // The different spelling must pick the same preset, yet be stored as posted.
  server.request("profile", {{"Profile", "MySQL"}});
  EXPECT_EQ(server.write(), "WRITTEN");
  keymap expect = mysql;
  expect["Profile"] = "MySQL";
  expect["Mode"] = "1";
  // Compares the full key set: SQLClearNAS must be gone after the write, while Mode, which is no
  // template, must survive.
  EXPECT_EQ(server.keys(), expect);
}

TEST(RadProfile, TemplateRowsOnlyForCustom) {
  // The stored and posted spellings may differ from the marked option: "CUSTOM" still marks
  // "custom", and "bogus" marks nothing.
  struct {
    const char* stored;  // "Profile" in the file, "" for none
    const char* posted;  // null: a plain visit
    bool rows;
    const char* selected;  // the marked choice, "" for none
  } cases[] = {
      {"", nullptr, false, ""},
      {"custom", nullptr, true, "custom"},
      {"CUSTOM", nullptr, true, "custom"},
      {"mysql", nullptr, false, "mysql"},
      {"", "custom", true, "custom"},
      {"custom", "bogus", false, ""},
      {"custom", "none", false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + (c.posted ? c.posted : "(visit)"));
    // A new server per case keeps one case's pending Profile out of the next. The ampersand in the
    // template shows whether the page escapes values.
    radpages_server server(std::string("[Pellion]\nSQLMapValues=SELECT a & b\n") +
                           (*c.stored ? std::string("Profile=") + c.stored + "\n" : ""));
    std::string page =
        c.posted ? server.request("profile", {{"Profile", c.posted}}) : server.request("profile");
    EXPECT_EQ(has(page, "NAME=\"SQLMapValues\" VALUE=\"SELECT a &amp; b\""), c.rows);
    EXPECT_EQ(has(page, "NAME=\"CustomFlag\""), c.rows);
    // A template without a value still gets its row, with an empty field, so that it can be filled
    // in.
    EXPECT_EQ(has(page, "NAME=\"ODBCTable\" VALUE=\"\" "), c.rows);
    EXPECT_TRUE(
        has(page,
            "<FORM METHOD=POST ACTION=profile><TR><TD>Profile</TD><TD><SELECT NAME=\"Profile\" "
            "onChange=\"this.form.submit();\">"));
    // Searches the whole page, so a choice marked by mistake is found even where none is expected.
    EXPECT_EQ(has(page, " SELECTED>"), *c.selected != '\0');
    if (*c.selected) {
      EXPECT_TRUE(has(page, std::string("VALUE=\"") + c.selected + "\" SELECTED>"));
    }
    if (c.posted) {
      // Holds for "bogus" as well: the posted name is kept although it matches no choice.
      EXPECT_EQ(server.value("Profile"), c.posted);
    }
  }
}

// The keys cover the flag, a statement and a table name, each with a value in the file, so a blank
// reading can only come from the clearing.
TEST(RadProfile, NoneClearsEveryTemplate) {
  radpages_server server("[Pellion]\nCustomFlag=1\nSQLRadGetUser=x\nODBCTable=Calls\n");
  server.request("profile", {{"Profile", "none"}});
  for (const char* k : {"CustomFlag", "SQLRadGetUser", "ODBCTable"})
    EXPECT_EQ(server.value(k), "") << k;
}

}  // namespace
