#include "velmoor/certwiz.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

struct Shell {
  int status;
  std::string out;
};

// A shell command with stdout and stderr captured.
Shell sh(const std::string& cmd) {
  FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  Shell r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of("\r\n ") + 1);
  return s;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class Certwiz : public testing::Test {
protected:
  // Keys are slow to make, so the suite makes them once: one with certwiz_genkey, the rest
  // (another RSA key, an encrypted key and a small CA chain on EC keys) with openssl.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    key_ = dir_->file("server.key");
    genkey_result_ = certwiz_genkey(key_.c_str(), 2048);
    const std::string d = dir_->path();
    const Shell r = sh(
        "cd " + d +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:secret"
        "    -out locked.key"
        " && for k in root int leaf; do openssl genpkey -algorithm EC -pkeyopt "
        "ec_paramgen_curve:P-256"
        "    -out $k.key; done"
        " && printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext"
        " && openssl req -x509 -new -key root.key -subj /CN=Root -days 30 -out root.pem"
        " && openssl req -new -key int.key -subj /CN=Intermediate -out int.csr"
        " && openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30"
        "    -extfile ca.ext -out int.pem"
        " && openssl req -new -key leaf.key -subj /CN=leaf -out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 3 -days 30"
        "    -out leaf.pem"
        " && openssl req -x509 -new -key other.key -subj /CN=Stranger -days 30 -out stranger.pem");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  static testsupport::TempDir* dir_;
  static std::string key_;
  static int genkey_result_;
};

testsupport::TempDir* Certwiz::dir_ = nullptr;
std::string Certwiz::key_;
int Certwiz::genkey_result_ = -1;

TEST_F(Certwiz, GeneratedKeyPassesTheChecksAndIsPrivate) {
  ASSERT_EQ(genkey_result_, 0);
  const Shell check = sh("openssl pkey -check -noout -in " + key_);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("Key is valid"), std::string::npos) << check.out;
  const Shell text = sh("openssl pkey -noout -text -in " + key_);
  EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("publicExponent: 65537"), std::string::npos);
  EXPECT_EQ(mode_of(key_), 0600);
  for (const std::string& name : listing(dir_->path())) {  // no temporary file left behind
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find('~'), std::string::npos) << name;
  }
}

TEST_F(Certwiz, GenkeyNeverReplacesWhatIsThere) {
  testsupport::TempDir dir;
  const std::string existing = dir.file("existing.key"), target = dir.file("target"),
                    link = dir.file("link.key");
  spit(existing, "keep me\n");
  chmod(existing.c_str(), 0644);
  spit(target, "link target\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling.key");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_EQ(certwiz_genkey(existing.c_str(), 2048), -1);
  EXPECT_EQ(slurp(existing), "keep me\n");
  EXPECT_EQ(mode_of(existing), 0644);
  EXPECT_EQ(certwiz_genkey(link.c_str(), 2048), -1);
  EXPECT_EQ(slurp(target), "link target\n");
  EXPECT_EQ(certwiz_genkey(dangling.c_str(), 2048), -1);
  EXPECT_FALSE(testsupport::slurp(dir.file("nowhere")).size());
  EXPECT_EQ(certwiz_genkey(dir.file("missing/dir.key").c_str(), 2048), -1);
  EXPECT_EQ(certwiz_genkey("", 2048), -1);
  EXPECT_EQ(certwiz_genkey(dir.file("tiny.key").c_str(), 100), -1);  // generation fails: no file
  EXPECT_EQ(listing(dir.path()).size(), 4u);
}

TEST_F(Certwiz, CsrVerifiesAndCarriesSubjectAndUsage) {
  char pem[8192], err[256];
  ASSERT_EQ(certwiz_csr(key_.c_str(), "radius.example.org", "Unit", "Org", "City", "State", "DE",
                        CERTWIZ_EXT_SERVERAUTH, pem, sizeof pem, err, sizeof err),
            0)
      << err;
  spit(file("server.csr"), pem);
  const Shell verify = sh("openssl req -verify -noout -in " + file("server.csr"));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verify OK"), std::string::npos) << verify.out;
  EXPECT_EQ(trimmed(sh("openssl req -noout -subject -in " + file("server.csr")).out),
            "subject=CN = radius.example.org, OU = Unit, O = Org, L = City, ST = State, C = DE");
  const Shell text = sh("openssl req -noout -text -in " + file("server.csr"));
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_EQ(
      trimmed(sh("openssl req -noout -pubkey -in " + file("server.csr") + " | openssl sha256").out),
      trimmed(sh("openssl pkey -pubout -in " + key_ + " | openssl sha256").out));

  ASSERT_EQ(certwiz_csr(key_.c_str(), "ca.example.org", nullptr, "", nullptr, nullptr, nullptr,
                        CERTWIZ_EXT_CA, pem, sizeof pem, err, sizeof err),
            0)
      << err;
  spit(file("ca.csr"), pem);
  const Shell ca = sh("openssl req -noout -text -subject -in " + file("ca.csr"));
  EXPECT_NE(ca.out.find("critical"), std::string::npos) << ca.out;
  EXPECT_NE(ca.out.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(ca.out.find("subject=CN = ca.example.org\n"), std::string::npos);
}

TEST_F(Certwiz, CsrRefusalsSayWhy) {
  spit(file("garbage.key"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  const std::string missing = file("missing.key"), garbage = file("garbage.key");
  struct Case {
    const char* key;
    const char* cn;
    const char* country;
    size_t outsize;
    std::string message;  // whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"", "cn", nullptr, 8192, "Private key required"},
      {missing.c_str(), " ", nullptr, 8192, "Common Name (CN) required"},
      {missing.c_str(), "cn", nullptr, 8192,
       "Open private key file '" + missing + "' for read failed"},
      {garbage.c_str(), "cn", nullptr, 8192,
       "Read private key '" + garbage + "' failed: error:..."},
      {key_.c_str(), "cn", "DEU", 8192,
       "Unable to set one or more attributes within subject name of CSR: error:..."},
      {key_.c_str(), "cn", nullptr, 100, "CSR larger than supplied buffer (CSR len:..."},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.outsize, 'u');
    char err[1024] = "";
    EXPECT_EQ(certwiz_csr(c.key, c.cn, nullptr, nullptr, nullptr, nullptr, c.country, 0, out.data(),
                          out.size(), err, sizeof err),
              -1);
    const std::string& m = c.message;
    if (m.size() > 3 && m.compare(m.size() - 3, 3, "...") == 0)
      EXPECT_EQ(std::string(err).substr(0, m.size() - 3), m.substr(0, m.size() - 3)) << err;
    else
      EXPECT_EQ(std::string(err), m);
  }
  char small[100], err[256];
  certwiz_csr(key_.c_str(), "cn", nullptr, nullptr, nullptr, nullptr, nullptr, 0, small,
              sizeof small, err, sizeof err);
  EXPECT_NE(std::string(err).find(", buffer len:100)"), std::string::npos) << err;
  char tiny[10];
  EXPECT_EQ(certwiz_csr("", "cn", nullptr, nullptr, nullptr, nullptr, nullptr, 0, small,
                        sizeof small, tiny, sizeof tiny),
            -1);
  EXPECT_STREQ(tiny, "Private k");  // cut to the caller's buffer
  EXPECT_EQ(certwiz_csr("", "cn", nullptr, nullptr, nullptr, nullptr, nullptr, 0, small,
                        sizeof small, nullptr, 0),
            -1);
}

// "Mon DD HH:MM:SS YYYY GMT" from openssl x509 -dates.
time_t parse_date(const std::string& text) {
  struct tm tm = {};
  if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return 0;
  return timegm(&tm);
}

TEST_F(Certwiz, SelfSignedCertificateIsVersion3WithIssuerAsSubject) {
  const std::string cert = file("server.pem");
  char err[1024] = "";
  const time_t before = std::time(nullptr);
  ASSERT_EQ(certwiz_cert(key_.c_str(), cert.c_str(), 3650, 12345, "radius.example.org", "Unit",
                         "Org", "City", "State", "DE", CERTWIZ_EXT_SERVERAUTH, err, sizeof err),
            0)
      << err;
  const Shell text = sh("openssl x509 -noout -text -in " + cert);
  EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.out.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_EQ(trimmed(sh("openssl x509 -noout -serial -in " + cert).out), "serial=3039");
  const std::string subject = trimmed(sh("openssl x509 -noout -subject -in " + cert).out);
  const std::string issuer = trimmed(sh("openssl x509 -noout -issuer -in " + cert).out);
  EXPECT_EQ(subject,
            "subject=CN = radius.example.org, OU = Unit, O = Org, L = City, ST = State, C = DE");
  EXPECT_EQ(issuer, "issuer=" + subject.substr(8));

  const Shell dates = sh("openssl x509 -noout -startdate -enddate -in " + cert);
  const size_t nb = dates.out.find("notBefore="), na = dates.out.find("notAfter=");
  ASSERT_TRUE(nb != std::string::npos && na != std::string::npos) << dates.out;
  const time_t from = parse_date(dates.out.substr(nb + 10)),
               to = parse_date(dates.out.substr(na + 9));
  EXPECT_EQ(to - from, 3650L * 86400);
  EXPECT_GE(from, before - 1);
  EXPECT_LE(from, std::time(nullptr) + 1);

  // A renewed certificate replaces the old one whole and keeps the mode it was given.
  chmod(cert.c_str(), 0640);
  ASSERT_EQ(certwiz_cert(key_.c_str(), cert.c_str(), 30, 2, "renewed", nullptr, nullptr, nullptr,
                         nullptr, nullptr, CERTWIZ_EXT_CA, err, sizeof err),
            0)
      << err;
  EXPECT_EQ(mode_of(cert), 0640);
  const Shell renewed = sh("openssl x509 -noout -text -subject -in " + cert);
  EXPECT_NE(renewed.out.find("CA:TRUE"), std::string::npos) << renewed.out;
  EXPECT_NE(renewed.out.find("subject=CN = renewed\n"), std::string::npos);
}

TEST_F(Certwiz, CertificateRefusalsTouchNoFile) {
  const std::string keybytes = slurp(key_);
  const std::string missingdir = file("no/such/dir.pem");
  struct Case {
    std::string key, cert, cn, message;
  };
  const Case cases[] = {
      {"", file("x.pem"), "cn", "Private key required"},
      {key_, "", "cn", "Public key required"},
      {key_, file("x.pem"), "", "Common Name (CN) required"},
      {file("missing.key"), file("x.pem"), "cn",
       "Open private key file '" + file("missing.key") + "' for read failed"},
      {key_, missingdir, "cn", "Unable to open public key file '" + missingdir + "' for write"},
      {key_, key_, "cn", "Unable to open public key file '" + key_ + "' for write"},
  };
  for (const Case& c : cases) {
    char err[1024] = "";
    EXPECT_EQ(certwiz_cert(c.key.c_str(), c.cert.c_str(), 30, 1, c.cn.c_str(), nullptr, nullptr,
                           nullptr, nullptr, nullptr, 0, err, sizeof err),
              -1);
    EXPECT_EQ(std::string(err), c.message);
  }
  EXPECT_FALSE(testsupport::slurp(file("x.pem")).size());
  EXPECT_EQ(slurp(key_), keybytes);
}

TEST_F(Certwiz, VerifyChecksKeyCertificateAndChain) {
  char err[1024];
  const std::string cert = file("verify.pem");
  ASSERT_EQ(certwiz_cert(key_.c_str(), cert.c_str(), 30, 7, "verify.example.org", nullptr, nullptr,
                         nullptr, nullptr, nullptr, CERTWIZ_EXT_SERVERAUTH, err, sizeof err),
            0)
      << err;
  struct Case {
    std::string key, cert, ca;
    std::string message;  // empty: success; else the start of the message
  };
  const Case cases[] = {
      {key_, "", "", ""},
      {key_, cert, "", ""},
      {key_, cert, cert, ""},
      {file("leaf.key"), file("leaf.pem"), file("int.pem"),
       ""},  // an intermediate CA alone is enough
      {file("other.key"), cert, "",
       "Error checking private key (" + file("other.key") + "): error:"},
      {"", file("missing.pem"), "",
       "Error checking public key (" + file("missing.pem") + "): error:"},
      {file("other.key"), "", "", ""},
      {"", cert, file("int.pem"),
       "Unable to check intermediate certificates without public and private keys"},
      {key_, "", file("missing.pem"),
       "Unable to check intermediate certificates without public and private keys"},
      {key_, cert, file("stranger.pem"),
       "Error checking CA intermediate certificates (" + file("stranger.pem") + "): "},
      {file("leaf.key"), file("leaf.pem"), file("root.pem"),
       "Error checking CA intermediate certificates (" + file("root.pem") +
           "): unable to get local issuer"},
      {key_, cert, file("leaf.key"),
       "Error checking CA intermediate certificates (" + file("leaf.key") + "): error:"},
  };
  for (const Case& c : cases) {
    std::strcpy(err, "untouched");
    const int rc = certwiz_verify(c.key.c_str(), c.cert.c_str(), c.ca.c_str(), err, sizeof err);
    if (c.message.empty()) {
      EXPECT_EQ(rc, 0) << c.key << " " << c.cert << " " << c.ca << ": " << err;
    } else {
      EXPECT_EQ(rc, -1) << c.key << " " << c.cert << " " << c.ca;
      EXPECT_EQ(std::string(err).substr(0, c.message.size()), c.message);
    }
  }
  EXPECT_EQ(certwiz_verify(nullptr, nullptr, nullptr, err, sizeof err), 0);
}

// Runs fn in a child process whose controlling terminal is a fresh pseudo-terminal, so that
// a pass-phrase prompt would show there and block. Returns fn's result, or -99 when it did
// not return within 30 seconds; `terminal` receives what was written to the terminal.
int on_terminal(const std::function<int()>& fn, std::string& terminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -98;
  const std::string slave = ptsname(master);
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return -98;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);
    ioctl(tty, TIOCSCTTY, 0);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    const int rc = fn();
    (void)!write(result_pipe[1], &rc, sizeof rc);
    _exit(0);
  }
  close(result_pipe[1]);
  int rc = -99;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{result_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) terminal.append(buf, size_t(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      if (read(result_pipe[0], &rc, sizeof rc) != sizeof rc) rc = -97;
      break;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(result_pipe[0]);
  close(master);
  return rc;
}

TEST_F(Certwiz, EncryptedKeyFailsWithoutAPrompt) {
  const std::string locked = file("locked.key");
  const std::string cert = file("locked.pem");
  const std::function<int()> calls[] = {
      [&] { return certwiz_verify(locked.c_str(), nullptr, nullptr, nullptr, 0); },
      [&] {
        char out[8192];
        return certwiz_csr(locked.c_str(), "cn", nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                           out, sizeof out, nullptr, 0);
      },
      [&] {
        return certwiz_cert(locked.c_str(), cert.c_str(), 30, 1, "cn", nullptr, nullptr, nullptr,
                            nullptr, nullptr, 0, nullptr, 0);
      },
  };
  for (const auto& call : calls) {
    std::string terminal;
    EXPECT_EQ(on_terminal(call, terminal), -1);
    EXPECT_EQ(terminal, "");
  }
  char err[1024];
  EXPECT_EQ(certwiz_verify(locked.c_str(), nullptr, nullptr, err, sizeof err), -1);
  EXPECT_EQ(std::string(err).substr(0, 23), "Error checking private ");
}

TEST_F(Certwiz, Pkcs12BundlesAClientCertificateSignedByTheCa) {
  std::vector<unsigned char> out(16384);
  size_t len = 0;
  char err[1024] = "";
  ASSERT_EQ(certwiz_pkcs12(file("root.key").c_str(), file("root.pem").c_str(), 2048, 30, 99,
                           "client1", out.data(), len, out.size(), err, sizeof err),
            0)
      << err;
  spit(file("client.p12"), std::string(out.begin(), out.begin() + long(len)));
  const Shell certs = sh("openssl pkcs12 -in " + file("client.p12") +
                         " -passin pass: -nokeys -clcerts > " + file("client.pem") +
                         " && openssl x509 -noout -subject -issuer -ext extendedKeyUsage -in " +
                         file("client.pem") + " && openssl verify -CAfile " + file("root.pem") +
                         " " + file("client.pem"));
  EXPECT_EQ(certs.status, 0) << certs.out;
  EXPECT_NE(certs.out.find("subject=CN = client1\n"), std::string::npos) << certs.out;
  EXPECT_NE(certs.out.find("issuer=CN = Root\n"), std::string::npos);
  EXPECT_NE(certs.out.find("TLS Web Client Authentication"), std::string::npos);
  EXPECT_NE(certs.out.find(": OK"), std::string::npos);

  struct Case {
    std::string cakey, cacert;
    int bits;
    size_t outsize;
    std::string message;
  };
  const Case cases[] = {
      {"", file("root.pem"), 2048, 16384, "CA private key required"},
      {file("root.key"), "", 2048, 16384, "CA public key required"},
      {file("root.key"), file("root.pem"), 3072, 16384, "bitsize must be 2048 or 4096"},
      {file("root.key"), file("missing.pem"), 2048, 16384,
       "Open CA public key file '" + file("missing.pem") + "' for read failed"},
      {file("root.key"), file("root.key"), 2048, 16384,
       "Read CA public key '" + file("root.key") + "' failed: "},
      {file("root.key"), file("root.pem"), 2048, 100,
       "PKCS12 data larger than supplied buffer (PKCS12 len:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certwiz_pkcs12(c.cakey.c_str(), c.cacert.c_str(), c.bits, 30, 1, "client2",
                             out.data(), len, c.outsize, err, sizeof err),
              -1);
    EXPECT_EQ(std::string(err).substr(0, c.message.size()), c.message);
  }
}

}  // namespace
