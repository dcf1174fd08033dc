// The start page and the settings pages of the test client: settings, save, write and the
// administrator password.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/files.h"
#include "foundation/numtext.h"
#include "foundation/product.h"
#include "foundation/registry.h"
#include "foundation/strutil.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "web/httpd.h"
#include "web/iflist.h"
#include "web/webconfig.h"
#include "web/webpages.h"

namespace {

using tvpage::name_choices;

// Pairs of stored value and label, ended by null: choosing "MMDDCCYY" stores "5", which is also
// the default set in tarvix_configure.
const char* const DATE_FORMATS[] = {"1", "MMDDYY",   "2", "DDMMYY",   "3",    "YYMMDD",
                                    "4", "YYDDMM",   "5", "MMDDCCYY", "6",    "DDMMCCYY",
                                    "7", "CCYYMMDD", "8", "CCYYDDMM", nullptr};
const char* const DATE_SEPARATORS[] = {"/", "/", ".", ".", "-", "-", ",", ",", nullptr};

// The relay that local mail normally goes through.
const char* const DEFAULT_SMTP = "localhost";

const char* const SETTINGS_UPDATED = "<FONT COLOR=#000000>Settings updated successfully</FONT>";

// The fields of the settings page: a save stores these and nothing else a form may carry (its
// submit button, say, which would land in the RADIUS server's settings).
const char* const PAGE_FIELDS[] = {
    "tvipaddress",   "tvport",         "tvthreads",     "tvdefaultserver",
    "tvdefaultprof", "tvdefaultstart", "tvdefaultstop", "tvmonitorrefresh",
    "DataDirectory", "tvdateformat",   "tvdatesep",     "tvsmtp",
    "tvsmtplogin",   "tvsmtppassword", "tvmailfrom",    "tvmailsubject"};

// A page field, or a companion of one ("tvsmtppassword~type").
bool page_field(const char* name) {
  // For "tvsmtppassword~type" this is 14, the part before the "~"; without a "~" it is the whole
  // length. The lengths must match as well, or a bare prefix such as "tvs" would pass as a page
  // field.
  const size_t len = strcspn(name, "~");
  for (const char* f : PAGE_FIELDS)
    if (strlen(f) == len && strncasecmp(f, name, len) == 0) return true;
  return false;
}

void keep_page_fields(aaContext* form) {
  // Names are gathered first and deleted after the walk has ended, so the table does not change
  // while it is being walked. They are copied because the keys belong to the table.
  std::vector<std::string> others;
  aa_first(form, nullptr);
  while (const char* name = aa_next(form, nullptr))
    if (!page_field(name)) others.push_back(name);
  aa_done(form);
  for (const std::string& name : others) aa_del(form, name.c_str());
}

// The keys a failed commit left pending and the store's reason, for the operator.
void put_not_saved(wc_config* config) {
  // Joins the pending keys with ", " between them and none before the first.
  std::string keys;
  for (const std::string& k : config->reg->trans_keys()) keys += (keys.empty() ? "" : ", ") + k;
  wc_puts(config, "<FONT COLOR=#dd4444><B>Settings not saved: ");
  tarvix_puthtml(config, keys.c_str());
  wc_puts(config, "</B>");
  // The store may have no reason to give, null or empty; the message then ends with the keys.
  const char* why = config->reg->errmsg();
  if (why != nullptr && why[0] != '\0') {
    wc_puts(config, "<BR>");
    tarvix_puthtml(config, why);
  }
  wc_puts(config, "</FONT>");
}

}  // namespace

int tarvix_index(wc_config* config) {
  tarvix* app = tarvix_context(config);
  tarvix_header(config, nullptr);
  wc_printf(
      config,
      "<TABLE WIDTH=100%% CELLPADDING=5><TD BGCOLOR=#babaee><FONT COLOR=#000000><B>Welcome to "
      "%s v%s</B>",
      "Tarvix", PRODUCT_VERSION);
  if (app == nullptr) {
    wc_printf(
        config,
        "<BR><FONT COLOR=#dd4444><B>Error: The %s server process has not started.. Please verify "
        "'RADIUS Data directory' is filled in and correct from the 'Settings' menu.  Once this "
        "is done you should notice the remaining options appear next to 'Settings' in the "
        "navigation bar.</B></FONT><P>",
        PRODUCT_TITLE);
  } else {
    // Each count is read under its own lock and kept, so the two locks are never held together and
    // neither is held while the page is written.
    int servers, profiles;
    {
      std::lock_guard<std::mutex> hold(app->servers_lock);
      servers = app->servers.count();
    }
    {
      std::lock_guard<std::mutex> hold(app->profiles_lock);
      profiles = app->profiles.count();
    }
    if (servers == 0)
      wc_puts(config,
              "<BR>There are no RADIUS servers currently defined.  Servers are added through the "
              "'RADIUS servers' add option above.<P>");
    if (profiles == 0)
      wc_puts(config,
              "<BR>There are no Request profiles currently defined.  Request profiles optionally "
              "define the list of attributes sent to the RADIUS servers as well as various "
              "authentication and accounting options.  At least one request profile is required to "
              "use 'Server monitoring' or 'Tarvix' features.<P>");
    // The reminder to write the configuration appears once, even when both tables are empty.
    if (servers == 0 || profiles == 0)
      wc_puts(config,
              "<BR>After making configuration changes be sure to save them by clicking the 'Write "
              "config' option above.  Any changes not written will be lost when the server is "
              "restarted.");
  }
  wc_puts(config, "</FONT></TD></TABLE>");
  tarvix_footer(config, false);
  return 0;
}

int tarvix_configure(wc_config* config) {
  tarvix* app = tarvix_context(config);
  // Null when the interfaces could not be listed; the address then becomes a plain text field
  // instead of a drop-down.
  aa_ptr interfaces(iflist2aa());
  tarvix_header(config, nullptr);
  // Defaults are put in before the fields are drawn.
  wc_default(config, "tvsmtp", DEFAULT_SMTP);
  wc_default(config, "tvport", "8020");
  wc_default(config, "tvmailsubject", "[TARVIX] $name is $status");
  wc_default(config, "tvdateformat", "5");
  wc_default(config, "tvdatesep", "/");
  wc_default(config, "tvmonitorrefresh", "3");
  wc_default(config, "tvthreads", "10");
  wc_default(config, "tvastapi", "0");

  if (interfaces)
    wc_aaselect(config, "tvipaddress", interfaces.get(), nullptr, "HTTP bind IP Address");
  else
    wc_input(config, "tvipaddress", WC_TEXT, 20, 64, "HTTP bind IP Address");
  wc_input(config, "tvport", WC_NUMBER, 5, 5, "HTTP port");
  wc_input(config, "tvthreads", WC_NUMBER, 5, 5, "Server threads");
  tarvix_sep(config);
  // These choices come from the engine's tables, so they exist only while it runs. Each lock is
  // held just while the names are copied, not while the menus are drawn.
  if (app != nullptr) {
    aa_ptr servers = name_choices(app->servers, app->servers_lock, "[Any]",
                                  [](const server_entry&) { return true; });
    // Listener profiles are left out of the choices. The one list serves the default, start and
    // stop menus.
    aa_ptr profiles =
        name_choices(app->profiles, app->profiles_lock, "[None]",
                     [](const profile& p) { return p.role != PROFILE_ROLE_LISTENER; });
    // If memory ran short for either list, all four menus are left out and the rest of the page is
    // still drawn.
    if (servers && profiles) {
      wc_aaselect(config, "tvdefaultserver", servers.get(), nullptr, "Default server");
      wc_aaselect(config, "tvdefaultprof", profiles.get(), nullptr, "Default profile");
      wc_aaselect(config, "tvdefaultstart", profiles.get(), nullptr, "Default Acct Start profile");
      wc_aaselect(config, "tvdefaultstop", profiles.get(), nullptr, "Default Acct Stop profile");
    }
    tarvix_sep(config);
  }
  wc_input(config, "tvmonitorrefresh", WC_NUMBER, 5, 5, "Monitor refresh interval (secs)");
  // Offered only until the engine runs, which is why tarvix_save checks the directory in that
  // state alone.
  if (app == nullptr) wc_input(config, "DataDirectory", WC_TEXT, 35, 128, "RADIUS Data directory");
  wc_select(config, "tvdateformat", DATE_FORMATS, nullptr, "Date format");
  wc_select(config, "tvdatesep", DATE_SEPARATORS, nullptr, "Date separator");
  wc_input(config, "tvsmtp", WC_TEXT, 25, 64, "SMTP server");
  wc_input(config, "tvsmtplogin", WC_TEXT, 25, 64, "SMTP login");
  wc_input(config, "tvsmtppassword", WC_PASSWORD, 25, 64, "SMTP password");
  wc_input(config, "tvmailfrom", WC_TEXT, 25, 64, "Notify email FROM: address");
  wc_input(config, "tvmailsubject", WC_TEXT, 52, 255, "Notify email Subject");
  // The header was given no action, so the continue button posts this form to the save page.
  tarvix_footer(config, true);
  return 0;
}

int tarvix_save(wc_config* config) {
  // Fetched before anything is stored: the branches below go by whether the engine was running
  // when the request came in.
  tarvix* app = tarvix_context(config);
  tarvix_header(config, nullptr);
  // The engine can only start from an existing absolute directory; anything else would be
  // stored and retried after every settings change for nothing.
  aaContext* form = wc_formtable(config->request);
  const char* dir =
      form != nullptr ? static_cast<const char*>(aa_get(form, "DataDirectory")) : nullptr;
  // A blank value is let through, so the other settings can be saved before the directory is
  // known. A relative path is refused even if it exists.
  bool baddir = app == nullptr && !strblank(dir) && !(isabspath(dir) && isdir(dir));
  if (baddir) {
    wc_puts(config, "<FONT COLOR=#dd4444><B>RADIUS Data directory '");
    tarvix_puthtml(config, dir);
    wc_puts(config, "' is not an existing absolute directory</B></FONT><P>");
    // Removed so that the other settings are still saved without it. This has to follow the
    // message above, because `dir` points at the value held in the form.
    aa_del(form, "DataDirectory");
  }
  // Has to run before wc_save, which stores what the form still holds.
  if (form != nullptr) keep_page_fields(form);
  wc_save(config);
  // A failed commit keeps its keys pending for the next save and is reported, never dropped.
  if (wc_check_write(config) != 0) {
    put_not_saved(config);
  } else if (app != nullptr) {
    // Reached only after a successful commit, so the running engine does not take over settings
    // that were not stored.
    app->load_settings();
    wc_puts(config, SETTINGS_UPDATED);
  } else {
    wc_puts(config, SETTINGS_UPDATED);
    // Goes to the start page after 1.5 seconds, where the navigation bar is drawn afresh. After a
    // refused directory the page stays, so the error can be read.
    if (!baddir) wc_puts(config, "<SCRIPT>setTimeout('window.location=\"/\"',1500);</SCRIPT>");
  }
  tarvix_footer(config, false);
  return 0;
}

int tarvix_write(wc_config* config) {
  tarvix* app = tarvix_context(config);
  tarvix_header(config, nullptr);
  if (app == nullptr) {
    wc_puts(config, TARVIX_NOT_STARTED);
  } else if (app->write_config() == 0) {
    wc_puts(config, "<FONT COLOR=#000000>All settings saved successfully.</FONT>");
  } else {
    wc_puts(config, "<FONT COLOR=#000000>Error saving settings: ");
    tarvix_puthtml(config, app->get_error().c_str());
    wc_puts(config, "</FONT>");
  }
  tarvix_footer(config, false);
  return 0;
}

int tarvix_passwd(wc_config* config) {
  tarvix_header(config, nullptr);
  wc_puts(config, "<FONT COLOR=#000000>");
  int rc = wp_passwd(config);
  wc_puts(config, "</FONT>");
  tarvix_footer(config, rc == 0);
  return 0;
}
