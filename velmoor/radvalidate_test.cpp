// The validation's checks that need no peer, through the write page: the first failure's
// exact text, the pending set kept, radiusd.ini unchanged.
#include "velmoor/radvalidate.h"

#include <gtest/gtest.h>

#include <string>

#include "velmoor/radpages_harness.h"

namespace {

using testsupport::radpages_server;

std::string refusal(const std::string& text) {
  return "Error validating changes: " + text + ".  Please correct this problem and try again.";
}

TEST(RadValidate, FirstFailureIsShownAndNothingIsWritten) {
  struct {
    const char* settings;  // saved as pending changes before the write
    const char* message;   // "" for a write that goes through
  } cases[] = {
      {"UsersFile= ", "Users file required for text only mode"},
      {"Mode=-1\nUsersFile=", "Users file required for text only mode"},
      {"Mode=1", "An authentication ODBC Datasource is required for database mode"},
      {"PEAPSSLCACert=/nonexistent/ca.pem", "PEAP/TTLS certificate validation failed: "},
      {"LDAPHost=localhost", "LDAP hosts must be in URL format (ldap://host or ldaps://host)"},
      // Without a search account only the host list is tried: no peer is needed.
      {"LDAPHost=ldap://127.0.0.1:1/ ldaps://127.0.0.1:2/", ""},
      {"DefenderHost=10.0.0.1 no-such-host.invalid",
       "Defender host(s) names incorrect or does not resolve"},
      {"TacHost=256.1.1.1", "Tacacs+ server name incorrect or does not resolve"},
      {"SWECHost=localhost", "Safeword server name incorrect or does not resolve"},
      {"SWECHost=10.0.0.1 255.255.255.255", "Safeword server name incorrect or does not resolve"},
      {"SWECHost=10.0.0.1 10.0.0.2", ""},
      {"DefenderPort=0", "Invalid defender port number"},
      {"TacPort=70000", "Invalid Tacacs+ port number"},
      {"TacPort=65535\nSWECPort=x", "Invalid Safeword port number"},
      {"DefenderHost=127.0.0.1\nTacPort=0", "Invalid Tacacs+ port number"},
  };
  radpages_server server("[Pellion]\n", rad_validate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    server.restart("[Pellion]\nUsersFile=/etc/radius/users\n");
    std::vector<std::pair<std::string, std::string>> fields;
    std::string s = c.settings;
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      fields.emplace_back(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
      at = nl == std::string::npos ? s.size() : nl + 1;
    }
    ASSERT_EQ(server.save(fields), "SAVED");
    std::string before = server.file();
    std::string msg = radpages_server::message(server.request("write"));
    if (c.message[0] == '\0') {
      // The write names the keys it wrote.
      EXPECT_EQ(msg.rfind("Changes saved successfully<BR>Written: ", 0), 0u) << msg;
      for (const auto& f : fields) EXPECT_NE(msg.find(f.first), std::string::npos) << msg;
      continue;
    }
    if (std::string(c.message).back() == ' ')
      EXPECT_EQ(msg.rfind("Error validating changes: " + std::string(c.message), 0), 0u) << msg;
    else
      EXPECT_EQ(msg, refusal(c.message));
    EXPECT_EQ(server.file(), before);
    // Still pending (a blank value reads as none).
    if (fields.back().second.find_first_not_of(' ') != std::string::npos) {
      EXPECT_EQ(server.value(fields.back().first), fields.back().second);
    }
    EXPECT_NE(server.value("LastSave"), "");
  }
}

}  // namespace
