// The request operations against a real FreeRADIUS on loopback, with its own configuration
// generated from tests/e2e/radius/.
#include "tests/e2e/radius_freeradius.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/md5.h"
#include "radclient/radclient.h"
#include "tests/support/tempdir.h"

namespace {

// Sends authentication, accounting, disconnect and CoA requests to a private FreeRADIUS and checks
// the results, the reply attributes and the per-server counters. Each test gets its own server
// process from SetUp(), then registers it with add() before sending anything. In the results, 1 is
// a positive answer, 0 a refusal and 2 no answer. The counters on the entry returned by add() also
// reveal resends, which a successful result alone would hide.
const char* const kSecret = "e2e-Secret";

// Returns the first match, or null when there is none. Checking for vendor 0 keeps a
// vendor-specific attribute with the same number from being taken for the standard one.
const VALUE_PAIR* find(const RA_RESPONSE* r, int attribute) {
  for (const VALUE_PAIR* vp = r->reply; vp; vp = vp->next)
    if (vp->vendor == 0 && vp->attribute == attribute) return vp;
  return nullptr;
}

class FreeRadius : public ::testing::Test {
protected:
  void SetUp() override {
    if (!radtest::freeradius::program()) GTEST_SKIP() << "freeradius is not installed";
    // Debug mode logs every request, and TearDown() prints that log when a test fails.
    server_ = std::make_unique<radtest::freeradius>(SOURCE_DIR "/tests/e2e/radius", dir_.path(),
                                                    kSecret, true);
    ASSERT_TRUE(server_->ready()) << server_->error();
    ASSERT_EQ(rc.dict_builtin(), 0);
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << server_->log();
  }
  // Returns the last entry of the list, which is the one just added, so that a test can read its
  // counters.
  RA_SERVER* add(const char* key, int retries, int timeout) {
    EXPECT_EQ(rc.server_add("127.0.0.1", key, server_->auth_port, server_->acct_port,
                            server_->coa_port, 15, retries, timeout),
              0);
    RA_SERVER* s = rc.server_list;
    while (s && s->next) s = s->next;
    return s;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<radtest::freeradius> server_;
  radclient rc;
};

TEST_F(FreeRadius, AccessRequests) {
  RA_SERVER* s = add(kSecret, 2, 3);
  // CHAP with a challenge and response of the caller's: RFC 1994 over the challenge.
  const char challenge[] = "0123456789abcdef";
  unsigned char response[16];
  {
    // The response is MD5 over the identifier, the password and the challenge, in that order. The
    // lengths are written out because the challenge array also holds a terminating zero, which
    // must not be hashed.
    md5_context ctx;
    const unsigned char id = 9;
    md5_init(&ctx);
    md5_update(&ctx, &id, 1);
    md5_update(&ctx, "wonderland", 10);
    md5_update(&ctx, challenge, 16);
    md5_final(response, &ctx);
  }
  const char* given = reinterpret_cast<const char*>(response);
  // The requests are sent while this array is being initialised, so all seven are done before the
  // first check. The long password has 33 characters, which PAP pads to 48 bytes, or three blocks
  // of 16. In the last row the response was computed for identifier 9 but is sent with 10, so the
  // server's own hash differs.
  struct {
    const char* what;
    RA_RESPONSE* r;
    int result;
  } rows[] = {
      {"PAP", rc.auth("alice", "wonderland", 1, nullptr), 1},
      {"PAP, wrong password", rc.auth("alice", "looking-glass", 1, nullptr), 0},
      {"PAP, password of three blocks",
       rc.auth("carol", "correct horse battery staple 2024", 1, nullptr), 1},
      {"CHAP", rc.auth("alice", "wonderland", 2, nullptr), 1},
      {"CHAP, wrong password", rc.auth("alice", "wonderlan", 2, nullptr), 0},
      {"CHAP, given challenge and response", rc.auth("alice", char(9), given, challenge, nullptr),
       1},
      {"CHAP, given response of another identifier",
       rc.auth("alice", char(10), given, challenge, nullptr), 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(row.r, nullptr);
    EXPECT_EQ(row.r->result, row.result) << (row.r->message ? row.r->message : "");
    // Only the accepted rows for alice are checked for these attributes. The row for carol is left
    // out by a word in its label, so rewording that label changes what is checked.
    if (row.result == 1 && strstr(row.what, "three") == nullptr) {
      const VALUE_PAIR* message = find(row.r, 18);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(std::string(message->data, size_t(message->size)), "Hello, alice");
      ASSERT_NE(find(row.r, 27), nullptr);
      EXPECT_EQ(find(row.r, 27)->value.integer, 3600u);
      ASSERT_NE(find(row.r, 8), nullptr);
      EXPECT_EQ(find(row.r, 8)->value.integer, 0x0A010203u);
    }
    radclient::noresponse(row.r);
  }
  EXPECT_EQ(s->accepts, 4);
  EXPECT_EQ(s->rejects, 3);
  // Four accepts and three rejects add up to seven, so no request was sent twice.
  EXPECT_EQ(s->requests, 7);
}

TEST_F(FreeRadius, AccountingStartInterimStop) {
  RA_SERVER* s = add(kSecret, 2, 3);
  // The values of Acct-Status-Type in the order of a session: 1 is Start, 3 is Interim-Update and
  // 2 is Stop.
  for (uint64_t status : {1, 3, 2}) {
    VALUE_PAIR* list = nullptr;
    ASSERT_EQ(rc.vp_append_num(list, 0, 40, status), 0);                // Acct-Status-Type
    ASSERT_EQ(rc.vp_append(list, 0, 44, "e2e-session-1"), 0);           // Acct-Session-Id
    ASSERT_EQ(rc.vp_append_num(list, 0, 46, status == 1 ? 0 : 60), 0);  // Acct-Session-Time
    RA_RESPONSE* r = rc.acct("alice", list);
    // The list still belongs to the caller after the request, so it is freed here on each round.
    vp_free(list);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, 1) << status << " " << (r->message ? r->message : "");
    radclient::noresponse(r);
  }
  EXPECT_EQ(s->accepts, 3);
}

TEST_F(FreeRadius, DisconnectAndCoA) {
  add(kSecret, 2, 3);
  struct {
    RA_RESPONSE* r;
    int result;
  } rows[] = {
      {rc.disconnect("alice", nullptr), 1},
      {rc.disconnect("nak", nullptr), 0},
      {rc.coa("alice", nullptr), 1},
      {rc.coa("nak", nullptr), 0},
  };
  for (auto& row : rows) {
    ASSERT_NE(row.r, nullptr);
    EXPECT_EQ(row.r->result, row.result) << (row.r->message ? row.r->message : "");
    radclient::noresponse(row.r);
  }
}

// FreeRADIUS signs these answers over 16 zero bytes in the authenticator field.
TEST_F(FreeRadius, SignedAccountingDisconnectAndCoAAnswersAreAccepted) {
  RA_SERVER* s = add(kSecret, 2, 3);
  VALUE_PAIR* acct = nullptr;
  ASSERT_EQ(rc.vp_append_num(acct, 0, 40, 1), 0);           // Acct-Status-Type Start
  ASSERT_EQ(rc.vp_append(acct, 0, 44, "e2e-signed-1"), 0);  // Acct-Session-Id
  struct {
    const char* what;
    RA_RESPONSE* r;
  } rows[] = {
      {"Accounting-Response", rc.acct("signed", acct)},
      {"Disconnect-ACK", rc.disconnect("signed", nullptr)},
      {"CoA-ACK", rc.coa("signed", nullptr)},
  };
  vp_free(acct);
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(row.r, nullptr);
    EXPECT_EQ(row.r->result, 1) << (row.r->message ? row.r->message : "");
    EXPECT_EQ(row.r->message, nullptr);
    // Attribute 80 is Message-Authenticator. Its presence shows that the answer really was signed,
    // so that acceptance means something.
    EXPECT_NE(find(row.r, 80), nullptr);
    radclient::noresponse(row.r);
  }
  EXPECT_EQ(s->requests, 3);
}

// The exchange keeps its socket, so the server sees one client port and never drops a
// request as one too many; no request waits out its time-out.
TEST_F(FreeRadius, SerialPapRequestsNeverTimeOut) {
  // The old server has to be gone first: assigning directly would start the new one in the same
  // directory while the old one was still running.
  server_.reset();
  server_ = std::make_unique<radtest::freeradius>(SOURCE_DIR "/tests/e2e/radius", dir_.path(),
                                                  kSecret, false);
  ASSERT_TRUE(server_->ready()) << server_->error();
  RA_SERVER* s = add(kSecret, 2, 5);
  // A RADIUS identifier is one byte, so this many requests from one port must reuse each of the
  // 256 values many times.
  constexpr int count = 20000;
  int accepted = 0;
  uint32_t slowest = 0;
  for (int i = 0; i < count; i++) {
    RA_RESPONSE* r = rc.auth("alice", "wonderland", 1, nullptr);
    ASSERT_NE(r, nullptr);
    accepted += r->result == 1;
    if (r->elapsed > slowest) slowest = r->elapsed;
    radclient::noresponse(r);
  }
  EXPECT_EQ(accepted, count);
  EXPECT_EQ(s->requests, count);  // not one resend
  EXPECT_LT(slowest, 5000u);
}

// FreeRADIUS drops a request whose Message-Authenticator does not verify.
TEST_F(FreeRadius, WrongSecretIsUnanswered) {
  RA_SERVER* s = add("not-the-secret", 2, 1);
  RA_RESPONSE* r = rc.auth("alice", "wonderland", 1, nullptr);
  ASSERT_NE(r, nullptr);
  // No answer is reported as a result of its own, distinct from a reject, and without an error
  // message.
  EXPECT_EQ(r->result, 2);
  EXPECT_EQ(r->message, nullptr);
  radclient::noresponse(r);
  // One first attempt plus two retries, each waiting out its time-out.
  EXPECT_EQ(s->requests, 3);
}

}  // namespace
