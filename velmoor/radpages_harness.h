// For the page tests: the settings pages on a real server on loopback, over a settings file
// and a common settings file in a scratch directory, driven with curl and HTTP Basic
// authentication. Minimal "save", "reset" and "write" pages stand in for the real actions.
#pragma once

#include "foundation/registry.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "velmoor/radpages.h"
#include "web/webconfig.h"

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class radpages_server {
public:
  static constexpr const char* PASSWORD = "Adm1n pass";

  explicit radpages_server(const std::string& settings_text = "[Pellion]\n") {
    spit(settings, settings_text);
    spit(common, "[]\n");
    webconfigs::setcommonfile(common.c_str());
    {
      registry cm(common.c_str(), nullptr);
      webconfigs::storepassword(&cm, PASSWORD);
    }
    reg = std::make_unique<registry>(settings.c_str(), "Pellion");
    wc = std::make_unique<webconfigs>(reg.get(), port, nullptr);
    rad_register_settings(wc.get());
    wc->pageAdd("save", "Saving...", save_page);
    wc->pageAdd("reset", "Reset changes", reset_page);
    wc->pageAdd("write", "Save changes", write_page);
    // The other pages of the navigation line, so that the frame shows it whole.
    for (const auto& p : {std::make_pair("index", "Welcome"), std::make_pair("odbccp", "ODBC settings"),
                          std::make_pair("encryption", "Encryption manager"),
                          std::make_pair("passwd", "Change password")})
      wc->pageAdd(p.first, p.second, stand_in_page);
  }
  ~radpages_server() {
    wc.reset();
    reg.reset();
    webconfigs::setcommonfile(nullptr);
  }
  radpages_server(const radpages_server&) = delete;
  radpages_server& operator=(const radpages_server&) = delete;

  // The body of an authenticated request; each field is posted URL-encoded.
  std::string request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::string cmd = "curl -s --max-time 20 -u 'admin:" + std::string(PASSWORD) + "'";
    for (const auto& f : fields) cmd += " --data-urlencode " + quote(f.first + "=" + f.second);
    cmd += " " + quote("http://127.0.0.1:" + std::to_string(port) + "/" + path);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    // The framework's page head is the same for every page: leave it out.
    size_t script = out.rfind("</SCRIPT>");
    return out.rfind("<!DOCTYPE", 0) == 0 && script != std::string::npos ? out.substr(script + 9) : out;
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
  // The keys and values of the settings file.
  std::map<std::string, std::string> keys() {
    std::map<std::string, std::string> out;
    std::istringstream in(file());
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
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
  static int stand_in_page(wc_config* c) {
    wc_puts(c, c->title);
    return 0;
  }
  static int save_page(wc_config* c) {
    wc_save(c);
    wc_puts(c, "SAVED");
    return 0;
  }
  static int reset_page(wc_config* c) {
    c->reg->trans_begin();
    wc_puts(c, "RESET");
    return 0;
  }
  static int write_page(wc_config* c) {
    wc_puts(c, wc_check_write(c) == 0 ? "WRITTEN" : "NOT WRITTEN");
    return 0;
  }
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace testsupport
