// aaContext: the one map type of the system. Chained hash buckets keyed by strings or by
// integers (a table uses one kind only), per-entry ownership of key and value, and a single
// iteration cursor. No lock of its own: users that share a table between threads lock around it.
#pragma once

#include <cstdint>
#include <memory>

// Table flags (aa_create / aa_new).
enum : int {
  AA_NOCASE = 1,    // string keys compare case-insensitively (ASCII letters)
  AA_ORDERED = 2,   // one bucket, entries kept in insertion order; never resized
  AA_NOSHRINK = 4,  // never shrink
  AA_SETZERO = 8,   // an insert that finds its key present reports 0 instead of 1
};

// Per-call flags (aa_set* / aa_replace*). Other bits are ignored.
enum : int {
  AA_COPYKEY = 0x01,  // strdup the key; the copy belongs to the table
  AA_COPYVAL = 0x02,  // strdup the value as a string; the copy belongs to the table
  AA_KEEP = 0x10,     // the key is present: change nothing (handed-over key/value are freed)
  AA_OWNKEY = 0x20,   // the key is handed over; the table frees it with free()
  AA_OWNVAL = 0x40,   // the value is handed over; the table releases it with its free function
};

typedef void (*aa_freefn)(void*);

struct aaNode {
  aaNode* next;  // next entry of the same bucket chain
  union {
    char* s;    // string-keyed table
    int64_t i;  // integer-keyed table
  } key;
  void* value;    // may be null
  aaNode* hnext;  // ordered tables: next entry of the same lookup-index chain
  uint16_t hash;  // hash of the key
  unsigned char keyowned;
  unsigned char valueowned;
};

struct aaContext {
  aa_freefn freefn;  // releases owned values; free() when none was given
  aaNode** buckets;
  int nbuckets;    // power of two: 64 at creation, 1 for an ordered table
  int iterbucket;  // next bucket the iteration scans
  aaNode* cursor;  // entry the next aa_next returns; null when no iteration runs
  int flags;       // table flags
  int count;       // number of entries
  int shrinkat;    // shrink when count falls to this or below; 0: never
  int growat;      // grow when count reaches this; 0: never
  // Ordered tables keep their one insertion-ordered chain in buckets[0]; once they hold more
  // than a few entries, lookups go through this index of hash chains (hnext) instead of
  // walking it, and appends start at the tail. Without an index (a short table, or memory
  // was short) lookups walk the chain, which gives the same answers.
  aaNode** index;
  int nindex;  // power of two, or 0
  aaNode* tail;
};

// Creation: null when memory is short. A null free function means free().
aaContext* aa_create(aa_freefn freefn, int flags);
aaContext* aa_new(int flags);

// String keys of aa_set, aa_get, aa_replace and aa_del must not be null (contract check).

// Insert. 0 new entry, 1 key existed (0 with AA_SETZERO), -1 memory short (the table is
// unchanged; a handed-over key or value stays the caller's). Without AA_COPYKEY/AA_OWNKEY the
// table keeps the caller's key pointer, which must outlive the entry; likewise for the value.
// The integer forms honour AA_COPYVAL, AA_KEEP and AA_OWNVAL. Handing back the very key or
// value pointer that the entry holds (from aa_next or aa_get) leaves it in place, still owned
// when it was; this applies to aa_replace too.
int aa_set(aaContext* aa, const char* key, const void* value, int flags);
int aa_seti(aaContext* aa, int64_t key, const void* value, int flags);
int aa_setu(aaContext* aa, uint32_t key, const void* value, int flags);

// Lookup: the value, or null when absent (a stored null value looks the same).
void* aa_get(const aaContext* aa, const char* key);
void* aa_geti(const aaContext* aa, int64_t key);
void* aa_getu(const aaContext* aa, uint32_t key);

// Replace the value of a present key: 1 replaced, 0 key absent (nothing stored, a handed-over
// value stays the caller's), -1 memory short. AA_COPYVAL and AA_OWNVAL apply.
int aa_replace(aaContext* aa, const char* key, const void* value, int flags);
int aa_replacei(aaContext* aa, int64_t key, const void* value, int flags);
int aa_replaceu(aaContext* aa, uint32_t key, const void* value, int flags);

// Delete: 0 removed, -1 absent. Deleting the entry at the cursor advances the cursor.
int aa_del(aaContext* aa, const char* key);
int aa_deli(aaContext* aa, int64_t key);
int aa_delu(aaContext* aa, uint32_t key);

// Iteration: aa_first, then aa_next until it returns null (aa_nexti: 0), then aa_done.
// One iteration per table at a time. Inserts and deletes are allowed meanwhile; resizing waits
// until the iteration ends. aa_first(aa, key) starts at that key when present, else (or with a
// null key) at the first entry; aa_firsti is the same for integer tables.
void aa_first(aaContext* aa, const char* key);
void aa_firsti(aaContext* aa, int64_t key);
// Returns the key at the cursor and stores its value through `value` (may be null); null at
// the end. For an integer table the key comes back cast through intptr_t, so key 0 cannot be
// told from the end: integer tables iterate with aa_nexti instead.
char* aa_next(aaContext* aa, void** value);
// Integer tables: 1 and the key/value (either out-parameter may be null), or 0 at the end.
int aa_nexti(aaContext* aa, int64_t* key, void** value);
void aa_done(aaContext* aa);

int aa_count(const aaContext* aa);
// Removes every entry; the bucket count stays.
void aa_clear(aaContext* aa);
// Destroys the table and everything it owns; null is accepted.
void aa_free(aaContext* aa);

// The owner of a table: frees it, and what it owns, at the end of its life.
struct aa_deleter {
  void operator()(aaContext* aa) const { aa_free(aa); }
};
using aa_ptr = std::unique_ptr<aaContext, aa_deleter>;

// Read-only views for tests and diagnostics.
int aa_buckets(const aaContext* aa);
// The 16-bit key hash (CRC-16-CCITT table, reflected update, start 0xFFFF, no final XOR);
// with `nocase` the key is folded to upper case first.
uint16_t aa_hash(const char* key, bool nocase);
