// The packet decoder page: a RADIUS packet pasted as hexadecimal text becomes an attribute
// table, and its attributes can be added to a request profile.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

// Offers the configured profiles for the decoded attributes. The list is ordered, so the entry for
// adding nothing stays first.
void profile_choice(wc_config* config, tarvix* app) {
  aa_ptr list(aa_new(AA_ORDERED));
  if (!list || aa_set(list.get(), "", "[Don't add]", AA_COPYKEY | AA_COPYVAL) < 0) return;
  {
    // The names are copied into the list under the lock, so the page output below runs without it
    // and does not depend on profiles that another thread deletes meanwhile.
    std::lock_guard<std::mutex> hold(app->profiles_lock);
    aa_first(app->profiles.raw(), nullptr);
    for (char* key; (key = aa_next(app->profiles.raw(), nullptr)) != nullptr;)
      aa_set(list.get(), key, key, AA_COPYKEY | AA_COPYVAL);
    app->profiles.done();
  }
  wc_puts(config, "<TABLE CLASS=LIST>");
  wc_aaselect(config, "profile", list.get(), nullptr, "Add results to profile");
  wc_puts(config, "</TABLE>");
}

// Shows the decoder's message and the attribute table, then either adds the attributes to the
// named profile or, with a blank name, draws the profile choice for the next post.
void decode(wc_config* config, tarvix* app, const char* data, const char* profname) {
  VALUE_PAIR* list = nullptr;
  char* message = nullptr;
  // On failure the list and the message are released by hand, since the owning pointers are set up
  // only after this test; nothing is written to the page.
  if (app->rc->hex_decode(data, list, &message) != 0) {
    vp_free(list);
    ::free(message);
    return;
  }
  // The list stays owned here to the end: vp2profile reads it to append attributes and does not
  // take it over.
  std::unique_ptr<VALUE_PAIR, void (*)(VALUE_PAIR*)> hold(list, vp_free);
  std::unique_ptr<char, void (*)(void*)> msg(message, ::free);
  wc_puts(config, "</TD></TABLE></TD></TABLE>");
  if (message != nullptr && message[0] != '\0') {
    wc_puts(config, "<TR><TD COLSPAN=2><DIV CLASS=LIST><B>");
    tarvix_puthtml(config, message);
    wc_puts(config, "</DIV></B></TD>");
  }
  if (list != nullptr) {
    tarvix_response(config, nullptr, list);
    if (!strblank(profname)) {
      std::string name = tarvix_html(profname);
      // Clears text left by an earlier operation, so that it is not shown as the reason for a
      // failure here.
      app->set_error(nullptr);
      // The result is a sum of values that are 0 or -1, which cannot cancel out, so 0 means that
      // no attribute was refused.
      if (app->vp2profile(profname, list) == 0) {
        wc_printf(config,
                  "<TR><TD COLSPAN=2><DIV CLASS=LIST><B>Attributes successfully added to profile "
                  "'%s'</B></DIV></TD>",
                  name.c_str());
      } else {
        // The name is cut to 80 bytes before it is escaped; cutting afterwards could split an
        // entity.
        wc_printf(config,
                  "<TR><TD COLSPAN=2><DIV CLASS=LIST><B>Error saving decoded attributes to profile "
                  "'%s'</B></DIV></TD>",
                  tarvix_html(std::string(profname).substr(0, 80).c_str()).c_str());
        // Which value was refused, and why (a value the data files cannot hold).
        if (const std::string why = app->get_error(); !why.empty()) {
          wc_puts(config, "<TR><TD COLSPAN=2><DIV CLASS=LIST>");
          tarvix_puthtml(config, why.c_str());
          wc_puts(config, "</DIV></TD>");
        }
      }
    } else {
      profile_choice(config, app);
    }
  }
  wc_puts(config, "<P>");
}

}  // namespace

// Page handler: the same form takes the hexadecimal text and shows its result, so a first visit
// without data draws only the input field.
int tarvix_dring(wc_config* config) {
  tarvix* app = tarvix_context(config);
  tarvix_header(config, "dring");
  {
    // Makes the posted fields the page's settings store for this block; the configured store is
    // back before the footer is drawn.
    tarvix_scratch scratch(config, wc_formtable(config->request));
    if (app == nullptr) {
      wc_puts(config, TARVIX_NOT_STARTED);
    } else if (scratch.ok()) {
      aaContext* form = scratch.table();
      wc_text(config, "data", 20, 80, nullptr);
      const char* data = static_cast<const char*>(aa_get(form, "data"));
      if (!strblank(data)) {
        const char* prof = static_cast<const char*>(aa_get(form, "profile"));
        decode(config, app, data, prof);
      }
      // Removed only after decode, which still uses the text fetched from this field.
      aa_del(form, "profile");
    }
  }
  tarvix_footer(config, true);
  return 0;
}
