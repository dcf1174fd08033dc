// Pages both programs share: the administrator-password form, the message writer and the
// service-status hooks.

#include "web/webpages.h"

#include <cstdio>
#include <cstring>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/registry.h"
#include "web/webconfig.h"

int wp_message(wc_config* config, const char* text) {
  WC_CONTRACT_CONFIG();
  if (text != nullptr) wc_puts(config, text);
  return 0;
}

int wp_passwd(wc_config* config) {
  WC_CONTRACT_CONFIG();
  const char* pw = wc_formvalue(config->request, "tPassword");
  const char* confirm = wc_formvalue(config->request, "tConfirmPassword");
  wc_puts(config, "</FORM><FORM METHOD=POST>");
  if (pw != nullptr && confirm != nullptr && strcmp(pw, confirm) == 0 &&
      strcmp(pw, "NOCHANGE") != 0 && pw[0] != '\0') {
    if (strlen(pw) > webconfigs::passwordmax) {
      // The hash function takes no more; the old password stays.
      wp_message(config, "The password must not be longer than 511 characters");
      return -1;
    }
    if (config->regcm == nullptr || webconfigs::storepassword(config->regcm, pw) != 0) {
      wp_message(config, config->regcm && config->regcm->errmsg()[0]
                             ? config->regcm->errmsg()
                             : "Error storing the password");
      return -1;
    }
    webconfigs* wc = wc_framework(config->request);
    // The page head carries the token of the old password; what this page sends on carries
    // the new one.
    if (wc != nullptr) wc_printf(config, "<SCRIPT>wctk='%s';</SCRIPT>", wc->pagetoken().c_str());
    wc_puts(config, "Password changed successfully");
    if (wc != nullptr) wc->setpassword(pw);
    return 1;
  }
  // Drawn over an empty scratch store, so that no stored value can reach the page.
  registry* real = config->reg;
  aaContext* empty = aa_new(AA_NOCASE);
  registry* scratch = empty ? registry::create(empty) : nullptr;
  if (scratch != nullptr) config->reg = scratch;
  wc_input(config, "tPassword", WC_PASSWORD, 15, 20, "Password");
  wc_input(config, "tConfirmPassword", WC_PASSWORD, 15, 20, "Confirm password");
  config->reg = real;
  delete scratch;
  aa_free(empty);
  return 0;
}

int wp_status(int) { return 0; }
int wp_stopped(int) { return 0; }

void wp_puts(const char* text) {
  fputs(text ? text : "", stdout);
  fputc('\n', stdout);
}
