// Test helpers: an application object over a scratch settings store, and posted forms.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/support/tempdir.h"

namespace tvtest {

using form_ptr = aa_ptr;

inline form_ptr form(std::initializer_list<std::pair<const char*, const char*>> fields) {
  form_ptr f(aa_new(AA_NOCASE | AA_ORDERED));
  for (const auto& [k, v] : fields) aa_set(f.get(), k, v, AA_COPYKEY | AA_COPYVAL);
  return f;
}

inline std::string var(aaContext* vars, const char* name) {
  const char* v = static_cast<const char*>(aa_get(vars, name));
  return v ? v : "(none)";
}

// An application object without queue thread over a settings table of its own; its data
// files live in a scratch directory unless the settings name one.
class app {
public:
  explicit app(bool queue_thread = false,
               std::initializer_list<std::pair<const char*, const char*>> settings = {})
      : settings_(with_datadir(form(settings), dir_)),
        reg_(settings_.get()),
        t(!queue_thread, &reg_) {
    // A fresh data directory brings the default profiles; these tests start without any.
    std::lock_guard<std::mutex> hold(t.profiles_lock);
    t.profiles.clear();
  }
  tarvix* operator->() { return &t; }
  const std::string& dir() const { return dir_.path(); }

private:
  static form_ptr with_datadir(form_ptr f, const testsupport::TempDir& dir) {
    if (!aa_get(f.get(), "tvdir"))
      aa_set(f.get(), "tvdir", dir.path().c_str(), AA_COPYKEY | AA_COPYVAL);
    return f;
  }
  testsupport::TempDir dir_;
  form_ptr settings_;
  registry reg_;

public:
  tarvix t;
};

struct list_deleter {
  void operator()(VALUE_PAIR* vp) const { vp_free(vp); }
};
using list_ptr = std::unique_ptr<VALUE_PAIR, list_deleter>;

}  // namespace tvtest
