/*
 * Draws a page for each administrative action: a handler prints the common header, works on the
 * settings store in its wc_config, reports the outcome and ends with the footer. Posted fields
 * gather in config->reg as pending changes, which rad_write checks and commits and rad_reset
 * drops. The write stamp and the data source edit are stored under wc_storehold, so that they do
 * not land in the middle of another request's commit. rad_register_actions ties the handlers to
 * their page names.
 */
#include "velmoor/radactions.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/registry.h"
#include "foundation/webtext.h"
#include "velmoor/encryption_page.h"
#include "velmoor/radlayout.h"
#include "velmoor/radodbc.h"
#include "web/webconfig.h"
#include "web/webpages.h"

namespace {

// Key names and failure texts can hold what an operator typed, so they go through here before
// reaching the page. A null text prints as nothing.
void putescaped(wc_config* config, const char* text) {
  char* e = htmlescape(text != nullptr ? text : "");
  if (e != nullptr) wc_puts(config, e);
  ::free(e);
}

}  // namespace

int rad_index(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  wc_puts(
      config,
      "<FONT COLOR=#000000>Welcome, select an item from the list above to get started.  When your "
      "finished making changes click 'Save Changes'");
  // The administrator password lives in the common settings file, shared by both programs.
  char* password = nullptr;
  // The note appears when there is no common store or it has no such key. Only the result of get
  // counts; the password itself is never printed.
  if (config->regcm == nullptr || config->regcm->get("WCPassword", password) != 0)
    wc_puts(config,
            "<P>Note: The default password for this configuration server can be changed via the "
            "'Change Password' option above.");
  registry::free(password);
  wc_puts(config, "</FONT>");
  rad_footer(config, false);
  return 0;
}

int rad_save(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  if (wc_save(config) == 0) {
    wc_puts(config,
            "<FONT COLOR=#000000>Update successful.  Click 'Save Changes' to make active.</FONT>");
  } else {
    const char* savetype = wc_formvalue(config->request, "savetype");
    // Picks the wording only: a failed save without a savetype, or with another one, gets the
    // plain message.
    bool key = savetype != nullptr && strcmp(savetype, "encmgr") == 0;
    wc_puts(config,
            key ? "<FONT COLOR=#000000>Update failed: the key or key file name must be longer "
                  "than 3 characters.</FONT>"
                : "<FONT COLOR=#000000>Update failed.</FONT>");
  }
  rad_footer(config, false);
  return 0;
}

int rad_write(wc_config* config) {
  WC_CONTRACT_CONFIG();
  long long now = static_cast<long long>(time(nullptr));
  rad_header(config, nullptr, nullptr);
  wc_puts(config, "<FONT COLOR=#000000>");
  {
    // The stamp is set before the check so that it goes into the same commit, and it stays pending
    // if the write is refused. The hold ends with this block, before validation starts.
    auto hold = wc_storehold();
    config->reg->set("LastSave", now);
  }
  std::string failure;
  bool refused = false;
  int rc = 0;
  std::vector<std::string> written;
  try {
    // Three outcomes: an exception means validation refused the changes, 0 means they were
    // committed, and any other result means the commit failed. Catching everything lets the page
    // still reach its footer.
    rc = wc_check_write(config, &written);
  } catch (const std::exception& e) {
    refused = true;
    failure = e.what();
  } catch (...) {
    refused = true;
    failure = "unknown failure";
  }
  if (refused) {
    wc_puts(config, "Error validating changes: ");
    putescaped(config, failure.c_str());
    wc_puts(config, ".  Please correct this problem and try again.");
  } else if (rc == 0) {
    wc_puts(config, "Changes saved successfully");
    // What the write validated and wrote, the time stamp of the write aside.
    std::string keys;
    // With UsersFile and LastSave written, keys becomes "UsersFile"; with LastSave alone it stays
    // empty and the page says nothing was pending.
    for (const std::string& k : written)
      if (strcasecmp(k.c_str(), "LastSave") != 0) keys += (keys.empty() ? "" : ", ") + k;
    wc_puts(config, keys.empty() ? "<BR>No changes were pending" : "<BR>Written: ");
    putescaped(config, keys.c_str());
    rad_write_warnings(config);
  } else {
    // The keys that could not be written stay pending, so a second write can retry them.
    wc_puts(config, "Error writing changes");
    std::string keys;
    // LastSave is not filtered out here, so a failed write names it among the pending keys.
    for (const std::string& k : config->reg->trans_keys()) keys += (keys.empty() ? "" : ", ") + k;
    if (!keys.empty()) {
      wc_puts(config, "<BR>Not written, still pending: ");
      putescaped(config, keys.c_str());
    }
    const char* why = config->reg->errmsg();
    if (why != nullptr && why[0] != '\0') {
      wc_puts(config, "<BR>");
      putescaped(config, why);
    }
  }
  wc_puts(config, "</FONT>");
  rad_footer(config, false);
  return 0;
}

int rad_reset(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  // A write that is validating commits what it checked: the reset does not drop it from under
  // it.
  int rc = wc_discard(config);
  wc_puts(config, rc == 0 ? "<FONT COLOR=#00000>All changes since last save have been reset</FONT>"
                  : rc == -1 ? "<FONT COLOR=#000000>A write is in progress: nothing was reset. The "
                               "changes it writes are shown on its page.</FONT>"
                             : "<FONT COLOR=#000000>Reset failed.</FONT>");
  rad_footer(config, false);
  return 0;
}

int rad_passwd(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  wc_puts(config, "<FONT COLOR=#000000>");
  // A zero result makes the footer carry the Continue link.
  int rc = wp_passwd(config);
  wc_puts(config, "</FONT>");
  rad_footer(config, rc == 0);
  return 0;
}

int rad_encryption(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  // The form's storage chooser reads "encoption" from the store being drawn, where nothing
  // keeps it: a scratch store opens it on the key file when one is configured.
  char* file = nullptr;
  // Only the presence of EKFile matters, as it selects option 3 over option 1; its value is freed
  // unread.
  bool keyfile = config->regcm != nullptr && config->regcm->get("EKFile", file) == 0;
  registry::free(file);
  aaContext* aa = aa_new(1);
  registry* scratch = aa != nullptr ? registry::create(aa) : nullptr;
  registry* main = config->reg;
  if (scratch != nullptr) {
    scratch->set("encoption", keyfile ? "3" : "1");
    // wp_encryption draws from config->reg, hence the swap. If no scratch store could be made, the
    // form is drawn from the real one.
    config->reg = scratch;
  }
  int rc = wp_encryption(config);
  // Put the real store back before deleting the scratch one, or config->reg would dangle. The
  // context goes last because the scratch store was created on it.
  config->reg = main;
  delete scratch;
  if (aa != nullptr) aa_free(aa);
  rad_footer(config, true);
  return rc;
}

int rad_odbccp(wc_config* config) {
  WC_CONTRACT_CONFIG();
  rad_header(config, nullptr, nullptr);
  // The page stores the data source it shows as the server's own (ODBCDataSource).
  int rc = 0;
  {
    auto hold = wc_storehold();
    rc = wp_odbcedit(config);
  }
  wc_puts(config, "<FONT COLOR=#000000>");
  const char* action = wc_formvalue(config->request, "action");
  bool saved = action != nullptr && strcasecmp(action, "save") == 0;
  if (saved && rc == 0) wc_puts(config, "Datasource updated");
  wc_puts(config, "</FONT>");
  // A posted save drops the Continue link whether or not it succeeded.
  rad_footer(config, !saved);
  return 0;
}

int rad_register_actions(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  int sum = 0;
  // The first argument is the name the page is requested by, so renaming one breaks the forms and
  // links that use it. A failed registration does not stop the later ones.
  sum += wc->pageAdd("index", "Welcome", rad_index);
  sum += wc->pageAdd("encryption", "Encryption manager", rad_encryption);
  sum += wc->pageAdd("save", "Saving...", rad_save);
  sum += wc->pageAdd("reset", "Reset changes", rad_reset);
  sum += wc->pageAdd("write", "Save changes", rad_write);
  sum += wc->pageAdd("passwd", "Change password", rad_passwd);
  sum += wc->pageAdd("odbccp", "ODBC settings", rad_odbccp);
  return sum;
}
