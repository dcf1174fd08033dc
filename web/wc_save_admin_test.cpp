/*
 * Posts the encryption-key form through wc_save and checks the return code and both keys it can
 * change, EKFile and EKey. Each row starts from fresh files with both keys set, so a refused form
 * must leave both and an accepted one just the key it stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/registry.h"
#include "tests/support/tempdir.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

// The encryption-key form writes straight into the common file.
TEST(WcSaveAdmin, EncryptionKeyForm) {
  struct Row {
    const char* encdata;    // null: field missing
    const char* encoption;  // null: field missing
    int rc;
    const char* ekfile;  // expected "EKFile" afterwards (null: absent)
    const char* ekey;    // expected clear "EKey" afterwards (null: absent)
  };
  // Refusals come before either key is deleted: "abc" fails for having no more than three
  // characters, "abcd" passes that test and fails on the missing option. Option 3 stores a file
  // name and drops EKey; 1 stores the key itself and drops EKFile.
  const Row rows[] = {
      {nullptr, "3", -1, "old.key", "oldkey"},
      {"nochange", "3", -1, "old.key", "oldkey"},
      {"abc", "3", -1, "old.key", "oldkey"},
      {"abcd", nullptr, -1, "old.key", "oldkey"},
      {"/etc/key.file", "3", 0, "/etc/key.file", nullptr},
      {"secret key", "1", 0, nullptr, "secret key"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.encdata ? r.encdata : "(none)") + " / " +
                 (r.encoption ? r.encoption : "(none)"));
    testsupport::TempDir dir;
    std::ofstream(dir.file("common.ini")) << "[]\nEKFile=old.key\n";
    std::ofstream(dir.file("settings.ini")) << "[Pellion]\n";
    registry common(dir.file("common.ini").c_str(), nullptr);
    // Goes in through setcrypt because getcrypt reads it back below.
    common.setcrypt("EKey", "oldkey");
    registry reg(dir.file("settings.ini").c_str(), "Pellion");
    auto req = std::make_unique<http_request>();
    req->form = aa_new(AA_NOCASE);
    aa_set(req->form, "savetype", "encmgr", AA_COPYKEY | AA_COPYVAL);
    if (r.encdata) aa_set(req->form, "encdata", r.encdata, AA_COPYKEY | AA_COPYVAL);
    if (r.encoption) aa_set(req->form, "encoption", r.encoption, AA_COPYKEY | AA_COPYVAL);
    wc_config config{req.get(), &reg, &common, "t"};
    EXPECT_EQ(wc_save(&config), r.rc);
    char* v = nullptr;
    EXPECT_EQ(common.get("EKFile", v) == 0 ? std::string(v) : "(absent)",
              r.ekfile ? r.ekfile : "(absent)");
    int rc = common.getcrypt("EKey", v);
    // A failed read becomes "(absent)", so one comparison covers kept and deleted keys.
    EXPECT_EQ(rc == 0 ? std::string(v) : "(absent)", r.ekey ? r.ekey : "(absent)");
    registry::free(v);
    aa_free(req->form);
  }
}

}  // namespace
