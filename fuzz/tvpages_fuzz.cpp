// Decoded packets as the test client's pages show them: a received packet (header included)
// is decoded without secret, then written as the attribute table of the test and decoder
// pages and as the fields of the web-service page.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "radclient/radclient.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "web/wc_testpage.h"

namespace {

char dir[] = "/tmp/tvpages_fuzz.XXXXXX";

void remove_dir() {
  nftw(
      dir, [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

tarvix* application() {
  static tarvix* app = [] {
    if (!mkdtemp(dir)) abort();
    atexit(remove_dir);
    aaContext* settings = aa_new(AA_NOCASE);
    aa_set(settings, "tvdir", dir, AA_COPYKEY | AA_COPYVAL);
    tarvix* t = new tarvix(true, new registry(settings));
    radclient* c = t->rc;
    const struct {
      const char* name;
      int vendor;
      int id;
      int type;
    } attrs[] = {
        {"IPv6-Prefix", 0, 97, 9}, {"IPv6-Host", 0, 98, 5},    {"Combo", 0, 200, 24},
        {"Int64", 0, 201, 8},      {"Int16", 0, 202, 25},      {"Int8", 0, 203, 26},
        {"Signed", 0, 204, 29},    {"Tag-IP", 0, 205, 12},     {"Stamp", 0, 207, 3},
        {"TLV-15", 0, 15, 20},     {"TLV-15-4", 0, 0x0F04, 0},
    };
    for (const auto& a : attrs) c->dict_add(a.name, a.id, a.vendor, a.type);
    c->value_add("Named", 7, 204, 0);
    c->dict_index();
    return t;
  }();
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 20 || size > 4096) return 0;
  tarvix* app = application();
  std::vector<unsigned char> packet(data, data + size);
  static const unsigned char vector[16] = {0};
  VALUE_PAIR* list = nullptr;
  app->rc->packet_decode(nullptr, vector, packet.data(), static_cast<int>(packet.size()), list);
  {
    testsupport::wc_testpage page;
    RA_RESPONSE response{RA_RESULT_ACCEPT, list, nullptr, 5};
    tarvix_attrtable(&page.config, app, &response, nullptr);
    tarvix_attrtable(&page.config, app, nullptr, list);
    aaContext* table = aa_new(AA_NOCASE);
    vp2aa(app, list, table);
    tarvix_reply(&page.config, table);
    aa_free(table);
    std::string html = page.html();
    // Decoded text never reaches the page as markup.
    if (html.find("<script") != std::string::npos) abort();
  }
  vp_free(list);
  return 0;
}
