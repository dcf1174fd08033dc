// The web-service page: other programs run one request per call with the server's key and
// read the outcome as URL-encoded fields.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/webtext.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvpages.h"
#include "tarvix/tvvalue.h"
#include "web/httpd.h"
#include "web/webconfig.h"

namespace {

// These numbers go out in the "retcode" field. The page handler's own result differs for errors
// only: WS_ERROR (3) is returned as -1.
enum : int { WS_ACK = 0, WS_NAK = 1, WS_TIMEOUT = 2, WS_ERROR = 3 };

// Key and value are both copied, so callers may pass temporaries such as setfieldf's local buffer.
// Setting a name again replaces its earlier value.
void setfield(aaContext* table, const char* name, const char* value) {
  aa_set(table, name, value, AA_COPYKEY | AA_COPYVAL);
}

void setfieldf(aaContext* table, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void setfieldf(aaContext* table, const char* name, const char* format, ...) {
  // Longer texts are cut to 511 characters; the messages limit the names they quote to 64
  // characters with "%.64s", so they fit.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  setfield(table, name, buf);
}

// Every byte of both texts is looked at whatever the first difference, so the time taken
// tells a caller nothing about how much of a guessed key was right.
bool same_key(const char* stored, const char* given) {
  size_t a = strlen(stored), b = strlen(given);
  size_t n = a > b ? a : b;
  // Differences are collected with OR and never cleared: "abcd" against "abxd" leaves 0x1b from
  // the third byte, whatever follows. The shorter text counts as zero bytes past its end.
  unsigned char diff = a == b ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char x = i < a ? static_cast<unsigned char>(stored[i]) : 0;
    unsigned char y = i < b ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

const char* formtext(aaContext* form, const char* key) {
  return form ? static_cast<const char*>(aa_get(form, key)) : nullptr;
}

// The checks and the request; returns the retcode with "msg" and the reply fields set.
int serve(wc_config* config, tarvix* app, aaContext* out) {
  aaContext* form = wc_formtable(config->request);
  const char* authkey = formtext(form, "authkey");
  const char* server = nullptr;
  // The server may come under four field names. The first one present wins in this order, so
  // "server" overrides "host" when both are posted.
  for (const char* key : {"server", "ip", "hostname", "host"})
    if ((server = formtext(form, key)) != nullptr) break;
  const char* profname = formtext(form, "profile");
  const char* login = formtext(form, "login");
  const char* password = formtext(form, "password");
  // The comma operator sets the message first and then yields the retcode as the value returned.
  if (server == nullptr) return setfield(out, "msg", "server required"), WS_ERROR;
  if (profname == nullptr) return setfield(out, "msg", "profile required"), WS_ERROR;
  if (authkey == nullptr) return setfield(out, "msg", "authkey required"), WS_ERROR;
  {
    // The entry found is used under the lock only. The lock goes at the end of this block, so the
    // exchange with the server does not hold up other users of the table; the server is passed on
    // by name.
    std::lock_guard<std::mutex> hold(app->servers_lock);
    const server_entry* s = app->servers.find(server);
    if (s == nullptr)
      return setfieldf(out, "msg", "server '%.64s' is not configured", server), WS_ERROR;
    // Must come before the comparison: an empty stored key would otherwise equal an empty posted
    // one.
    if (s->authkey[0] == '\0')
      return setfieldf(out, "msg", "server '%.64s' has no WS authkey configured", server), WS_ERROR;
    if (!same_key(s->authkey, authkey))
      return setfieldf(out, "msg", "invalid authkey for server '%.64s'", server), WS_ERROR;
  }
  // Copied out of the profile while its lock is held, because the pointer must not be used after
  // the block ends.
  unsigned int role, method;
  {
    std::lock_guard<std::mutex> hold(app->profiles_lock);
    const profile* p = app->profiles.find(profname);
    if (p == nullptr)
      return setfieldf(out, "msg", "profile '%.64s' is not configured", profname), WS_ERROR;
    // Disconnect and CoA requests may go without a login, in which case a null login is passed on.
    // A password is demanded for authentication alone.
    if ((p->role == PROFILE_ROLE_AUTH || p->role == PROFILE_ROLE_ACCT) && login == nullptr)
      return setfield(out, "msg", "login required"), WS_ERROR;
    if (p->role == PROFILE_ROLE_AUTH && password == nullptr)
      return setfield(out, "msg", "password required"), WS_ERROR;
    role = p->role;
    method = p->authmethod;
  }
  // Built from the profile and the posted form. This pointer keeps ownership: the calls below
  // borrow the list, and it is freed on every return.
  std::unique_ptr<VALUE_PAIR, void (*)(VALUE_PAIR*)> list(app->profile2vp(profname, form), vp_free);
  RA_RESPONSE* response = nullptr;
  switch (role) {
    case PROFILE_ROLE_AUTH:
      response = app->rc->auth(server, login, password, static_cast<int>(method), list.get());
      break;
    case PROFILE_ROLE_ACCT: response = app->rc->acct(server, login, list.get()); break;
    case PROFILE_ROLE_DISCONNECT: response = app->rc->disconnect(server, login, list.get()); break;
    case PROFILE_ROLE_COA: response = app->rc->coa(server, login, list.get()); break;
    default:
      setfieldf(out, "msg", "profile '%.64s' has an unrecognized role (%d)", profname,
                static_cast<int>(role));
      return WS_ERROR;
  }
  if (response == nullptr)
    return setfield(out, "msg", "out of memory obtaining AAA response"), WS_ERROR;
  // Releases the response on each path below. The fields in `out` are copies, so they outlive it.
  std::unique_ptr<RA_RESPONSE, void (*)(RA_RESPONSE*)> hold(response, radclient::noresponse);
  switch (response->result) {
    case RA_RESULT_ACCEPT:
      setfieldf(out, "resptime", "%" PRIu32, response->elapsed);
      setfield(out, "msg", "ACK");
      vp2aa(app, response->reply, out);
      return WS_ACK;
    case RA_RESULT_REJECT:
      setfieldf(out, "resptime", "%" PRIu32, response->elapsed);
      // A reject without a text of its own, null or empty, is reported as "NAK".
      setfield(out, "msg", response->message && response->message[0] ? response->message : "NAK");
      vp2aa(app, response->reply, out);
      return WS_NAK;
    // With no answer from the server there is no response time and no attribute to report, so
    // "msg" is the only field set here.
    case RA_RESULT_NORESPONSE: setfield(out, "msg", "TIMEOUT"); return WS_TIMEOUT;
    default:
      setfield(out, "msg", response->message && response->message[0] ? response->message : "ERROR");
      return WS_ERROR;
  }
}

}  // namespace

int vp2aa(tarvix* app, VALUE_PAIR* list, aaContext* table) {
  CONTRACT(app != nullptr && table != nullptr);
  for (VALUE_PAIR* vp = list; vp != nullptr; vp = vp->next) {
    // A list built here rather than decoded carries no names: the dictionary's is taken.
    if (vp->name == nullptr) {
      // The name is duplicated because the next step edits it in place, which must not touch the
      // dictionary's entry. An attribute the dictionary does not know is left out.
      const DICT_ATTR* da = app->rc->dict_getbyid(vp->vendor, vp->attribute);
      if (da == nullptr || (vp->name = strdup(da->name)) == nullptr) continue;
    }
    // Compacts the name within its own buffer: the write position never passes the read position,
    // so "Reply-Message" becomes "ReplyMessage" without another allocation.
    char* w = vp->name;
    for (const char* r = vp->name; *r; r++)
      if (*r != '-') *w++ = *r;
    *w = '\0';
    std::string text;
    if (vp->type == DICT_TYPE_COMBOIP) continue;  // callers read these as typed addresses only
    // The display type, not the stored type, chooses the form of the text.
    switch (tv_display_type(vp)) {
      case DICT_TYPE_STRING:
      case DICT_TYPE_TUNNELPW:
      case DICT_TYPE_TAG_STRING:
      case DICT_TYPE_TAG_TUNNELPW: text = vp->data ? vp->data : ""; break;
      case DICT_TYPE_OCTETS:
      case DICT_TYPE_ABINARY: {
        // A reassembled value can be longer than any fixed room: the text grows with it.
        char hex[4];
        // Runs by size rather than to a terminator, since octets may contain zero bytes. The cast
        // keeps a byte such as 0xff from being sign-extended and printed as ffffffff.
        for (int i = 0; vp->data && i < vp->size; i++) {
          snprintf(hex, sizeof hex, "%2.2x ", static_cast<unsigned char>(vp->data[i]));
          text += hex;
        }
        break;
      }
      default:
        // An attribute that has no text form is skipped and gets no field, unlike a string without
        // data, which gets an empty one.
        if (!tv_value_text(app, vp, text)) continue;
    }
    setfield(table, vp->name, text.c_str());
  }
  return 0;
}

int tarvix_reply(wc_config* config, aaContext* table) {
  int result = 0;
  bool first = true;
  void* value = nullptr;
  aa_first(table, nullptr);
  // `first` is cleared in the loop's step, so it also happens after a `continue`: a pair whose
  // encoding failed is still followed by "&".
  for (char* key; (key = aa_next(table, &value)) != nullptr; first = false) {
    if (!first) wc_puts(config, "&");
    wc_puts(config, key);
    wc_puts(config, "=");
    char* encoded = urlencode(static_cast<const char*>(value));
    if (encoded == nullptr) {
      // The name and "=" are already written, so the field stays in the reply with an empty value
      // and the remaining pairs still follow.
      result = -1;
      continue;
    }
    wc_puts(config, encoded);
    ::free(encoded);
  }
  aa_done(table);
  return result;
}

int tarvix_request(wc_config* config) {
  aa_ptr out(aa_new(AA_NOCASE));
  if (!out) return -1;
  tarvix* app = tarvix_context(config);
  int retcode = WS_ERROR;
  if (app == nullptr)
    setfield(out.get(), "msg", "tarvix not yet started");
  else
    retcode = serve(config, app, out.get());
  // Set after serve has added the reply attributes, so an attribute of the same name cannot
  // replace the real outcome.
  setfieldf(out.get(), "retcode", "%d", retcode);
  int rc = tarvix_reply(config, out.get());
  // A field that could not be encoded makes the result -1 even if the request was accepted and the
  // body says retcode=0.
  if (rc != 0) return -1;
  return retcode == WS_ERROR ? -1 : retcode;
}
