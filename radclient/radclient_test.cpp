/*
 * Checks a client's random authenticators, the passing of a reply into a response, the reset of a
 * request slot, error text, and the ends of a client's life. Most cases set up records by hand and
 * call one operation, so they need no server. The last case plays the listener itself: it sets the
 * running and stopping fields, starts a thread and deletes the client while that thread still
 * reads.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/threads.h"
#include "radclient/dnscache.h"
#include "radclient/radclient_internal.h"

namespace {

TEST(RadClient, AuthenticatorsDoNotFollowTheProcessRand) {
  radclient rc;
  unsigned char a[16], b[16];
  // The same seed is set before both draws: vectors built on rand() would come out equal, while
  // independent 16-byte draws practically cannot.
  srand(1);
  ASSERT_EQ(rc.make_vector(a), 0);
  srand(1);
  ASSERT_EQ(rc.make_vector(b), 0);
  EXPECT_NE(memcmp(a, b, 16), 0);
}

TEST(RadClient, ResponseTakesTheReplyAndAnEmptyMessageIsNull) {
  radclient rc;
  for (const char* message : {"", "timed out"}) {
    RA_PARMS parms{};
    parms.result = RA_RESULT_ACCEPT;
    parms.elapsed = 42;
    // The reply is on the heap because the response takes it over and is released as a whole by
    // noresponse.
    parms.reply = static_cast<VALUE_PAIR*>(calloc(1, sizeof(VALUE_PAIR)));
    parms.reply->data = strdup("reply");
    strcpy(parms.message, message);
    RA_RESPONSE* r = rc.parm2response(&parms);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(parms.reply, nullptr);
    EXPECT_EQ(r->result, RA_RESULT_ACCEPT);
    EXPECT_EQ(r->elapsed, 42u);
    EXPECT_STREQ(r->reply->data, "reply");
    if (*message)
      EXPECT_STREQ(r->message, message);
    else
      EXPECT_EQ(r->message, nullptr);
    radclient::noresponse(r);
  }
}

TEST(RadClient, ParmsResetKeepsTheSlotIdentity) {
  RA_PARMS parms{};
  parms.result = RA_RESULT_IDLE;
  parms.identifier = 17;
  parms.sockfd4 = 5;
  parms.sockfd6 = 6;
  parms.attempts = 3;
  // A literal, so the reset may drop this pointer but must not free it.
  parms.user = "bob";
  strcpy(parms.secret, "s3cret");
  parms.reply = static_cast<VALUE_PAIR*>(calloc(1, sizeof(VALUE_PAIR)));
  radclient::parms_reset(&parms);
  EXPECT_EQ(parms.result, RA_RESULT_IDLE);
  EXPECT_EQ(parms.identifier, 17);
  EXPECT_EQ(parms.sockfd4, 5);
  EXPECT_EQ(parms.sockfd6, 6);
  EXPECT_EQ(parms.attempts, 0);
  EXPECT_EQ(parms.user, nullptr);
  EXPECT_EQ(parms.reply, nullptr);
  EXPECT_STREQ(parms.secret, "");
}

TEST(RadClient, ErrorText) {
  radclient rc;
  EXPECT_EQ(rc.get_error(), nullptr);
  radclient_test_access::set_errorf(rc, "line %d", 7);
  EXPECT_STREQ(rc.get_error(), "line 7");
  // Null clears the text, and get_error then gives null rather than an empty string.
  rc.set_error(nullptr);
  EXPECT_EQ(rc.get_error(), nullptr);
}

TEST(RadClient, ServerSecretIsCutTo255) {
  std::string secret(300, 's');
  RA_SERVER* s = ra_server_new("radius.example", secret.c_str());
  ASSERT_NE(s, nullptr);
  // Building the string from the array also checks the terminator: 300 characters go in, 255 come
  // out and the next byte must be zero.
  EXPECT_EQ(std::string(s->secret), secret.substr(0, 255));
  radclient rc;
  s->next = ra_server_new("second", "x");
  // The list is linked without server_add, so clearing has to work from the head alone.
  rc.server_list = s;
  rc.server_clear();
  EXPECT_EQ(rc.server_list, nullptr);
}

TEST(RadClient, DestroyTwiceAndTheCacheOwnership) {
  dnscache shared;
  {
    radclient rc(&shared);
    EXPECT_EQ(rc.cache, &shared);
    rc.dict_builtin();
    rc.destroy();
    EXPECT_EQ(rc.initialised, 0);
    // The second call finds the client already torn down, and the destructor at the end of the
    // block makes a third pass.
    rc.destroy();
  }
  const char* err = nullptr;
  // The shared cache must still answer after its client is gone; a numeric address keeps name
  // servers out of the test.
  const addrinfo* ai = shared.lookup_checkout("127.0.0.1", 1812, &err);
  ASSERT_NE(ai, nullptr) << err;
  shared.lookup_checkin(ai);

  radclient* own = radclient::create();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->cache, nullptr);
  EXPECT_EQ(own->shared_cache, 0);
  delete own;  // the leak checker sees whether the own cache went with it
}

// A listener thread reads the dictionary until it is told to stop, and once more on its way
// out; destruction must wait for it before the dictionary goes.
TEST(RadClient, DestructionStopsTheListenerBeforeFreeingTheDictionary) {
  auto* rc = new radclient;
  ASSERT_EQ(rc->dict_builtin(), 0);
  std::atomic<bool> started{false};
  rc->pod_stopping = 0;
  rc->pod_running = 1;
  std::thread listener([rc, &started] {
    // Summing the lengths gives the reads a result that is checked below.
    size_t seen = 0;
    started = true;
    while (!rc->pod_stopping) seen += strlen(rc->dict_getbyid(0, 101)->name);
    // a listener slow to wind up, the case under test: it still reads the dictionary
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen += strlen(rc->dict_getbyid(0, 101)->name);
    EXPECT_GT(seen, 0u);
    // Signalled after the last dictionary read, since the deleting thread may go on to free it.
    event_signal(rc->pod_end);
    rc->pod_running = 0;  // the thread's last touch of the object
  });
  while (!started) std::this_thread::yield();
  delete rc;
  // Joining needs the thread object alone, so it works after the client is deleted.
  listener.join();
}

}  // namespace
