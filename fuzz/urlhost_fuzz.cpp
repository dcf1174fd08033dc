// URLs and Host headers: URL splitting, the cross-site check of Origin and Referer against
// Host, and the test whether a Host names this machine. A URL split into host and port must
// count as the same site as a Host header made of that host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/webtext.h"
#include "web/webconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = in.find('\0');
  std::string url = in.substr(0, nul);
  std::string host = nul == std::string::npos ? "" : in.substr(nul + 1);
  host = host.substr(0, host.find('\0'));

  wc_crossorigin(url.c_str(), nullptr, host.c_str());
  bool cross = wc_crossorigin(nullptr, url.c_str(), host.c_str());
  // For an action without a page token, what the Origin/Referer rule refuses stays refused
  // whatever Sec-Fetch-Site or a script's header claim; nothing that only shows is refused.
  if (cross &&
      !wc_foreign(url.c_str(), nullptr, url.c_str(), host.c_str(), true, false, data[0] & 1))
    abort();
  if (wc_foreign(url.c_str(), url.c_str(), url.c_str(), host.c_str(), false, data[0] & 4,
                 data[0] & 1))
    abort();
  // A valid page token is proof whatever the headers say.
  if (wc_foreign(url.c_str(), url.c_str(), url.c_str(), host.c_str(), true, true, data[0] & 1))
    abort();
  if (data[0] & 2) wc_hostislocal(host.c_str());

  int port = 0;
  char* h = nullptr;
  char* path = nullptr;
  if (urlsplit(url.c_str(), &port, &h, &path) != 0) {
    if (h != nullptr || path != nullptr) abort();
    return 0;
  }
  if (h == nullptr || path == nullptr || port < 1 || port > 65535) abort();
  std::string name(h);
  if (!name.empty() && name.find_first_of("[]") == std::string::npos) {
    std::string header = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                         std::to_string(port);
    if (wc_crossorigin(url.c_str(), nullptr, header.c_str())) abort();
  }
  free(h);
  free(path);
  return 0;
}
