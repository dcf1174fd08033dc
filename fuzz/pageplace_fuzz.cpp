// The address a page puts in the address bar after a request (wc_placeafter) and whether the
// request acts (wc_acts), from a page name and a query of the client's choice. The address
// never holds the page token, and after a request that acted it holds only fields by which the
// page chooses what it shows: the same address asked again does not act.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/webtext.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

aaContext* parsed(const std::string& query) {
  aaContext* form = aa_new(AA_NOCASE);
  std::string copy = query;
  if (form != nullptr) http_parseform(form, &copy[0]);
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (in.find('\0') != std::string::npos) return 0;
  const size_t mark = in.find('?');
  std::string page = in.substr(0, mark);
  std::string query = mark == std::string::npos ? "" : in.substr(mark + 1);
  char method[] = "GET";
  char post[] = "POST";

  http_request req;
  req.method = (data[0] & 1) != 0 ? post : method;
  req.page = &page[0];
  req.querystring = mark == std::string::npos ? nullptr : &query[0];
  req.form = parsed(query);
  if (req.form == nullptr) return 0;
  const bool acts = wc_acting(&req);
  const std::string place = wc_placeafter(&req, req.page);
  aa_free(req.form);

  // The address again, as the browser would ask for it after a reload.
  if (place.empty()) {
    if (acts) abort();
    return 0;
  }
  const size_t q = place.find('?');
  std::string again = q == std::string::npos ? "" : place.substr(q + 1);
  aaContext* form = parsed(again);
  if (form == nullptr) return 0;
  if (aa_get(form, WC_TOKENFIELD) != nullptr) abort();
  std::string name = place.substr(0, q);
  char* decoded = urldecode(&name[0]);
  name.resize(strlen(decoded));
  bool first = name == "./";
  if (acts && !first && wc_acts("GET", name.c_str(), form)) abort();
  aa_free(form);
  return 0;
}
