/*
 * Exercises the associative array through its public functions and, where those do not show
 * enough, by reading the buckets and cursor of the table struct directly. Small helpers build
 * numbered keys, collect a table's keys in iteration order, and recheck that entries sit in the
 * bucket their hash selects. The ownership tests create their table with a counting release
 * function that shares a map of counts and a list of released pointers with the helpers. They call
 * reset_releases at start and end, so one test's counts do not reach the next.
 */
#include "foundation/aacontext.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Every entry sits in bucket (hash AND (buckets - 1)) and the count matches the entries.
void expect_consistent(const aaContext* aa) {
  // An ordered table passes too: with one bucket the mask is 0, so the expected bucket is 0
  // whatever the hash. A failing ASSERT_EQ returns from this helper only; the calling test carries
  // on.
  int n = 0;
  for (int b = 0; b < aa->nbuckets; b++)
    for (const aaNode* e = aa->buckets[b]; e; e = e->next, n++)
      ASSERT_EQ(e->hash & (aa->nbuckets - 1), b);
  EXPECT_EQ(n, aa_count(aa));
}

// The result is a temporary, so key(i).c_str() lasts only to the end of the calling statement. New
// entries made from it therefore use AA_COPYKEY.
std::string key(int i) { return "key" + std::to_string(i); }

// Copies each key into a string, so the result stays valid after later deletes or aa_free.
std::vector<std::string> iterate(aaContext* aa) {
  std::vector<std::string> keys;
  aa_first(aa, nullptr);
  while (const char* k = aa_next(aa, nullptr)) keys.push_back(k);
  // The cursor is already null here; the call still matters because it makes up resizes that were
  // put off while the cursor was set.
  aa_done(aa);
  return keys;
}

// Values handed to tables in these tests are tracked here: each release is counted. A released
// value is kept until reset_releases(), so that no later allocation can reuse its address and be
// mistaken for it (outside a sanitizer's quarantine a freed address comes back at once).
std::map<void*, int> releases;
std::vector<void*> released;
// Passed to aa_create as the table's free function, so it runs where the table gives up an owned
// value. It records the pointer without freeing it.
void counting_free(void* p) {
  releases[p]++;
  released.push_back(p);
}
// Frees only what a table released. A tracked value that was never released has to be freed by its
// test, as with borrowed and kept below.
void reset_releases() {
  for (void* p : released) free(p);
  released.clear();
  releases.clear();
}
void* tracked_value() {
  void* p = malloc(1);
  // The explicit zero puts the value in the map at once, so one that is never released shows up as
  // a count of 0 instead of being absent.
  releases[p] = 0;
  return p;
}

}  // namespace

TEST(AaHash, MatchesBitwiseCrcLoop) {
  // Table-free form of the hash: each table entry recomputed bit by bit.
  auto bitwise = [](const std::string& s) {
    unsigned h = 0xFFFF;
    for (unsigned char c : s) {
      // For "A" the index is (0xFFFF ^ 0x41) & 0xFF = 0xBE, and its table entry works out to
      // 0x4615. With h >> 8 = 0xFF the hash becomes 0x46EA, the value listed below.
      unsigned t = ((h ^ c) & 0xFF) << 8;
      for (int b = 0; b < 8; b++) t = (t & 0x8000) ? ((t << 1) ^ 0x1021) : (t << 1);
      // The shifts push bits above the sixteenth, which the real table drops by its cast to
      // uint16_t; the mask does the same here.
      h = (h >> 8) ^ (t & 0xFFFF);
    }
    return h;
  };
  const struct {
    const char* key;
    unsigned hash;
  } known[] = {{"", 0xFFFF},    {"A", 0x46EA},         {"Key", 0x0EF9},
               {"KEY", 0x665B}, {"123456789", 0x6EB4}, {"AuthPort", 0xD5B3}};
  for (const auto& k : known) {
    EXPECT_EQ(aa_hash(k.key, false), k.hash) << k.key;
    EXPECT_EQ(bitwise(k.key), k.hash) << k.key;
  }
  // 300 rounds take the last byte through 1 to 255 and then start again at 1. NUL is left out
  // because aa_hash stops there, while the lambda would hash it as part of the string.
  for (int i = 0; i < 300; i++) {
    std::string s = key(i) + std::string(1, static_cast<char>(1 + i % 255));  // any byte but NUL
    ASSERT_EQ(aa_hash(s.c_str(), false), bitwise(s)) << i;
  }
  EXPECT_EQ(aa_hash("Key", true), 0x665Bu);
  // '{' and '~' come just after 'z' in ASCII, so this catches a fold that reaches past the
  // letters; 'a' and 'z' check both ends of the range.
  EXPECT_EQ(aa_hash("a{z~", true), aa_hash("A{Z~", false));
}

TEST(AaContext, GrowsAtTwoPerBucketAndShrinksAtHalf) {
  const struct {
    int flags;
    int buckets_after_shrink;
  } cases[] = {{0, 64}, {AA_NOCASE, 64}, {AA_NOSHRINK, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    aaContext* aa = aa_new(c.flags);
    EXPECT_EQ(aa_buckets(aa), 64);
    // A table of 64 buckets has growat = 128, so 127 entries must leave it alone and the next
    // insert doubles it.
    for (int i = 0; i < 127; i++) aa_set(aa, key(i).c_str(), nullptr, AA_COPYKEY);
    EXPECT_EQ(aa_buckets(aa), 64);
    aa_set(aa, key(127).c_str(), nullptr, AA_COPYKEY);
    EXPECT_EQ(aa_buckets(aa), 128);
    expect_consistent(aa);
    // Removes 63 entries and leaves 65, one above the shrinkat of 64 that goes with 128 buckets.
    // The delete of key 64 then reaches the limit, and only the AA_NOSHRINK table stays at 128.
    for (int i = 127; i > 64; i--) aa_del(aa, key(i).c_str());
    EXPECT_EQ(aa_buckets(aa), 128);
    aa_del(aa, key(64).c_str());
    EXPECT_EQ(aa_count(aa), 64);
    EXPECT_EQ(aa_buckets(aa), c.buckets_after_shrink);
    expect_consistent(aa);
    for (int i = 0; i < 64; i++) ASSERT_EQ(aa_del(aa, key(i).c_str()), 0) << i;
    EXPECT_EQ(aa_del(aa, key(0).c_str()), -1);
    aa_free(aa);
  }
}

TEST(AaContext, ManyDoublingsKeepEveryKeyReachable) {
  aaContext* aa = aa_new(0);
  const int n = 20000;
  for (int i = 0; i < n; i++)
    ASSERT_EQ(aa_set(aa, key(i).c_str(), key(i).c_str(), AA_COPYKEY | AA_COPYVAL), 0);
  // Each doubling comes when the count reaches twice the buckets: 8192 buckets double at 16384
  // entries, and the next step would need 32768.
  EXPECT_EQ(aa_buckets(aa), 16384);
  expect_consistent(aa);
  for (int i = 0; i < n; i++)
    ASSERT_STREQ(static_cast<char*>(aa_get(aa, key(i).c_str())), key(i).c_str());
  // Leaves 10000 entries, still above the shrinkat of 8192, so the check that follows sees the
  // full-size array with thinned chains. The halvings come while the odd keys go.
  for (int i = 0; i < n; i += 2) aa_del(aa, key(i).c_str());
  expect_consistent(aa);
  for (int i = 1; i < n; i += 2) ASSERT_NE(aa_get(aa, key(i).c_str()), nullptr) << i;
  for (int i = 1; i < n; i += 2) aa_del(aa, key(i).c_str());
  EXPECT_EQ(aa_buckets(aa), 64);
  EXPECT_EQ(aa_count(aa), 0);
  aa_free(aa);
}

TEST(AaContext, ResizeWaitsForTheIterationToEnd) {
  aaContext* aa = aa_new(0);
  for (int i = 0; i < 10; i++) aa_set(aa, key(i).c_str(), nullptr, AA_COPYKEY);
  aa_first(aa, nullptr);
  // Ten entries guarantee that the cursor still points at one after a single step. It is the
  // non-null cursor that holds resizing back, so an iteration that had reached its end would not
  // do.
  ASSERT_NE(aa_next(aa, nullptr), nullptr);
  for (int i = 10; i < 610; i++) aa_set(aa, key(i).c_str(), nullptr, AA_COPYKEY);
  EXPECT_EQ(aa_buckets(aa), 64);
  // With 610 entries, aa_done passes the limits 128, 256 and 512 in turn and stops at 512 buckets,
  // where growat is 1024.
  aa_done(aa);  // three doublings owed
  EXPECT_EQ(aa_buckets(aa), 512);
  expect_consistent(aa);

  // Deleting inside an iteration likewise postpones the shrink.
  aa_first(aa, nullptr);
  ASSERT_NE(aa_next(aa, nullptr), nullptr);
  // Ten keys survive and at most one of them lies behind the cursor, so the deletes cannot drive
  // the cursor to null and let a shrink through early. Afterwards aa_done halves three times, from
  // 512 to 64.
  for (int i = 0; i < 600; i++) aa_del(aa, key(i).c_str());
  EXPECT_EQ(aa_buckets(aa), 512);
  aa_done(aa);
  EXPECT_EQ(aa_buckets(aa), 64);
  expect_consistent(aa);
  aa_free(aa);
}

TEST(AaContext, IterationSurvivesDeletingTheCursorAndTheCurrentEntry) {
  // With 1 entry the cursor is null after the first step and nothing is removed; with 5, three
  // keys are returned and two deleted. 300 entries have already grown the table to 256 buckets.
  for (int n : {1, 2, 5, 300}) {
    SCOPED_TRACE(n);
    aaContext* aa = aa_new(0);
    std::set<std::string> all;
    for (int i = 0; i < n; i++) {
      aa_set(aa, key(i).c_str(), nullptr, AA_COPYKEY);
      all.insert(key(i));
    }
    // Delete, after each step, the entry the next step would return.
    std::set<std::string> seen, removed;
    aa_first(aa, nullptr);
    while (const char* k = aa_next(aa, nullptr)) {
      EXPECT_TRUE(seen.insert(k).second);
      // Reads the cursor directly, as no public function tells which entry comes next. Deleting it
      // makes del step the cursor on before the node is freed.
      if (aa->cursor) {
        std::string next = aa->cursor->key.s;
        removed.insert(next);
        ASSERT_EQ(aa_del(aa, next.c_str()), 0);
      }
    }
    aa_done(aa);
    std::set<std::string> both = seen;
    both.insert(removed.begin(), removed.end());
    EXPECT_EQ(both, all);
    // Together with the union above, equal sizes prove that no key was both deleted and returned.
    EXPECT_EQ(seen.size() + removed.size(), all.size());
    expect_consistent(aa);

    // Deleting each entry just returned empties the table.
    std::set<std::string> left(seen);
    aa_first(aa, nullptr);
    while (char* k = aa_next(aa, nullptr)) {
      // k is the table's own copy of the key, so it has to be used before the delete frees it.
      // Passing it to aa_del works because the entry is looked up before anything is released.
      left.erase(k);
      ASSERT_EQ(aa_del(aa, k), 0);
    }
    aa_done(aa);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(aa_count(aa), 0);
    aa_free(aa);
  }
}

TEST(AaContext, FirstStartsAtAPresentKeyElseAtTheFirstEntry) {
  aaContext* aa = aa_new(AA_ORDERED);
  // The keys are borrowed, which is fine for literals since they outlive the table.
  for (const char* k : {"a", "b", "c"}) aa_set(aa, k, nullptr, 0);
  aa_first(aa, "b");
  EXPECT_STREQ(aa_next(aa, nullptr), "b");
  EXPECT_STREQ(aa_next(aa, nullptr), "c");
  EXPECT_EQ(aa_next(aa, nullptr), nullptr);
  aa_done(aa);
  aa_first(aa, "absent");
  EXPECT_STREQ(aa_next(aa, nullptr), "a");
  // Ends an iteration with entries still to come; aa_done resets the cursor wherever it stands.
  aa_done(aa);
  aa_clear(aa);
  aa_first(aa, nullptr);
  EXPECT_EQ(aa_next(aa, nullptr), nullptr);
  aa_done(aa);
  aa_free(aa);
}

TEST(AaContext, OrderedTableKeepsInsertionOrderAndNeverResizes) {
  aaContext* aa = aa_new(AA_ORDERED);
  std::vector<std::string> order;
  for (int i = 0; i < 300; i++) {
    aa_set(aa, key(i).c_str(), "v", AA_COPYKEY | AA_COPYVAL);
    order.push_back(key(i));
  }
  EXPECT_EQ(aa_buckets(aa), 1);
  // Overwriting changes the value and the key pointer but does not relink the node, so key150
  // keeps its place. No AA_COPYKEY is needed as the literal outlives the table.
  EXPECT_EQ(aa_set(aa, "key150", "new", AA_COPYVAL), 1);
  EXPECT_EQ(aa_replace(aa, "key7", "other", AA_COPYVAL), 1);
  EXPECT_EQ(iterate(aa), order);
  EXPECT_STREQ(static_cast<char*>(aa_get(aa, "key150")), "new");
  EXPECT_STREQ(static_cast<char*>(aa_get(aa, "key7")), "other");
  for (int i = 0; i < 290; i++) aa_del(aa, key(i).c_str());
  EXPECT_EQ(aa_buckets(aa), 1);
  EXPECT_EQ(iterate(aa), std::vector<std::string>(order.begin() + 290, order.end()));
  aa_free(aa);
}

TEST(AaContext, OrderedLookupsAndAppendsSurviveDeletesAtEitherEnd) {
  // Ordered tables find keys through their index and append at their remembered tail; both
  // must follow deletes of the last, first and middle entries and a clear.
  aaContext* aa = aa_new(AA_ORDERED | AA_NOCASE);
  std::vector<std::string> order;
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(aa_set(aa, key(i).c_str(), "v", AA_COPYKEY | AA_COPYVAL), 0);
    order.push_back(key(i));
  }
  // The first key is the tail, the second the head in another case, and the others lie inside the
  // chain: by the time key998 goes, entries have been appended behind it. The insert after each
  // delete shows that the tail still points at a live node.
  for (const char* gone : {"key999", "KEY0", "key500", "key998"}) {
    ASSERT_EQ(aa_del(aa, gone), 0) << gone;
    order.erase(std::find_if(order.begin(), order.end(), [&](const std::string& k) {
      return strcasecmp(k.c_str(), gone) == 0;
    }));
    EXPECT_EQ(aa_get(aa, gone), nullptr) << gone;
    ASSERT_EQ(aa_set(aa, (std::string("after-") + gone).c_str(), "v", AA_COPYKEY | AA_COPYVAL), 0);
    order.push_back(std::string("after-") + gone);
  }
  EXPECT_EQ(iterate(aa), order);
  for (const std::string& k : order) EXPECT_NE(aa_get(aa, k.c_str()), nullptr) << k;
  EXPECT_EQ(aa_set(aa, "KEY1", "again", AA_COPYVAL), 1);  // found whatever the case
  EXPECT_EQ(aa_count(aa), static_cast<int>(order.size()));
  aa_clear(aa);
  EXPECT_EQ(aa_get(aa, "key1"), nullptr);
  // The clear must also have dropped the tail and the index; otherwise these appends would link to
  // a freed node.
  ASSERT_EQ(aa_set(aa, "one", "v", AA_COPYVAL), 0);
  ASSERT_EQ(aa_set(aa, "two", "v", AA_COPYVAL), 0);
  EXPECT_EQ(iterate(aa), (std::vector<std::string>{"one", "two"}));
  aa_free(aa);

  aaContext* ints = aa_new(AA_ORDERED);
  // Multiples of 65536 have 16 zero low bits, so all 500 keys hash to 0 and share one index chain.
  // Only the comparison of whole keys tells them apart.
  for (int64_t i = 0; i < 500; i++) ASSERT_EQ(aa_seti(ints, i * 65536, "v", AA_COPYVAL), 0);
  EXPECT_EQ(aa_deli(ints, 499 * 65536), 0);
  EXPECT_EQ(aa_seti(ints, 7, "v", AA_COPYVAL), 0);
  EXPECT_NE(aa_geti(ints, 498 * 65536), nullptr);
  EXPECT_EQ(aa_geti(ints, 499 * 65536), nullptr);
  int64_t last = -1;
  aa_firsti(ints, 0);
  for (int64_t k; aa_nexti(ints, &k, nullptr);) last = k;
  aa_done(ints);
  // 7 was added after the tail entry had been deleted, so coming last shows that it was linked
  // behind the new tail.
  EXPECT_EQ(last, 7);
  aa_free(ints);
}

TEST(AaContext, CaseInsensitiveKeysKeepTheLatestSpelling) {
  const struct {
    int flags;
    int second_insert;
  } cases[] = {
      {AA_NOCASE, 1}, {AA_NOCASE | AA_SETZERO, 0}, {AA_NOCASE | AA_NOSHRINK | AA_SETZERO, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    aaContext* aa = aa_new(c.flags);
    EXPECT_EQ(aa_set(aa, "KEY", "1", AA_COPYKEY), 0);
    // A set on a present key stores the new key as well as the value, which is why the iteration
    // below gives "Key" and not "KEY".
    EXPECT_EQ(aa_set(aa, "Key", "2", AA_COPYKEY), c.second_insert);
    EXPECT_EQ(aa_count(aa), 1);
    EXPECT_STREQ(static_cast<char*>(aa_get(aa, "kEY")), "2");
    EXPECT_EQ(iterate(aa), std::vector<std::string>{"Key"});
    EXPECT_EQ(aa_del(aa, "key"), 0);
    aa_free(aa);
  }
  aaContext* exact = aa_new(AA_SETZERO);
  EXPECT_EQ(aa_set(exact, "KEY", "1", 0), 0);
  // Both inserts of "Key" report 0, the first as a new entry and the second because of AA_SETZERO,
  // so the count of 2 is what shows the difference.
  EXPECT_EQ(aa_set(exact, "Key", "2", 0), 0);
  EXPECT_EQ(aa_set(exact, "Key", "3", 0), 0);
  EXPECT_EQ(aa_count(exact), 2);
  EXPECT_EQ(aa_get(exact, "key"), nullptr);
  aa_free(exact);
}

TEST(AaContext, OwnedValuesAreReleasedExactlyOnce) {
  reset_releases();
  aaContext* aa = aa_create(counting_free, 0);
  void* borrowed = tracked_value();
  std::vector<void*> owned;
  for (int i = 0; i < 200; i++) {
    void* v = tracked_value();
    owned.push_back(v);
    aa_set(aa, key(i).c_str(), v, AA_COPYKEY | AA_OWNVAL);
  }
  aa_set(aa, "borrowed", borrowed, 0);
  // A null value is never passed to the free function even when marked as owned; a call would add
  // a null pointer to the map and spoil the count below.
  aa_set(aa, "null", nullptr, AA_OWNVAL);
  // Overwriting, replacing and deleting release the value that leaves.
  void* v1 = tracked_value();
  EXPECT_EQ(aa_set(aa, key(0).c_str(), v1, AA_OWNVAL), 1);
  EXPECT_EQ(releases[owned[0]], 1);
  void* v2 = tracked_value();
  EXPECT_EQ(aa_replace(aa, key(1).c_str(), v2, AA_OWNVAL), 1);
  EXPECT_EQ(releases[owned[1]], 1);
  EXPECT_EQ(aa_replace(aa, key(2).c_str(), borrowed, 0), 1);
  EXPECT_EQ(releases[owned[2]], 1);
  EXPECT_EQ(aa_del(aa, key(3).c_str()), 0);
  EXPECT_EQ(releases[owned[3]], 1);
  void* kept = tracked_value();
  // With the key absent nothing is stored, so the value stays with the test, which frees it at the
  // end.
  EXPECT_EQ(aa_replace(aa, "absent", kept, AA_OWNVAL), 0);
  EXPECT_EQ(aa_get(aa, "absent"), nullptr);
  aa_clear(aa);
  EXPECT_EQ(aa_count(aa), 0);
  EXPECT_EQ(aa_buckets(aa), 128);
  for (int i = 200; i < 210; i++)
    aa_set(aa, key(i).c_str(), tracked_value(), AA_COPYKEY | AA_OWNVAL);
  aa_free(aa);
  EXPECT_EQ(releases[borrowed], 0);
  EXPECT_EQ(releases[kept], 0);
  int owned_count = 0;
  for (const auto& [p, n] : releases) {
    if (p == borrowed || p == kept) continue;
    EXPECT_EQ(n, 1) << p;
    owned_count++;
  }
  // 200 from the first loop, v1, v2 and the 10 added after the clear.
  EXPECT_EQ(owned_count, 212);
  free(borrowed);
  free(kept);
  reset_releases();
}

TEST(AaContext, KeepReleasesWhatWasHandedOver) {
  reset_releases();
  aaContext* aa = aa_create(counting_free, 0);
  void* first = tracked_value();
  ASSERT_EQ(aa_set(aa, "k", first, AA_COPYKEY | AA_OWNVAL | AA_KEEP), 0);
  void* second = tracked_value();
  // The key and value handed over are freed (ASan checks the key); the entry stays as it was.
  EXPECT_EQ(aa_set(aa, strdup("k"), second, AA_OWNKEY | AA_OWNVAL | AA_KEEP), 1);
  EXPECT_EQ(releases[second], 1);
  EXPECT_EQ(aa_get(aa, "k"), first);
  // The copies are made before the lookup and dropped with free() once the key is found, so they
  // do not pass through counting_free.
  EXPECT_EQ(aa_set(aa, "k", "copy", AA_COPYKEY | AA_COPYVAL | AA_KEEP), 1);
  EXPECT_EQ(aa_get(aa, "k"), first);
  aa_free(aa);
  EXPECT_EQ(releases[first], 1);

  aaContext* flagged = aa_new(AA_SETZERO);
  aa_set(flagged, "k", "a", 0);
  EXPECT_EQ(aa_set(flagged, strdup("k"), strdup("b"), AA_OWNKEY | AA_OWNVAL | AA_KEEP), 0);
  EXPECT_STREQ(static_cast<char*>(aa_get(flagged, "k")), "a");
  aa_free(flagged);
  reset_releases();
}

TEST(AaContext, IntegerKeysCompareWholeKeys) {
  aaContext* aa = aa_new(0);
  // These share their low 16 bits, hence their bucket.
  const int64_t keys[] = {0, 0x10000, -0x10000, INT64_MIN, INT64_MAX - 0xFFFF};
  for (int64_t k : keys) ASSERT_EQ(aa_seti(aa, k, std::to_string(k).c_str(), AA_COPYVAL), 0);
  // The unsigned key is widened without sign extension and stored as 4294967295. It shares hash
  // 0xFFFF with -1, so the lookup of -1 below fails only because whole keys are compared.
  EXPECT_EQ(aa_setu(aa, 0xFFFFFFFFu, "u", AA_COPYVAL), 0);
  for (int64_t k : keys)
    EXPECT_STREQ(static_cast<char*>(aa_geti(aa, k)), std::to_string(k).c_str());
  EXPECT_STREQ(static_cast<char*>(aa_geti(aa, 0xFFFFFFFFll)), "u");
  EXPECT_EQ(aa_geti(aa, -1), nullptr);
  EXPECT_EQ(aa_seti(aa, 0x10000, "again", AA_COPYVAL), 1);
  EXPECT_EQ(aa_replaceu(aa, 0xFFFFFFFFu, "u2", AA_COPYVAL), 1);
  EXPECT_STREQ(static_cast<char*>(aa_getu(aa, 0xFFFFFFFFu)), "u2");

  std::set<int64_t> seen;
  int64_t k;
  aa_firsti(aa, 12345);  // absent: starts at the first entry
  while (aa_nexti(aa, &k, nullptr)) seen.insert(k);
  aa_done(aa);
  EXPECT_EQ(seen,
            (std::set<int64_t>{0, 0x10000, -0x10000, INT64_MIN, INT64_MAX - 0xFFFF, 0xFFFFFFFFll}));

  EXPECT_EQ(aa_deli(aa, 0), 0);
  EXPECT_EQ(aa_deli(aa, 0), -1);
  EXPECT_EQ(aa_delu(aa, 0xFFFFFFFFu), 0);
  EXPECT_STREQ(static_cast<char*>(aa_geti(aa, 0x10000)), "again");
  EXPECT_EQ(aa_count(aa), 4);
  aa_free(aa);
}

TEST(AaContext, FreeAcceptsNull) { aa_free(nullptr); }

TEST(AaContext, SettingAnEntryToItsOwnKeyOrValueKeepsThem) {
  // Handing back the pointers the table already stores (a key from aa_next, a value from
  // aa_get) must neither free them nor drop their ownership.
  reset_releases();
  aaContext* aa = aa_create(counting_free, 0);
  void* v = tracked_value();
  ASSERT_EQ(aa_set(aa, "k", v, AA_COPYKEY | AA_OWNVAL), 0);
  aa_first(aa, nullptr);
  char* stored = aa_next(aa, nullptr);
  aa_done(aa);
  const struct {
    bool replace;
    int flags;
  } cases[] = {
      {false, 0},
      {false, AA_OWNKEY | AA_OWNVAL},
      {false, AA_OWNKEY | AA_OWNVAL | AA_KEEP},
      {true, 0},
      {true, AA_OWNVAL},
  };
  // The cases run on the same table one after another, so a key or value freed, or an ownership
  // mark lost, in one case also affects the later ones and the final release count.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.replace ? "replace " : "set ") << c.flags);
    EXPECT_EQ(c.replace ? aa_replace(aa, stored, v, c.flags) : aa_set(aa, stored, v, c.flags), 1);
    EXPECT_EQ(releases[v], 0);
    EXPECT_EQ(aa_get(aa, "k"), v);
    aa_first(aa, nullptr);
    EXPECT_STREQ(aa_next(aa, nullptr), "k");  // ASan reports a freed key
    aa_done(aa);
  }
  aa_free(aa);
  EXPECT_EQ(releases[v], 1);  // still owned, released once
  reset_releases();
}

TEST(AaContextDeathTest, NullStringKeysAreContractViolations) {
  // EXPECT_DEATH runs its statement in a child process, so this table stays intact between the
  // checks and is freed normally at the end. The patterns accept any line number, but they do pin
  // the file and function names.
  aaContext* aa = aa_new(0);
  EXPECT_DEATH(aa_set(aa, nullptr, "v", 0),
               "aacontext\\.cpp:[0-9]+: int aa_set\\(aaContext\\*, const char\\*");
  EXPECT_DEATH(aa_get(aa, nullptr),
               "aacontext\\.cpp:[0-9]+: void\\* aa_get\\(const aaContext\\*, const char\\*\\)");
  EXPECT_DEATH(aa_replace(aa, nullptr, "v", 0), "aacontext\\.cpp:[0-9]+: int aa_replace\\(");
  EXPECT_DEATH(aa_del(aa, nullptr),
               "aacontext\\.cpp:[0-9]+: int aa_del\\(aaContext\\*, const char\\*\\)");
  aa_free(aa);
}
