// For widget tests: a request whose output lands in a string, over a scratch settings store.
#pragma once

#include <memory>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace testsupport {

struct wc_testpage {
  std::unique_ptr<http_request> req = std::make_unique<http_request>();
  http_slot slot;
  std::string out;
  aaContext* store = aa_new(AA_NOCASE);
  registry* reg = registry::create(store);
  wc_config config{};

  static int capture(void* connection, const void* data, int length) {
    static_cast<std::string*>(connection)->append(static_cast<const char*>(data), length);
    return length;
  }
  explicit wc_testpage(const char* title = "Title") {
    slot.socket = 1000;  // never used: sends go to capture()
    req->slot = &slot;
    req->send = capture;
    req->connection = &out;
    config = {req.get(), reg, nullptr, title};
  }
  ~wc_testpage() {
    delete reg;
    aa_free(store);
  }
  wc_testpage(const wc_testpage&) = delete;
  wc_testpage& operator=(const wc_testpage&) = delete;
  // What the widgets wrote since the last call.
  std::string html() {
    http_flush(req.get());
    std::string s = out;
    out.clear();
    return s;
  }
};

}  // namespace testsupport
