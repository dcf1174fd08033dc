#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/registry.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

const int kUnlockedChecks = 3;

// One lock over every whole save, every default and every commit of a write, so a write never
// commits half of a save. A write's validation runs outside it (it may wait seconds on a
// database or a directory while pages that draw settings need this lock); the commit then
// goes in only when the pending set is still what the validation checked. Recursive: a
// validation callback may itself read through widgets or store defaults.
std::recursive_mutex& savelock() {
  static std::recursive_mutex m;
  return m;
}

// Held by a write from the start of its validation to its commit: a reset in between would
// drop what is being validated, and the write would commit another set than the one it
// checked. Taken before savelock, never after it.
std::mutex& writelock() {
  static std::mutex m;
  return m;
}

struct nocase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Decimal value of a bit field's suffix; text that is no number counts 0.
long long bitvalue(const char* text) {
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  return end == text ? 0 : n;
}

// Adds one bit value to a sum; posted values are arbitrary, so the sum stops at the ends of
// the range instead of overflowing.
void addbit(long long& sum, long long bit) {
  if (__builtin_add_overflow(sum, bit, &sum)) sum = bit < 0 ? LLONG_MIN : LLONG_MAX;
}

// Whether a field is the administrator password: its key (before any suffix the save
// understands), read as the settings file's readers read it, is "WCPassword" in any case.
bool ispasswordkey(const char* name) {
  const char* key = name + strspn(name, " \t");
  size_t length = strcspn(key, "!~");
  while (length > 0 && (key[length - 1] == ' ' || key[length - 1] == '\t')) length--;
  return length == 10 && strncasecmp(key, "WCPassword", length) == 0;
}

// Whether a key could be read back as another one: readers of the settings file trim blanks
// and tabs around a key and stop at control characters. A blank inside a key is kept (a
// connection group's name may hold one).
bool unstorablekey(const char* name) {
  const size_t length = strlen(name);
  if (length > 0 && (name[0] == ' ' || name[length - 1] == ' ')) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++)
    if (*p < ' ' || *p == 0x7f) return true;
  return false;
}

// The fields that steer the save itself, never a setting.
bool isformfield(const char* name) { return strcasecmp(name, "savetype") == 0; }

#if WITH_ENCMGR
int save_encmgr(wc_config* config) {
  http_request* req = config->request;
  const char* data = wc_formvalue(req, "encdata");
  if (data == nullptr) return -1;
  if (strcasecmp(data, "NOCHANGE") == 0 || strlen(data) <= 3) return -1;
  const char* option = wc_formvalue(req, "encoption");
  if (option == nullptr) return -1;
  registry* cm = config->regcm;
  CONTRACT(cm != nullptr);
  if (atoi(option) == 3) {
    cm->del("EKey");
    return cm->set("EKFile", data) == 0 ? 0 : -1;
  }
  cm->del("EKFile");
  return cm->setcrypt("EKey", data) == 0 ? 0 : -1;
}
#endif

}  // namespace

int wc_save(wc_config* config) {
  WC_CONTRACT_CONFIG();
  http_request* req = config->request;
  std::lock_guard<std::recursive_mutex> hold(savelock());
  const char* savetype = wc_formvalue(req, "savetype");
  registry* target = config->reg;
  if (savetype != nullptr && strcmp(savetype, "regcm") == 0) target = config->regcm;
#if WITH_ENCMGR
  if (savetype != nullptr && strcmp(savetype, "encmgr") == 0) return save_encmgr(config);
#endif
  CONTRACT(target != nullptr);

  aaContext* form = wc_formtable(req);
  if (form == nullptr) return 0;
  // A key that could be stored as another is refused before anything is stored.
  bool refused = false;
  aa_first(form, nullptr);
  for (char* name; !refused && (name = aa_next(form, nullptr)) != nullptr;)
    refused = !ispasswordkey(name) && unstorablekey(name);
  aa_done(form);
  if (refused) return -1;
  std::map<std::string, long long, nocase> sums;
  void* v = nullptr;
  aa_first(form, nullptr);
  for (char* name; (name = aa_next(form, &v)) != nullptr;) {
    const char* value = static_cast<const char*>(v);
    // The administrator password changes only through the password pages, which confirm it,
    // apply its rules and store it hashed: no field whose key reads as that one, whatever
    // suffix it carries, reaches any other handling.
    if (ispasswordkey(name) || isformfield(name)) continue;
    if (value != nullptr && strcmp(value, "NOCHANGE") == 0) continue;
    if (const char* bang = strchr(name, '!')) {
      addbit(sums[std::string(name, static_cast<size_t>(bang - name))], bitvalue(bang + 1));
      continue;
    }
    if (strchr(name, '~') != nullptr) continue;
    std::string typefield = std::string(name) + "~type";
    const char* type = wc_formvalue(req, typefield.c_str());
    if (type != nullptr && strcmp(type, "pw") == 0)
      target->setcrypt(name, value);
    else
      target->set(name, value);
  }
  aa_done(form);
  for (const auto& s : sums) target->set(s.first.c_str(), s.second);
  return 0;
}

int wc_check_write(wc_config* config) { return wc_check_write(config, nullptr); }

int wc_check_write(wc_config* config, std::vector<std::string>* written) {
  WC_CONTRACT_CONFIG();
  webconfigs* wc = wc_framework(config->request);
  registry* reg = config->reg;
  std::lock_guard<std::mutex> writing(writelock());
  for (int attempt = 1;; attempt++) {
    // Saves that keep changing the pending set under a validation would hold the write off
    // for ever: after a few tries the validation holds the lock that saves take.
    std::unique_lock<std::recursive_mutex> hold(savelock(), std::defer_lock);
    if (attempt > kUnlockedChecks) hold.lock();
    unsigned long long version = reg->trans_version();
    if (wc != nullptr && wc->validate != nullptr) wc->validate(config);  // throws to refuse
    if (!hold.owns_lock()) hold.lock();
    // What the commit writes: the set validated, when it is still at that version.
    std::vector<std::string> keys;
    if (written != nullptr && reg->trans_version() == version) keys = reg->trans_keys();
    // The next pending set opens in the same step as the commit: in between, a set would go
    // straight into the file, unchecked. A failed commit leaves its keys pending instead.
    int rc = reg->trans_commit_reopen(version);
    if (rc == REG_CHANGED) continue;  // changed while it was checked: check it again
    if (rc == 0 && written != nullptr) *written = std::move(keys);
    return rc;
  }
}

std::unique_lock<std::recursive_mutex> wc_storehold() {
  return std::unique_lock<std::recursive_mutex>(savelock());
}

int wc_default(wc_config* config, const char* key, const char* value) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr && value != nullptr);
  std::lock_guard<std::recursive_mutex> hold(savelock());
  char* current = nullptr;
  if (config->reg->get(key, current) != 0) config->reg->set(key, value);
  registry::free(current);
  return 0;
}

int wc_default(wc_config* config, const char* key, int value) {
  WC_CONTRACT_CONFIG();
  CONTRACT(key != nullptr);
  std::lock_guard<std::recursive_mutex> hold(savelock());
  char* current = nullptr;
  if (config->reg->get(key, current) != 0) config->reg->set(key, value);
  registry::free(current);
  return 0;
}

int wc_reset(wc_config* config) {
  WC_CONTRACT_CONFIG();
  std::unique_lock<std::mutex> writing(writelock(), std::try_to_lock);
  if (!writing.owns_lock()) return -1;
  std::lock_guard<std::recursive_mutex> hold(savelock());
  config->reg->trans_rollback();
  return 0;
}

int wc_discard(wc_config* config) {
  WC_CONTRACT_CONFIG();
  std::unique_lock<std::mutex> writing(writelock(), std::try_to_lock);
  if (!writing.owns_lock()) return -1;
  std::lock_guard<std::recursive_mutex> hold(savelock());  // never between a save's keys
  return config->reg->trans_begin() == REG_OK ? 0 : -2;
}
