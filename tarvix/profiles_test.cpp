/*
 * These tests drive request profiles from both ends: forms go in through set_profile or packets
 * through vp2profile, and profile2vp builds requests whose values are compared with expected text.
 * Tests with the Profiles fixture share a small setup that stores one attribute and reads it back,
 * while the last test builds its own application object. Where a test looks into the profile table
 * directly, it takes profiles_lock after its calls into the application. Those calls lock the same
 * non-recursive mutex, so holding it across one of them would deadlock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/support/tarvix_app.h"

namespace {

using tvtest::form;
using tvtest::var;

// GoogleTest builds a new fixture for each test, so every test starts with its own app member;
// profiles, keys and request counters do not carry over.
class Profiles : public ::testing::Test {
protected:
  // A profile "p" whose only attribute is User-Name with the given value.
  void profile_with(const char* value) {
    // On a new profile "ident" takes key 1, because nextkey starts at 1; later tests address this
    // attribute as "1". The form is a temporary that lives until the end of the statement, long
    // enough for set_profile to copy its values.
    ASSERT_EQ(app->set_profile(form({{"name", "p"},
                                     {"role", "1"},
                                     {"attrname", "ident"},
                                     {"attributeid", "1"},
                                     {"data", value}})
                                   .get()),
              0);
  }
  std::string user_name(aaContext* vars) {
    // Each call is one request and so advances the profile's counter. The text is copied into the
    // returned string before list_ptr releases the pairs, and "(none)" stands for an empty list or
    // a first pair without data.
    tvtest::list_ptr list(app->profile2vp("p", vars));
    return list && list->data ? list->data : "(none)";
  }
  tvtest::app app;
};

// The cycling counters are counter % n + 1, so they run from 1 to n and already show 2 on the
// first request. For request 1000, 1000 % 3 is 1 and gives 2, 1000 % 1000 is 0 and gives 1, and
// 1000 % 26 is 12, the letter M.
TEST_F(Profiles, CountersFollowTheProfilesRequests) {
  profile_with("$counter $counter2 $counter3 $counter10 $counter100 $counter1000 $counteraz");
  const struct {
    unsigned int counter;
    const char* text;
  } rows[] = {
      {1, "1 2 2 2 2 2 B"},       {2, "2 1 3 3 3 3 C"},     {3, "3 2 1 4 4 4 D"},
      {26, "26 1 3 7 27 27 A"},   {27, "27 2 1 8 28 28 B"}, {1000, "1000 1 2 1 1 1 M"},
      {1001, "1001 2 3 2 2 2 N"},
  };
  // Counts the requests already built, in step with the profile's own counter. Rows must be in
  // ascending order, since the counter cannot go back: after row 3, row 26 needs 22 skipped
  // requests before the one it checks.
  unsigned int made = 0;
  for (const auto& row : rows) {
    while (made + 1 < row.counter) {
      tvtest::list_ptr skip(app->profile2vp("p", nullptr));
      made++;
    }
    made++;
    EXPECT_EQ(user_name(nullptr), row.text) << "request " << row.counter;
  }
}

TEST_F(Profiles, RandomValuesAreDrawnInTableOrder) {
  profile_with("$randaz|$randaz5|$randaz10|$sessionid|$randip");
  auto vars = form({});
  // Seeding comes directly before the request, after the setup, so that the first draw from the
  // generator belongs to builtin_vars.
  srand(4711);
  const time_t before = time(nullptr);
  const std::string got = user_name(vars.get());
  const time_t after = time(nullptr);

  // The same seed replays the sequence: ten capitals, one capital, three small letters, then four
  // address parts, 18 draws in all. Reordering the draws in builtin_vars breaks this test even if
  // each value still looks random.
  srand(4711);
  std::string letters;
  for (int i = 0; i < 10; i++) letters += char('A' + rand() % 26);
  const char upper = char('A' + rand() % 26);
  std::string lower;
  for (int i = 0; i < 3; i++) lower += char('a' + rand() % 26);
  std::string ip;
  for (int i = 0; i < 4; i++) ip += (i ? "." : "") + std::to_string(rand() % 255);

  const std::string sid = var(vars.get(), "sessionid");
  // The session id is the time, a capital, counter % 100 and three small letters. This is the
  // profile's first request, so the middle number is 1. The tail has a known length, and what
  // precedes it is the time.
  const std::string tail = std::string(1, upper) + "1" + lower;
  ASSERT_GT(sid.size(), tail.size());
  EXPECT_EQ(sid.substr(sid.size() - tail.size()), tail);
  // The clock may tick during the request, so the time is checked against a range and then against
  // $timestamp, which must come from the same reading.
  const long stamp = std::stol(sid.substr(0, sid.size() - tail.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(std::to_string(stamp), var(vars.get(), "timestamp"));
  // The one-letter and five-letter values are prefixes of the same ten letters, not draws of their
  // own.
  EXPECT_EQ(got, letters.substr(0, 1) + "|" + letters.substr(0, 5) + "|" + letters + "|" + sid +
                     "|" + ip);
}

TEST_F(Profiles, BuiltInsOverrideCallerVariablesAndStayInTheCallersTable) {
  profile_with("$who/$counter/$missing");
  auto vars = form({{"who", "alice"}, {"counter", "99"}});
  // The caller's counter of 99 is overwritten by the request's own 1, "who" passes through, and a
  // placeholder without a variable stays in the text as written.
  EXPECT_EQ(user_name(vars.get()), "alice/1/$missing");
  EXPECT_EQ(var(vars.get(), "counter"), "1");
  EXPECT_EQ(var(vars.get(), "counter1000"), "2");
  // An unknown profile returns null before the built-in variables are set, so the table still
  // holds the values of the previous request.
  EXPECT_EQ(app->profile2vp("nosuch", vars.get()), nullptr);
  EXPECT_EQ(var(vars.get(), "counter"), "1");
}

TEST_F(Profiles, ValuesThatFillToNothingAreLeftOut) {
  profile_with("$AccountCode");
  ASSERT_EQ(
      app->set_profile(
          form({{"name", "p"}, {"attrname", "ident"}, {"attributeid", "46"}, {"data", "$Seconds"}})
              .get()),
      0);
  // AccountCode is present but empty, unlike a missing variable, whose placeholder would remain as
  // text. The first attribute therefore vanishes and attribute 46, filled with 42, becomes the
  // head of the list.
  auto vars = form({{"AccountCode", ""}, {"Seconds", "42"}});
  tvtest::list_ptr list(app->profile2vp("p", vars.get()));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->attribute, 46);
  EXPECT_EQ(list->next, nullptr);
}

TEST_F(Profiles, AttributeKeysAndCheckBoxSums) {
  // A numeric key moves nextkey past itself: "1" makes it 2 and "5" makes it 6. "ident" then takes
  // 6 and leaves 7.
  for (const char* key : {"1", "5", "ident"})
    ASSERT_EQ(
        app->set_profile(
            form({{"name", "p"}, {"attrname", key}, {"attributeid", "5"}, {"data", key}}).get()),
        0);
  // "P" reaches the profile made as "p", so names are matched without regard to case. There is no
  // plain "data" field, so the numbers after "data!" are added up: 1 + 4 + 16 = 21, stored under
  // key 7.
  ASSERT_EQ(app->set_profile(form({{"name", "P"},
                                   {"attrname", "ident"},
                                   {"attributeid", "6"},
                                   {"data!1", "on"},
                                   {"data!4", "on"},
                                   {"data!16", "on"}})
                                 .get()),
            0);
  std::lock_guard<std::mutex> hold(app->profiles_lock);
  profile* p = app->profiles.find("p");
  ASSERT_NE(p, nullptr);
  std::string keys;
  void* v;
  // The walk follows insertion order, which the expected string relies on; done() ends the
  // iteration that aa_first began.
  aa_first(p->attributes.raw(), nullptr);
  while (const char* k = aa_next(p->attributes.raw(), &v))
    keys += std::string(k) + "=" + static_cast<profile_attr*>(v)->data + " ";
  p->attributes.done();
  EXPECT_EQ(keys, "1=1 5=5 6=ident 7=21 ");
  EXPECT_EQ(p->nextkey, 8u);
}

TEST_F(Profiles, NameIsRequiredAndDeletesAlwaysSucceed) {
  EXPECT_EQ(app->set_profile(form({{"role", "2"}}).get()), -1);
  // The form without a name is turned away before a profile is created.
  EXPECT_EQ(app->profiles.count(), 0);
  EXPECT_EQ(app->set_profile(form({{"name", "ghost"}, {"action", "DELETE"}}).get()), 0);
  profile_with("x");
  EXPECT_EQ(app->set_profile(form({{"name", "p"}, {"action", "delete"}, {"attrname", "9"}}).get()),
            0);
  EXPECT_EQ(user_name(nullptr), "x");
  EXPECT_EQ(app->set_profile(form({{"name", "P"}, {"action", "delete"}, {"attrname", "1"}}).get()),
            0);
  // Deleting the last attribute leaves an empty profile behind, which gives an empty request; the
  // delete without attrname then removes the profile itself.
  EXPECT_EQ(user_name(nullptr), "(none)");
  EXPECT_EQ(app->set_profile(form({{"name", "p"}, {"action", "delete"}}).get()), 0);
  EXPECT_EQ(app->profiles.count(), 0);
}

TEST_F(Profiles, DatesInTheConfiguredFormatAreStoredAsSeconds) {
  struct tm when = {};
  when.tm_year = 2026 - 1900;
  // Months count from zero, so 11 is December. With tm_isdst at -1, mktime works out daylight
  // saving itself, and the expected seconds fit the local time zone of the machine.
  when.tm_mon = 11;
  when.tm_mday = 17;
  when.tm_hour = 10;
  when.tm_min = 30;
  when.tm_isdst = -1;
  const std::string seconds = std::to_string(mktime(&when));
  const struct {
    const char* typed;
    std::string stored;
  } rows[] = {
      {"12/17/2026 10:30", seconds},
      {"2026-12-17 10:30", "2026-12-17 10:30"},  // another format stays as typed
      {"1700000000", "1700000000"},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(
        app->set_profile(
            form({{"name", "d"}, {"attrname", "1"}, {"attributeid", "55"}, {"data", row.typed}})
                .get()),
        0);
    // The lock lasts for one pass of the loop and is released before the next set_profile.
    std::lock_guard<std::mutex> hold(app->profiles_lock);
    profile* p = app->profiles.find("d");
    EXPECT_EQ(p->attributes.find("1")->data, row.stored) << row.typed;
  }
}

TEST_F(Profiles, OverlongValuesAreRefusedWhole) {
  profile_with("keep");
  // The limit is inclusive: exactly TV_ATTRDATA_MAX characters are stored, one more is refused and
  // the old value stays.
  const std::string fits(TV_ATTRDATA_MAX, 'a');
  const std::string over(TV_ATTRDATA_MAX + 1, 'a');
  EXPECT_EQ(
      app->set_profile(form({{"name", "p"}, {"attrname", "1"}, {"data", over.c_str()}}).get()), -1);
  EXPECT_NE(app->get_error().find("too long"), std::string::npos);
  EXPECT_EQ(user_name(nullptr), "keep");
  EXPECT_EQ(
      app->set_profile(form({{"name", "p"}, {"attrname", "1"}, {"data", fits.c_str()}}).get()), 0);
  EXPECT_EQ(user_name(nullptr), fits);
}

// Every type the editor can show survives vp2profile and profile2vp unchanged.
TEST_F(Profiles, PacketsRoundTripThroughProfiles) {
  radclient* rc = app->rc;
  const int vendor = 65000;
  ASSERT_EQ(rc->vendor_add("Roundtrip", vendor), 0);
  // {type, text appended, text the profile stores}
  const struct {
    int type;
    const char* text;
    const char* stored;
  } types[] = {
      {DICT_TYPE_STRING, "hello world", "hello world"},
      {DICT_TYPE_INTEGER, "4000000000", "4000000000"},
      {DICT_TYPE_IPADDR, "192.0.2.7", "192.0.2.7"},
      {DICT_TYPE_DATE, "1700000000", "1700000000"},
      {DICT_TYPE_IPADDR6, "2001:db8::1", "2001:DB8::1"},
      {DICT_TYPE_OCTETS, "0x01abff", "01 ab ff "},
      {DICT_TYPE_INTEGER64, "-5000000000", "-5000000000"},
      {DICT_TYPE_IPADDR6PREFIX, "2001:db8::/32", "2001:DB8::/32"},
      {DICT_TYPE_TAG_STRING, "tagged", "tagged"},
      {DICT_TYPE_TAG_INTEGER, "7", "7"},
      {DICT_TYPE_TAG_IPADDR, "10.1.2.3", "10.1.2.3"},
      {DICT_TYPE_INTEGER16, "65535", "65535"},
      {DICT_TYPE_INTEGER8, "255", "255"},
      {DICT_TYPE_SIGNED, "-42", "-42"},
  };

  int id = 1;
  for (const auto& t : types) {
    // Identifiers follow the table order from 1. The profile's "ident" keys also start at 1, so
    // the loop at the end can look up a row's stored text by the same number.
    ASSERT_EQ(rc->dict_add(("RT-" + std::to_string(id)).c_str(), id, vendor, t.type), 0);
    id++;
  }
  ASSERT_EQ(rc->dict_index(), 0);
  VALUE_PAIR* in = nullptr;
  id = 1;
  for (const auto& t : types) {
    // Row 9 is the tagged string; its tag of 3 shows that a tag survives the trip as well.
    ASSERT_EQ(rc->vp_append(in, id == 9 ? 3 : 0, vendor, id, t.text), 0) << t.text;
    id++;
  }
  // Octets longer than the hexadecimal form allows travel as their bytes.
  const std::string big(300, 'z');
  ASSERT_EQ(rc->dict_add("RT-Big", 99, vendor, DICT_TYPE_OCTETS), 0);
  ASSERT_EQ(rc->dict_index(), 0);
  // This overload takes vendor, attribute, bytes and length, whereas the calls in the loop pass
  // tag, vendor, attribute and text.
  ASSERT_EQ(rc->vp_append(in, vendor, 99, big.c_str(), int(big.size())), 0);
  tvtest::list_ptr original(in);

  ASSERT_EQ(app->vp2profile("rt", in), 0);
  tvtest::list_ptr back(app->profile2vp("rt", nullptr));
  const VALUE_PAIR* b = back.get();
  // Both lists are walked in step, because a profile keeps its attributes in the order they were
  // added. The check after the loop catches surplus pairs.
  for (const VALUE_PAIR* a = in; a; a = a->next, b = b->next) {
    ASSERT_NE(b, nullptr) << "attribute " << a->attribute << " missing";
    SCOPED_TRACE(a->attribute);
    EXPECT_EQ(b->vendor, a->vendor);
    EXPECT_EQ(b->attribute, a->attribute);
    EXPECT_EQ(b->type, a->type);
    EXPECT_EQ(b->tag, a->tag);
    EXPECT_EQ(b->size, a->size);
    if (a->data)
      EXPECT_EQ(std::string(b->data, size_t(b->size)), std::string(a->data, size_t(a->size)));
    else
      EXPECT_EQ(memcmp(&b->value, &a->value, sizeof a->value), 0);
  }
  EXPECT_EQ(b, nullptr);

  std::lock_guard<std::mutex> hold(app->profiles_lock);
  profile* p = app->profiles.find("rt");
  id = 1;
  for (const auto& t : types) {
    EXPECT_STREQ(p->attributes.find(std::to_string(id).c_str())->data, t.stored);
    id++;
  }
}

TEST_F(Profiles, FullSizeOctetsFitAndLongerOnesAreRefused) {
  radclient* rc = app->rc;
  // All 256 byte values, NUL included, can be stored because the profile holds them in
  // hexadecimal. At three characters a byte that makes 768, which has to fit into TV_ATTRDATA_MAX.
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; i++) bytes[size_t(i)] = char(i);
  VALUE_PAIR* in = nullptr;
  ASSERT_EQ(rc->vp_append(in, 0, 60, bytes.data(), 256), 0);  // CHAP-Challenge, octets
  tvtest::list_ptr hold_in(in);
  ASSERT_EQ(app->vp2profile("o", in), 0);
  tvtest::list_ptr back(app->profile2vp("o", nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back->data, size_t(back->size)), bytes);

  // A string too long for the field is refused, never stored cut.
  const std::string text(TV_ATTRDATA_MAX + 10, 'q');
  VALUE_PAIR* longer = nullptr;
  ASSERT_EQ(rc->vp_append(longer, 0, 1, text.c_str()), 0);
  tvtest::list_ptr hold_longer(longer);
  EXPECT_EQ(app->vp2profile("o", longer), -1);
  std::lock_guard<std::mutex> hold(app->profiles_lock);
  // The refused packet left the profile with just the attribute from the first one.
  EXPECT_EQ(app->profiles.find("o")->attributes.count(), 1);
}

}  // namespace

// A decoded value goes into a profile only when its stored text gives the same value back;
// otherwise nothing of the packet is added and the refusal names the attribute.
TEST(ProfilesFromPackets, ValuesThatCannotBeStoredWholeAreRefusedByName) {
  tvtest::app app;
  radclient* rc = app->rc;
  const int vendor = 65001;
  ASSERT_EQ(rc->vendor_add("Whole", vendor), 0);
  ASSERT_EQ(rc->dict_add("Whole-Count", 1, vendor, DICT_TYPE_INTEGER), 0);
  ASSERT_EQ(rc->dict_add("Whole-Blob", 2, vendor, DICT_TYPE_OCTETS), 0);
  ASSERT_EQ(rc->dict_index(), 0);
  // Each dump starts with an attribute that could be stored, so a refusal of the second one shows
  // that the first was not added either.
  const std::string good = "1b 06 00 00 0e 10 ";  // Session-Timeout, stored whole
  const struct {
    std::string dump;
    const char* why;
  } cases[] = {
      {good + "19 06 41 42 00 43", "attribute Class cannot be stored: it holds a NUL byte"},
      {good + "12 05 00 41 42", "attribute Reply-Message cannot be stored: it holds a NUL byte"},
      {good + "12 02", "attribute Reply-Message cannot be stored: it is empty"},
      {good + "12 04 41 01", "attribute Reply-Message cannot be stored: it holds a control"},
      // eight bytes of an integer: the decoder widens it, the integer's text cannot hold it
      {good + "1a 10 00 00 fd e9 01 0a 00 00 00 01 00 00 00 02",
       "attribute Whole-Count cannot be stored: its text does not read back as the same value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    VALUE_PAIR* list = nullptr;
    char* message = nullptr;
    rc->hex_decode(c.dump.c_str(), list, &message);
    free(message);
    tvtest::list_ptr hold(list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(app->vp2profile("captured", list), -1);
    // Position 0 means the message starts with this text; what follows may vary, as in the control
    // character row, which gives just the start of the reason.
    EXPECT_EQ(app->get_error().find(std::string("Nothing was added: the value of ") + c.why), 0u)
        << app->get_error();
  }
  // Octets too long for their hexadecimal form are kept as their bytes: bytes that are
  // themselves hexadecimal digits would read back as half as many.
  VALUE_PAIR* digits = nullptr;
  const std::string text(300, '4');
  ASSERT_EQ(rc->vp_append(digits, vendor, 2, text.c_str(), int(text.size())), 0);
  tvtest::list_ptr hold(digits);
  EXPECT_EQ(app->vp2profile("captured", digits), -1);
  EXPECT_NE(app->get_error().find("Whole-Blob cannot be stored: its text does not read back"),
            std::string::npos)
      << app->get_error();
  // Refusals come before the first set_profile call, so not even an empty profile was created.
  std::lock_guard<std::mutex> lock(app->profiles_lock);
  EXPECT_EQ(app->profiles.find("captured"), nullptr);
}
