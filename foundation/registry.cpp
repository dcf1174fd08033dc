/*
 * Keeps named settings either in one section of an ini file (mode 1) or in a table of the caller
 * (mode 3), with an optional table of pending changes on top. Reads go through fetch, which asks
 * the pending table first and then the store. Writes are checked, then land in the pending table
 * if one is open, else directly in the store; commit carries the pending keys over. transmutex_
 * guards the pending table and its version, filemutex_ the file reader and the caller's table;
 * code that needs both takes transmutex_ first. Beginning, rolling back and committing wake the
 * threads that wait on the change event.
 */
#include "foundation/registry.h"

#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/aacontext.h"
#include "foundation/base64.h"
#include "foundation/contract.h"
#include "foundation/owned.h"
#include "foundation/text_exception.h"
#include "foundation/threads.h"

namespace {

// Marks a stored value as scrambled; getcrypt returns a value without it as it stands. The length
// leaves out the NUL.
const char kPrefix[] = "{pse}";
const size_t kPrefixLen = 5;

// Scrambled values: the seed comes from the three letters, each offset is the generator's
// next output modulo this. Both are part of the stored format and must never change.
const unsigned kOffsetModulus = 251;
// The letters "abc" give 0x616263, that is 6382179.
unsigned pse_seed(unsigned char a, unsigned char b, unsigned char c) {
  return (unsigned(a) << 16) | (unsigned(b) << 8) | unsigned(c);
}

// The store's idea of "no value": reading a blank value fails, and committing one deletes its key.
bool blank(const char* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Hands a found value to the caller: a caller's string that already holds the same text is
// kept, otherwise it is freed and replaced by a new copy.
int hand_over(const std::string& v, char*& value) {
  // value must be NULL or come from malloc, because it may be freed here. The copy is made before
  // the old string goes, so the caller keeps the old one when memory runs out.
  if (value && std::strcmp(value, v.c_str()) == 0) return 0;
  char* copy = static_cast<char*>(std::malloc(v.size() + 1));
  if (!copy) return -1;
  std::memcpy(copy, v.c_str(), v.size() + 1);
  std::free(value);
  value = copy;
  return 0;
}

// Integer text converts exactly; anything else (fractions, exponents, hexadecimal, "inf")
// goes through strtod and is clamped to the 64-bit range.
long long to_int64(const char* s) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  // Steps over the same white space and sign as strtoll, to see whether a digit follows. "12abc"
  // stays with strtoll and gives 12; "1.5e3" goes to strtod and gives 1500, where strtoll would
  // have stopped at 1.
  const char* p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  bool digits = *p >= '0' && *p <= '9';
  if (digits && end && *end != '.' && *end != 'e' && *end != 'E' && *end != 'x' && *end != 'X')
    return v;  // strtoll already saturates on overflow
  double d = std::strtod(s, nullptr);
  // Converting a NaN or an out-of-range double to an integer is undefined, hence the three checks
  // before the cast. As a double the upper limit is rounded to 2^63, so >= also catches that first
  // value that no longer fits.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return LLONG_MAX;
  if (d <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Generator

pse_random::pse_random(unsigned int seed) {
  // From zero the recurrence below would yield only zeros.
  if (seed == 0) seed = 1;
  int32_t word = static_cast<int32_t>(seed);
  s_[0] = word;
  for (int i = 1; i < 31; ++i) {
    // 16807 * word % 2147483647 without overflowing 31 bits (Schrage).
    long hi = word / 127773;
    long lo = word % 127773;
    long w = 16807 * lo - 2836 * hi;
    // Brings the remainder back into range: word 127773 gives hi 1, lo 0 and w -2836, which
    // becomes 2147480811, the same as 16807 * 127773.
    if (w < 0) w += 2147483647;
    word = static_cast<int32_t>(w);
    s_[i] = word;
  }
  // The two positions stay three words apart while they go round the 31 words. The 310 discarded
  // outputs are ten full rounds that mix the seed in. Stored values depend on the exact sequence,
  // so the distance and the count are as fixed as the modulus.
  f_ = 3;
  r_ = 0;
  for (int i = 0; i < 310; ++i) next();
}

// The sum is made unsigned so that it wraps instead of overflowing. Dropping the lowest bit leaves
// 0 to 2147483647, so callers can cast the result to unsigned without change.
int pse_random::next() {
  uint32_t val = static_cast<uint32_t>(s_[f_]) + static_cast<uint32_t>(s_[r_]);
  s_[f_] = static_cast<int32_t>(val);
  if (++f_ == 31) f_ = 0;
  if (++r_ == 31) r_ = 0;
  return static_cast<int>(val >> 1);
}

// ---------------------------------------------------------------------------------------
// Construction

registry::registry(const char* filename, const char* section) {
  CONTRACT(filename != nullptr);
  errtext_[0] = '\0';
  // Memory failures are turned into text_exception, the type this constructor throws for its other
  // errors too. A NULL section gives the header "[]".
  try {
    filename_ = filename;
    header_ = std::string("[") + (section ? section : "") + "]";
  } catch (const std::bad_alloc&) {
    throw text_exception("Out of memory allocating filename or subkey");
  }
  std::string why;
  FILE* f = ini_open(filename, "r", true, &why);
  if (f) reader_.adopt(f);
  // A file that is no text, or no regular file, is never written by this store: the program
  // stops here, saying which file and why, before any start-up write.
  if (f && ini_load(reader_, filename, why) != INI_EREAD) why.clear();
  // Only a failed open or an INI_EREAD with a reason ends up here. Other results of ini_load had
  // their text cleared above and do not stop the construction.
  if (!f || !why.empty()) {
    if (why.empty()) throw text_exception::format("Error opening '%.256s'", filename);
    throw text_exception::format("Error opening '%.256s': %s", filename, why.c_str());
  }
  if (event_init(&event_) != 0) {
    event_ = nullptr;
    throw text_exception("Out of memory allocating filename or subkey");
  }
  regmode_ = 1;
  constructed_ = true;
}

// Cannot throw, so a failure shows only in constructed_ staying false; both callers below check
// it.
registry::registry(aaContext* table, mode3_tag) noexcept {
  errtext_[0] = '\0';
  extaa = table;
  if (event_init(&event_) != 0) {
    event_ = nullptr;
    return;
  }
  regmode_ = 3;
  constructed_ = true;
}

// Once the delegated constructor has returned, the object counts as built, and a throw from this
// body runs the destructor. That one returns at once because constructed_ is still false.
registry::registry(aaContext* table) : registry(table, mode3_tag{}) {
  CONTRACT(extaa != nullptr);
  if (!constructed_) throw text_exception("Out of memory allocating filename or subkey");
}

// The variant without exceptions: NULL when either the object or its event cannot be had. The
// caller deletes the result and keeps ownership of the table.
registry* registry::create(aaContext* table) {
  CONTRACT(table != nullptr);
  registry* r = new (std::nothrow) registry(table, mode3_tag{});
  if (r && !r->constructed_) {
    delete r;
    r = nullptr;
  }
  return r;
}

registry::~registry() {
  // Without a working event there is nothing to take down, and the rollback would signal a NULL
  // event. The order below matters for the same reason: trans_rollback still uses the event, so it
  // has to run before event_noinit. The caller's table is not freed.
  if (!constructed_) return;
  trans_rollback();
  event_noinit(event_);
  constructed_ = false;
}

void registry::free(void* p) { std::free(p); }

// ---------------------------------------------------------------------------------------
// Helpers

void registry::set_error(const std::string& text) {
  // Has a mutex of its own, so it can be called with transmutex_ held, as commit_file does.
  // Out-of-memory paths pass an empty text, which also clears an older message.
  std::lock_guard<std::mutex> g(errmutex_);
  std::snprintf(errtext_, sizeof errtext_, "%s", text.c_str());
}

// True means refused, with the reason in the error text. The limits come from the ini format, so a
// table store takes any name. The precision in the format keeps a long name from pushing the
// explanation out of the buffer.
bool registry::refuse_key(const char* key) {
  if (regmode_ != 1 || ini_goodkey(key)) return false;
  char buf[400];
  std::snprintf(
      buf, sizeof buf,
      "Refused setting name '%.256s': a name may not be empty, begin with '[', ' [' or ';', "
      "or hold '=', a carriage return or a line feed",
      key);
  set_error(buf);
  return true;
}

bool registry::refuse_value(const char* key, const char* value) {
  // A blank value only ever clears its key (a cleared text area posts a lone CR LF), so its
  // line ends are no danger; change_profile leaves them out of the file.
  if (regmode_ != 1 || ini_goodvalue(value) || blank(value)) return false;
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "Refused value of '%.256s': a value may not hold a carriage return or a line feed",
                key);
  set_error(buf);
  return true;
}

void registry::broadcast() {
  // Wakes whoever waits right now; nothing is latched for later waits.
  pthread_mutex_lock(&event_->mutex);
  // Unlike event_signal, which the other pending-change calls use, this reaches every thread
  // waiting at this moment.
  pthread_cond_broadcast(&event_->cond);
  pthread_mutex_unlock(&event_->mutex);
}

// A pending value hides the stored one, and a blank pending value makes the key fail as if already
// deleted. REG_NOTFOUND comes only from a file without the key; a table without it gives REG_FAIL.
// On failure out may already hold blank text, so callers go by the return code.
int registry::fetch(const char* key, std::string& out) {
  try {
    {
      std::lock_guard<std::mutex> g(transmutex_);
      if (trans) {
        if (const char* pv = static_cast<const char*>(aa_get(trans, key))) {
          if (blank(pv)) return REG_FAIL;
          // Copied while the lock is held, because pv points into a table that another thread may
          // free right afterwards.
          out = pv;
          return REG_OK;
        }
      }
    }
    if (regmode_ == 1) {
      if (refuse_key(key)) return REG_FAIL;
      std::string err;
      int rc;
      {
        std::lock_guard<std::mutex> g(filemutex_);
        rc = ini_get(reader_, filename_.c_str(), header_, key, out, err);
      }
      if (rc == INI_ENOKEY) return REG_NOTFOUND;
      if (rc != INI_OK) {
        set_error(err);
        return REG_FAIL;
      }
    } else {
      std::lock_guard<std::mutex> g(filemutex_);
      const char* pv = static_cast<const char*>(aa_get(extaa, key));
      if (!pv) return REG_FAIL;
      out = pv;
    }
    // A stored value of nothing but blanks reads as a failure, the same as a blank pending one.
    return blank(out.c_str()) ? REG_FAIL : REG_OK;
  } catch (const std::bad_alloc&) {
    set_error("");
    return REG_FAIL;
  }
}

int registry::store_set(const char* key, const char* value) {
  if (regmode_ == 1)
    return change_profile(INI_SET, key, 0, 0, 0, value) == INI_OK ? REG_OK : REG_FAIL;
  // The table gets its own copies, so key and value need to live only for the call.
  std::lock_guard<std::mutex> g(filemutex_);
  return aa_set(extaa, key, value, AA_COPYKEY | AA_COPYVAL) < 0 ? REG_FAIL : REG_OK;
}

// Answers in INI codes for both kinds of store, unlike store_set, so del can compare with INI_OK.
int registry::store_del(const char* key) {
  if (regmode_ == 1) return change_profile(INI_DELETE, key, 0, 0, 0, nullptr);
  std::lock_guard<std::mutex> g(filemutex_);
  return aa_del(extaa, key) == 0 ? INI_OK : INI_ENOKEY;
}

// ---------------------------------------------------------------------------------------
// Reading

int registry::get(const char* key, char*& value) {
  // value must start as NULL or a malloc string, since a differing old text is freed. When the key
  // cannot be read it stays untouched.
  CONTRACT(key != nullptr);
  std::string v;
  int rc = fetch(key, v);
  if (rc != REG_OK) return rc;
  if (hand_over(v, value) != 0) {
    set_error("");
    return REG_FAIL;
  }
  return REG_OK;
}

int registry::get(const char* key, char* buffer, int size) {
  CONTRACT(key != nullptr);
  std::string v;
  int rc = fetch(key, v);
  if (rc != REG_OK) return rc;
  // The whole buffer is zeroed first, so the text is terminated even when cut: size 8 turns
  // "administrator" into "adminis", still with REG_OK. With a NULL buffer the call only tells
  // whether the key has a value.
  if (buffer && size > 0) {
    std::memset(buffer, 0, size_t(size));
    std::memcpy(buffer, v.data(), std::min(v.size(), size_t(size) - 1));
  }
  return REG_OK;
}

int registry::get(const char* key, int& value) {
  CONTRACT(key != nullptr);
  std::string v;
  int rc = fetch(key, v);
  // Text without a leading number gives 0 and still REG_OK; a key that cannot be read leaves value
  // as it was, so callers can preset a default.
  if (rc == REG_OK) value = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
  return rc;
}

int registry::get(const char* key, double& value) {
  CONTRACT(key != nullptr);
  std::string v;
  int rc = fetch(key, v);
  if (rc == REG_OK) value = std::strtod(v.c_str(), nullptr);
  return rc;
}

int registry::get(const char* key, long long int& value) {
  CONTRACT(key != nullptr);
  std::string v;
  int rc = fetch(key, v);
  if (rc == REG_OK) value = to_int64(v.c_str());
  return rc;
}

int registry::get(const char* key, void*& value) {
  CONTRACT(key != nullptr);
  long long n = 0;
  int rc = get(key, n);
  // A pointer is kept as a decimal number and takes the 64-bit route, so that its upper half
  // survives.
  if (rc == REG_OK) value = reinterpret_cast<void*>(static_cast<intptr_t>(n));
  return rc;
}

// Undoes setcrypt. The decoded bytes are three seed letters, the scrambled text and a closing zero
// byte; with the letters the generator repeats the offsets that were added. From here on value
// holds the stored text and is overwritten in place, so after a failed decode it still shows the
// scrambled form and callers must look at the return code.
int registry::getcrypt(const char* key, char*& value) {
  CONTRACT(key != nullptr);
  int rc = get(key, value);
  if (rc != REG_OK) return rc;
  if (std::strncmp(value, kPrefix, kPrefixLen) != 0) return REG_OK;
  char* decoded = nullptr;
  size_t n = 0;
  if (!uudecode(value + kPrefixLen, decoded, n, true)) {
    set_error("");
    return REG_FAIL;
  }
  owned_ptr<char> bytes(decoded);
  // Three letters and the closing byte are the least a value can have; with fewer, n - 4 below
  // would wrap around.
  if (n <= 3) return REG_FAIL;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.get());
  pse_random gen(pse_seed(b[0], b[1], b[2]));
  // The clear text is shorter than its scrambled base64 form, so it fits in place.
  for (size_t i = 0; i + 4 < n; ++i)
    value[i] = static_cast<char>(b[3 + i] - static_cast<unsigned>(gen.next()) % kOffsetModulus);
  // For a two-letter value n is 6: the loop fills positions 0 and 1, and the terminator goes to 2.
  value[n - 4] = '\0';
  return REG_OK;
}

// A key that cannot be read counts as equal only to a NULL text. Letter case is ignored.
bool registry::differs(const char* key, const char* text, bool unscramble) {
  char* v = nullptr;
  int rc = unscramble ? getcrypt(key, v) : get(key, v);
  bool differ;
  if (rc != REG_OK)
    differ = text != nullptr;
  else
    differ = !text || strcasecmp(v, text) != 0;
  // Also needed after a failure, since getcrypt may have filled v before it failed.
  std::free(v);
  return differ;
}

bool registry::differs(const char* key, const char* text) { return differs(key, text, false); }

bool registry::differscrypt(const char* key, const char* text) { return differs(key, text, true); }

bool registry::differs(const char* key, int value) {
  int v = 0;
  // A missing or blank key differs from every number, 0 included.
  if (get(key, v) != REG_OK) return true;
  return v != value;
}

// ---------------------------------------------------------------------------------------
// Writing

int registry::set(const char* key, const char* value) {
  CONTRACT(key != nullptr);
  if (!value) value = "";
  // Checked before anything is pending, so that a bad name or value is reported to the one who set
  // it and not later by a commit.
  if (refuse_key(key) || refuse_value(key, value)) return REG_FAIL;
  {
    std::lock_guard<std::mutex> g(transmutex_);
    // Testing for the pending table and adding to it happen under one lock, so a commit cannot
    // slip in between. Without pending changes the lock is released before the slower write to the
    // store.
    if (trans) return pend(key, value);
  }
  return store_set(key, value);
}

int registry::set(const char* key, int value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%d", value);
  return set(key, buf);
}

int registry::set(const char* key, long long int value) {
  // The longest text, "-9223372036854775808", takes 20 characters and the NUL.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", value);
  return set(key, buf);
}

// Builds the seed letters, the value with one offset added per byte, and a zero byte, then stores
// prefix and base64 text through set, so pending changes apply here too. NULL clears the key,
// whereas an empty string is scrambled and stored like any other.
int registry::setcrypt(const char* key, const char* value) {
  CONTRACT(key != nullptr);
  if (!value) return set(key, "");
  const size_t len = std::strlen(value);
  owned_ptr<unsigned char> held(static_cast<unsigned char*>(std::malloc(len + 4)));
  unsigned char* bytes = held.get();
  if (!bytes) {
    set_error("");
    return REG_FAIL;
  }
  // Three letters salt the value so that equal secrets look different in the file.
  unsigned char salt[3];
  if (getrandom(salt, sizeof salt, 0) != ssize_t(sizeof salt)) {
    pse_random fallback(static_cast<unsigned>(std::time(nullptr)));
    for (unsigned char& c : salt) c = static_cast<unsigned char>(fallback.next());
  }
  // The letters stay readable at the front because getcrypt needs them for the seed. A random byte
  // of 255 gives 255 % 26 = 21, the letter 'v'.
  for (int i = 0; i < 3; ++i) bytes[i] = static_cast<unsigned char>('a' + salt[i] % 26);
  // Sums wrap at 256 and the subtraction in getcrypt wraps back: 'x' is 120, with offset 200 it is
  // stored as 64, and 64 - 200 is 120 again modulo 256.
  pse_random gen(pse_seed(bytes[0], bytes[1], bytes[2]));
  for (size_t i = 0; i < len; ++i)
    bytes[3 + i] = static_cast<unsigned char>(static_cast<unsigned char>(value[i]) +
                                              static_cast<unsigned>(gen.next()) % kOffsetModulus);
  bytes[len + 3] = 0;
  owned_ptr<char> text(uuencode(reinterpret_cast<const char*>(bytes), len + 4));
  held.reset();
  owned_ptr<char> stored(
      text ? static_cast<char*>(std::malloc(kPrefixLen + std::strlen(text.get()) + 1)) : nullptr);
  if (!stored) {
    set_error("");
    return REG_FAIL;
  }
  std::memcpy(stored.get(), kPrefix, kPrefixLen);
  std::strcpy(stored.get() + kPrefixLen, text.get());
  text.reset();
  return set(key, stored.get());
}

int registry::del(const char* key) {
  CONTRACT(key != nullptr);
  if (refuse_key(key)) return REG_FAIL;
  // Held across both deletions, so no commit can write the pending value back in between. The
  // stored key goes at once, even while changes are pending, and a rollback does not restore it;
  // to delete a key only at commit, set it to a blank value.
  std::lock_guard<std::mutex> g(transmutex_);
  int stored = store_del(key);
  if (trans) {
    if (aa_del(trans, key) != 0) return REG_FAIL;
    ++transversion_;
    return REG_OK;
  }
  return stored == INI_OK ? REG_OK : REG_FAIL;
}

// ---------------------------------------------------------------------------------------
// Pending changes

int registry::trans_begin() {
  // Changes still pending from before are dropped, also when no new table can be had. Names are
  // matched without regard to case, so "Port" and "port" are one pending key.
  aaContext* fresh = aa_new(AA_NOCASE);
  {
    std::lock_guard<std::mutex> g(transmutex_);
    aa_free(trans);
    trans = fresh;
    ++transversion_;
  }
  event_signal(event_);
  return fresh ? REG_OK : REG_FAIL;
}

int registry::trans_rollback() {
  {
    std::lock_guard<std::mutex> g(transmutex_);
    aa_free(trans);
    trans = nullptr;
    // Counted even if nothing was pending, so a version read earlier no longer matches.
    ++transversion_;
  }
  event_signal(event_);
  return REG_OK;
}

int registry::trans_commit() { return commit(nullptr, false); }

int registry::trans_commit(unsigned long long version) { return commit(&version, false); }

int registry::trans_commit_reopen(unsigned long long version) { return commit(&version, true); }

// The common path of the three commit calls: version, if given, must still be the current one, and
// reopen starts a new empty set in the same locked step. The version is compared under the lock
// that guards the changes; a set that moved it from 7 to 8 makes a commit for 7 return REG_CHANGED
// and leaves everything pending.
int registry::commit(const unsigned long long* version, bool reopen) {
  int result = REG_OK;
  aaContext* fresh = nullptr;
  // Allocated before anything is written, so that a lack of memory cannot strike after the changes
  // have gone in.
  if (reopen && !(fresh = aa_new(AA_NOCASE))) {
    set_error("");
    return REG_FAIL;
  }
  {
    std::lock_guard<std::mutex> g(transmutex_);
    if (version && *version != transversion_) {
      aa_free(fresh);
      return REG_CHANGED;
    }
    if (!trans && !fresh) return REG_OK;
    if (trans) result = regmode_ == 1 ? commit_file() : commit_table();
    // Goes up after a failed commit too, so a retry with a version has to read it again.
    ++transversion_;
    if (result == REG_OK) {
      aa_free(trans);
      trans = fresh;
      // The table now belongs to trans; clearing the pointer keeps the aa_free below from
      // releasing it. After a failure fresh is still set and is released there.
      fresh = nullptr;
    }
  }
  aa_free(fresh);
  broadcast();
  return result;
}

unsigned long long registry::trans_version() {
  std::lock_guard<std::mutex> g(transmutex_);
  return transversion_;
}

// The caller holds transmutex_ and has made sure that trans is set. Setting the same text again
// leaves the version alone, so it does not spoil a commit that was prepared with that version.
int registry::pend(const char* key, const char* value) {
  const char* now = static_cast<const char*>(aa_get(trans, key));
  if (now && std::strcmp(now, value) == 0) return REG_OK;  // no change
  if (aa_set(trans, key, value, AA_COPYKEY | AA_COPYVAL) < 0) return REG_FAIL;
  ++transversion_;
  return REG_OK;
}

// All pending keys go into one rewrite, so that a crash or a failure leaves the file with all
// of them or none; when it fails every key stays pending.
int registry::commit_file() {
  std::vector<ini_op> ops;
  try {
    aa_first(trans, nullptr);
    void* v = nullptr;
    while (char* key = aa_next(trans, &v)) {
      const char* value = static_cast<const char*>(v);
      if (blank(value)) {
        // A blank value stands for a deletion and must not be written as an empty setting.
        ops.push_back({INI_DELETE, key, ""});
        continue;
      }
      ops.push_back({INI_SET, key, value});
      // A value with line ends was refused when it was set; never let one split the line.
      std::string& val = ops.back().value;
      auto lineend = [](char c) { return c == '\r' || c == '\n'; };
      val.erase(std::remove_if(val.begin(), val.end(), lineend), val.end());
    }
    aa_done(trans);
  } catch (const std::bad_alloc&) {
    aa_done(trans);
    set_error("");
    return REG_FAIL;
  }
  std::string err;
  beforerewrite();
  int rc = ini_change(filename_.c_str(), header_, ops, err);
  if (rc == INI_OK) return REG_OK;
  set_error(err);
  return REG_FAIL;
}

int registry::commit_table() {
  int result = REG_OK;
  // The loop removes the current key from the table it is walking, so it relies on the walk coping
  // with that. Unlike the file, the table takes the keys one by one, and a failure can leave some
  // of them applied.
  aa_first(trans, nullptr);
  void* v = nullptr;
  while (char* key = aa_next(trans, &v)) {
    const char* value = static_cast<const char*>(v);
    bool ok;
    if (blank(value)) {
      store_del(key);  // a key that is not there is no failure
      ok = true;
    } else {
      ok = store_set(key, value) == REG_OK;
    }
    // What went in leaves the pending set; what failed stays for another try.
    if (ok)
      aa_del(trans, key);
    else
      result = REG_FAIL;
  }
  aa_done(trans);
  return result;
}

int registry::trans_set(const char* key, const char* value) {
  CONTRACT(key != nullptr);
  if (!value) value = "";
  if (refuse_key(key) || refuse_value(key, value)) return REG_FAIL;
  std::lock_guard<std::mutex> g(transmutex_);
  // The difference from set: without pending changes the value is dropped, with REG_OK, and does
  // not reach the store.
  if (!trans) return REG_OK;
  return pend(key, value);
}

bool registry::intrans() {
  std::lock_guard<std::mutex> g(transmutex_);
  return trans != nullptr;
}

std::vector<std::string> registry::trans_keys() {
  std::vector<std::string> out;
  // The names are copied under the lock, so the result stays usable after a commit or rollback.
  std::lock_guard<std::mutex> g(transmutex_);
  if (!trans) return out;
  aa_first(trans, nullptr);
  void* v = nullptr;
  while (char* key = aa_next(trans, &v)) out.emplace_back(key);
  aa_done(trans);
  return out;
}

// ---------------------------------------------------------------------------------------
// Change event

int registry::wait() { return event_wait(event_, -1); }

int registry::wait(int ms) { return event_wait(event_, ms); }

// The first successful look only records the stamp and returns false; later ones compare with the
// look before. A file that cannot be examined counts as changed on each call, and once more when
// it is back, since its stamp was reset. The wait comes before the lock, so one waiting caller
// does not hold up others.
bool registry::changed(int ms) {
  if (ms > 0) event_wait(event_, ms);
  if (regmode_ != 1) return false;
  struct stat st;
  std::lock_guard<std::mutex> g(changedmutex_);
  if (::stat(filename_.c_str(), &st) != 0) {
    laststamp_ = file_stamp();
    changedbefore_ = true;
    return true;
  }
  // The inode and the times to the nanosecond: a replacement within the same second counts.
  const file_stamp now = file_stamp::of(st);
  const bool differ = changedbefore_ && now != laststamp_;
  laststamp_ = now;
  changedbefore_ = true;
  return differ;
}

// ---------------------------------------------------------------------------------------
// File side

int registry::get_profile(const char* key, char*& value) {
  // Reads the file directly: pending changes are not seen, blank values are returned, and the
  // result is an INI code. The old value pointer is overwritten without being freed, unlike in
  // get.
  CONTRACT(regmode_ == 1 && key != nullptr);
  std::string v, err;
  int rc;
  try {
    std::lock_guard<std::mutex> g(filemutex_);
    rc = ini_get(reader_, filename_.c_str(), header_, key, v, err);
  } catch (const std::bad_alloc&) {
    rc = INI_ENOMEM;
  }
  if (rc == INI_OK) {
    char* copy = strdup(v.c_str());
    if (!copy)
      rc = INI_ENOMEM;
    else
      value = copy;
  }
  // A missing key or section is an ordinary answer and leaves the error text alone.
  if (rc == INI_ENOMEM || rc == INI_EREAD) set_error(err);
  return rc;
}

// A rewrite gives the new file the old one's mode: a private store makes the old one private
// first, so that the secrets in it are never readable by others, before or after.
void registry::beforerewrite() {
  if (private_) ::chmod(filename_.c_str(), 0600);
}

int registry::change_profile(int op, const char* key, int, int isint, int ival, const char* sval) {
  CONTRACT(regmode_ == 1 && key != nullptr && !filename_.empty());
  CONTRACT(op == INI_SET || op == INI_DELETE);
  char num[24];
  // A nonzero isint makes ival the value and sval is ignored. num is declared outside the block
  // because sval points into it until the rewrite.
  if (isint) {
    std::snprintf(num, sizeof num, "%d", ival);
    sval = num;
  }
  if (refuse_key(key) || (op == INI_SET && refuse_value(key, sval))) return REG_FAIL;
  std::string oneline;
  // refuse_value has turned away other texts with line ends, so only blank ones arrive here: a
  // lone CR LF becomes the empty value.
  if (op == INI_SET && sval && !ini_goodvalue(sval)) {
    try {
      for (const char* p = sval; *p; ++p)
        if (*p != '\r' && *p != '\n') oneline += *p;
    } catch (const std::bad_alloc&) {
      set_error("");
      return INI_ENOMEM;
    }
    sval = oneline.c_str();
  }
  std::string err;
  beforerewrite();
  int rc = ini_change(filename_.c_str(), header_, op, key, sval ? sval : "", err);
  if (rc != INI_OK && rc != INI_ENOSECTION && rc != INI_ENOKEY) set_error(err);
  return rc;
}

// ---------------------------------------------------------------------------------------
// Base64

// The store's pair keeps its own signatures (callers hold const text) and its reading of a
// lone last character, which values stored over the years depend on.
char* registry::uuencode(const char* data, size_t count) {
  // The foundation's encoder only reads the bytes; its signature predates const.
  return ::uuencode(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), count);
}

// Inside the class the plain name finds this member, so getcrypt decodes with the lenient ending.
char* registry::uudecode(const char* text, char*& out, size_t& length, bool allocate) {
  return ::uudecode(text, out, length, allocate, base64_tail::lenient);
}
