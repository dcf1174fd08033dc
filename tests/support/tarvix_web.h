// Test helper: the test client's web interface on a loopback port, as the service main sets
// it up (HTTP server, page framework, application object), with an administrator password in
// a scratch common file, and curl to talk to it.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace tvtest {

class web {
public:
  static constexpr const char* password = "pages-Secret1";

  // `running`: the application object is constructed and handed to the pages.
  explicit web(bool running = true) {
    std::ofstream(settings_) << "[Pellion]\ntvdir=" << data_.path() << "\n";
    std::ofstream(common_) << "[]\n";
    webconfigs::setcommonfile(common_.c_str());
    {
      registry cm(common_.c_str(), nullptr);
      webconfigs::storepassword(&cm, password);
    }
    reg = std::make_unique<registry>(settings_.c_str(), "Pellion");
    server = http_create(http_defaultlog, nullptr, port, -1, nullptr, nullptr, nullptr, nullptr, 0,
                         nullptr, "127.0.0.1", 4);
    if (server == nullptr) return;
    http_setmaxrequest(server, 32768);
    wc = std::make_unique<webconfigs>(reg.get(), server, nullptr);
    tarvix_pages_register(wc.get());
    if (running) start();
  }
  ~web() {
    if (server) http_destroy(server);
    wc.reset();
    app.reset();
    reg.reset();
    webconfigs::setcommonfile(nullptr);
  }
  web(const web&) = delete;
  web& operator=(const web&) = delete;

  void start() {
    app = std::make_unique<tarvix>(true, reg.get());
    // A fresh data directory brings default profiles; the tests make their own.
    {
      std::lock_guard<std::mutex> hold(app->profiles_lock);
      app->profiles.clear();
    }
    wc->setdata(app.get());
  }

  // The body (or with `headers` the whole answer) of curl with the given options, as a script
  // that says so in the X-Requested-By header.
  std::string curl(const std::string& path, const std::string& options = "", bool headers = false,
                   bool auth = true) {
    std::string cmd = std::string("curl -s --max-time 120 -H 'X-Requested-By: test' ") +
                      (headers ? "-i " : "") +
                      (auth ? std::string("-u admin:") + password + " " : "") + options +
                      " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }

  const std::string& datadir() const { return data_.path(); }
  // The RADIUS server's settings file the pages store into.
  const std::string& settings_file() const { return settings_; }

private:
  testsupport::TempDir dir_, data_;
  std::string settings_ = dir_.file("radiusd.ini");
  std::string common_ = dir_.file("common.ini");

public:
  int port = testsupport::free_port();
  std::unique_ptr<registry> reg;
  http_server* server = nullptr;
  std::unique_ptr<webconfigs> wc;
  std::unique_ptr<tarvix> app;
};

// Posted form data for curl: every pair as one --data-urlencode option.
inline std::string post(std::initializer_list<std::pair<const char*, const char*>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    std::string value = v;
    for (size_t at = 0; (at = value.find('\'', at)) != std::string::npos; at += 4)
      value.replace(at, 1, "'\\''");
    out += std::string(" --data-urlencode '") + k + "=" + value + "'";
  }
  return out;
}

}  // namespace tvtest
