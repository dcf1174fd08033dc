// The key check against the RADIUS server's database, apart from the format code so that the
// format stays usable without a database.
#include <cstring>
#include <string>

#include "foundation/contract.h"
#include "velmoor/encryption.h"

namespace {

const char kConfigQuery[] =
    "SELECT ConfigID,NumValue,Data FROM Configs WHERE ConfigID IN (220,221,222)";

// Rows of the table Configs.
enum { CONFIG_VERIFIER = 220, CONFIG_INUSE_1 = 221, CONFIG_INUSE_2 = 222 };

}  // namespace

int encryption::dbcheck(dbpool::query* q, bool& inuse221, bool& inuse222) {
  CONTRACT(q != nullptr);
  inuse221 = inuse222 = false;
  // A table held locked by another session must not hold up the caller (the write page): the
  // read gets the login time-out as its own unless the caller gave one, and a time-out comes back
  // as a failure with the database's text.
  struct timeoutscope {
    dbpool::query* q;
    int before;
    ~timeoutscope() { q->setTimeout(before); }
  } scope{q, q->timeout()};
  if (q->timeout() <= 0) q->setTimeout(q->dp->getlogintimeout());
  auto fail = [&](int code) {
    inuse221 = inuse222 = false;
    return code;
  };
  if (!q->exec(kConfigQuery)) return fail(DB_FAILED);
  if (q->bindInt("ConfigID") != 0 || q->bindInt("NumValue") != 0 || q->bindChar("Data") != 0)
    return fail(DB_FAILED);

  std::string verifier;  // absent: the empty text, which never passes
  int rc = SQL_SUCCESS;
  while (q->fetch(rc)) {
    const int id = q->getInt0("ConfigID");
    const int value = q->getInt0("NumValue");
    if (id == CONFIG_INUSE_1 && value > 0) inuse221 = true;
    if (id == CONFIG_INUSE_2 && value > 0) inuse222 = true;
    if (id == CONFIG_VERIFIER) {
      const char* data = q->get("Data");
      if (data != nullptr && std::strlen(data) <= kMaxVerifier) verifier = data;
    }
  }
  if (rc != SQL_NO_DATA) return fail(DB_FAILED);
  if ((inuse221 || inuse222) && checkkey(verifier.c_str()) != OK) return fail(DAMAGED);
  return OK;
}
