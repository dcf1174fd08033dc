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
// In mode 1 every read goes to the file and every committed key is one whole-file rewrite
// (see inifile.h). Keys that would add or hide lines of the file (empty, beginning with "[",
// " [" or ";", holding "=", CR or LF) and values holding CR or LF are refused there with -1.
//
// Locks: the pending-changes mutex is taken before the file mutex, never the other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "foundation/inifile.h"

struct aaContext;
struct event_ms;

class registry {
public:
  // Mode 1 over section `section` of the ini file `filename` (a null section means the
  // header "[]"). A missing file is waited for about five seconds, then created (0600).
  // Throws text_exception: "Error opening '%.256s'" or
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

  // Reading. 0: found and not blank. -1: blank (also a blank pending value), missing from a
  // mode-3 store, refused key, or a read, open or memory failure. -6: key or section missing
  // from the ini file. On -1 and -6 the caller's value is untouched (a preset is the default).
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
  // get, then a "{pse}" value is unscrambled in place; -1 when the scrambled text is too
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

  // Writing. 0 or -1. A null value is stored as the empty string. With a pending set open
  // the key goes into it; otherwise mode 1 rewrites the file and mode 3 copies into extaa.
  int set(const char* key, const char* value);
  int set(const char* key, int value);
  int set(const char* key, long long int value);
  // Stores value in the "{pse}" form through set.
  int setcrypt(const char* key, const char* value);
  // Removes the key from the store at once and from the pending set when one is open.
  // With a pending set: 0 when the key was pending, else -1. Without: 0 when the store
  // deletion succeeded, else -1.
  int del(const char* key);

  // Pending changes.
  int trans_begin();     // drop any pending set, open an empty one, signal; 0 or -1
  int trans_rollback();  // drop the pending set, leave none open, signal; 0
  // Writes every pending key to the store (blank values delete their key), then wakes every
  // waiter. 0 when all went in and no pending set is left open. -1 when any key failed: a
  // pending set then stays open holding exactly the failed keys and their values. A deletion
  // of a key (or section) that is not there is no failure. Without a pending set: 0.
  int trans_commit();
  int trans_set(const char* key, const char* value);  // 0 (nothing stored when none open), -1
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

  // The file side of mode 1. get_profile: 0 with a new malloc'ed value, -1, -4 or -6.
  // change_profile: operation 1 set / 2 delete, key, an unused flag, whether the value is
  // the integer ival, the integer, the text; a code of the ini layer (inifile.h).
  int get_profile(const char* key, char*& value);
  int change_profile(int op, const char* key, int unused, int isint, int ival, const char* sval);

  // The store's own base64 pair (standard alphabet, "=" padding, no line breaks).
  static char* uuencode(const char* data, size_t count);
  static char* uudecode(const char* text, char*& out, size_t& length, bool allocate);

  int mode() const { return regmode_; }

private:
  struct mode3_tag {};
  registry(aaContext* extaa, mode3_tag) noexcept;
  void init_common();
  bool refuse_key(const char* key);
  bool refuse_value(const char* key, const char* value);
  void set_error(const std::string& text);
  // The key's value, pending first: 0 (not blank), -1 or -6 as get.
  int fetch(const char* key, std::string& out);
  int store_set(const char* key, const char* value);  // 0 or -1
  int store_del(const char* key);                     // a code of the ini layer
  void broadcast();

  char errtext_[2048];
  long long lastmtime_ = 0;  // of the file at the last changed(), nanoseconds
  ino_t lastino_ = 0;
  bool constructed_ = false;
  aaContext* trans = nullptr;
  aaContext* extaa = nullptr;
  std::mutex transmutex_;
  std::mutex filemutex_;
  std::mutex errmutex_;
  std::mutex changedmutex_;
  event_ms* event_ = nullptr;
  int regmode_ = 0;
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
