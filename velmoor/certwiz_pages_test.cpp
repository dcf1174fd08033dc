// The certificate wizard on a real server: the self-signed walk, a key or certificate that is
// already there left untouched by a direct request, the per-listener names, refused listener
// addresses and escaped request values.
#include "velmoor/certwiz_pages.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/files.h"
#include "velmoor/certwiz.h"
#include "velmoor/radpages_harness.h"

namespace {

using testsupport::has;
using testsupport::radpages_server;

struct wizard : radpages_server {
  wizard() { certwiz_register(wc.get()); }
};

const std::vector<std::pair<std::string, std::string>> SUBJECT = {
    {"certwizCN", "radius.example.com"}, {"certwizOU", "Ops"},
    {"certwizO", "Example <Co> & Sons"}, {"certwizL", "Seattle"},
    {"certwizST", "Washington"},         {"certwizC", "US"}};

TEST(CertWizPages, SelfSignedWalkThenNoStepReplacesTheFiles) {
  wizard w;
  std::string key = w.dir.file("server.key"), cert = w.dir.file("server.pem");
  EXPECT_TRUE(has(w.request("certwiz?certwizip="), "Certificate Wizard - Default"));
  std::string page = w.request("certwiz2", {{"PEAPSSLPrivate", key}});
  EXPECT_TRUE(has(page, "does not yet exist so a new key will be created"));
  EXPECT_EQ(w.value("certwizkeysize"), "2048");
  page = w.request("certwiz2gen", {{"certwizkeysize", "1024"}});
  EXPECT_TRUE(has(page, "<LI>Key length (1024 bit) invalid (Must be 2048 or 4096 bit)"));
  page = w.request("certwiz2gen", {{"certwizkeysize", "2048"}});
  EXPECT_TRUE(has(page, "2048 bit private key successfully written to '" + key + "'"));
  EXPECT_TRUE(has(w.request("certwiz2"), "Existing private key '" + key + "' is valid"));

  EXPECT_TRUE(
      has(w.request("certwiz3ss1", {{"PEAPSSLPublic", cert}}, true), "ACTION=\"certwiz4ss\""));
  EXPECT_TRUE(
      has(w.request("certwiz4ss"), "Once completed public key will be written to '" + cert + "'"));
  auto fields = SUBJECT;
  fields.push_back({"certwizExp", "0"});
  EXPECT_TRUE(has(w.request("certwiz5ss", fields), "Certificate expiration missing."));
  fields.back().second = "365";
  page = w.request("certwiz5ss", fields);
  EXPECT_TRUE(has(page, "Certificates have been successfully configured and verified.")) << page;
  char err[512] = "";
  EXPECT_EQ(certwiz_verify(key.c_str(), cert.c_str(), cert.c_str(), err, sizeof err), 0) << err;
  // A public file of its own, and nothing of its making left beside it.
  struct stat st;
  ASSERT_EQ(lstat(cert.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  DIR* folder = opendir(w.dir.path().c_str());
  ASSERT_NE(folder, nullptr);
  for (dirent* e; (e = readdir(folder)) != nullptr;)
    EXPECT_TRUE(std::string(e->d_name).rfind("server.pem", 0) != 0 ||
                std::string(e->d_name) == "server.pem")
        << e->d_name;
  closedir(folder);

  // Asked again, straight at the steps that write: both files stay byte for byte.
  std::string keytext = testsupport::slurp(key), certtext = testsupport::slurp(cert);
  EXPECT_TRUE(has(w.request("certwiz2gen", {{"certwizkeysize", "2048"}}),
                  "Private key could not be written"));
  page = w.request("certwiz5ss", fields);
  EXPECT_TRUE(has(page, "Creation of public key '" + cert + "' failed")) << page;
  EXPECT_TRUE(has(w.request("certwiz4ss"), "already exists."));
  EXPECT_EQ(testsupport::slurp(key), keytext);
  EXPECT_EQ(testsupport::slurp(cert), certtext);
  // The operator's answers come back escaped in hidden inputs.
  EXPECT_TRUE(has(page, "VALUE=\"Example &lt;Co&gt; &amp; Sons\""));
}

TEST(CertWizPages, AListenerHasFilesOfItsOwn) {
  wizard w;
  EXPECT_TRUE(
      has(w.request("certwiz?certwizip=10.0.0.1"), "Certificate Wizard - Listener 10.0.0.1"));
  EXPECT_TRUE(has(w.request("certwiz1"), "NAME=\"10.0.0.1_PEAPSSLPrivate\""));
  w.request("certwiz2", {{"10.0.0.1_PEAPSSLPrivate", w.dir.file("l.key")}});
  EXPECT_EQ(w.value("10.0.0.1_PEAPSSLPrivate"), w.dir.file("l.key"));
  EXPECT_EQ(w.value("PEAPSSLPrivate"), "");
  EXPECT_TRUE(has(w.request("certwiz5ca"), "NAME=\"10.0.0.1_PEAPSSLCACert\""));
}

TEST(CertWizPages, ListenerAddressesThatCannotBeAKeyAreRefused) {
  for (const std::string& ip :
       {std::string(129, '1'), std::string("a]\nb=c"), std::string("<b>")}) {
    wizard w;
    std::string page = w.request("certwiz", {{"certwizip", ip}});
    EXPECT_TRUE(has(page, "The listener address is longer than 128 characters")) << page;
    EXPECT_EQ(w.value("certwizip"), "");
    // Stored behind the wizard's back, it stops every step instead of ending the server.
    EXPECT_EQ(w.save({{"certwizip", ip}}), "SAVED");
    // The store itself refuses a value that would break a line of the file.
    if (ip.find('\n') != std::string::npos) continue;
    ASSERT_EQ(w.value("certwizip"), ip);
    for (const char* step : {"certwiz1", "certwiz2", "certwiz5ss", "certwiz6ca"})
      EXPECT_TRUE(has(w.request(step), "ACTION=\"certwiz?certwizip=\"")) << step;
  }
}

TEST(CertWizPages, ACsrNamesTheMissingFieldAndKeepsTheOthers) {
  wizard w;
  std::string key = w.dir.file("csr.key");
  ASSERT_EQ(certwiz_genkey(key.c_str(), 2048), 0);
  w.request("certwiz2", {{"PEAPSSLPrivate", key}});
  auto fields = SUBJECT;
  fields[3].second = "";  // locality
  std::string page = w.request("certwiz4ca", fields);
  EXPECT_TRUE(has(page, "<UL><LI>City or locality</UL>")) << page;
  EXPECT_TRUE(has(page, "NAME=\"certwizCN\" VALUE=\"radius.example.com\""));
  EXPECT_FALSE(has(page, "NAME=\"certwizL\""));
  fields[3].second = "Seattle";
  fields[0].second = "<i>r</i>";
  page = w.request("certwiz4ca", fields);
  EXPECT_TRUE(has(page, "-----BEGIN CERTIFICATE REQUEST-----")) << page;
  EXPECT_TRUE(has(page, "<LI>CN=&lt;i&gt;r&lt;/i&gt;<LI>OU=Ops"));
}

}  // namespace

namespace {

TEST(CertWizPages, TheCaWizardMakesAKeyAndACaCertificate) {
  wizard w;
  certwiz_register_ca(w.wc.get());
  std::string key = w.dir.file("ca.key"), cert = w.dir.file("ca.pem");
  EXPECT_TRUE(has(w.request("certwizca1"), "<LI>CA private key file<LI>CA public key file"));
  w.request("certwizca0", {{"SSLClientPrivate", key}, {"SSLClientPublic", cert}});
  std::string page = w.request("certwizca1");
  EXPECT_TRUE(has(page, "To create new CA public and private keys")) << page;
  EXPECT_EQ(w.value("certwizExp"), "7300");
  auto fields = SUBJECT;
  fields.push_back({"certwizkeysize", "2048"});
  fields.push_back({"certwizExp", "7300"});
  page = w.request("certwizca2", fields);
  EXPECT_TRUE(has(page, "Certificates have been successfully configured and verified.")) << page;
  char err[512] = "";
  EXPECT_EQ(certwiz_verify(key.c_str(), cert.c_str(), cert.c_str(), err, sizeof err), 0) << err;
  std::string certtext = testsupport::slurp(cert);
  EXPECT_TRUE(has(w.request("certwizca2", fields), "State discrepancy found."));
  EXPECT_TRUE(
      has(w.request("certwizca1"), "Certificates have been successfully configured and verified."));
  EXPECT_EQ(testsupport::slurp(cert), certtext);
}

}  // namespace
