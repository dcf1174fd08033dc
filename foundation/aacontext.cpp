// The associative array: hashing of string and integer keys, the bucket chains, per-entry
// ownership of keys and values, and the single iteration cursor of a table.

#include "foundation/aacontext.h"

#include <strings.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/contract.h"

namespace {

// CRC-16-CCITT table (polynomial 0x1021, most significant bit first).
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    unsigned c = i << 8;
    for (int b = 0; b < 8; b++) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}
constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

static_assert(sizeof(char*) == sizeof(int64_t), "integer keys share the key pointer's slot");

constexpr int initial_buckets = 64;
constexpr int max_buckets = 65536;

bool ordered(const aaContext* aa) { return (aa->flags & AA_ORDERED) != 0; }
bool nocase(const aaContext* aa) { return (aa->flags & AA_NOCASE) != 0; }

uint16_t int_hash(int64_t key) { return static_cast<uint16_t>(key & 0xFFFF); }

void limits(aaContext* aa) {
  if (ordered(aa)) {
    aa->shrinkat = aa->growat = 0;
    return;
  }
  aa->shrinkat =
      ((aa->flags & AA_NOSHRINK) || aa->nbuckets <= initial_buckets) ? 0 : aa->nbuckets / 2;
  aa->growat = aa->nbuckets >= max_buckets ? 0 : aa->nbuckets * 2;
}

// Releases an entry's owned key and value and the entry itself.
void freenode(aaContext* aa, aaNode* n) {
  if (n->keyowned) free(n->key.s);
  if (n->valueowned && n->value) aa->freefn(n->value);
  free(n);
  aa->count--;
}

// Doubles the bucket array, splitting each chain in two. False when it cannot be done now.
bool grow(aaContext* aa) {
  if (aa->cursor || aa->nbuckets >= max_buckets || ordered(aa)) return false;
  int old = aa->nbuckets;
  auto* b = static_cast<aaNode**>(realloc(aa->buckets, sizeof(aaNode*) * old * 2));
  if (!b) return false;
  for (int i = old; i < old * 2; i++) b[i] = nullptr;
  for (int i = 0; i < old; i++) {
    aaNode* n = b[i];
    b[i] = nullptr;
    while (n) {
      aaNode* next = n->next;
      aaNode** head = &b[(n->hash & old) ? i + old : i];
      n->next = *head;
      *head = n;
      n = next;
    }
  }
  aa->buckets = b;
  aa->nbuckets = old * 2;
  limits(aa);
  return true;
}

// Halves the bucket count, appending each upper chain to its lower partner.
bool shrink(aaContext* aa) {
  if (aa->cursor || aa->nbuckets <= initial_buckets) return false;
  int half = aa->nbuckets / 2;
  for (int i = half; i < aa->nbuckets; i++) {
    if (!aa->buckets[i]) continue;
    aaNode** tail = &aa->buckets[i - half];
    while (*tail) tail = &(*tail)->next;
    *tail = aa->buckets[i];
    aa->buckets[i] = nullptr;
  }
  // A failed reallocation keeps the larger array, which does no harm.
  if (auto* b = static_cast<aaNode**>(realloc(aa->buckets, sizeof(aaNode*) * half)))
    aa->buckets = b;
  aa->nbuckets = half;
  limits(aa);
  return true;
}

bool same_key(const aaContext* aa, const aaNode* n, const char* key, uint16_t hash) {
  return n->hash == hash && (nocase(aa) ? strcasecmp(n->key.s, key) : strcmp(n->key.s, key)) == 0;
}

// Link in the ordered chain that points at `target`.
aaNode** order_link(const aaContext* aa, const aaNode* target) {
  aaNode** link = &aa->buckets[0];
  while (*link != target) link = &(*link)->next;
  return link;
}

// Link in the lookup index that points at `target`.
aaNode** index_link(const aaContext* aa, const aaNode* target) {
  aaNode** link = &aa->index[target->hash & (aa->nindex - 1)];
  while (*link != target) link = &(*link)->hnext;
  return link;
}

void index_insert(aaContext* aa, aaNode* n) {
  aaNode** head = &aa->index[n->hash & (aa->nindex - 1)];
  n->hnext = *head;
  *head = n;
}

// Short ordered tables (posted forms, a profile's attributes) are walked: an index would
// cost more than it saves.
constexpr int index_from = 16;

// An index once the table is no longer short, and a larger one once its chains grow long; a
// failed allocation keeps the old one (or none).
void index_grow(aaContext* aa) {
  int size;
  if (!aa->index) {
    if (aa->count < index_from) return;
    size = initial_buckets;
  } else {
    if (aa->count < aa->nindex * 2 || aa->nindex >= max_buckets) return;
    size = aa->nindex * 2;
  }
  auto* index = static_cast<aaNode**>(calloc(static_cast<size_t>(size), sizeof(aaNode*)));
  if (!index) return;
  free(aa->index);
  aa->index = index;
  aa->nindex = size;
  for (aaNode* n = aa->buckets[0]; n; n = n->next) index_insert(aa, n);
}

// Link that points at the entry with this key, or null. In an ordered table the link is
// the entry's place in the ordered chain.
aaNode** find(const aaContext* aa, const char* key, uint16_t hash) {
  if (ordered(aa) && aa->index) {
    for (aaNode* n = aa->index[hash & (aa->nindex - 1)]; n; n = n->hnext)
      if (same_key(aa, n, key, hash)) return order_link(aa, n);
    return nullptr;
  }
  aaNode** link = &aa->buckets[hash & (aa->nbuckets - 1)];
  for (; *link; link = &(*link)->next)
    if (same_key(aa, *link, key, hash)) return link;
  return nullptr;
}

aaNode** findi(const aaContext* aa, int64_t key) {
  if (ordered(aa) && aa->index) {
    for (aaNode* n = aa->index[int_hash(key) & (aa->nindex - 1)]; n; n = n->hnext)
      if (n->key.i == key) return order_link(aa, n);
    return nullptr;
  }
  aaNode** link = &aa->buckets[int_hash(key) & (aa->nbuckets - 1)];
  for (; *link; link = &(*link)->next)
    if ((*link)->key.i == key) return link;
  return nullptr;
}

// The entry with this key, or null; unlike find, without walking an ordered chain.
aaNode* find_entry(const aaContext* aa, const char* key, uint16_t hash) {
  if (ordered(aa) && aa->index) {
    for (aaNode* n = aa->index[hash & (aa->nindex - 1)]; n; n = n->hnext)
      if (same_key(aa, n, key, hash)) return n;
    return nullptr;
  }
  aaNode** link = find(aa, key, hash);
  return link ? *link : nullptr;
}

aaNode* find_entryi(const aaContext* aa, int64_t key) {
  if (ordered(aa) && aa->index) {
    for (aaNode* n = aa->index[int_hash(key) & (aa->nindex - 1)]; n; n = n->hnext)
      if (n->key.i == key) return n;
    return nullptr;
  }
  aaNode** link = findi(aa, key);
  return link ? *link : nullptr;
}

// Head of the first non-empty bucket from `from` on; the scan position moves past it.
aaNode* scan_from(aaContext* aa, int from) {
  for (int i = from; i < aa->nbuckets; i++) {
    if (aa->buckets[i]) {
      aa->iterbucket = i + 1;
      return aa->buckets[i];
    }
  }
  aa->iterbucket = aa->nbuckets;
  return nullptr;
}

// Steps the cursor past `n`.
void advance(aaContext* aa, const aaNode* n) {
  aa->cursor = n->next ? n->next : scan_from(aa, aa->iterbucket);
}

// Puts a new value into an existing entry, releasing the old one when owned. A caller that
// hands back the very pointer the entry holds (a value from aa_get) must not see it freed:
// it stays, owned when either side owned it.
void store_value(aaContext* aa, aaNode* n, void* value, bool owned) {
  if (value && value == n->value) {
    n->valueowned |= owned;
    return;
  }
  if (n->valueowned && n->value) aa->freefn(n->value);
  n->value = value;
  n->valueowned = owned;
}

char* dup_or_null(const void* s) { return strdup(static_cast<const char*>(s)); }

// A new node with the hash, linked into its bucket (at the tail when the table keeps insertion
// order, else at the head) and counted; its key and value are the caller's to fill. Null when
// memory is short.
aaNode* add_node(aaContext* aa, uint16_t hash) {
  auto* n = static_cast<aaNode*>(malloc(sizeof(aaNode)));
  if (!n) return nullptr;
  n->hash = hash;
  n->hnext = nullptr;
  if (ordered(aa)) {
    n->next = nullptr;
    if (aa->tail)
      aa->tail->next = n;
    else
      aa->buckets[0] = n;
    aa->tail = n;
    if (aa->index) index_insert(aa, n);
  } else {
    aaNode** head = &aa->buckets[hash & (aa->nbuckets - 1)];
    n->next = *head;
    *head = n;
  }
  aa->count++;
  if (ordered(aa)) index_grow(aa);
  return n;
}

// Shared body of the string and integer inserts. `skey` is null for an integer key.
int set(aaContext* aa, const char* skey, int64_t ikey, const void* value, int flags) {
  bool strkey = skey != nullptr;
  // A handed-over key or value is taken as it is; copying it as well would leak the original.
  bool ownkey = strkey && (flags & AA_OWNKEY);
  bool ownval = (flags & AA_OWNVAL) != 0;
  char* keycopy = nullptr;
  char* valcopy = nullptr;
  if (strkey && !ownkey && (flags & AA_COPYKEY)) {
    if (!(keycopy = strdup(skey))) return -1;
  }
  if (!ownval && (flags & AA_COPYVAL) && value) {
    if (!(valcopy = dup_or_null(value))) {
      free(keycopy);
      return -1;
    }
  }
  char* newkey = keycopy ? keycopy : const_cast<char*>(skey);
  void* newval = valcopy ? valcopy : const_cast<void*>(value);
  bool keyowned = keycopy || ownkey;
  bool valowned = valcopy || ownval;
  int existed = (aa->flags & AA_SETZERO) ? 0 : 1;

  uint16_t hash = strkey ? aa_hash(skey, nocase(aa)) : int_hash(ikey);
  if (aaNode* n = strkey ? find_entry(aa, skey, hash) : find_entryi(aa, ikey)) {
    if (flags & AA_KEEP) {
      // What the entry already holds is not freed; handing it over makes it owned.
      if (strkey && newkey == n->key.s)
        n->keyowned |= keyowned;
      else if (keyowned)
        free(newkey);
      if (newval && newval == n->value)
        n->valueowned |= valowned;
      else if (valowned && newval) {
        if (valcopy)
          free(valcopy);
        else
          aa->freefn(newval);
      }
      return existed;
    }
    store_value(aa, n, newval, valowned);
    if (strkey) {
      if (newkey == n->key.s) {
        n->keyowned |= keyowned;
      } else {
        if (n->keyowned) free(n->key.s);
        n->key.s = newkey;
        n->keyowned = keyowned;
      }
    }
    return existed;
  }

  aaNode* n = add_node(aa, hash);
  if (!n) {
    free(keycopy);
    free(valcopy);
    return -1;
  }
  if (strkey)
    n->key.s = newkey;
  else
    n->key.i = ikey;
  n->value = newval;
  n->keyowned = keyowned;
  n->valueowned = valowned;
  if (aa->growat && aa->count >= aa->growat) grow(aa);
  return 0;
}

int replace(aaContext* aa, aaNode* n, const void* value, int flags) {
  if (!n) return 0;
  bool ownval = (flags & AA_OWNVAL) != 0;
  void* newval = const_cast<void*>(value);
  if (!ownval && (flags & AA_COPYVAL) && value) {
    if (!(newval = dup_or_null(value))) return -1;
  }
  store_value(aa, n, newval, ownval || (flags & AA_COPYVAL));
  return 1;
}

// The entry whose `next` field is `link`.
aaNode* container_of_next(aaNode** link) {
  return reinterpret_cast<aaNode*>(reinterpret_cast<char*>(link) - offsetof(aaNode, next));
}

int del(aaContext* aa, aaNode** link) {
  if (!link) return -1;
  aaNode* n = *link;
  if (aa->cursor == n) advance(aa, n);
  *link = n->next;
  if (ordered(aa)) {
    if (aa->index) *index_link(aa, n) = n->hnext;
    if (aa->tail == n) aa->tail = link == &aa->buckets[0] ? nullptr : container_of_next(link);
  }
  freenode(aa, n);
  if (aa->shrinkat && aa->count <= aa->shrinkat) shrink(aa);
  return 0;
}

void release_all(aaContext* aa) {
  aa->tail = nullptr;
  free(aa->index);
  aa->index = nullptr;
  aa->nindex = 0;
  for (int i = 0; i < aa->nbuckets; i++) {
    aaNode* n = aa->buckets[i];
    aa->buckets[i] = nullptr;
    while (n) {
      aaNode* next = n->next;
      freenode(aa, n);
      n = next;
    }
  }
  aa->cursor = nullptr;
}

}  // namespace

uint16_t aa_hash(const char* key, bool fold) {
  unsigned h = 0xFFFF;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; p++) {
    unsigned c = *p;
    if (fold && c >= 'a' && c <= 'z') c -= 'a' - 'A';
    h = (h >> 8) ^ crc_table[(h ^ c) & 0xFF];
  }
  return static_cast<uint16_t>(h);
}

aaContext* aa_create(aa_freefn freefn, int flags) {
  auto* aa = static_cast<aaContext*>(calloc(1, sizeof(aaContext)));
  if (!aa) return nullptr;
  aa->freefn = freefn ? freefn : free;
  aa->flags = flags;
  aa->nbuckets = (flags & AA_ORDERED) ? 1 : initial_buckets;
  aa->buckets = static_cast<aaNode**>(calloc(aa->nbuckets, sizeof(aaNode*)));
  if (!aa->buckets) {
    free(aa);
    return nullptr;
  }
  limits(aa);
  return aa;
}

aaContext* aa_new(int flags) { return aa_create(nullptr, flags); }

int aa_set(aaContext* aa, const char* key, const void* value, int flags) {
  // A null key would pass for integer key 0 and later end an iteration early.
  CONTRACT(key != nullptr);
  return set(aa, key, 0, value, flags);
}
int aa_seti(aaContext* aa, int64_t key, const void* value, int flags) {
  return set(aa, nullptr, key, value, flags & (AA_COPYVAL | AA_KEEP | AA_OWNVAL));
}
int aa_setu(aaContext* aa, uint32_t key, const void* value, int flags) {
  return aa_seti(aa, static_cast<int64_t>(key), value, flags);
}

void* aa_get(const aaContext* aa, const char* key) {
  CONTRACT(key != nullptr);
  aaNode* n = find_entry(aa, key, aa_hash(key, nocase(aa)));
  return n ? n->value : nullptr;
}
void* aa_geti(const aaContext* aa, int64_t key) {
  aaNode* n = find_entryi(aa, key);
  return n ? n->value : nullptr;
}
void* aa_getu(const aaContext* aa, uint32_t key) { return aa_geti(aa, static_cast<int64_t>(key)); }

int aa_replace(aaContext* aa, const char* key, const void* value, int flags) {
  CONTRACT(key != nullptr);
  return replace(aa, find_entry(aa, key, aa_hash(key, nocase(aa))), value, flags);
}
int aa_replacei(aaContext* aa, int64_t key, const void* value, int flags) {
  return replace(aa, find_entryi(aa, key), value, flags);
}
int aa_replaceu(aaContext* aa, uint32_t key, const void* value, int flags) {
  return aa_replacei(aa, static_cast<int64_t>(key), value, flags);
}

int aa_del(aaContext* aa, const char* key) {
  CONTRACT(key != nullptr);
  return del(aa, find(aa, key, aa_hash(key, nocase(aa))));
}
int aa_deli(aaContext* aa, int64_t key) { return del(aa, findi(aa, key)); }
int aa_delu(aaContext* aa, uint32_t key) { return aa_deli(aa, static_cast<int64_t>(key)); }

void aa_first(aaContext* aa, const char* key) {
  if (key) {
    uint16_t hash = aa_hash(key, nocase(aa));
    if (aaNode* n = find_entry(aa, key, hash)) {
      aa->cursor = n;
      aa->iterbucket = (hash & (aa->nbuckets - 1)) + 1;
      return;
    }
  }
  aa->cursor = scan_from(aa, 0);
}

void aa_firsti(aaContext* aa, int64_t key) {
  if (aaNode* n = find_entryi(aa, key)) {
    aa->cursor = n;
    aa->iterbucket = (int_hash(key) & (aa->nbuckets - 1)) + 1;
    return;
  }
  aa->cursor = scan_from(aa, 0);
}

char* aa_next(aaContext* aa, void** value) {
  aaNode* n = aa->cursor;
  if (!n) return nullptr;
  advance(aa, n);
  if (value) *value = n->value;
  return n->key.s;
}

int aa_nexti(aaContext* aa, int64_t* key, void** value) {
  aaNode* n = aa->cursor;
  if (!n) return 0;
  advance(aa, n);
  if (key) *key = n->key.i;
  if (value) *value = n->value;
  return 1;
}

void aa_done(aaContext* aa) {
  aa->cursor = nullptr;
  // Catch up on the resizes skipped during the iteration; stop when one cannot be made.
  for (;;) {
    if (aa->shrinkat && aa->count <= aa->shrinkat) {
      if (!shrink(aa)) break;
    } else if (aa->growat && aa->count >= aa->growat) {
      if (!grow(aa)) break;
    } else {
      break;
    }
  }
}

int aa_count(const aaContext* aa) { return aa->count; }

void aa_clear(aaContext* aa) { release_all(aa); }

void aa_free(aaContext* aa) {
  if (!aa) return;
  release_all(aa);
  free(aa->buckets);
  free(aa->index);
  free(aa);
}

int aa_buckets(const aaContext* aa) { return aa->nbuckets; }
