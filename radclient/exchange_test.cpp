/*
 * Runs a radclient against a scripted UDP peer and checks both directions of an exchange: which
 * answers the client accepts, and what its requests look like on the wire. A test loads the
 * dictionary, registers a server that points at the peer's port, sends a request, then compares
 * the RA_RESPONSE, the server's counters and the packets the peer recorded. Throughout, result 1
 * is an accepted answer, 2 is no answer in time and -1 is an error, with a message where the
 * client explains it. Response fields are read before noresponse gets the response. Peer callbacks
 * and worker threads share state with the test body, so that state sits behind a mutex or in
 * atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/md5.h"
#include "radclient/radclient.h"
#include "tests/e2e/radius_responder.h"
#include "tests/support/wait.h"

namespace {

using radtest::bytes;
using radtest::responder;

const std::string kSecret = "s3cret";

// Polls until the peer has counted enough datagrams, because a request can return before the peer
// has read it. The ASSERT ends this helper, not the test that called it.
void wait_for(const responder& peer, int count) {
  testsupport::wait_until([&] { return peer.received() >= count; });
  ASSERT_GE(peer.received(), count);
}

bytes md5of(const bytes& data) {
  bytes out(16);
  md5(out.data(), data.data(), int(data.size()));
  return out;
}

// Gives the value of the first matching attribute that has vendor 0 and data. A missing attribute
// gives an empty string, so a comparison with "hello" fails instead of crashing.
std::string reply_text(const RA_RESPONSE* r, int attribute) {
  for (const VALUE_PAIR* vp = r->reply; vp; vp = vp->next)
    if (vp->vendor == 0 && vp->attribute == attribute && vp->data)
      return std::string(vp->data, size_t(vp->size));
  return "";
}

class Exchange : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(rc.dict_builtin(), 0); }
  // Registers one server with the same port for its three port arguments and returns the last
  // entry of the list. The tests here add one server per client, so that entry is the new one. The
  // EXPECT does not stop a failed add, and an empty list then gives null.
  RA_SERVER* add(const char* address, uint16_t port, int retries, int timeout) {
    EXPECT_EQ(rc.server_add(address, kSecret.c_str(), port, port, port, 15, retries, timeout), 0);
    RA_SERVER* s = rc.server_list;
    while (s && s->next) s = s->next;
    return s;
  }
  radclient rc;
};

// An answer to `q` holding `attrs`, a Message-Authenticator signed with `ma_secret` over the
// request's authenticator or over 16 zero bytes, then the raw bytes `after`; the Response
// Authenticator is made with the right secret.
bytes signed_answer(const bytes& q, uint8_t code, const bytes& attrs, const std::string& ma_secret,
                    bool zero_keyed, const bytes& after = {}) {
  bytes p(20, 0);
  p[0] = code;
  // The answer must repeat the request's identifier, or it would count as a stray and not reach
  // the checks under test.
  p[1] = q[1];
  p.insert(p.end(), attrs.begin(), attrs.end());
  // Remembers where the Message-Authenticator starts, since `after` may follow it. With the 7-byte
  // "hello" attribute this is 20 + 7 = 27, so the digest lands at 29 to 44, past the type and
  // length bytes.
  const size_t ma = p.size();
  const bytes zeros(16, 0);
  // The HMAC is computed while its own 16 value bytes are zero, so the attribute goes in empty and
  // is filled afterwards.
  const bytes a = radtest::attr(80, zeros);
  p.insert(p.end(), a.begin(), a.end());
  p.insert(p.end(), after.begin(), after.end());
  // The length field is covered by both digests, so it has to be final before either is computed.
  radtest::put_length(p);
  // The header's authenticator field is part of the HMAC input. It holds the request's
  // authenticator here, or stays zero for the zero_keyed form.
  if (!zero_keyed) std::copy(q.begin() + 4, q.begin() + 20, p.begin() + 4);
  const bytes h = radtest::hmac(p, ma_secret);
  std::copy(h.begin(), h.end(), p.begin() + long(ma) + 2);
  // Comes last, because the Response Authenticator covers the attributes, including the finished
  // Message-Authenticator.
  radtest::sign(p, q, kSecret);
  return p;
}

// Answers come from the scripted peer; every case is one request with retries left, and none
// may cause a resend.
TEST_F(Exchange, AnswerChecks) {
  using script = std::function<std::vector<std::pair<bool, bytes>>(const bytes&)>;
  // One case: what the peer sends back, and the result and message the client must report. The
  // role picks the kind of request, and rows that leave it out send an Access-Request.
  struct row {
    const char* what;
    script answers;  // (from another port, datagram)
    int result;
    std::string message;
    int role = RA_ROLE_AUTH;
  };
  const bytes hello = radtest::attr(18, radtest::text("hello"));
  const bytes eap = radtest::attr(79, {3, 1, 0, 4});  // EAP-Success
  bytes hello_eap = hello;
  hello_eap.insert(hello_eap.end(), eap.begin(), eap.end());
  auto one = [](bytes datagram) {
    return std::vector<std::pair<bool, bytes>>{{false, std::move(datagram)}};
  };
  const std::string wrong_ma = "Incorrect message authenticator (check shared secrets)";
  const row rows[] = {
      {"stray datagrams, then the signed answer",
       [&](const bytes& q) {
         // The first datagram has the wrong identifier and the second comes from the wrong port.
         // Both are Rejects, so taking either one would miss the result 1 and the "hello" that the
         // third carries.
         return std::vector<std::pair<bool, bytes>>{
             {false, radtest::answer(q, 3, kSecret, {}, true, uint8_t(q[1] + 1))},
             {true, radtest::answer(q, 3, kSecret, {}, true)},
             {false, radtest::answer(q, 2, kSecret, hello, true)}};
       },
       1, ""},
      {"signed with another secret",
       [&](const bytes& q) {
         return std::vector<std::pair<bool, bytes>>{{false, radtest::answer(q, 2, "other", hello)}};
       },
       -1, "Invalid response authenticator (check shared secrets)"},
      {"another secret, then the right one",
       [&](const bytes& q) {
         // A badly signed answer must not end the wait: the valid one behind it still wins, and
         // only that one carries "hello".
         return std::vector<std::pair<bool, bytes>>{{false, radtest::answer(q, 2, "other")},
                                                    {false, radtest::answer(q, 2, kSecret, hello)}};
       },
       1, ""},
      {"wrong Message-Authenticator",
       [&](const bytes& q) {
         bytes a = radtest::answer(q, 2, kSecret, hello, true);
         // Flipping one bit spoils the Message-Authenticator, and signing again keeps the Response
         // Authenticator valid, so the error has to come from the former.
         a.back() ^= 1;
         radtest::sign(a, q, kSecret);
         return std::vector<std::pair<bool, bytes>>{{false, a}};
       },
       -1, "Incorrect message authenticator (check shared secrets)"},
      {"Access-Challenge",
       [&](const bytes& q) {
         return std::vector<std::pair<bool, bytes>>{{false, radtest::answer(q, 11, kSecret)}};
       },
       -1,
       "Invalid command code 11 received in response to Access-Request. Only Access-Accept (2) or "
       "Access-Reject (3) are valid"},
      {"padding past the packet's length",
       [&](const bytes& q) {
         bytes a = radtest::answer(q, 2, kSecret, hello, true);
         // The length field is left alone, so the four extra bytes lie outside the packet. A check
         // run over the whole datagram would fail here.
         a.insert(a.end(), {0xde, 0xad, 0xbe, 0xef});
         return std::vector<std::pair<bool, bytes>>{{false, a}};
       },
       1, ""},
      {"length above what arrived",
       [&](const bytes& q) {
         bytes a = radtest::answer(q, 2, kSecret, hello);
         // The header still says 20 + 7 = 27 bytes while 26 arrive, which are the two numbers in
         // the expected message.
         a.pop_back();
         return std::vector<std::pair<bool, bytes>>{{false, a}};
       },
       -1,
       "Received RADIUS packet size is smaller than the packet header length. Header:27 Packet:26"},
      {"forged Accept: wrong Message-Authenticator, then a malformed attribute",
       [&](const bytes& q) {
         // The trailing attribute is malformed too, yet the message must be about the
         // Message-Authenticator: a decoding error may not hide the failed signature.
         return one(signed_answer(q, 2, hello, "other", false, {5, 1}));
       },
       -1, wrong_ma},
      {"forged Accept: wrong Message-Authenticator, then an attribute past the end",
       [&](const bytes& q) {
         return one(signed_answer(q, 2, hello, "other", false, {1, 9}));
       },
       -1, wrong_ma},
      {"signed Accept with an attribute of length 1",
       [&](const bytes& q) {
         // Length 1 is less than the two bytes of type and length, so the value length works out
         // as 1 - 2 = -1, the number in the message.
         return one(signed_answer(q, 2, hello, kSecret, false, {5, 1}));
       },
       -1,
       "Length of decoded attribute value is less than the minimum required framing length (-1)"},
      {"signed Accept with an attribute past the end",
       [&](const bytes& q) {
         // Length 9 promises 9 - 2 = 7 value bytes and none follow, hence (7/0).
         return one(signed_answer(q, 2, hello, kSecret, false, {1, 9}));
       },
       -1, "Container for attribute value is smaller than requested (7/0)"},
      {"unsigned Accept with an attribute past the end",
       [&](const bytes& q) {
         bytes a = radtest::answer(q, 2, kSecret, hello);
         // The raw bytes are added to a finished answer, so the length and the signature must be
         // redone, or the case would stop at an earlier check.
         a.insert(a.end(), {1, 9});
         radtest::put_length(a);
         radtest::sign(a, q, kSecret);
         return one(a);
       },
       -1, "Container for attribute value is smaller than requested (7/0)"},
      {"EAP-Message without a Message-Authenticator",
       [&](const bytes& q) { return one(radtest::answer(q, 2, kSecret, hello_eap)); }, -1,
       "EAP-Message received without a Message-Authenticator"},
      {"EAP-Message in a Reject without a Message-Authenticator",
       [&](const bytes& q) { return one(radtest::answer(q, 3, kSecret, hello_eap)); }, -1,
       "EAP-Message received without a Message-Authenticator"},
      {"EAP-Message with a Message-Authenticator",
       [&](const bytes& q) { return one(radtest::answer(q, 2, kSecret, hello_eap, true)); }, 1, ""},
      {"Accounting-Response, Message-Authenticator over zeros",
       [&](const bytes& q) { return one(signed_answer(q, 5, hello, kSecret, true)); }, 1, "",
       RA_ROLE_ACCT},
      {"Accounting-Response, Message-Authenticator over the request's authenticator",
       [&](const bytes& q) { return one(signed_answer(q, 5, hello, kSecret, false)); }, 1, "",
       RA_ROLE_ACCT},
      {"Accounting-Response, Message-Authenticator with another secret",
       [&](const bytes& q) { return one(signed_answer(q, 5, hello, "other", true)); }, -1, wrong_ma,
       RA_ROLE_ACCT},
      {"CoA-ACK, Message-Authenticator over zeros",
       [&](const bytes& q) { return one(signed_answer(q, 44, hello, kSecret, true)); }, 1, "",
       RA_ROLE_COA},
      {"CoA-ACK, Message-Authenticator over the request's authenticator",
       [&](const bytes& q) { return one(signed_answer(q, 44, hello, kSecret, false)); }, 1, "",
       RA_ROLE_COA},
      {"Disconnect-ACK, Message-Authenticator over zeros",
       [&](const bytes& q) { return one(signed_answer(q, 41, hello, kSecret, true)); }, 1, "",
       RA_ROLE_DISCONNECT},
      {"Disconnect-ACK, Message-Authenticator over the request's authenticator",
       [&](const bytes& q) { return one(signed_answer(q, 41, hello, kSecret, false)); }, 1, "",
       RA_ROLE_DISCONNECT},
      {"Disconnect-ACK, Message-Authenticator with another secret",
       [&](const bytes& q) { return one(signed_answer(q, 41, hello, "other", false)); }, -1,
       wrong_ma, RA_ROLE_DISCONNECT},
      {"shorter than a header",
       [&](const bytes& q) {
         bytes a(10, 0);
         // The identifier matches, so the datagram belongs to this request and is reported by its
         // size, 10.
         a[1] = q[1];
         return std::vector<std::pair<bool, bytes>>{{false, a}};
       },
       -1, "Response packet size must be at least as large as the auth header: 10"},
  };
  // Invalid answers wait out the time-out, so the rows run side by side, each with a client
  // and a peer of its own.
  auto run = [&](const row& r) {
    // The rows run at the same time, so the trace is what ties a failure to its row.
    SCOPED_TRACE(r.what);
    responder peer([&](responder& self, const responder::request& q) {
      for (const auto& [elsewhere, datagram] : r.answers(q.packet)) {
        if (elsewhere)
          self.reply_elsewhere(q, datagram);
        else
          self.reply(q, datagram);
      }
    });
    radclient client;
    ASSERT_EQ(client.dict_builtin(), 0);
    // Two retries and a time-out of 1: the retries must stay unused even when the answer is
    // invalid.
    ASSERT_EQ(client.server_add("127.0.0.1", kSecret.c_str(), peer.port(), peer.port(), peer.port(),
                                15, 2, 1),
              0);
    RA_SERVER* s = client.server_list;
    RA_RESPONSE* resp = r.role == RA_ROLE_ACCT         ? client.acct("alice", nullptr)
                        : r.role == RA_ROLE_COA        ? client.coa("alice", nullptr)
                        : r.role == RA_ROLE_DISCONNECT ? client.disconnect("alice", nullptr)
                                                       : client.auth("alice", "pw", 1, nullptr);
    // Inside the lambda this ends the one row, and the other threads carry on.
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->result, r.result);
    // A null message counts as the empty string, which is what the successful rows expect.
    EXPECT_EQ(resp->message ? resp->message : "", r.message);
    if (r.result == 1) {
      EXPECT_EQ(reply_text(resp, 18), "hello");
    }
    EXPECT_EQ(peer.received(), 1);
    EXPECT_EQ(s->requests, 1);
    // An invalid answer counts as one failure of the server, although something did arrive.
    EXPECT_EQ(s->failures, r.result == 1 ? 0 : 1);
    radclient::noresponse(resp);
  };
  std::vector<std::thread> threads;
  for (const row& r : rows) threads.emplace_back(run, std::cref(r));
  // The threads use `rows` and `run` by reference, so they must finish before these go out of
  // scope.
  for (auto& t : threads) t.join();
}

// Requests as they leave: captured by a peer that never answers (time-out 0, no retries).
class Layout : public Exchange {
protected:
  void SetUp() override {
    Exchange::SetUp();
    // With no retries and a time-out of 0 a request goes out once and returns at once with result
    // 2, which capture expects.
    server = add("127.0.0.1", peer.port(), 0, 0);
  }
  // Returns the packet that the given request put on the wire. It counts the requests so far and
  // waits for that total, so the newest packet at the peer is this one. Each request in a Layout
  // test must therefore pass through here once.
  bytes capture(RA_RESPONSE* r) {
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->result, 2);
    }
    radclient::noresponse(r);
    wait_for(peer, ++sent);
    return peer.requests().back();
  }
  // The 16 bytes after code, identifier and length: the request's authenticator.
  bytes vector(const bytes& p) { return bytes(p.begin() + 4, p.begin() + 20); }
  responder peer;
  RA_SERVER* server = nullptr;
  int sent = 0;
};

TEST_F(Layout, PapPasswordsAreHiddenInBlocksOf16) {
  const struct {
    size_t typed, sent;
  } rows[] = {{0, 16}, {16, 16}, {17, 32}, {237, 240}, {250, 240}};
  for (const auto& row : rows) {
    std::string password(row.typed, 'p');
    // Repeats with a period of 26, not 16, so neighbouring blocks differ and a swapped or repeated
    // block would show.
    for (size_t i = 0; i < row.typed; i++) password[i] = char('a' + i % 26);
    bytes p = capture(rc.auth("alice", password.c_str(), 1, nullptr));
    auto attrs = radtest::attributes(p);
    const radtest::attribute* pw = radtest::find(attrs, 2);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(pw->value.size(), row.sent) << row.typed;
    // Undoes the hiding of RFC 2865: the first block is XORed with MD5(secret + request
    // authenticator), and each later one with MD5(secret + previous hidden block).
    bytes chain = vector(p), plain;
    for (size_t at = 0; at < pw->value.size(); at += 16) {
      bytes key = radtest::text(kSecret);
      key.insert(key.end(), chain.begin(), chain.end());
      bytes b = md5of(key);
      for (size_t i = 0; i < 16; i++) plain.push_back(pw->value[at + i] ^ b[i]);
      // The next key takes the hidden block as sent, not the recovered text.
      chain.assign(pw->value.begin() + long(at), pw->value.begin() + long(at) + 16);
    }
    // For 250 typed characters this is the first 237 followed by 3 zero bytes; for 17 it is the 17
    // followed by 15.
    std::string expected = password.substr(0, 237);
    expected.resize(row.sent, '\0');
    EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
  }
}

TEST_F(Layout, AccessRequestsEndWithOneValidMessageAuthenticator) {
  VALUE_PAIR* list = nullptr;
  // The caller lists a Message-Authenticator with bytes of its own. The request must carry one
  // computed value in its place, not both.
  const char callers[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(rc.vp_append(list, 0, 80, callers, 16), 0);
  const std::string long_user(300, 'u');
  const char response[16] = {'r', 'e', 's', 'p', 'o', 'n', 's', 'e',
                             '-', '1', '2', '3', '4', '5', '6', '7'};

  bytes pap = capture(rc.auth(long_user.c_str(), "pw", 1, list));
  bytes chap = capture(rc.auth("alice", "secret-pw", 2, list));
  bytes given = capture(rc.auth("alice", char(7), response, "the-challenge", list));
  vp_free(list);

  for (const bytes* p : {&pap, &chap, &given}) {
    auto attrs = radtest::attributes(*p);
    ASSERT_FALSE(attrs.empty());
    EXPECT_EQ(attrs.back().type, 80);
    int count = 0;
    for (const auto& a : attrs) count += a.type == 80;
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(radtest::message_authenticator_ok(*p, kSecret, nullptr));
  }
  // 300 characters are cut to 253, the most an attribute holds: its length byte reaches 255 and
  // counts the 2 framing bytes.
  EXPECT_EQ(radtest::find(radtest::attributes(pap), 1)->value.size(), 253u);

  auto attrs = radtest::attributes(chap);
  // When the client computes the CHAP response itself, the request's authenticator serves as the
  // challenge, so no CHAP-Challenge is sent.
  EXPECT_EQ(radtest::find(attrs, 60), nullptr);
  const radtest::attribute* cp = radtest::find(attrs, 3);
  ASSERT_NE(cp, nullptr);
  // One identifier byte and a 16-byte digest.
  ASSERT_EQ(cp->value.size(), 17u);
  EXPECT_EQ(cp->value[0], 46);
  bytes in{46};
  for (char c : std::string("secret-pw")) in.push_back(uint8_t(c));
  bytes v = vector(chap);
  in.insert(in.end(), v.begin(), v.end());
  // The digest is MD5 over the identifier, the password and the request's authenticator, in that
  // order.
  EXPECT_EQ(bytes(cp->value.begin() + 1, cp->value.end()), md5of(in));

  attrs = radtest::attributes(given);
  ASSERT_NE(radtest::find(attrs, 60), nullptr);
  EXPECT_EQ(radtest::find(attrs, 60)->value, radtest::text("the-challenge"));
  // A response supplied by the caller goes out unchanged behind its identifier, 7.
  bytes expected{7};
  expected.insert(expected.end(), response, response + 16);
  EXPECT_EQ(radtest::find(attrs, 3)->value, expected);

  // Each request takes the server's next identifier.
  EXPECT_EQ(uint8_t(pap[1] + 1), chap[1]);
  // The cast lets the sequence wrap from 255 to 0.
  EXPECT_EQ(uint8_t(chap[1] + 1), given[1]);
}

TEST_F(Layout, OtherRequestsAreSignedAndCarryAMessageAuthenticatorOnlyWhenListed) {
  VALUE_PAIR* list = nullptr;
  ASSERT_EQ(rc.vp_append(list, 0, 44, "session-1", 9), 0);
  // Captured before type 80 joins the list, so the same list serves both halves of the test.
  bytes plain = capture(rc.acct("alice", list));
  const char zeros[16] = {};
  ASSERT_EQ(rc.vp_append(list, 0, 80, zeros, 16), 0);
  // Listed after the Message-Authenticator on purpose: the packet must still end with type 80.
  ASSERT_EQ(rc.vp_append(list, 0, 44, "session-2", 9), 0);
  bytes coa = capture(rc.coa("alice", list));
  vp_free(list);

  EXPECT_EQ(plain[0], 4);
  EXPECT_EQ(coa[0], 43);
  EXPECT_EQ(radtest::find(radtest::attributes(plain), 80), nullptr);
  auto attrs = radtest::attributes(coa);
  EXPECT_EQ(attrs.back().type, 80);
  const uint8_t zero_vector[16] = {};
  // For a CoA-Request the HMAC is taken with 16 zero bytes in the authenticator field, since the
  // real authenticator is computed over the finished packet.
  EXPECT_TRUE(radtest::message_authenticator_ok(coa, kSecret, zero_vector));
  for (const bytes* p : {&plain, &coa}) {
    bytes unsigned_packet = *p;
    // These request authenticators are MD5 over the packet with this field zeroed, followed by the
    // secret.
    std::fill(unsigned_packet.begin() + 4, unsigned_packet.begin() + 20, 0);
    bytes in = unsigned_packet;
    for (char c : kSecret) in.push_back(uint8_t(c));
    EXPECT_EQ(vector(*p), md5of(in));
  }
}

TEST_F(Exchange, UnansweredRequestIsSentRetriesPlusOneTimes) {
  responder silent;
  RA_SERVER* s = add("127.0.0.1", silent.port(), 2, 0);
  RA_RESPONSE* r = rc.acct("alice", nullptr);
  EXPECT_EQ(r->result, 2);
  EXPECT_EQ(r->message, nullptr);
  radclient::noresponse(r);
  EXPECT_EQ(s->requests, 3);
  // Each of the 3 sends counts as a failure, which puts the server past its 2 retries for the next
  // request.
  EXPECT_EQ(s->failures, 3);
  // Failures beyond the retries: one send per exchange.
  r = rc.acct("alice", nullptr);
  EXPECT_EQ(r->result, 2);
  radclient::noresponse(r);
  EXPECT_EQ(s->requests, 4);
  wait_for(silent, 4);
}

TEST_F(Exchange, RequestThatCannotLeaveIsAnErrorNotATimeOut) {
  // Connecting a UDP socket to the broadcast address is refused unless broadcast was enabled on
  // it, so the failure comes before a datagram leaves.
  RA_SERVER* s = add("255.255.255.255", 1812, 2, 1);
  RA_RESPONSE* r = rc.auth("alice", "pw", 1, nullptr);
  EXPECT_EQ(r->result, -1);
  ASSERT_NE(r->message, nullptr);
  // Compares the start alone, because the text after it depends on the system's error.
  EXPECT_EQ(std::string(r->message).rfind("could not connect socket to 255.255.255.255: ", 0), 0u)
      << r->message;
  radclient::noresponse(r);
  EXPECT_EQ(s->requests, 0);
  // A local error is not held against the server.
  EXPECT_EQ(s->failures, 0);
}

}  // namespace

namespace {

// With a connected socket the kernel reports a closed port at once; that is no answer, and
// the wait still runs its time-out.
TEST_F(Exchange, RefusedPortWaitsTheTimeOut) {
  uint16_t port;
  {
    // Borrowed for its port number: once the block ends, the peer is gone and the port is closed.
    responder gone;
    port = gone.port();
  }
  RA_SERVER* s = add("127.0.0.1", port, 1, 1);
  RA_RESPONSE* r = rc.acct("alice", nullptr);
  EXPECT_EQ(r->result, 2);
  // Leaves some slack below the full wait; returning on the refusal would give a far smaller
  // value.
  EXPECT_GE(r->elapsed, 900u);
  radclient::noresponse(r);
  EXPECT_EQ(s->requests, 2);
}

TEST_F(Exchange, AccessRequestsThatCannotBeBuiltAreNotSent) {
  responder peer;
  RA_SERVER* s = add("127.0.0.1", peer.port(), 1, 1);
  // One byte over the limit of 253.
  const std::string long_challenge(254, 'c');
  const char response[16] = {};
  struct {
    int method;
    const char* password;
    const char* challenge;
    const char* message;
  } rows[] = {
      {3, "pw", nullptr, "Unsupported authentication method 3"},
      {2, nullptr, nullptr, "CHAP request needs a password, or a challenge and a response"},
      {2, nullptr, long_challenge.c_str(), "CHAP challenge longer than 253 bytes"},
  };
  for (const auto& row : rows) {
    RA_PARMS p{};
    p.user = "alice";
    p.password = row.password;
    p.chap_challenge = row.challenge;
    // The second row thus has neither password nor challenge and response, and the third has both
    // of the latter, so it gets as far as the length check.
    p.chap_pw = row.challenge ? response : nullptr;
    p.auth_method = row.method;
    p.role = RA_ROLE_AUTH;
    // Marks both sockets as not open, since 0 would be a valid descriptor.
    p.sockfd4 = p.sockfd6 = -1;
    p.server = s;
    rc.rad_authenticate(&p);
    EXPECT_EQ(p.result, -1);
    EXPECT_STREQ(p.message, row.message);
  }
  EXPECT_EQ(s->requests, 0);
  EXPECT_EQ(peer.received(), 0);
}

TEST_F(Exchange, RequestsWhoseAttributesCannotAllBeEncodedAreNotSent) {
  responder peer;
  RA_SERVER* s = add("127.0.0.1", peer.port(), 1, 1);
  // 17 Class attributes of 250 bytes do not fit beside the password and the signature.
  VALUE_PAIR* list = nullptr;
  const std::string big(250, 'x');
  // 17 * (250 + 2) = 4284 bytes, above the 4096 a RADIUS packet may have; 16 of them would take
  // 4032.
  for (int i = 0; i < 17; i++)
    ASSERT_EQ(rc.vp_append(list, 0, 25, big.c_str(), int(big.size())), 0);
  RA_PARMS p{};
  p.user = "alice";
  p.password = "pw";
  p.auth_method = 1;
  p.role = RA_ROLE_AUTH;
  p.sockfd4 = p.sockfd6 = -1;
  p.server = s;
  p.request = list;
  rc.rad_authenticate(&p);
  EXPECT_EQ(p.result, -1);
  // The message has to name the attribute that did not fit, so the caller can find it.
  EXPECT_NE(std::string(p.message).find("Class"), std::string::npos) << p.message;
  EXPECT_EQ(peer.received(), 0);
  EXPECT_EQ(s->requests, 0);
  vp_free(list);
}

}  // namespace

namespace {

uint16_t port_of(const sockaddr_storage& from) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
}

// Requests reuse one connected socket while the server answers; answers meant for an earlier
// request on that socket are ignored; a socket left without an answer is not reused.
TEST_F(Exchange, SerialRequestsReuseOneSocketAndIgnoreLateAnswers) {
  std::mutex mutex;
  std::vector<uint16_t> ports;
  responder peer([&](responder& self, const responder::request& q) {
    size_t i;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ports.push_back(port_of(q.from));
      // The order of arrival, taken under the lock, decides what this request gets back.
      i = ports.size() - 1;
    }
    if (i == 3) return;  // the fourth request goes unanswered
    const bytes a =
        radtest::answer(q.packet, 2, kSecret, radtest::attr(18, radtest::text("hello")));
    self.reply(q, a);
    if (i == 0) {
      self.reply(q, a);   // a duplicate: a different identifier for the next request
      bytes same_id = a;  // the next request's identifier, but this request's authenticator
      // Passes the identifier check of the second request, so only the Response Authenticator can
      // tell that it is not the answer.
      same_id[1]++;
      self.reply(q, same_id);
    }
  });
  RA_SERVER* s = add("127.0.0.1", peer.port(), 0, 1);
  // The fourth request times out with result 2, and the fifth must succeed again on a new socket.
  const int expected[] = {1, 1, 1, 2, 1};
  for (int want : expected) {
    RA_RESPONSE* r = rc.auth("alice", "pw", 1, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, want) << (r->message ? r->message : "");
    EXPECT_EQ(r->message, nullptr);
    if (want == 1) {
      EXPECT_EQ(reply_text(r, 18), "hello");
    }
    radclient::noresponse(r);
  }
  std::lock_guard<std::mutex> lock(mutex);
  // With no retries, five requests mean five datagrams, so the indexes below match the requests.
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_EQ(ports[3], ports[0]);
  EXPECT_NE(ports[4], ports[3]);
  EXPECT_EQ(s->accepts, 4);
}

// Threads share the client and its sockets: each answer names its request's user, and must
// reach that request.
TEST(ExchangeThreaded, EveryAnswerReachesItsOwnRequest) {
  // 1600 requests in all, far more than the 256 identifiers, so identifiers are reused while other
  // threads are waiting.
  constexpr int threads = 8, per_thread = 200;
  std::mutex mutex;
  std::set<uint16_t> ports;
  responder peer([&](responder& self, const responder::request& q) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ports.insert(port_of(q.from));
    }
    const auto attrs = radtest::attributes(q.packet);
    // Sends the User-Name back as the reply text, which shows the worker whose answer it received.
    const radtest::attribute* user = radtest::find(attrs, 1);
    self.reply(q, radtest::answer(q.packet, 2, kSecret,
                                  radtest::attr(18, user ? user->value : bytes{}), true));
  });
  radclient rc;
  ASSERT_EQ(rc.dict_builtin(), 0);
  ASSERT_EQ(rc.server_add("127.0.0.1", kSecret.c_str(), peer.port(), peer.port(), 3, 2, 5), 0);
  std::atomic<int> wrong{0}, accepted{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        // Unique across threads and rounds, for example "user-3-17", so a mixed-up answer cannot
        // match by chance.
        const std::string user = "user-" + std::to_string(t) + "-" + std::to_string(i);
        RA_RESPONSE* r = rc.auth(user.c_str(), "pw", 1, nullptr);
        if (r && r->result == 1) accepted++;
        if (!r || reply_text(r, 18) != user) wrong++;
        radclient::noresponse(r);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(accepted, threads * per_thread);
  EXPECT_EQ(peer.received(), threads * per_thread);  // no resends
  std::lock_guard<std::mutex> lock(mutex);
  // A thread has one request under way at a time, so with reuse no more than 8 sockets, and source
  // ports, are needed.
  EXPECT_LE(ports.size(), size_t(threads));
}

}  // namespace
