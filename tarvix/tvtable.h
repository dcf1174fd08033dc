// A table of the test client's records of one type, keyed by name, over the associative
// array: it owns its records and releases them with Release (by default delete), and hands
// them out as their own type. No lock of its own; the owner's table mutex guards it.
#pragma once

#include "foundation/aacontext.h"

template <class Record>
void tv_delete(void* record) {
  delete static_cast<Record*>(record);
}

template <class Record, void (*Release)(void*) = tv_delete<Record>>
class tv_table {
public:
  tv_table() = default;
  ~tv_table() { reset(); }
  tv_table(const tv_table&) = delete;
  tv_table& operator=(const tv_table&) = delete;

  // Makes the (empty) table with the associative array's table flags; false when memory is
  // short. A table made before is freed first.
  bool create(int flags) {
    reset();
    aa_ = aa_create(Release, flags);
    return aa_ != nullptr;
  }
  // Frees the table and its records.
  void reset() {
    aa_free(aa_);
    aa_ = nullptr;
  }

  Record* find(const char* name) const { return static_cast<Record*>(aa_get(aa_, name)); }
  // Takes the record under the name: the record, or null when memory is short (the record
  // is then released).
  Record* insert(const char* name, Record* record) {
    if (aa_set(aa_, name, record, AA_COPYKEY | AA_OWNVAL) >= 0) return record;
    Release(record);
    return nullptr;
  }
  // 0 removed (and released), -1 absent.
  int erase(const char* name) { return aa_del(aa_, name); }
  void clear() { aa_clear(aa_); }
  int count() const { return aa_count(aa_); }

  // Calls f(name, record) for every record in table order. The table's one iteration cursor
  // moves, so even a reader holds the table's mutex.
  template <class F>
  void each(F f) const {
    void* value = nullptr;
    aa_first(aa_, nullptr);
    while (const char* name = aa_next(aa_, &value)) f(name, *static_cast<Record*>(value));
    aa_done(aa_);
  }

  // Iteration that may stop early: first(), next() until it returns null, then done().
  void first() const { aa_first(aa_, nullptr); }
  const char* next(Record*& record) const {
    void* value = nullptr;
    const char* name = aa_next(aa_, &value);
    record = name ? static_cast<Record*>(value) : nullptr;
    return name;
  }
  void done() const { aa_done(aa_); }

  // Whether the table was made (create succeeded).
  explicit operator bool() const { return aa_ != nullptr; }
  // The associative array itself, for code that walks tables of any kind.
  aaContext* raw() const { return aa_; }

private:
  aaContext* aa_ = nullptr;
};
