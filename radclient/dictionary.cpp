// The RADIUS dictionary: vendors, their attributes with value types, and named values.
//
// The lists under the radclient are the dictionary; the aaContext indexes are rebuilt from
// them by dict_index after a clean load. Loading a file must stay linear in its size, so
// updates and values do not walk the lists: dict_loadindex keeps, beside the lists, the
// lookups that adding and the file loader need (vendor by id and by name, attribute by id
// and by name per vendor, list tails). Its name buckets hold entries in list order, so the
// first of a bucket is what a walk of the list would find first.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "radclient/dicttype_internal.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient_internal.h"

namespace {

// Folds A to Z alone, whatever the locale, and leaves other bytes as they are. The result is the
// key form of the name buckets, so each lookup in them must fold its text the same way.
std::string fold(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An attribute or vendor number: all decimal digits and within 32 bits; else -1.
int64_t decimal(const char* text) {
  if (!text[0] || !onlydigits(text)) return -1;
  int64_t n = 0;
  for (const char* p = text; *p; p++) {
    n = n * 10 + (*p - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967295" is accepted, "4294967296" gives -1, and leading zeros
    // are allowed: "007" is 7.
    if (n > UINT32_MAX) return -1;
  }
  return n;
}

// Some attributes always carry an encrypted password, whatever a dictionary says.
uint32_t forced_type(int vendor, int attr, uint32_t type) {
  switch (vendor) {
    case 0: return attr == 69 ? DICT_TYPE_TAG_TUNNELPW : type;
    case 9: return attr == 36 ? DICT_TYPE_TUNNELPW : type;
    case 311: return attr == 16 || attr == 17 ? DICT_TYPE_TUNNELPW : type;
    case 5535: return attr == 58 ? DICT_TYPE_TUNNELPW : type;
    case 22472: return attr == 32 ? DICT_TYPE_TUNNELPW : type;
    default: return type;
  }
}

// Type field of a dictionary line: a keyword, a decimal code, or -1.
int parse_type(const char* text) {
  static const struct {
    const char* word;
    int type;
  } words[] = {
      {"string", DICT_TYPE_STRING},
      {"abinary", DICT_TYPE_STRING},  // read as a string, not as DICT_TYPE_ABINARY
      {"int", DICT_TYPE_INTEGER},
      {"integer", DICT_TYPE_INTEGER},
      {"number", DICT_TYPE_INTEGER},
      {"ipaddr", DICT_TYPE_IPADDR},
      {"date", DICT_TYPE_DATE},
      {"ipaddr6", DICT_TYPE_IPADDR6},
      {"octets", DICT_TYPE_OCTETS},
      {"tunnelpw", DICT_TYPE_TUNNELPW},
      {"integer64", DICT_TYPE_INTEGER64},
      {"ipaddr6prefix", DICT_TYPE_IPADDR6PREFIX},
      {"tag_string", DICT_TYPE_TAG_STRING},
      {"tag_integer", DICT_TYPE_TAG_INTEGER},
      {"tag_ipaddr", DICT_TYPE_TAG_IPADDR},
      {"tag_date", DICT_TYPE_TAG_DATE},
      {"tag_tunnelpw", DICT_TYPE_TAG_TUNNELPW},
      {"tlv", DICT_TYPE_TLV},
      {"ext", DICT_TYPE_EXT},
      {"extfrag", DICT_TYPE_EXTFRAG},
      {"comboip", DICT_TYPE_COMBOIP},
      {"integer16", DICT_TYPE_INTEGER16},
      {"integer8", DICT_TYPE_INTEGER8},
      {"signed", DICT_TYPE_SIGNED},
  };
  for (const auto& w : words)
    if (strcasecmp(text, w.word) == 0) return w.type;
  // strtol gives 0 both for a zero and for text without a number. Taking a leading '0' here first
  // lets a 0 below mean "not a number": "0" returns 0, "abc" returns -1, and "12abc" returns 12.
  if (text[0] == '0') return 0;
  errno = 0;
  long n = strtol(text, nullptr, 10);
  // Out-of-range codes are clamped before the cast to int. The errno test covers platforms where
  // long is no wider than int, since strtol then reports the overflow there.
  if (n > INT32_MAX || (errno == ERANGE && n > 0)) return INT32_MAX;
  if (n < INT32_MIN || (errno == ERANGE && n < 0)) return INT32_MIN;
  return n != 0 ? static_cast<int>(n) : -1;
}

// A value number: whole decimal text with an optional minus sign, within int. Reading only the
// leading digits would quietly turn "0x1A" into 0 and "241.1" into 241.
bool value_number(const char* text, int* out) {
  const bool negative = text[0] == '-';
  const int64_t n = decimal(text + (negative ? 1 : 0));
  // The negative range reaches one further than the positive one, so "-2147483648" is accepted and
  // "2147483648" is refused. On refusal *out keeps its old value.
  if (n < 0 || n > int64_t(INT32_MAX) + (negative ? 1 : 0)) return false;
  *out = static_cast<int>(negative ? -n : n);
  return true;
}

// Puts vendor 0 ahead of the rest whatever its name, and orders the others by name without regard
// to case. dict_index relies on this when it looks for the standard vendor at the head of the
// list.
int cmp_vendor(void*, const DICT_VENDOR* a, const DICT_VENDOR* b) {
  if (a->id == 0 || b->id == 0) return a->id == 0 ? (b->id == 0 ? 0 : -1) : 1;
  return strcasecmp(a->name, b->name);
}

int cmp_attr(void*, const DICT_ATTR* a, const DICT_ATTR* b) { return strcasecmp(a->name, b->name); }

int cmp_value(void*, const DICT_VALUE* a, const DICT_VALUE* b) {
  return strcasecmp(a->name, b->name);
}

// Gives 1 when there are at least two values and each number is a power of two: 1, 2, 4 gives 1,
// while 1, 2, 3 gives 0. A single value of 4 also gives 0, as one entry does not show a set of
// flags.
int bitmask_of(const DICT_VALUE* v) {
  int n = 0;
  for (; v; v = v->next, n++)
    if (!ispow2(v->number)) return 0;
  return n >= 2 ? 1 : 0;
}

// An attribute owns its values, so they go with it. The next pointer is read before each free
// because it lives in the node being freed.
void free_attr(DICT_ATTR* a) {
  for (DICT_VALUE* v = a->values; v;) {
    DICT_VALUE* next = v->next;
    free(v);
    v = next;
  }
  free(a);
}

}  // namespace

// Points into the lists but owns none of their nodes, so it must be dropped or replaced together
// with the lists it describes. Adding keeps both in step; a change to a list made elsewhere must
// update the tails and buckets too.
struct dict_loadindex {
  struct vendor_entry {
    DICT_VENDOR* vendor;
    // Null until the vendor gets its first attribute. dict_add tests this to choose between
    // linking behind the last node and setting the list head.
    DICT_ATTR* tail;
    std::unordered_map<uint32_t, DICT_ATTR*> byid;
    std::unordered_map<std::string, std::vector<DICT_ATTR*>> byname;  // folded name, list order
  };
  std::unordered_map<uint32_t, vendor_entry> vendors;
  // Several vendors may share a name under different ids, hence a vector. A bucket can also be
  // left empty when an add fails after creating it, so readers test for that before taking the
  // front.
  std::unordered_map<std::string, std::vector<DICT_VENDOR*>> vendor_names;  // folded, list order
  DICT_VENDOR* vendor_tail = nullptr;
};

namespace {

// The whole dictionary: what a file load works on, and puts back when a line fails.
struct dict_parts {
  DICT_VENDOR* vendors;
  aaContext* vendor_index;
  aaContext* name_index;
  aaContext* dashless_index;
  dict_loadindex* loadindex;
};

// Frees a whole set, from indexes to nodes to lookups. It works on a partial set as well: after a
// failed copy the caller passes just a vendor list, with the other members null.
void free_parts(const dict_parts& d) {
  aa_free(d.vendor_index);
  aa_free(d.name_index);
  aa_free(d.dashless_index);
  for (DICT_VENDOR* v = d.vendors; v;) {
    DICT_VENDOR* next = v->next;
    for (DICT_ATTR* a = v->attrs; a;) {
      DICT_ATTR* an = a->next;
      free_attr(a);
      a = an;
    }
    aa_free(v->attrs_byid);
    aa_free(v->attrs_byname);
    free(v);
    v = next;
  }
  delete d.loadindex;
}

// The memcpy brings over every pointer in the node, and just the link to the next one is cleared.
// Callers must reset the pointers to owned children before anything can fail, or freeing the copy
// would also free the original's children.
template <class T>
T* copy_node(const T* from) {
  T* to = static_cast<T*>(malloc(sizeof(T)));
  if (to) {
    memcpy(to, from, sizeof(T));
    to->next = nullptr;
  }
  return to;
}

// A copy of one vendor's attributes with their values, in list order; false when memory ran
// out (what was copied hangs from `to` for the caller to free).
bool copy_attrs(const DICT_VENDOR* from, DICT_VENDOR* to) {
  // Points at the link to be filled next, first the list head and then each node's own next, so
  // the first node needs no special case and the order is kept.
  DICT_ATTR** attr_tail = &to->attrs;
  for (const DICT_ATTR* a = from->attrs; a; a = a->next) {
    DICT_ATTR* ac = copy_node(a);
    if (!ac) return false;
    // Cleared before the node is linked in: if a later allocation fails, the caller frees the
    // partial copy, and the values of the original must not hang from it.
    ac->values = nullptr;
    *attr_tail = ac;
    attr_tail = &ac->next;
    DICT_VALUE** value_tail = &ac->values;
    for (const DICT_VALUE* v = a->values; v; v = v->next) {
      DICT_VALUE* vc = copy_node(v);
      if (!vc) return false;
      *value_tail = vc;
      value_tail = &vc->next;
    }
  }
  return true;
}

// A copy of the lists, without indexes; false when memory ran out (what was copied is in
// `out` for the caller to free).
bool copy_vendors(const DICT_VENDOR* list, DICT_VENDOR*& out) {
  out = nullptr;
  DICT_VENDOR** tail = &out;
  for (const DICT_VENDOR* v = list; v; v = v->next) {
    DICT_VENDOR* vc = copy_node(v);
    if (!vc) return false;
    // The copied node still points at the original's attributes and indexes. They are cleared
    // before the first return that can follow, so that free_parts on the copy leaves the original
    // alone.
    vc->attrs = nullptr;
    vc->attrs_byid = vc->attrs_byname = nullptr;
    *tail = vc;
    // The vendor is linked before its attributes are copied, so a copy that stops halfway is still
    // reachable from `out`.
    tail = &vc->next;
    if (!copy_attrs(v, vc)) return false;
  }
  return true;
}

// The adding lookups of a copied dictionary, walked in list order as adding builds them.
dict_loadindex* index_lists(DICT_VENDOR* list) {
  auto* li = new (std::nothrow) dict_loadindex;
  if (!li) return nullptr;
  try {
    for (DICT_VENDOR* v = list; v; v = v->next) {
      // emplace returns the stored entry, and the reference to it stays valid while the attributes
      // below are added, since nothing else is inserted into this map until the next vendor.
      auto& entry = li->vendors.emplace(v->id, dict_loadindex::vendor_entry{v, nullptr, {}, {}})
                        .first->second;
      li->vendor_names[fold(v->name)].push_back(v);
      li->vendor_tail = v;
      for (DICT_ATTR* a = v->attrs; a; a = a->next) {
        entry.byid.emplace(a->id, a);
        entry.byname[fold(a->name)].push_back(a);
        // Overwritten on each pass, so it ends on the last attribute, or stays null for a vendor
        // without any.
        entry.tail = a;
      }
    }
  } catch (const std::bad_alloc&) {
    delete li;
    return nullptr;
  }
  return li;
}

// Equal to a folded key without allocating.
bool has_key(const char* name, const std::string& key) {
  return strcasecmp(name, key.c_str()) == 0;
}

// Renames a vendor or attribute and moves it to its new name's bucket, all or nothing: the
// steps that can fail for memory come first. The new bucket keeps list order; when it already
// holds entries (a rename onto a name in use; rare) it is rebuilt by a walk of the list.
template <class T>
void rename_node(std::unordered_map<std::string, std::vector<T*>>& buckets, T* node, T* list,
                 const char* newname) {
  // The key is made from the name as it will be stored, already cut to DICT_NAME_MAX. Keying by
  // the full text would file a long name where the stored name could not be matched to it.
  char cut[DICT_NAME_MAX + 1];
  strncopy(cut, newname, sizeof cut);
  std::string oldkey = fold(node->name), newkey = fold(cut);
  // Only the letter case differs, or nothing at all. The node is already in the right bucket, so
  // the stored spelling is all that changes.
  if (oldkey == newkey) {
    strncopy(node->name, cut, sizeof node->name);
    return;
  }
  // This may insert and rehash, which invalidates iterators but not references. So the new bucket
  // is fetched before the old one is looked up, and `bucket` stays usable when the old entry is
  // erased further down.
  auto& bucket = buckets[newkey];
  // Reserves the one extra place now. The push_back calls below then need no memory, and nothing
  // can fail once the node has left its old bucket.
  bucket.reserve(bucket.size() + 1);
  auto ob = buckets.find(oldkey);
  if (ob != buckets.end()) {
    auto& v = ob->second;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == node) {
        v.erase(it);
        break;
      }
    }
    // Dropping the emptied bucket keeps names that are no longer in use from piling up in the map.
    if (v.empty()) buckets.erase(ob);
  }
  strncopy(node->name, cut, sizeof node->name);
  if (bucket.empty()) {
    bucket.push_back(node);
    return;
  }
  // The count includes the renamed node, so the walk can stop once all are found. With A and C
  // named "x" and B between them renamed to "x", n is 3 and the bucket becomes A, B, C. Appending
  // B would have given A, C, B. The node's name must already be changed, or the walk would miss
  // it.
  size_t n = bucket.size() + 1;
  bucket.clear();
  for (T* p = list; p && bucket.size() < n; p = p->next)
    if (has_key(p->name, newkey)) bucket.push_back(p);
}

// The bucket a new entry of this name joins, with room for it.
template <class T>
std::vector<T*>& bucket_for(std::unordered_map<std::string, std::vector<T*>>& buckets,
                            const char* name) {
  // Cut exactly as the stored name will be, so the key agrees with the node. The reserve below
  // lets the caller's later push_back succeed without allocating.
  char cut[DICT_NAME_MAX + 1];
  strncopy(cut, name, sizeof cut);
  auto& bucket = buckets[fold(cut)];
  bucket.reserve(bucket.size() + 1);
  return bucket;
}

}  // namespace

// Created on first use, so an object without entries carries none. The result is null when memory
// ran out, and callers must check for that.
dict_loadindex* radclient::loadindex() {
  if (!loadindex_) loadindex_ = new (std::nothrow) dict_loadindex;
  return loadindex_;
}

// An id already present is renamed, not added twice, and keeps its attributes. New vendors go to
// the end of the list. They show up in vendor_get at once, but in dict_vendor only after
// dict_index has run.
int radclient::vendor_add(const char* name, int id) {
  CONTRACT(id >= 0);
  if (!name) name = "";
  dict_loadindex* li = loadindex();
  if (!li) return set_error(nullptr), -1;
  try {
    auto found = li->vendors.find(static_cast<uint32_t>(id));
    if (found != li->vendors.end()) {
      rename_node(li->vendor_names, found->second.vendor, vendor_list, name);
      return 0;
    }
    // The steps that can run out of memory (bucket, node, id entry) all come before the node is
    // linked, so a failure leaves the list as it was.
    auto& bucket = bucket_for(li->vendor_names, name);
    auto* v = static_cast<DICT_VENDOR*>(calloc(1, sizeof(DICT_VENDOR)));
    if (!v) return set_error(nullptr), -1;
    strncopy(v->name, name, sizeof v->name);
    v->id = static_cast<uint32_t>(id);
    // Until the node is linked nothing else owns it, so it is freed here before the exception goes
    // on to the outer handler, which turns it into -1.
    try {
      li->vendors.emplace(v->id, dict_loadindex::vendor_entry{v, nullptr, {}, {}});
    } catch (...) {
      free(v);
      throw;
    }
    bucket.push_back(v);
    if (li->vendor_tail)
      li->vendor_tail->next = v;
    else
      vendor_list = v;
    li->vendor_tail = v;
    return 0;
  } catch (const std::bad_alloc&) {
    return set_error(nullptr), -1;
  }
}

// Updating an existing id keeps its values and its place in the list. As with vendors,
// dict_get_noidx sees the change right away, while the indexed lookups need dict_index first, and
// a rename in particular leaves the index with the old entry until then.
int radclient::dict_add(const char* name, int attr, int vendor, int type) {
  CONTRACT(vendor >= 0);
  if (!name) name = "";
  dict_loadindex* li = loadindex();
  if (!li) return set_error(nullptr), -1;
  auto ve = li->vendors.find(static_cast<uint32_t>(vendor));
  if (ve == li->vendors.end()) {
    set_error("No matching vendor definitions found.  First call vendor_add()");
    return -1;
  }
  auto& entry = ve->second;
  // The number is kept as its 32-bit pattern, so -1 is stored as 4294967295. dict_getbyid casts
  // the same way and so finds it again.
  uint32_t id = static_cast<uint32_t>(attr);
  uint32_t t = forced_type(vendor, attr, static_cast<uint32_t>(type));
  try {
    auto found = entry.byid.find(id);
    if (found != entry.byid.end()) {
      DICT_ATTR* a = found->second;
      // The rename can fail for memory and the type change cannot, so the rename goes first: on
      // failure the attribute keeps both its old name and its old type.
      rename_node(entry.byname, a, entry.vendor->attrs, name);
      a->type = t;
      return 0;
    }
    auto& bucket = bucket_for(entry.byname, name);
    auto* a = static_cast<DICT_ATTR*>(calloc(1, sizeof(DICT_ATTR)));
    if (!a) return set_error(nullptr), -1;
    strncopy(a->name, name, sizeof a->name);
    a->vendor = static_cast<uint32_t>(vendor);
    a->id = id;
    a->type = t;
    try {
      entry.byid.emplace(id, a);
    } catch (...) {
      free(a);
      throw;
    }
    // From here on nothing can fail: the place in the bucket was reserved above, and the rest is
    // pointer assignment.
    bucket.push_back(a);
    if (entry.tail)
      entry.tail->next = a;
    else
      entry.vendor->attrs = a;
    entry.tail = a;
    return 0;
  } catch (const std::bad_alloc&) {
    return set_error(nullptr), -1;
  }
}

// The attribute must have been added before. Values are not checked for repeats, so the same name
// or number can be held twice. The attribute's bitmask mark is not touched here; dict_index works
// it out again.
int radclient::value_add(const char* name, int number, int attr, int vendor) {
  if (!name) name = "";
  DICT_ATTR* a = nullptr;
  // Reads the member directly and does not call loadindex(): if no lookups exist there is no
  // attribute to find, and creating empty ones would not help.
  if (loadindex_ && vendor >= 0) {
    auto ve = loadindex_->vendors.find(static_cast<uint32_t>(vendor));
    if (ve != loadindex_->vendors.end()) {
      auto found = ve->second.byid.find(static_cast<uint32_t>(attr));
      if (found != ve->second.byid.end()) a = found->second;
    }
  }
  if (!a) {
    set_errorf("AttributeID: %d VendorID: %d not found adding %s=%d", attr, vendor, name, number);
    return -1;
  }
  auto* v = static_cast<DICT_VALUE*>(calloc(1, sizeof(DICT_VALUE)));
  if (!v) return set_error(nullptr), -1;
  strncopy(v->name, name, sizeof v->name);
  v->number = number;
  // Goes in at the head, so adding takes the same time however many values there are. dict_index
  // sorts them by name later.
  v->next = a->values;
  a->values = v;
  return 0;
}

// Longer than a screen: the new indexes are built beside the old ones and replace them only
// when every vendor indexed, so one function holds the three half-built indexes and frees
// them on any failure; split, each piece would hand them around.
int radclient::dict_index() {
  aaContext* vidx = aa_new(AA_SETZERO);
  aaContext* nidx = aa_new(AA_NOCASE | AA_SETZERO);
  aaContext* didx = aa_new(AA_NOCASE | AA_SETZERO);
  // Sorted before the allocation check further down, with the tail and bucket repaired right after
  // it, so lists and lookups agree even when this call returns -1.
  list_sort(&vendor_list, cmp_vendor, nullptr);
  if (loadindex_) {
    // Sorting moved the standard vendor first: its name bucket and the tail follow the list.
    DICT_VENDOR* tail = vendor_list;
    while (tail && tail->next) tail = tail->next;
    // Without this the tail could point into the middle of the sorted list, and the next
    // vendor_add would overwrite that node's link and cut off all that follows it.
    loadindex_->vendor_tail = tail;
    if (vendor_list && vendor_list->id == 0) {
      try {
        auto b = loadindex_->vendor_names.find(fold(vendor_list->name));
        if (b != loadindex_->vendor_names.end()) {
          auto& v = b->second;
          // Starts at 1 because at position 0 there is nothing to do. The rotation moves one entry
          // to the front and keeps the order of the others: with the standard vendor S, the bucket
          // A, B, S becomes S, A, B.
          for (size_t i = 1; i < v.size(); i++) {
            if (v[i] == vendor_list) {
              std::rotate(v.begin(), v.begin() + static_cast<long>(i),
                          v.begin() + static_cast<long>(i) + 1);
              break;
            }
          }
        }
      } catch (const std::bad_alloc&) {
        // Only a vendor sharing the standard vendor's name would be found before it.
      }
    }
  }
  if (!vidx || !nidx || !didx) {
    aa_free(vidx);
    aa_free(nidx);
    aa_free(didx);
    return -1;
  }

  bool failed = false;
  for (DICT_VENDOR* v = vendor_list; v && !failed; v = v->next) {
    // These two belong to the vendor and are refilled in place, unlike the three dictionary-wide
    // indexes, which stay untouched until the end.
    if (v->attrs_byid)
      aa_clear(v->attrs_byid);
    else
      v->attrs_byid = aa_new(AA_SETZERO);
    if (v->attrs_byname)
      aa_clear(v->attrs_byname);
    else
      v->attrs_byname = aa_new(AA_NOCASE | AA_SETZERO);
    // Evaluated left to right, so the vendor is entered in the new index just when both of its own
    // indexes exist.
    failed = !v->attrs_byid || !v->attrs_byname || aa_setu(vidx, v->id, v, 0) < 0;
    if (!failed) {
      list_sort(&v->attrs, cmp_attr, nullptr);
      // Same-named attributes keep their order, so the name buckets stay in list order.
      if (loadindex_) {
        auto ve = loadindex_->vendors.find(v->id);
        if (ve != loadindex_->vendors.end()) {
          // The sort by name changes which attribute is last, so the tail is found again for the
          // next dict_add.
          DICT_ATTR* tail = v->attrs;
          while (tail && tail->next) tail = tail->next;
          ve->second.tail = tail;
        }
      }
    }
    for (DICT_ATTR* a = v->attrs; a && !failed; a = a->next) {
      list_sort(&a->values, cmp_value, nullptr);
      // Worked out on every indexing, because value_add may have added numbers since the last one.
      a->bitmask = bitmask_of(a->values);
      // Room enough for the ten digits of 4294967295 and the terminator. This buffer and the one
      // below are overwritten for the next attribute, so the indexes are told to copy these keys.
      char idtext[16];
      snprintf(idtext, sizeof idtext, "%u", a->id);
      char dashless[DICT_NAME_MAX + 1];
      strncopy(dashless, a->name, sizeof dashless);
      // "NAS-Port" goes into this index as "NASPort", for dict_get_dashless.
      strremove(dashless, '-');
      // The chain stops at the first failure. A number shared by vendors stays with the first one
      // in list order, and vendor 0 comes first: in the built-in dictionary the text "1" leads to
      // User-Name, not to WISPr-Location-ID.
      failed = aa_setu(v->attrs_byid, a->id, a, 0) < 0 ||
               aa_set(v->attrs_byname, a->name, a, AA_KEEP) < 0 ||
               aa_set(nidx, a->name, a, AA_KEEP) < 0 ||
               // Most ids repeat across vendors: look first rather than copy a key to drop.
               (!aa_get(nidx, idtext) && aa_set(nidx, idtext, a, AA_COPYKEY) < 0) ||
               aa_set(didx, dashless, a, AA_COPYKEY | AA_KEEP) < 0;
    }
    if (failed) {
      // A half-filled index would hide some attributes without notice. With both pointers null,
      // lookups for this vendor find nothing, and the next dict_index builds them anew.
      aa_free(v->attrs_byid);
      aa_free(v->attrs_byname);
      v->attrs_byid = v->attrs_byname = nullptr;
    }
  }
  if (failed) {
    aa_free(vidx);
    aa_free(nidx);
    aa_free(didx);
    return -1;
  }
  // Reached when each vendor went in. Until this point the old indexes were still in the object,
  // so the error returns above had nothing to put back.
  aa_free(vendor_index);
  aa_free(name_index);
  aa_free(dashless_index);
  vendor_index = vidx;
  name_index = nidx;
  dashless_index = didx;
  return 0;
}

// Every pointer is cleared after the release, so the object can be filled again and a second call
// has nothing to free. Vendor, attribute and value pointers handed out earlier are invalid from
// here on.
void radclient::dict_free() {
  dict_parts all{vendor_list, vendor_index, name_index, dashless_index, loadindex_};
  free_parts(all);
  vendor_index = name_index = dashless_index = nullptr;
  vendor_list = nullptr;
  loadindex_ = nullptr;
}

// ---- file ---------------------------------------------------------------------------------

namespace {

constexpr int field_max = 255;
constexpr int fields_kept = 5;

// Splits a line into white-space separated fields, each cut to 255 characters. Returns the
// number of fields on the line; the first five are kept.
int split_fields(const char* line, char (*fields)[field_max + 1]) {
  int n = 0;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') p++;
    if (!*p) return n;
    const char* start = p;
    while (*p && !(*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f'))
      p++;
    if (n < fields_kept) {
      size_t len = static_cast<size_t>(p - start);
      // One byte of each row is left for the terminator. The rest of a longer field is skipped,
      // not carried into the next one.
      if (len > field_max) len = field_max;
      memcpy(fields[n], start, len);
      fields[n][len] = '\0';
    }
    n++;
  }
}

}  // namespace

// A file with a bad line must not leave the engine half-loaded (its values on the old
// attributes, its attributes unindexed): the lines go into a copy of the dictionary, which
// replaces it only when every line went in and the indexes were rebuilt.
int radclient::dict_add(const char* path) {
  CONTRACT(path != nullptr);
  FILE* f = fopen(path, "re");
  if (!f) {
    set_errorf("Error opening dictionary file %.512s for read", path);
    return -2;
  }
  // Keeps hold of the current dictionary before any member changes, for freeing on success or for
  // putting back on failure.
  const dict_parts saved{vendor_list, vendor_index, name_index, dashless_index, loadindex_};
  DICT_VENDOR* copy = nullptr;
  const bool copied = copy_vendors(vendor_list, copy);
  dict_loadindex* li = copied ? index_lists(copy) : nullptr;
  if (!li) {
    // The members still refer to the old dictionary at this point, so freeing the partial copy is
    // the whole clean-up.
    free_parts(dict_parts{copy, nullptr, nullptr, nullptr, nullptr});
    fclose(f);
    set_error(nullptr);
    return -1;
  }
  // dict_read and dict_index work on the members, so the copy is put there for the time of the
  // load.
  vendor_list = copy;
  // Cleared because dict_index frees the indexes it replaces, and the old ones still belong to
  // `saved`.
  vendor_index = name_index = dashless_index = nullptr;
  loadindex_ = li;
  int result = dict_read(f);
  fclose(f);
  if (result == 0 && dict_index() != 0) {
    set_error("Out of memory indexing dictionary attributes");
    result = -1;
  }
  // Read again from the members, since reading and sorting may have changed the list head and
  // created indexes after the copy was made.
  const dict_parts loaded{vendor_list, vendor_index, name_index, dashless_index, loadindex_};
  if (result == 0) {
    free_parts(saved);
    return 0;
  }
  free_parts(loaded);
  vendor_list = saved.vendors;
  vendor_index = saved.vendor_index;
  name_index = saved.name_index;
  dashless_index = saved.dashless_index;
  loadindex_ = saved.loadindex;
  return result;
}

// Longer than a screen: one branch per line keyword, each short, sharing the rule that the
// first line error's text is kept while the reading goes on.
int radclient::dict_read(FILE* f) {
  int result = 0;
  bool have_error = false;
  // Line errors keep the first error's text; a failing add sets its own.
  auto line_error = [&](const char* fmt, auto... args) {
    if (!have_error) set_errorf(fmt, args...);
    have_error = true;
    result = -1;
  };
  // The add has already set the error text. Marking it as present keeps a later line error from
  // replacing it.
  auto add_failed = [&]() {
    have_error = true;
    result = -1;
  };
  char line[1024];
  char fields[fields_kept][field_max + 1];
  int lineno = 0;
  while (fgets(line, sizeof line, f)) {
    lineno++;
    // A '#' starts a comment only in the first column. The keywords below must stand there too, in
    // capitals; lines that begin with anything else are passed over without an error.
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    if (strncmp(line, "VENDOR", 6) == 0) {
      int n = split_fields(line, fields);
      // Only the fields the line holds are filled in.
      int64_t id = n == 3 ? decimal(fields[2]) : -1;
      // decimal accepts the full 32 bits, but vendor_add takes an int and requires it not to be
      // negative, so the upper half is refused here before the cast.
      if (id < 0 || id > INT32_MAX) {
        line_error("Invalid vendor on line %d of dictionary", lineno);
        continue;
      }
      if (vendor_add(fields[1], static_cast<int>(id)) != 0) add_failed();
    } else if (strncmp(line, "ATTRIBUTE", 9) == 0) {
      int n = split_fields(line, fields);
      if (n != 4 && n != 5) {
        line_error("Invalid attribute on line %d of dictionary", lineno);
        continue;
      }
      // Whole decimal text is required, so "241.1" and "0x1A" are reported as errors and not read
      // up to the first odd character.
      const int64_t id = decimal(fields[2]);
      if (id < 0 || id > INT32_MAX) {
        line_error("Invalid attribute on line %d of dictionary", lineno);
        continue;
      }
      // Without a fifth field the attribute belongs to vendor 0. With one, vendor_get accepts a
      // name or a number. It does not check that a number exists; an undeclared one is refused by
      // dict_add.
      int vendor = n == 5 ? vendor_get(fields[4]) : 0;
      int type = parse_type(fields[3]);
      if (vendor >= 0 && type >= 0) {
        if (dict_add(fields[1], static_cast<int>(id), vendor, type) != 0) add_failed();
      } else if (vendor == -1) {
        line_error("Vendor %.32s not found on line %d of dictionary", fields[4], lineno);
      } else if (type == -1) {
        line_error("Type %.32s not recognized on line %d of dictionary", fields[3], lineno);
      }
    } else if (strncmp(line, "VALUE", 5) == 0) {
      int n = split_fields(line, fields);
      if (n != 4 && n != 5) {
        line_error("Invalid value entry on line %d of dictionary", lineno);
        continue;
      }
      int number = 0;
      if (!value_number(fields[3], &number)) {
        line_error("Invalid value entry on line %d of dictionary", lineno);
        continue;
      }
      int vendor = n == 5 ? vendor_get(fields[4]) : 0;
      if (vendor < 0) {
        line_error("Invalid vendor on line %d of dictionary", lineno);
        continue;
      }
      // The attributes of this file are not indexed until the reading ends, so dict_get could not
      // find them. The field may be a name or a number, and the id of what was found is passed on
      // to value_add.
      DICT_ATTR* a = dict_get_noidx(fields[1], vendor);
      if (!a) {
        line_error("Attribute %.32s not found on line %d of dictionary", fields[1], lineno);
        continue;
      }
      if (value_add(fields[2], number, static_cast<int>(a->id), vendor) != 0) add_failed();
    }
  }
  return result;
}

// ---- lookups ------------------------------------------------------------------------------

DICT_VENDOR* radclient::dict_vendor(int vendor) const {
  if (!vendor_index || vendor < 0) return nullptr;
  return static_cast<DICT_VENDOR*>(aa_getu(vendor_index, static_cast<uint32_t>(vendor)));
}

DICT_ATTR* radclient::dict_getbyid(int vendor, int attr) const {
  DICT_VENDOR* v = dict_vendor(vendor);
  if (!v || !v->attrs_byid) return nullptr;
  return static_cast<DICT_ATTR*>(aa_getu(v->attrs_byid, static_cast<uint32_t>(attr)));
}

// Text made of digits is taken as an id and not tried as a name. Digits beyond 32 bits, such as
// "4294967296", make decimal return -1 and so are looked up as a name.
DICT_ATTR* radclient::dict_get(const char* text, int vendor) const {
  CONTRACT(text != nullptr && vendor >= 0);
  DICT_VENDOR* v = dict_vendor(vendor);
  if (!v) return nullptr;
  int64_t id = decimal(text);
  if (id >= 0)
    return v->attrs_byid
               ? static_cast<DICT_ATTR*>(aa_getu(v->attrs_byid, static_cast<uint32_t>(id)))
               : nullptr;
  return v->attrs_byname ? static_cast<DICT_ATTR*>(aa_get(v->attrs_byname, text)) : nullptr;
}

// Follows the same rule of number before name as dict_get, but reads the adding lookups, so it
// also finds what was added since the last dict_index. Among attributes with the same name the
// first in list order is returned.
DICT_ATTR* radclient::dict_get_noidx(const char* text, int vendor) const {
  CONTRACT(text != nullptr && vendor >= 0);
  if (!loadindex_) return nullptr;
  auto ve = loadindex_->vendors.find(static_cast<uint32_t>(vendor));
  if (ve == loadindex_->vendors.end()) return nullptr;
  int64_t id = decimal(text);
  if (id >= 0) {
    auto found = ve->second.byid.find(static_cast<uint32_t>(id));
    return found == ve->second.byid.end() ? nullptr : found->second;
  }
  auto b = ve->second.byname.find(fold(text));
  return b == ve->second.byname.end() || b->second.empty() ? nullptr : b->second.front();
}

// Searches across all vendors. The name is used as given, so the caller must have left out the
// dashes: "NASPort" is the form in the index.
DICT_ATTR* radclient::dict_get_dashless(const char* name) const {
  CONTRACT(name != nullptr);
  return dashless_index ? static_cast<DICT_ATTR*>(aa_get(dashless_index, name)) : nullptr;
}

// Tries the name first and the number second, the reverse of dict_get, so a vendor whose name is
// all digits is found by that name. Other text gives -1, as does a number beyond int.
int radclient::vendor_get(const char* text) const {
  CONTRACT(text != nullptr);
  if (loadindex_) {
    auto b = loadindex_->vendor_names.find(fold(text));
    if (b != loadindex_->vendor_names.end() && !b->second.empty())
      return static_cast<int>(b->second.front()->id);
  }
  int64_t id = decimal(text);
  return id > INT32_MAX ? -1 : static_cast<int>(id);
}

// Returns null for an unknown attribute or number. The text lies inside the value node, so it must
// not be used after dict_free or a successful file load.
const char* radclient::value_name(int vendor, int attr, int number) const {
  DICT_ATTR* a = dict_getbyid(vendor, attr);
  for (DICT_VALUE* v = a ? a->values : nullptr; v; v = v->next)
    if (v->number == number) return v->name;
  return nullptr;
}

// Compares without regard to case, and the first match in the sorted list decides. The attribute
// must be indexed already, as for value_name.
int radclient::value_get(int vendor, int attr, const char* name) const {
  CONTRACT(name != nullptr);
  DICT_ATTR* a = dict_getbyid(vendor, attr);
  for (DICT_VALUE* v = a ? a->values : nullptr; v; v = v->next)
    if (strcasecmp(v->name, name) == 0) return v->number;
  return -1;
}

namespace {

bool tagged_type(const DICT_ATTR* a) { return a && dict_type_is_tagged(a->type); }

// The number of bytes up to the highest one that is not zero: 0 gives 0, 241 gives 1 and 0xF101
// gives 2. attr_tagged takes this as the depth of a nested id.
int significant_bytes(uint32_t id) {
  int n = 0;
  for (; id; id >>= 8) n++;
  return n;
}

}  // namespace

bool radclient::attr_tagged(int vendor, int attr) const {
  bool two_byte_types = radpacket::two_byte_type_vendor(vendor);
  uint32_t id = static_cast<uint32_t>(attr);
  // These numbers name one attribute directly, so its own type decides, and an attribute that is
  // not in the dictionary counts as untagged. For the two-byte vendors the limit is 0xFFFF, as 256
  // and above are still plain types there.
  bool single = vendor == radpacket::vendor_usr || (attr >= -255 && attr <= 255) ||
                (two_byte_types && id <= 0xFFFF);
  if (single) return tagged_type(dict_getbyid(vendor, attr));
  if (two_byte_types) return true;  // more than two significant bytes: a group number
  // A nested id: tagged when some level, from the outermost inward, is a TLV or tagged.
  int levels = significant_bytes(id);
  for (int level = 1; level <= levels; level++) {
    // Drops the lower bytes so that the id is cut to its first `level` bytes. For 0xF101 there are
    // two levels: the first looks up 0xF1, which is 241, and the second looks up 0xF101, which is
    // 61697. The last pass thus tests the full id itself.
    uint32_t prefix = id >> (8 * (levels - level));
    const DICT_ATTR* a = dict_getbyid(vendor, static_cast<int>(prefix));
    if (a && (a->type == DICT_TYPE_TLV || tagged_type(a))) return true;
  }
  return false;
}

const char* radclient::eap_typename(int type) {
  // The position in the table is the type number, for example 13 for "TLS" and 25 for "PEAP".
  // Entries must not be removed or inserted in the middle; unused numbers hold "N/A".
  static const char* const names[] = {
      "N/A",
      "Ident",
      "Notify",
      "Nak",
      "MD5",
      "OTP",
      "GTC",
      "N/A",
      "N/A",
      "RSA Public Key Authentication",
      "DSS Unilateral",
      "KEA",
      "KEA-VALIDATE",
      "TLS",
      "Defender Token (AXENT)",
      "RSA Security SecurID EAP",
      "Arcot Systems EAP",
      "LEAP",
      "Nokia IP smart card authentication",
      "SRP-SHA1",
      "AVAILABLE",
      "EAP-TTLS",
      "Remote Access Service",
      "UMTS Authentication and Key Argreement",
      "EAP-3Com Wireless",
      "PEAP",
      "MSCHAPv2",
      "Mutual Authentication w/Key Exchange (MAKE)",
      "CRYPTOCard",
      "Microsoft ?",
      "DynamID",
      "Tolvo EAP",
      "SecurID EAP",
      "Extension",
      "SentriNET",
      "EAP-Actiontec Wireless",
      "Cogent Systems Biometrics Authentication EAP",
      "AirFortress EAP",
      "EAP-HTTP Digest",
      "SecureSuite EAP",
      "DeviceConnect EAP",
      "EAP-SPEKE",
      "EAP-MOBAC",
      "EAP-FAST",
      "ZoneLabs EAP (ZLXEAP)",
      "EAP-Link",
  };
  constexpr int count = sizeof names / sizeof names[0];
  // The lower bound is tested before the table is read, so negative types also give "N/A". The
  // result is a constant string that the caller must not free.
  return type >= 0 && type < count ? names[type] : "N/A";
}

// ---- built-in dictionary ------------------------------------------------------------------

namespace {

// A row for dict_add. The vendor is not repeated here, because the table is tied to one in
// builtin_vendors.
struct builtin_attr {
  int id;
  const char* name;
  int type;
};
// A row for value_add. `attr` must be an id in the attribute table of the same vendor, or the add
// fails and dict_builtin no longer returns 0.
struct builtin_value {
  int attr;
  int number;
  const char* name;
};

// Grouped by type code for reading. The order has no effect on the finished dictionary, because
// dict_index sorts the attributes by name.
const builtin_attr standard_attrs[] = {
    {1, "User-Name", 0},
    {11, "Framed-Filter", 0},
    {17, "Change-Password", 0},
    {18, "Reply-Message", 0},
    {19, "Callback-Number", 0},
    {20, "Callback-Id", 0},
    {22, "Framed-Route", 0},
    {24, "State", 0},
    {25, "Class", 0},
    {30, "Called-Station-Id", 0},
    {31, "Calling-Station-Id", 0},
    {32, "NAS-Identifier", 0},
    {33, "Proxy-State", 0},
    {34, "Login-LAT-Service", 0},
    {35, "Login-LAT-Node", 0},
    {36, "Login-LAT-Group", 0},
    {39, "Framed-AppleTalk-Zone", 0},
    {44, "Acct-Session-Id", 0},
    {50, "Acct-Multi-Session-Id", 0},
    {63, "Login-LAT-Port", 0},
    {68, "Acct-Tunnel-Connection", 0},
    {70, "ARAP-Password", 0},
    {71, "ARAP-Features", 0},
    {74, "ARAP-Security-Data", 0},
    {77, "Connect-Info", 0},
    {78, "Configuration-Token", 0},
    {84, "ARAP-Challenge-Response", 0},
    {206, "Digest-Response", 0},
    {2, "Password", 6},
    {3, "Challenge-Response", 6},
    {60, "CHAP-Challenge", 6},
    {79, "EAP-Message", 6},
    {80, "Message-Authenticator", 6},
    {4, "NAS-IP-Address", 2},
    {8, "Framed-IP-Address", 2},
    {9, "Framed-IP-Netmask", 2},
    {14, "Login-IP-Host", 2},
    {21, "Expiration", 3},
    {55, "Event-Time", 3},
    {5, "NAS-Port", 1},
    {6, "Service-Type", 1},
    {7, "Framed-Protocol", 1},
    {10, "Framed-Routing", 1},
    {12, "Framed-MTU", 1},
    {13, "Framed-Compression", 1},
    {15, "Login-Service", 1},
    {16, "Login-TCP-Port", 1},
    {23, "Framed-IPX-Network", 1},
    {27, "Session-Timeout", 1},
    {28, "Idle-Timeout", 1},
    {29, "Termination-Action", 1},
    {37, "Framed-AppleTalk-Link", 1},
    {38, "Framed-AppleTalk-Network", 1},
    {40, "Acct-Status-Type", 1},
    {41, "Acct-Delay-Time", 1},
    {42, "Acct-Input-Octets", 1},
    {43, "Acct-Output-Octets", 1},
    {45, "Acct-Authentic", 1},
    {46, "Acct-Session-Time", 1},
    {47, "Acct-Input-Packets", 1},
    {48, "Acct-Output-Packets", 1},
    {49, "Acct-Terminate-Cause", 1},
    {51, "Acct-Link-Count", 1},
    {52, "Acct-Input-Gigawords", 1},
    {53, "Acct-Output-Gigawords", 1},
    {61, "NAS-Port-Type", 1},
    {62, "Port-Limit", 1},
    {72, "ARAP-Zone-Access", 1},
    {73, "ARAP-Security", 1},
    {75, "Password-Retry", 1},
    {76, "Prompt", 1},
    {85, "Acct-Interim-Interval", 1},
    {101, "Error-Cause", 1},
    {207, "Digest-Attributes", 1},
    {64, "Tunnel-Type", 11},
    {65, "Tunnel-Medium-Type", 11},
    {83, "Tunnel-Preference", 11},
    {66, "Tunnel-Client-Endpoint", 10},
    {67, "Tunnel-Server-Endpoint", 10},
    {81, "Tunnel-Private-Group-ID", 10},
    {82, "Tunnel-Assignment-ID", 10},
    {90, "Tunnel-Client-Auth-ID", 10},
    {91, "Tunnel-Server-Auth-ID", 10},
    {69, "Tunnel-Password", 14},
};

// These rows attach to attribute 101, Error-Cause, in the table above: the number 503 there reads
// as "Session Context Not Found".
const builtin_value standard_values[] = {
    {101, 201, "Session Context Removed"},
    {101, 202, "Invalid EAP Packet (Ignored)"},
    {101, 401, "Unsupported Attribute"},
    {101, 402, "Missing Attribute"},
    {101, 403, "NAS Identification Mismatch"},
    {101, 404, "Invalid Request"},
    {101, 405, "Unsupported Service"},
    {101, 406, "Unsupported Extension"},
    {101, 501, "Administratively Prohibited"},
    {101, 502, "Request Not Routable (Proxy)"},
    {101, 503, "Session Context Not Found"},
    {101, 504, "Session Context Not Removable"},
    {101, 505, "Other Proxy Processing Error"},
    {101, 506, "Resources Unavailable"},
    {101, 507, "Request Initiated"},
};

const builtin_attr cisco_attrs[] = {
    {24, "h323-conf-id", 0},
    {26, "h323-call-origin", 0},
    {103, "h323-return-code", 0},
};

const builtin_attr ascend_attrs[] = {
    {242, "Ascend-Data-Filter", 4},
};

const builtin_attr wispr_attrs[] = {
    {1, "WISPr-Location-ID", 0},
    {2, "WISPr-Location-Name", 0},
    {3, "WISPr-Logoff-URL", 0},
    {4, "WISPr-Redirection-URL", 0},
    {5, "WISPr-Bandwidth-Min-Up", 1},
    {6, "WISPr-Bandwidth-Min-Down", 1},
    {7, "WISPr-Bandwidth-Max-Up", 1},
    {8, "WISPr-Bandwidth-Max-Down", 1},
    {21, "WISPr-Session-Input-Octets", 1},
    {22, "WISPr-Session-Input-Gigawords", 1},
    {23, "WISPr-Session-Output-Octets", 1},
    {24, "WISPr-Session-Output-Gigawords", 1},
    {25, "WISPr-Session-Octets", 1},
    {26, "WISPr-Session-Gigawords", 1},
};

const builtin_attr norvane_attrs[] = {
    {1, "TQ-Interrupt-HTMLFile", 0},
    {4, "TQ-Status-HTMLFile", 0},
    {6, "TQ-ACK-HTMLFile", 0},
    {7, "TQ-NAK-HTMLFile", 0},
    {8, "TQ-Bandwidth-Pool", 0},
    {2, "TQ-Interrupt-Interval", 1},
    {3, "TQ-Interrupt-Timeout", 1},
    {5, "TQ-HTTP-Proxy-Port", 1},
    {9, "TQ-Bandwidth-Pool-Max-Up", 1},
    {10, "TQ-Bandwidth-Pool-Max-Down", 1},
    {11, "TQ-Mirroring", 1},
    {12, "TQ-Disconnect-Access", 1},
};

// The first column refers to 11, TQ-Mirroring, and 12, TQ-Disconnect-Access, in the table above.
const builtin_value norvane_values[] = {
    {11, 0, "Disabled"},
    {11, 1, "Full-Packet-Local-PCAP"},
    {12, 0, "Allow-All"},
    {12, 1, "Deny-RADIUS"},
};

// The lengths are stored beside the pointers, because a pointer does not carry the size of its
// array. A vendor without named values has a null table and a length of 0, so its loop does not
// run.
struct builtin_vendor {
  const char* name;
  int id;
  const builtin_attr* attrs;
  size_t nattrs;
  const builtin_value* values;
  size_t nvalues;
};

// Takes the array by reference, so the length comes from its type at compile time and a plain
// pointer is rejected by the compiler.
template <size_t N>
constexpr size_t countof(const builtin_attr (&)[N]) {
  return N;
}
template <size_t N>
constexpr size_t countof(const builtin_value (&)[N]) {
  return N;
}

const builtin_vendor builtin_vendors[] = {
    {"Standard", 0, standard_attrs, countof(standard_attrs), standard_values,
     countof(standard_values)},
    {"Cisco", 9, cisco_attrs, countof(cisco_attrs), nullptr, 0},
    {"Ascend", 529, ascend_attrs, countof(ascend_attrs), nullptr, 0},
    {"WISPr", 14122, wispr_attrs, countof(wispr_attrs), nullptr, 0},
    {"Norvane-Software", NORVANE_VENDOR_ID, norvane_attrs, countof(norvane_attrs), norvane_values,
     countof(norvane_values)},
};

}  // namespace

// Each call returns 0 or -1, so failures cannot cancel out and the sum is 0 exactly when all
// succeeded; two failed adds and a failed indexing give -3. Within a vendor the order is fixed:
// dict_add needs the vendor and value_add needs the attribute. Indexing comes last and runs even
// after a failed add, so that what did go in can be looked up.
int radclient::dict_builtin() {
  int sum = 0;
  for (const auto& v : builtin_vendors) {
    sum += vendor_add(v.name, v.id);
    for (size_t i = 0; i < v.nattrs; i++)
      sum += dict_add(v.attrs[i].name, v.attrs[i].id, v.id, v.attrs[i].type);
    for (size_t i = 0; i < v.nvalues; i++)
      sum += value_add(v.values[i].name, v.values[i].number, v.values[i].attr, v.id);
  }
  return sum + dict_index();
}
