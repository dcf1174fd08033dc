// Profile text as an operator or a decoded packet gives it: attribute values with "$name"
// placeholders, dates, check-box fields, edited into a profile and built into requests, then
// the request turned back into a profile.
// Input: byte 0 picks the attribute (standard dictionary, addresses excepted), byte 1 the
// field kind; the rest is
// split at the first NUL into the value and a caller variable's value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"

namespace {

// The application object needs a data directory; an empty scratch one, removed at exit.
char datadir[] = "/tmp/profiletext_fuzz.XXXXXX";

void remove_datadir() {
  for (const char* f : {"server", "profile.dat", "monitor.dat", "listen.dat"})
    remove((std::string(datadir) + "/" + f).c_str());
  rmdir(datadir);
}

aaContext* settings_with_datadir() {
  aaContext* settings = aa_new(AA_NOCASE);
  if (mkdtemp(datadir)) atexit(remove_datadir);
  aa_set(settings, "tvdir", datadir, AA_COPYVAL);
  return settings;
}

struct world {
  aaContext* settings = settings_with_datadir();
  registry reg{settings};
  tarvix app{true, &reg};
};

void set(aaContext* form, const std::string& key, const std::string& value) {
  aa_set(form, key.c_str(), value.c_str(), AA_COPYKEY | AA_COPYVAL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world;
  if (size < 2) return 0;
  // Address attributes resolve host names: the fuzzer must not send queries.
  const DICT_ATTR* da = w->app.rc->dict_getbyid(0, data[0]);
  if (da && (da->type == DICT_TYPE_IPADDR || da->type == DICT_TYPE_TAG_IPADDR ||
             da->type == DICT_TYPE_COMBOIP))
    return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t nul = rest.find('\0');
  const std::string value = rest.substr(0, nul);
  const std::string variable = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  aaContext* form = aa_new(AA_NOCASE | AA_ORDERED);
  set(form, "name", "fuzz");
  set(form, "attrname", (data[1] & 1) ? "ident" : "1");
  set(form, "attributeid", std::to_string(data[0]));
  if (data[1] & 2)
    set(form, "data!" + value, "on");
  else
    set(form, "data", value);
  w->app.set_profile(form);
  aa_free(form);

  aaContext* vars = aa_new(AA_NOCASE);
  set(vars, "v", variable);
  VALUE_PAIR* list = w->app.profile2vp("fuzz", vars);
  aa_free(vars);
  if (list) w->app.vp2profile("fuzz2", list);
  vp_free(list);

  aaContext* drop = aa_new(AA_NOCASE);
  set(drop, "action", "delete");
  set(drop, "name", "fuzz");
  w->app.set_profile(drop);
  set(drop, "name", "fuzz2");
  w->app.set_profile(drop);
  aa_free(drop);
  return 0;
}
