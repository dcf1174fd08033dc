// For the page tests: the settings pages on a real server on loopback, over a settings file
// and a common settings file in a scratch directory, driven with curl and HTTP Basic
// authentication, with the real action pages ("save", "write", "reset", ...). The write runs
// the validation only when the test asks for it, so that page tests need no database.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/registry.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "velmoor/radactions.h"
#include "velmoor/radpages.h"
#include "web/webconfig.h"

namespace testsupport {

class radpages_server {
public:
  static constexpr const char* PASSWORD = "Adm1n pass";

  explicit radpages_server(const std::string& settings_text = "[Pellion]\n",
                           wc_validator validate = nullptr) {
    spit(settings, settings_text);
    spit(common, "[]\n");
    webconfigs::setcommonfile(common.c_str());
    {
      registry cm(common.c_str(), nullptr);
      webconfigs::storepassword(&cm, PASSWORD);
    }
    reg = std::make_unique<registry>(settings.c_str(), "Pellion");
    wc = std::make_unique<webconfigs>(reg.get(), port, validate);
    rad_register_settings(wc.get());
    rad_register_actions(wc.get());
  }
  ~radpages_server() {
    wc.reset();
    reg.reset();
    webconfigs::setcommonfile(nullptr);
  }
  radpages_server(const radpages_server&) = delete;
  radpages_server& operator=(const radpages_server&) = delete;

  // The body of an authenticated request, made as a script that says so in X-Requested-By;
  // each field is posted URL-encoded. Unless `whole`, everything up to the last script is
  // left out.
  std::string request(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& fields = {},
                      bool whole = false) {
    std::string cmd =
        "curl -s --max-time 20 -H 'X-Requested-By: test' -u 'admin:" + std::string(PASSWORD) + "'";
    for (const auto& f : fields) cmd += " --data-urlencode " + quote(f.first + "=" + f.second);
    cmd += " " + quote("http://127.0.0.1:" + std::to_string(port) + "/" + path);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    // The framework's page head is the same for every page: leave it out.
    size_t script = out.rfind("</SCRIPT>");
    return !whole && out.rfind("<!DOCTYPE", 0) == 0 && script != std::string::npos
               ? out.substr(script + 9)
               : out;
  }

  // The actions, as one word each: "SAVED", "WRITTEN", "NOT WRITTEN", "REFUSED", "RESET", or
  // the page itself when it shows none of their messages.
  std::string save(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string page = request("save", fields);
    return has(page, "Update successful.  Click 'Save Changes' to make active.") ? "SAVED" : page;
  }
  std::string write() {
    std::string page = request("write");
    if (has(page, "Changes saved successfully")) return "WRITTEN";
    if (has(page, "Error writing changes")) return "NOT WRITTEN";
    if (has(page, "Error validating changes: ")) return "REFUSED";
    return page;
  }
  std::string reset() {
    std::string page = request("reset");
    return has(page, "All changes since last save have been reset") ? "RESET" : page;
  }
  // The message between "<FONT COLOR=#000000>" and "</FONT>" of an action page.
  static std::string message(const std::string& page) {
    const std::string open = "<FONT COLOR=#000000>";
    size_t at = page.rfind(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return page.substr(at, page.find("</FONT>", at) - at);
  }

  // The value a reader sees now (pending first); "" when it has none.
  std::string value(const std::string& key, bool unscramble = false) {
    char* v = nullptr;
    int rc = unscramble ? reg->getcrypt(key.c_str(), v) : reg->get(key.c_str(), v);
    std::string out = rc == 0 && v != nullptr ? v : "";
    registry::free(v);
    return out;
  }

  std::string file() { return slurp(settings); }
  // The keys and values of the settings file, without the write's own "LastSave".
  std::map<std::string, std::string> keys() {
    std::map<std::string, std::string> out;
    std::istringstream in(file());
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos && line.compare(0, eq, "LastSave") != 0)
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // Starts over on a settings file with the given text and no pending changes.
  void restart(const std::string& settings_text = "[Pellion]\n") {
    spit(settings, settings_text);
    reg->trans_begin();
  }

  TempDir dir;
  std::string settings = dir.file("radiusd.ini");
  std::string common = dir.file("common.ini");
  int port = free_port();
  std::unique_ptr<registry> reg;
  std::unique_ptr<webconfigs> wc;

private:
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
};

}  // namespace testsupport
