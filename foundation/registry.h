// registry: the settings store. One object reads and writes the keys of one section of an
// ini file (mode 1) or of a caller's aaContext (mode 3). On top of either it keeps an
// optional set of pending changes: while one is open every set lands in it and every get
// sees it first; nothing reaches the store until trans_commit. A change event wakes the
// threads that wait for settings to change.
//
// Values are text. A blank value (null, empty, or only blanks, tabs, CR and LF) counts as
// absent for every reader, and a blank pending value deletes its key at commit. Strings
// handed out by get are malloc'ed; release them with registry::free.
//
// In mode 1 every read sees the file as it is at that moment (its text is read again whenever
// it changed) and every commit is one whole-file rewrite under a lock shared by every process
// (see inifile.h). Keys that would add or hide lines of the file (ini_goodkey: empty or
// blank, beginning after their blanks and tabs with "[" or ";", holding "=", CR or LF) and
// values holding CR or LF are refused there with REG_FAIL.
//
// Locks: the pending-changes mutex is taken before the file mutex, never the other way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/inifile.h"

struct aaContext;
struct event_ms;

// Result codes of the settings store. The file side passes on the ini layer's own codes
// (inifile.h), whose values these share.
enum {
  REG_OK = 0,
  REG_FAIL = -1,      // blank, missing (mode 3), refused, or a read, open or memory failure
  REG_CHANGED = -2,   // trans_commit(version): the pending set is no longer at that version
  REG_NOTFOUND = -6,  // key or section missing from the ini file (INI_ENOKEY)
};

class registry {
public:
  // Mode 1 over section `section` of the ini file `filename` (a null section means the
  // header "[]"). A missing file is waited for about five seconds, then created (0600).
  // Throws text_exception: "Error opening '%.256s'", followed by ": " and the reason for a path
  // that names no regular file or a file that is not text (inifile.h), or
  // "Out of memory allocating filename or subkey".
  registry(const char* filename, const char* section);
  // Mode 3 over a caller-owned table (not freed by the store).
  explicit registry(aaContext* extaa);
  // Mode 3 without throwing: a new store, or null when it cannot be made.
  static registry* create(aaContext* extaa);
  // Drops the pending set (signalling the change event). No thread may still wait on it.
  ~registry();
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // Reading. REG_OK: found and not blank. REG_FAIL: blank (also a blank pending value),
  // missing from a mode-3 store, refused key, or a read, open or memory failure.
  // REG_NOTFOUND: key or section missing from the ini file. On REG_FAIL and REG_NOTFOUND the
  // caller's value is untouched (a preset is the default).
  //
  // The string form replaces the caller's string (freeing the old one) unless it already
  // holds the same text. The buffer form zero-fills the buffer and copies at most size - 1
  // characters.
  int get(const char* key, char*& value);
  int get(const char* key, char* buffer, int size);
  int get(const char* key, int& value);            // strtol, base 10
  int get(const char* key, double& value);         // strtod
  int get(const char* key, long long int& value);  // integer text exactly, else strtod, clamped
  int get(const char* key, void*& value);          // the 64-bit form as a pointer-sized value
  // get, then a "{pse}" value is unscrambled in place; REG_FAIL when the scrambled text is too
  // short (the caller's string then holds the stored text).
  int getcrypt(const char* key, char*& value);

  // True when the stored value and text differ ignoring letter case, or exactly one of them
  // is absent; false when both are absent.
  bool differs(const char* key, const char* text);
  bool differscrypt(const char* key, const char* text);
  bool differs(const char* key, const char* text, bool unscramble);
  // True when the stored number differs from value or the key has no usable value.
  bool differs(const char* key, int value);

  // The message of the last failed file operation (empty after a memory shortage).
  const char* errmsg() const { return errtext_; }
  static void free(void* p);

  // Writing. REG_OK or REG_FAIL. A null value is stored as the empty string. With a pending
  // set open the key goes into it; otherwise mode 1 rewrites the file and mode 3 copies into
  // extaa.
  int set(const char* key, const char* value);
  int set(const char* key, int value);
  int set(const char* key, long long int value);
  // Stores value in the "{pse}" form through set.
  int setcrypt(const char* key, const char* value);
  // Removes the key from the store at once and from the pending set when one is open.
  // With a pending set: REG_OK when the key was pending, else REG_FAIL. Without: REG_OK when
  // the store deletion succeeded, else REG_FAIL.
  int del(const char* key);

  // Pending changes.
  int trans_begin();     // drop any pending set, open an empty one, signal; REG_OK or REG_FAIL
  int trans_rollback();  // drop the pending set, leave none open, signal; REG_OK
  // Writes every pending key to the store (blank values delete their key), then wakes every
  // waiter. REG_OK when all went in and no pending set is left open. REG_FAIL when any key
  // failed: a pending set then stays open holding exactly the failed keys and their values. A
  // deletion of a key (or section) that is not there is no failure. Without a pending set:
  // REG_OK. Mode 1 writes all keys in one rewrite of the file: the file gets all of them or,
  // when the rewrite fails, none, and then every key stays pending.
  int trans_commit();
  // trans_commit when the pending set is still at `version` (from trans_version); otherwise
  // REG_CHANGED and nothing is committed. Lets a caller check the pending values without
  // holding off other writers, then commit exactly what it checked.
  int trans_commit(unsigned long long version);
  // trans_commit(version), and when it succeeds a new empty pending set opened in the same
  // step (also when none was open), so that no set ever reaches the store in between.
  // REG_FAIL without committing anything when memory for the new set is short.
  int trans_commit_reopen(unsigned long long version);
  // Changes whenever the pending set does (opened, dropped, committed, a key set to a new
  // value or removed); setting a key to the value it already has is no change.
  unsigned long long trans_version();
  // REG_OK (nothing stored when none is open) or REG_FAIL.
  int trans_set(const char* key, const char* value);
  bool intrans();
  // The keys of the pending set, in its order (empty when none is open).
  std::vector<std::string> trans_keys();

  // The change event.
  int wait();
  int wait(int ms);
  // Waits up to ms (when above 0) on the change event, then reports whether the ini file
  // was replaced or modified since the previous call; the first call reports false. Mode 3:
  // false.
  bool changed(int ms);

  // The file side of mode 1. get_profile: INI_OK with a new malloc'ed value, INI_ENOMEM,
  // INI_EREAD or INI_ENOKEY. change_profile: operation INI_SET or INI_DELETE, key, an unused
  // flag, whether the value is the integer ival, the integer, the text; a code of the ini
  // layer (inifile.h).
  int get_profile(const char* key, char*& value);
  int change_profile(int op, const char* key, int unused, int isint, int ival, const char* sval);

  // The store's base64 pair: the foundation's codec (base64.h, no line breaks), read with
  // the lenient tail (a lone last character gives one byte), as stored values always were.
  static char* uuencode(const char* data, size_t count);
  static char* uudecode(const char* text, char*& out, size_t& length, bool allocate);

  // From now on every rewrite of the ini file through this store leaves it readable and
  // writable by its owner only (0600), whatever mode it had: for a file that holds secrets.
  void keepprivate() { private_ = true; }

  int mode() const { return regmode_; }
  // The ini file of a mode 1 store ("" for mode 3).
  const std::string& filename() const { return filename_; }

private:
  struct mode3_tag {};
  registry(aaContext* extaa, mode3_tag) noexcept;
  void init_common();
  bool refuse_key(const char* key);
  bool refuse_value(const char* key, const char* value);
  void set_error(const std::string& text);
  // The key's value, pending first: REG_OK (not blank), REG_FAIL or REG_NOTFOUND as get.
  int fetch(const char* key, std::string& out);
  int store_set(const char* key, const char* value);  // REG_OK or REG_FAIL
  int store_del(const char* key);                     // a code of the ini layer
  void broadcast();
  int commit(const unsigned long long* version, bool reopen);
  // With the pending-changes mutex held and a pending set open:
  int pend(const char* key, const char* value);
  int commit_file();
  void beforerewrite();
  int commit_table();

  char errtext_[2048];
  file_stamp laststamp_;        // of the file at the last changed()
  bool changedbefore_ = false;  // changed() has looked at the file once
  bool constructed_ = false;
  aaContext* trans = nullptr;
  unsigned long long transversion_ = 0;
  aaContext* extaa = nullptr;
  std::mutex transmutex_;
  std::mutex filemutex_;
  std::mutex errmutex_;
  std::mutex changedmutex_;
  event_ms* event_ = nullptr;
  int regmode_ = 0;
  std::atomic<bool> private_{false};
  std::string header_;
  std::string filename_;
  ini_reader reader_;
};

// The scrambler's generator: the additive feedback generator behind glibc's random() and
// rand() (TYPE_3, degree 31). Seeded with the same number it gives the same sequence as
// srand() and rand() there, without touching the process-wide state.
class pse_random {
public:
  explicit pse_random(unsigned int seed);
  int next();

private:
  int32_t s_[31];
  int f_ = 3;
  int r_ = 0;
};
