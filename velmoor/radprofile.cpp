// The SQL statement templates page: editing one template at a time and applying a preset set
// as pending changes.

#include "velmoor/radprofile.h"

#include <strings.h>

#include <string>

#include "foundation/contract.h"
#include "foundation/registry.h"
#include "velmoor/radlayout.h"
#include "web/webconfig.h"

namespace {

// One key and the text to store for it. A preset is an array of these that ends with a null key;
// apply has no other way to find its end.
struct setting {
  const char* key;
  const char* value;
};

// One text box of the custom page. `maxlen` is the input limit for the operator: 1024 for
// statements and 64 for the two table names. Preset texts do not pass through it.
struct template_row {
  const char* key;
  int maxlen;
  const char* label;
};

// The template rows of the page "custom", in the order the operator sees them.
const template_row TEMPLATES[] = {
    {"SQLConnectInit", 1024, "Database connection init query (SQLConnectInit)"},
    {"SQLRadGetServers", 1024, "Client list (SQLRadGetServers)"},
    {"SQLRadGetUser", 1024, "Account lookup (SQLRadGetUser)"},
    {"SQLConfigs", 1024, "Internal settings (SQLConfigs)"},
    {"SQLAttributes", 1024, "Attributes (SQLAttributes)"},
    {"SQLValues", 1024, "Attribute values (SQLValues)"},
    {"SQLCheckOnline", 1024, "Concurrency check (SQLCheckOnline)"},
    {"SQLCheckOnlineSNMP", 1024, "Concurrency check SNMP (SQLCheckOnlineSNMP)"},
    {"SQLRadConfigs", 1024, "User attributes (SQLRadConfigs)"},
    {"SQLRadATConfigs", 1024, "Service Type attributes (SQLRadATConfigs)"},
    {"SQLFilterGroups", 1024, "Filter groups (SQLFilterGroups)"},
    {"SQLFilters", 1024, "Filters (SQLFilters)"},
    {"SQLRoamServers", 1024, "Roam servers (SQLRoamServers)"},
    {"SQLRoamDomains", 1024, "Roam domains (SQLRoamDomains)"},
    {"SQLDNIS", 1024, "DNIS access list (SQLDNIS)"},
    {"SQLServerAccess", 1024, "NAS server port access (SQLServerAccess)"},
    {"SQLPoolConfigs", 1024, "IP pooling (SQLPoolConfigs)"},
    {"SQLProxyAttributes", 1024, "Proxy attribute list (SQLProxyAttributes)"},
    {"SQLCMDTriggers", 1024, "External program triggers (SQLCMDTriggers)"},
    {"SQLRejects", 1024, "Attribute reject list (SQLRejects)"},
    {"SQLMapAttributes", 1024, "Map attributes (SQLMapAttributes)"},
    {"SQLMapValues", 1024, "Map attribute values (SQLMapValues)"},
    {"SQLClearNAS", 1024, "Clear NAS online status (SQLClearNAS)"},
    {"ODBCTable", 64, "Default 'Calls' table (ODBCTable)"},
    {"PortsTable", 64, "Default 'ServerPorts' table (PortsTable)"},
    {"SQLServerPorts", 1024, "Manual ServerPorts Update (SQLServerPorts)"},
};

// What clearing removes: every template and the integration flag.
const char* const CLEARED[] = {
    "CustomFlag",         "SQLRadGetUser",    "SQLRadGetServers",   "SQLConnectInit",
    "SQLConfigs",         "SQLAttributes",    "SQLValues",          "SQLCheckOnline",
    "SQLCheckOnlineSNMP", "SQLRadConfigs",    "SQLRadATConfigs",    "SQLFilterGroups",
    "SQLFilters",         "SQLRoamServers",   "SQLRoamDomains",     "SQLDNIS",
    "SQLServerAccess",    "SQLPoolConfigs",   "SQLProxyAttributes", "SQLCMDTriggers",
    "SQLRejects",         "SQLMapAttributes", "SQLMapValues",       "SQLClearNAS",
    "ODBCTable",          "PortsTable",       "SQLServerPorts",     nullptr};

// Pairs of posted value and shown text, ended by a null. Each value needs a counterpart in
// PRESETS, except "custom", which the page handles itself; a value found in neither place would be
// stored as the profile without changing any template.
const char* const PROFILE_CHOICES[] = {"none",      "None (Default)",
                                       "custom",    "Custom configuration",
                                       "eci",       "ECI VoIP integration",
                                       "trend",     "HP/Trend integration",
                                       "mysql",     "MySQL database server",
                                       "postgres",  "PostgreSQL database server",
                                       "oldoracle", "Oracle - Pellion/Ostrel 5.0 compat",
                                       nullptr};
// Pairs as above. The value "1" is also what the TREND preset stores, so after choosing that
// preset and then "custom" this drop-down stands for the same setting.
const char* const CUSTOMFLAG_CHOICES[] = {"0", "None (Default)", "1", "HP/Trend", nullptr};

// The preset texts are stored exactly as written here; the RADIUS server fills in the "$name"
// and "$'name" placeholders itself.
const setting TREND[] = {{"CustomFlag", "1"}, {nullptr, nullptr}};
// The last three keys are server settings, not templates. They are not in CLEARED, so choosing
// another preset afterwards leaves them at the values set here.
const setting ECI[] = {
    {"SQLRadGetUser",
     "{CALL "
     "Radius.RadGetUser($'user,$'AccessInfo,$'h323confid,$'DNIS,$'NASIdentifier,$'CallerID,$'"
     "NASPortDNIS)}"},
    {"SQLRadGetServers", "{CALL Radius.RadGetServers}"},
    {"SQLConnectInit",
     "{CALL Radius_PKG.Initialize($'hostname,$'hostip,$'hostid,$authport,$pid,$'version)}"},
    {"Mode", "3"},
    {"CacheDoubleCheck", "1"},
    {"CacheUserNoQueryOnFailSecs", "0"},
    {nullptr, nullptr}};
// Sixteen of the templates have a text here; the rest, such as SQLConnectInit and SQLPoolConfigs,
// stay blank from the clearing. In SQLRadGetUser the expiry is the earlier of CancelDate and
// ExpireDate plus extension and overdue days: 10 March with 3 and 2 days gives 15 March, but a
// cancel date of 12 March wins. A null CancelDate makes the comparison fail, so the extended date
// is used. The three parts of SQLRoamDomains must keep the same fourteen columns in the same
// order, as UNION matches them by position and the sort uses column 7, the priority.
const setting MYSQL[] = {
    {"SQLRadATConfigs",
     "SELECT at1.AccountType,at1.AccountTypeID,RadAttributeID,RadVendorID,Data,Value,RadCheck,Tag "
     "FROM AccountTypes at1, RadATConfigs rc WHERE at1.AccountTypeID = rc.AccountTypeID AND "
     "(at1.AccountType = $'accounttype OR $'accounttype IS NULL)"},
    {"SQLRadConfigs",
     "SELECT RadAttributeID,RadVendorID,Data,Value,RadCheck,Tag FROM RadConfigs WHERE AccountID = "
     "$accountid"},
    {"SQLRejects",
     "Select ra.RadAttributeID AS AttributeID, ra.RadVendorID AS VendorID, Data, Value From "
     "RadAttributes ra, RadRejects rr Where ra.RadAttributeID = rr.RadAttributeID AND "
     "ra.RadVendorID = rr.RadVendorID"},
    {"SQLRoamServers", "SELECT Server,IPAddress,Secret FROM RadRoamServers"},
    {"SQLRoamDomains",
     "Select Domain AS "
     "Label,Server,IPAddress,Secret,AuthPort,AcctPort,Priority,Timeout,Retries,StripDomain,"
     "TreatAsLocal,(SELECT at1.AccountType FROM AccountTypes at1 WHERE at1.AccountTypeID = "
     "rrd.AccountTypeID) AS AccountType,rrs.RateTarget,rrs.RateMax  FROM RadRoamDomains rrd, "
     "RadRoamServers rrs Where rrd.RadRoamServerID = rrs.RadRoamServerID UNION Select rrd2.Domain "
     "AS "
     "Label,Server,IPAddress,Secret,AuthPort,AcctPort,rrd.Priority,Timeout,Retries,StripDomain,"
     "TreatAsLocal,at1.AccountType,rrs.RateTarget,rrs.RateMax FROM RadRoamDomains rrd, "
     "RadRoamServers rrs, RadRoamDomains rrd2, AccountTypes at1 WHERE rrd.RadRoamServerID = "
     "rrs.RadRoamServerID AND rrd.Domain = 'DEFAULT' AND rrd.AccountTypeID = at1.AccountTypeID "
     "UNION SELECT RadRoamServerID AS "
     "Label,Server,IPAddress,Secret,AuthPort,AcctPort,0,Timeout,Retries,StripDomain,TreatAsLocal,"
     "NULL,NULL,NULL FROM RadRoamServers ORDER BY Label,7"},
    {"SQLProxyAttributes",
     "SELECT "
     "apg.RadProxyAttributeGroupID,apg.RadRoamServerID,ap.String,ap.SearchType,ap.RadAttributeID, "
     "ap.RadVendorID FROM RadProxyAttributeGroups apg, RadProxyAttributes ap WHERE "
     "apg.RadProxyAttributeGroupID = ap.RadProxyAttributeGroupID ORDER BY apg.Priority ASC, "
     "apg.RadProxyAttributeGroupID"},
    {"SQLServerAccess",
     "SELECT MaxSessionLength, StartTime, StopTime, s.IPAddress, sa.Port, at1.AccountType From "
     "Servers s, ServerAccess sa, AccountTypes at1 WHERE s.ServerID = sa.ServerID AND "
     "sa.AccountTypeID = at1.AccountTypeID"},
    {"SQLDNIS",
     "SELECT at1.AccountType, dn.DNISNumber FROM AccountTypes at1, DNISNumbers dn WHERE "
     "at1.DNISGroupID = dn.DNISGroupID"},
    {"SQLCMDTriggers",
     "SELECT FileName, Parameters, Directory FROM RadTriggers WHERE AccountID = $accountid"},
    {"SQLRadGetUser",
     "SELECT sa.AccountID, sa.Login, sa.Password, at1.AccountType, sa.LoginLimit, sa.TimeLeft * 60 "
     "AS TimeLeft, CASE WHEN ExpireDate IS NULL THEN NULL WHEN CancelDate < DATE_ADD(ExpireDate, "
     "INTERVAL (COALESCE(sa.Extension,0) + COALESCE(ma.OverDue,0)) DAY) THEN CancelDate ELSE "
     "DATE_ADD(ExpireDate, INTERVAL (COALESCE(sa.Extension,0) + COALESCE(ma.OverDue,0)) DAY) END "
     "AS ExpireDate, 0 AS OverLimit, CASE WHEN sa.Active = 0 OR ma.Active = 0 THEN NULL WHEN "
     "ma.StartDate IS NULL THEN now() ELSE ma.StartDate END AS StartDate, (SELECT AccountType FROM "
     "AccountTypes at2 WHERE at1.BadAccountTypeID = at2.AccountTypeID) AS BadAccountType, "
     "at1.BadAck FROM SubAccounts sa, MasterAccounts ma, AccountTypes at1 WHERE sa.CustomerID = "
     "ma.CustomerID AND sa.AccountTypeID = at1.AccountTypeID AND sa.Login = $'login"},
    {"SQLCheckOnline",
     "SELECT COUNT(*) FROM ServerPorts WHERE (((AccountID IS NULL OR $accountid IS NULL) AND "
     "UserName = $'login) OR (AccountID IS NOT NULL AND AccountID = $accountid)) AND "
     "AcctStatusType IN (1,3)"},
    {"SQLCheckOnlineSNMP",
     "SELECT s.IPAddress,st.SNMPType,s.Community,sp.SNMPUser,sp.AcctSessionID FROM Servers "
     "s,ServerPorts sp,ServerTypes st WHERE (((sp.AccountID IS NULL OR $accountid IS NULL) AND "
     "sp.UserName = $'login) OR (sp.AccountID IS NOT NULL AND sp.AccountID = $accountid)) AND "
     "sp.AcctStatusType IN (1,3) AND s.ServerType = st.ServerType AND s.ServerID = sp.ServerID AND "
     "sp.SNMPUser IS NOT NULL AND s.Community IS NOT NULL"},
    {"SQLFilterGroups",
     "SELECT RadFilterGroupID, RadSourceTypeID, RadDestTypeID, DestRadFilterGroupID, DestData FROM "
     "RadFilterGroups ORDER BY SortOrder,RadFilterGroup DESC"},
    {"SQLFilters",
     "SELECT RadFilterTypeID, RadVendorID, RadAttributeID, RadSearchTypeID, RadMergeTypeID, Data "
     "FROM RadFilters WHERE RadFilterGroupID = $RadFilterGroupID"},
    {"SQLMapAttributes",
     "SELECT MapAttribute,RadAttributeID,RadVendorID,MapType FROM MapAttributes"},
    {"SQLMapValues",
     "SELECT MapAttribute,Value,RadValue,MapType FROM MapValues ORDER BY MapAttribute,MapType"},
    {nullptr, nullptr}};
// The same sixteen keys as MYSQL. Most statements take all columns of a named relation, so the
// columns and their order are settled in the database, not here. The two concurrency checks are
// the exception: their text is identical to that in MYSQL, and a change to one usually belongs in
// both.
const setting POSTGRES[] = {
    {"SQLRadATConfigs",
     "SELECT * FROM RadAtCache WHERE (AccountType = $'accounttype OR $'accounttype IS NULL)"},
    {"SQLRadConfigs", "SELECT * FROM RadGetConfigs WHERE AccountID = $accountid"},
    {"SQLRejects", "SELECT * FROM RadGetRejects"},
    {"SQLRoamServers", "SELECT * FROM RadGetRoamServers"},
    {"SQLRoamDomains", "SELECT * FROM RadRoamCache"},
    {"SQLProxyAttributes", "SELECT * FROM RadGetProxyAttributes"},
    {"SQLServerAccess", "SELECT * FROM RadServerAccessCache"},
    {"SQLDNIS", "SELECT * FROM RadDNISCache"},
    {"SQLCMDTriggers", "SELECT * FROM RadCheckTrigger WHERE AccountID = $accountid"},
    {"SQLRadGetUser", "SELECT * FROM RadGetUser WHERE Login = $'login"},
    {"SQLCheckOnline",
     "SELECT COUNT(*) FROM ServerPorts WHERE (((AccountID IS NULL OR $accountid IS NULL) AND "
     "UserName = $'login) OR (AccountID IS NOT NULL AND AccountID = $accountid)) AND "
     "AcctStatusType IN (1,3)"},
    {"SQLCheckOnlineSNMP",
     "SELECT s.IPAddress,st.SNMPType,s.Community,sp.SNMPUser,sp.AcctSessionID FROM Servers "
     "s,ServerPorts sp,ServerTypes st WHERE (((sp.AccountID IS NULL OR $accountid IS NULL) AND "
     "sp.UserName = $'login) OR (sp.AccountID IS NOT NULL AND sp.AccountID = $accountid)) AND "
     "sp.AcctStatusType IN (1,3) AND s.ServerType = st.ServerType AND s.ServerID = sp.ServerID AND "
     "sp.SNMPUser IS NOT NULL AND s.Community IS NOT NULL"},
    {"SQLFilterGroups", "SELECT * FROM RadGetFilterGroups"},
    {"SQLFilters", "SELECT * FROM RadGetFilters WHERE RadFilterGroupID = $RadFilterGroupID"},
    {"SQLMapAttributes", "SELECT * FROM MapGetAttributes"},
    {"SQLMapValues", "SELECT * FROM MapGetValues"},
    {nullptr, nullptr}};
// The same sixteen keys again, mostly as stored procedure calls. SQLRoamServers is blank, which is
// also what the clearing leaves, so the entry just states that this preset has no such statement.
// The account calls use the placeholder $'username where MYSQL and POSTGRES use $'login.
const setting OLDORACLE[] = {
    {"SQLRadATConfigs", "{CALL Radius.RadAtCache(NULL)}"},
    {"SQLRadConfigs", "{CALL Radius.RadGetConfigs($accountid)}"},
    {"SQLRejects", "{CALL Radius.RadGetRejects}"},
    {"SQLRoamServers", ""},
    {"SQLRoamDomains", "{CALL Radius.RadRoamCache}"},
    {"SQLProxyAttributes", "{CALL Radius.RadGetProxyAttributes}"},
    {"SQLServerAccess", "{CALL Radius.RadServerAccessCache}"},
    {"SQLDNIS", "{CALL Radius.RadDNISCache}"},
    {"SQLCMDTriggers", "{CALL Radius.RadCheckTrigger($accountid)}"},
    {"SQLRadGetUser", "{CALL Radius.RadGetUser($'username)}"},
    {"SQLCheckOnline", "{CALL Radius.RadCheckOnline($'username,$accountid)}"},
    {"SQLCheckOnlineSNMP", "{CALL Radius.RadCheckOnlineSNMP($'username,$accountid)}"},
    {"SQLFilterGroups", "{CALL Radius.RadGetFilterGroups}"},
    {"SQLFilters", "{CALL Radius.RadGetFilters($radfiltergroupid)}"},
    {"SQLMapAttributes", "{CALL Radius.MapGetAttributes}"},
    {"SQLMapValues", "{CALL Radius.MapGetValues}"},
    {nullptr, nullptr}};

// Makes a preset the complete set of templates: whatever it does not name ends up blank and not
// left over from the preset before. `values` must end with a null key.
int apply(registry* reg, const setting* values) {
  CONTRACT(reg != nullptr);
  // The clearing has to come first, since it blanks keys that the preset then fills. For TREND,
  // CustomFlag becomes "" and then "1"; in the other order it would end up blank.
  int sum = rad_profile_set_clear(reg);
  for (const setting* s = values; s->key != nullptr; s++) sum += reg->set(s->key, s->value);
  // The results of the clearing and of each set are added up. A failing set does not stop the
  // loop, so the remaining keys are still tried.
  return sum;
}

// Ties a posted profile name to the function that makes its changes pending.
struct preset {
  const char* name;
  int (*apply)(registry*);
};

// "none" needs no table of values, as clearing is all it does. "custom" is left out on purpose:
// choosing it must keep the current templates so that they can be edited.
const preset PRESETS[] = {
    {"none", rad_profile_set_clear},        {"eci", rad_profile_set_eci},
    {"trend", rad_profile_set_trend},       {"mysql", rad_profile_set_mysql},
    {"postgres", rad_profile_set_postgres}, {"oldoracle", rad_profile_set_oracle_old},
};

// The drop-down sits in a form of its own that posts straight back to this page, so that
// choosing a preset applies it at once; the settings form around it goes on afterwards.
void draw_chooser(wc_config* config) {
  // HTML forms cannot be nested, so the settings form that the page header opened is closed before
  // the chooser's own form starts.
  wc_puts(config, "</FORM><FORM METHOD=POST ACTION=profile>");
  // The script submits the form as soon as the choice changes, so the chooser needs no button. The
  // field arrives at rad_profile as "Profile", which is how that function tells a choice from a
  // plain opening of the page.
  wc_select(config, "Profile", PROFILE_CHOICES, "onChange=\"this.form.submit();\"", "Profile");
  // A new settings form must be open from here on: the template boxes and the footer's button
  // belong to it and post to "save", and the footer closes it.
  wc_puts(config, "</FORM><FORM METHOD=POST ACTION=save>");
}

void draw_templates(wc_config* config) {
  // CustomFlag has two fixed values, so it is a drop-down drawn on its own and has no entry in
  // TEMPLATES. CLEARED does list it, and a new template needs an entry in both tables to be
  // editable and to be blanked by a preset.
  wc_select(config, "CustomFlag", CUSTOMFLAG_CHOICES, nullptr, "Custom setting");
  for (const template_row& t : TEMPLATES) wc_input(config, t.key, WC_TEXT, 45, t.maxlen, t.label);
}

}  // namespace

// Serves both as the "none" preset and as the first step of the others. It leaves the key
// "Profile" alone, which rad_profile stores itself.
int rad_profile_set_clear(registry* reg) {
  CONTRACT(reg != nullptr);
  int sum = 0;
  // A blank pending value, not a deletion: the key goes only when the changes are written.
  for (const char* const* k = CLEARED; *k != nullptr; k++) sum += reg->set(*k, "");
  // Adds up the results of all the sets, with no early exit on a failure, so that apply can go on
  // adding to it.
  return sum;
}

// These wrappers give each table the plain function signature that PRESETS stores, and let a
// preset be applied without drawing a page.
int rad_profile_set_trend(registry* reg) { return apply(reg, TREND); }
int rad_profile_set_eci(registry* reg) { return apply(reg, ECI); }
int rad_profile_set_mysql(registry* reg) { return apply(reg, MYSQL); }
int rad_profile_set_postgres(registry* reg) { return apply(reg, POSTGRES); }
int rad_profile_set_oracle_old(registry* reg) { return apply(reg, OLDORACLE); }

// Handles two kinds of request. With a posted "Profile" it stores the choice and applies its
// preset, or shows the template boxes for "custom". Without one it draws the chooser and shows the
// boxes only if the stored profile is "custom". Opening the page therefore never applies a preset
// again, and templates edited since then are not overwritten.
int rad_profile(wc_config* config) {
  CONTRACT(config != nullptr && config->request != nullptr && config->reg != nullptr);
  rad_header(config, nullptr, nullptr);
  // A preset is some thirty keys: a write commits all of them or none.
  auto hold = wc_storehold();
  // This default matters only when nothing was posted: the code gets past the early return below
  // just when the stored profile is "custom".
  std::string choice = "custom";
  const char* posted = wc_formvalue(config->request, "Profile");
  if (posted != nullptr) {
    // Stored before the chooser is drawn, so that the new choice is already the pending value when
    // the drop-down is made. The store hold above is in place by now and lasts until the function
    // returns, so the profile name and its templates belong to one write.
    config->reg->set("Profile", posted);
    choice = posted;
    draw_chooser(config);
  } else {
    // Drawn ahead of the early return, because the operator needs the chooser whatever the stored
    // profile is.
    draw_chooser(config);
    // For a preset profile the page ends here with chooser and footer alone; its statements are
    // not shown for editing until "custom" is chosen.
    if (config->reg->differs("Profile", "custom")) return rad_footer(config, true);
  }
  // Choosing "custom" changes no template, so the boxes start from what is there: after "mysql"
  // and then "custom" the operator edits the MySQL statements. Names are compared without regard
  // to case, here and in the table below.
  if (strcasecmp(choice.c_str(), "custom") == 0) {
    draw_templates(config);
  } else {
    // The names in the table are distinct, so at most one preset is applied. A posted name that is
    // not in the table leaves the templates as they were, although it has been stored as the
    // profile.
    for (const preset& p : PRESETS)
      if (strcasecmp(choice.c_str(), p.name) == 0) p.apply(config->reg);
  }
  // Reached with the template boxes drawn or with a preset just applied; in the second case the
  // page shows the chooser alone.
  return rad_footer(config, true);
}
