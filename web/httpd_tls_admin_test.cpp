// The TLS listener: what the flags make of the context (protocols and ciphers, checked on the
// context itself), and live servers met by curl and openssl s_client: the negotiated protocol
// and cipher, an old protocol refused, a key that does not fit, client certificates asked for
// but not required, TLS-SRP logins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"
#include "web/httpd_internal.h"
#include "web/httpd_tls.h"

namespace {

// The log callback can run on the server's threads while a test reads, so both sides take this
// lock. The list is shared by the whole program and is not emptied between tests, so a check
// should look for text specific to its own server.
std::mutex logmutex;
std::vector<std::string> logged;

// Formatting is done on the stack before the lock is taken; a message longer than 2047 characters
// is cut, not overrun.
void capture_log(int, const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(logmutex);
  logged.push_back(buf);
}

bool was_logged(const std::string& part) {
  std::lock_guard<std::mutex> lock(logmutex);
  for (const auto& l : logged)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

int pages(http_request* r) { return http_statuspage(r); }

// Standard error is merged into the output because openssl reports TLS alerts there. The exit
// status is dropped, so callers judge a command by its text alone.
std::string run(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

using testsupport::has;

// Self-signed certificates and keys made by the openssl command line.
struct Certs {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  testsupport::TempDir dir;
  std::string cert = dir.file("server.pem"), key = dir.file("server.key"),
              other = dir.file("other.key");
  std::string ca = dir.file("ca.pem"), cakey = dir.file("ca.key");
  std::string client = dir.file("client.pem"), clientkey = dir.file("client.key");
  Certs() {
    std::string q = " -subj /CN=";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + key + " -out " + cert + q +
        "localhost");
    // A valid key that belongs to no certificate here. The server loads the certificate first, so
    // loading this key fails on the mismatch and not on the file itself.
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other);
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + cakey + " -out " + ca + q +
        "Client-CA");
    run("openssl req -new -newkey rsa:2048 -nodes -keyout " + clientkey + " -out " + client +
        ".csr" + q + "operator-7");
    // Signed by the test CA, so a server given that CA as clientca can verify it. The subject name
    // operator-7 is what the client certificate test looks for on the page.
    run("openssl x509 -req -in " + client + ".csr -CA " + ca + " -CAkey " + cakey +
        " -CAcreateserial -days 2 -out " + client);
  }
};

Certs& certs() {
  // Made at the first call and kept until the program ends, so the slow key generation runs once
  // for all tests.
  static Certs c;
  return c;
}

// A running server for one test, destroyed with the object even when an ASSERT leaves the test
// early. An empty cert or key path is passed on as null. The pointer s stays null if no attempt
// succeeded, so each test asserts it before use.
struct Tls {
  http_server* s = nullptr;
  int port = 0, sport = 0;
  Tls(const std::string& cert, const std::string& key, const char* clientca, int flags,
      http_srpfn srp = nullptr) {
    // A port found free can be taken by another process before the server binds it, so each
    // attempt picks a new pair.
    for (int attempt = 0; attempt < 5 && !s; attempt++) {
      port = testsupport::free_port();
      sport = testsupport::free_port();
      s = http_create(capture_log, nullptr, port, sport, cert.empty() ? nullptr : cert.c_str(),
                      key.empty() ? nullptr : key.c_str(), nullptr, clientca, flags, srp,
                      "127.0.0.1", 2);
    }
    if (s) http_addcallback(s, pages, nullptr, "pages", 2);
  }
  ~Tls() {
    if (s) http_destroy(s);
  }
  std::string https(const std::string& page, const std::string& extra = "") {
    // The -k option is needed because the server's certificate is self-signed. The extra text goes
    // to the shell unquoted and may hold several options.
    return run("curl -sk --max-time 20 " + extra + " https://127.0.0.1:" + std::to_string(sport) +
               "/" + page);
  }
  std::string sclient(const std::string& options) {
    // The doubled backslashes leave the escapes for the shell's printf to turn into line ends.
    // Without -ign_eof, s_client would stop when its input ends, possibly before the answer
    // arrives.
    return run(
        "printf 'GET /test-cgi HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
        "127.0.0.1:" +
        std::to_string(sport) + " -ign_eof " + options);
  }
};

TEST(HttpdTlsAdmin, FlagsNeverEnableOldProtocolsOrCiphersWithoutForwardSecrecy) {
  // The first row loses TLS 1.2 through its ciphers: "!ECDH:!DH" plus the server's own exclusions
  // of kRSA, PSK and SRP leaves no suite, and set_ciphers then switches the protocol off. The last
  // row asks for TLS 1.0, 1.1, RC4 and 3DES; its list still names the two ciphers, but the context
  // must hold none of the four.
  struct {
    int flags;
    const char* list;
    bool tls12;
    bool tls13;
  } rows[] = {
      {0, "!ECDH:!DH:HIGH:!3DES:-aNULL:!EXPORT:!eNULL:!LOW", false, true},
      {0x104 | 0x020, "ECDH+HIGH:HIGH:!3DES:-aNULL:!EXPORT:!eNULL:!LOW", true, false},
      {0x104 | 0x040, "ECDH+HIGH:!3DES:-aNULL:!EXPORT:!eNULL:!LOW", true, false},
      {0x001 | 0x002 | 0x004 | 0x800 | 0x010 | 0x080, "HIGH:RC4:3DES:-aNULL:!EXPORT:!eNULL:!LOW",
       true, true},
  };
  for (const auto& r : rows) {
    http_server* s =
        http_newserver(capture_log, nullptr, 8011, 8443, certs().cert.c_str(), certs().key.c_str(),
                       nullptr, nullptr, r.flags, nullptr, nullptr, 1);
    ASSERT_NE(s, nullptr);
    // Built from s->tlsflags, not r.flags: called with 0 the function gives just
    // "-aNULL:!EXPORT:!eNULL:!LOW", so the first row relies on the server replacing 0 with its own
    // default flags.
    EXPECT_EQ(http_tlscipherlist(s->tlsflags, false), r.list) << std::hex << r.flags;
    ASSERT_NE(s->tlsctx, nullptr) << std::hex << r.flags;
    uint64_t options = SSL_CTX_get_options(s->tlsctx);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1) << std::hex << r.flags;
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1) << std::hex << r.flags;
    EXPECT_EQ(!(options & SSL_OP_NO_TLSv1_2), r.tls12) << std::hex << r.flags;
    EXPECT_EQ(!(options & SSL_OP_NO_TLSv1_3), r.tls13) << std::hex << r.flags;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(s->tlsctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      int kx = SSL_CIPHER_get_kx_nid(c), enc = SSL_CIPHER_get_cipher_nid(c);
      if (kx == NID_kx_any) continue;  // a TLS 1.3 suite: its key exchange is always ephemeral
      EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_srp)
          << SSL_CIPHER_get_name(c);
      EXPECT_TRUE(enc != NID_rc4 && enc != NID_des_ede3_cbc) << SSL_CIPHER_get_name(c);
    }
    http_freeserver(s);
  }
  // 0x2000 with srp puts "SRP:" in front, 0x008 gives "!ECDH:!DH:", 0x100 gives "HIGH:" and
  // "!3DES:", and srp alone adds the second "SRP:" after "-aNULL:".
  EXPECT_EQ(http_tlscipherlist(0x2000 | 0x90F, true),
            "SRP:!ECDH:!DH:HIGH:!3DES:-aNULL:SRP:!EXPORT:!eNULL:!LOW");
}

TEST(HttpdTlsAdmin, HttpsServesAndRefusesOldProtocols) {
  // No strength bit is set. Without one the list would name no suite and TLS 1.2 would go off, so
  // the 1.2 request below also relies on the server filling in a strength.
  Tls t(certs().cert, certs().key, nullptr, 0x004 | 0x800 | 0x020);
  ASSERT_NE(t.s, nullptr);
  std::string page = t.https("status");
  EXPECT_TRUE(has(page, "Server https: Enabled")) << page;
  EXPECT_TRUE(has(page, "TLSv1.3:" + std::to_string(t.sport) + " TLS_")) << page;
  // Left alone, curl settles on TLS 1.3 as above; the cap makes the same server show its 1.2 side.
  page = t.https("status", "--tls-max 1.2");
  EXPECT_TRUE(has(page, "TLSv1.2:" + std::to_string(t.sport) + " ECDHE-RSA-")) << page;
  std::string old = t.sclient("-tls1_1");
  EXPECT_FALSE(has(old, "REQUEST_METHOD")) << old;
  // The alert comes from the server, which tells its refusal apart from a client that would not
  // offer TLS 1.1 at all.
  EXPECT_TRUE(has(old, "alert protocol version")) << old;
}

TEST(HttpdTlsAdmin, AKeyThatDoesNotFitTurnsHttpsOffButNotHttp) {
  Tls t(certs().cert, certs().other, nullptr, 0);
  ASSERT_NE(t.s, nullptr);
  // Without an SRP callback a key failure makes http_sslcontext return null, yet the server object
  // exists and goes on serving plain HTTP.
  EXPECT_EQ(t.s->tlsctx, nullptr);
  EXPECT_TRUE(was_logged("Error loading private key: " + certs().other));
  EXPECT_TRUE(was_logged("Certificate error: "));
  std::string page =
      run("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(t.port) + "/status");
  EXPECT_TRUE(has(page, "SSL intilization failure")) << page;
}

TEST(HttpdTlsAdmin, ClientCertificatesAreAskedForNotRequired) {
  Tls t(certs().cert, certs().key, certs().ca.c_str(), 0);
  ASSERT_NE(t.s, nullptr);
  std::string asked = t.sclient("");
  EXPECT_TRUE(has(asked, "Acceptable client certificate CA names")) << asked;
  EXPECT_TRUE(has(asked, "CN = Client-CA")) << asked;
  // The request was answered although s_client sent no certificate, so the server asks without
  // insisting.
  EXPECT_TRUE(has(asked, "REQUEST_METHOD")) << asked;
  std::string with =
      t.https("test-cgi", "--cert " + certs().client + " --key " + certs().clientkey);
  EXPECT_TRUE(has(with, "operator-7")) << with;
}

// An SRP client of the library's own: Debian's openssl s_client ends in a crash of its
// password prompt when it is given -srppass, so it cannot log in here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string srp_get(int port, const char* user, const char* password) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // SRP suites exist only up to TLS 1.2, so the client must not offer 1.3.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "SRP");
  SSL_CTX_set_srp_username(ctx, const_cast<char*>(user));
  SSL_CTX_set_srp_password(ctx, const_cast<char*>(password));
  SSL* tls = SSL_new(ctx);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result tells how far the client came: one of two markers in angle brackets, or whatever
  // the server sent once the hand-shake was done.
  std::string out = "<no connection>";
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    SSL_set_fd(tls, fd);
    out = "<no hand-shake>";
    if (SSL_connect(tls) == 1) {
      const char request[] = "GET /test-cgi HTTP/1.0\r\n\r\n";
      SSL_write(tls, request, sizeof request - 1);
      out.clear();
      char buf[4096];
      // Reads until the server closes the connection or an error occurs; the two are not told
      // apart.
      for (int n; (n = SSL_read(tls, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(tls);
  close(fd);
  SSL_CTX_free(ctx);
  return out;
}
#pragma GCC diagnostic pop

std::mutex srpmutex;
std::vector<std::string> srpevents;

// Event 0 asks for a user's password: alice gets hers copied into the buffer and 1 is returned,
// anyone else gets 0. Other events are just recorded, as "name:event", under the lock shared with
// the test.
int srp_users(const char* user, int event, char* buffer, int size) {
  std::lock_guard<std::mutex> lock(srpmutex);
  srpevents.push_back(std::string(user) + ":" + std::to_string(event));
  if (event != 0) return 0;
  if (std::string(user) != "alice") return 0;
  snprintf(buffer, static_cast<size_t>(size), "%s", "wonder land");
  return 1;
}

TEST(HttpdTlsAdmin, SrpLoginsAndAWrongPasswordReported) {
  // With SRP a certificate that cannot be loaded is no reason to stay off.
  std::string missing = certs().dir.file("missing.pem");
  Tls t(missing, missing, nullptr, 0x1000 | 0x004, srp_users);
  ASSERT_NE(t.s, nullptr);
  ASSERT_NE(t.s->tlsctx, nullptr);
  std::string good = srp_get(t.sport, "alice", "wonder land");
  EXPECT_TRUE(has(good, "AUTH_USER")) << good;
  EXPECT_TRUE(has(good, "alice")) << good;
  // A wrong password and an unknown user look the same to the client: neither gets past the
  // hand-shake.
  EXPECT_EQ(srp_get(t.sport, "alice", "wrong"), "<no hand-shake>");
  EXPECT_EQ(srp_get(t.sport, "bob", "wonder land"), "<no hand-shake>");
  // The server reports the failed login after its alert went out: the client may see it first.
  auto reported = [] {
    std::lock_guard<std::mutex> lock(srpmutex);
    return std::find(srpevents.begin(), srpevents.end(), "alice:1") != srpevents.end();
  };
  EXPECT_TRUE(testsupport::wait_until(reported));
}

}  // namespace
