// The command-line driver: the argument forms, the built-in request, user lists and packet
// files (checked before anything is sent), the run's counters and progress lines, and the
// printing of attribute lists.
#include "tarvix/cli.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/files.h"
#include "foundation/netaddr.h"
#include "foundation/parsers.h"
#include "foundation/product.h"
#include "foundation/registry.h"
#include "foundation/timeutil.h"
#include "radclient/packet_internal.h"
#include "tarvix/dateformat.h"
#include "tarvix/ftable.h"
#include "tarvix/tarvix.h"

namespace {

// Standard attributes of the built-in request.
enum : int {
  ATTR_NAS_IP_ADDRESS = 4,
  ATTR_NAS_PORT = 5,
  ATTR_CALLING_STATION_ID = 31,
  ATTR_NAS_IDENTIFIER = 32,
  ATTR_ACCT_STATUS_TYPE = 40,
  ATTR_ACCT_SESSION_ID = 44,
  ATTR_ACCT_SESSION_TIME = 46,
  ATTR_EAP_MESSAGE = 79,
};
enum : int { ACCT_STATUS_START = 1, ACCT_STATUS_STOP = 2 };
enum : int {
  VENDOR_MICROSOFT = 311,
  MS_CHAP_RESPONSE = 1,
  MS_CHAP_CHALLENGE = 11,
  MS_CHAP2_RESPONSE = 25
};

constexpr size_t USERLIST_LINE_MAX = 4095;
constexpr size_t USERLIST_FIELD_MAX = 255;

struct heap_deleter {
  void operator()(void* p) const { registry::free(p); }
};
using heap_text = std::unique_ptr<char, heap_deleter>;

struct vp_deleter {
  void operator()(VALUE_PAIR* vp) const { vp_free(vp); }
};
using list_ptr = std::unique_ptr<VALUE_PAIR, vp_deleter>;

struct response_deleter {
  void operator()(RA_RESPONSE* r) const { radclient::noresponse(r); }
};
using response_ptr = std::unique_ptr<RA_RESPONSE, response_deleter>;

const char* option(aaContext* opts, const char* key) {
  return static_cast<const char*>(aa_get(opts, key));
}

// A setting's text, or null when it is blank or missing.
heap_text setting(registry* settings, const char* key) {
  char* value = nullptr;
  if (settings->get(key, value) != 0) return heap_text();
  return heap_text(value);
}

const char* or_na(const char* text) { return text && *text ? text : "N/A"; }
const char* or_null(const char* text) { return text && *text ? text : nullptr; }

// A run that no configured server can take is a set-up error, told on one line before
// anything is sent: the engine's own answer would count as a failed test.
bool server_missing(tarvix* app, int role, const char* server) {
  radclient* rc = app->rc;
  std::shared_lock<writer_first_lock> hold(rc->server_lock);
  if (rc->server_pick(role, server)) return false;
  constexpr int any_role = RA_ROLE_AUTH | RA_ROLE_ACCT | RA_ROLE_DISCONNECT | RA_ROLE_COA;
  if (!server)
    fprintf(stderr, "No servers with %s %s role found\n", ra_role_article(role),
            ra_role_name(role));
  else if (const char* why = rc->server_unresolved(server))
    fprintf(stderr, "Server name %s does not resolve: %s\n", server, why);
  else if (!rc->server_pick(any_role, server))
    fprintf(stderr, "Unknown server name: %s\n", server);
  else
    fprintf(stderr, "Server %s has no %s role\n", server, ra_role_name(role));
  return true;
}

// ---- the run's counters and its progress lines ---------------------------------------------

struct run_state {
  long count = 1;
  long sent = 0;
  long good = 0;
  long bad = 0;
  long timeouts = 0;
  long sum = 0;  // milliseconds of all responses
  long last = 0;
  const char* status = "";
  uint32_t lastline = 0;  // mstime at the previous progress line
  long step = 0;
  int userwidth = 0;
  bool delimited = false;
  std::set<std::string> reasons;  // told so far in a series

  long average() const { return good + bad ? sum / (good + bad) : 0; }

  // Every request of a run is counted: an answer that cannot be trusted (another secret, a
  // broken packet) and an engine error are failures like a reject, not nothing.
  void count_response(const RA_RESPONSE* r) {
    last = r ? static_cast<long>(r->elapsed) : 0;
    sum += last;
    switch (r ? r->result : RA_RESULT_ERROR) {
      case RA_RESULT_ACCEPT:
        good++;
        status = "ACK";
        break;
      case RA_RESULT_REJECT:
        bad++;
        status = "NAK";
        break;
      case RA_RESULT_NORESPONSE:
        timeouts++;
        status = "T/O";
        break;
      default:
        bad++;
        status = "ERR";
        break;
    }
  }

  // A series tells each reason once, when it first comes, so that a run of a thousand
  // failures says why without a thousand lines. Tab-delimited output stays machine-readable:
  // there the reasons go to standard error.
  void tell_reason(const RA_RESPONSE* r) {
    const char* why = !r ? "Out of memory" : r->message ? r->message : "";
    if (!*why || !reasons.insert(why).second) return;
    FILE* to = delimited ? stderr : stdout;
    fprintf(to, "Message: %s\n", why);
    fflush(to);
  }

  // After each request; `listed` is set when a user list as long as the count runs.
  void progress(bool listed, const char* user) {
    const long answered = good + bad;
    if (!listed && !(answered >= 1 && answered != count && (count <= 9 || sent % step == 0)))
      return;
    const uint32_t now = mstime();
    const int since = static_cast<int>(now - lastline);
    lastline = now;
    if (delimited) {
      if (sent == step) printf("Sent\tGood\tBad\tTO\tOut\tAvg\tLast\n");
      printf("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%d\n", sent, good, bad, timeouts, 0L, average(), since);
    } else if (listed) {
      if (sent == 1) printf("Sent\t%*s\tStatus\tTime\n", userwidth, "User");
      printf("%ld\t%*s\t%s\t%ldms\n", sent, userwidth, user, status, last);
    } else {
      printf("Sent: %ld  Good: %ld  Bad: %ld  T/O:%ld  Out: %ld  Avg: %ld  Last:%d\n", sent, good,
             bad, timeouts, 0L, average(), since);
    }
    fflush(stdout);
  }

  void totals() const {
    if (delimited)
      printf("\nGood\tBad\tTO\tAvg\n%ld\t%ld\t%ld\t%ld\n\n", good, bad, timeouts, average());
    else
      printf("\n\nGood: %ld  Bad: %ld  T/O: %ld  Avg: %ld\n", good, bad, timeouts, average());
    fflush(stdout);
  }

  bool passed() const { return sent > 0 && good == sent; }
};

// The reply of a single request: its message and attributes. A packet file's run always has
// its message line (the decoder left nothing to say: a file it complains about is not sent).
void print_single(tarvix* app, const RA_RESPONSE* r, const char* server, bool named, bool packet) {
  printf("\n");
  if (named) printf("RESPONSE from %s:\n", or_na(server));
  const char* message = r && r->message ? r->message : "";
  if (packet || *message) printf("Message: %s\n\n", message);
  if (r) print_vp(app, r->reply);
  fflush(stdout);
}

// ---- built-in attributes --------------------------------------------------------------------

enum class acct_rows { none, start, stop };

VALUE_PAIR* builtin_list(radclient* rc, acct_rows rows, long index) {
  VALUE_PAIR* list = nullptr;
  rc->vp_append(list, 0, ATTR_NAS_IP_ADDRESS, "127.0.0.1");
  rc->vp_append(list, 0, ATTR_NAS_IDENTIFIER, "Localhost");
  rc->vp_append_num(list, 0, ATTR_NAS_PORT, 0);
  rc->vp_append(list, 0, ATTR_CALLING_STATION_ID, "1115551212");
  if (rows == acct_rows::none) return list;
  rc->vp_append_num(list, 0, ATTR_ACCT_STATUS_TYPE,
                    rows == acct_rows::start ? ACCT_STATUS_START : ACCT_STATUS_STOP);
  rc->vp_append_num(list, 0, ATTR_ACCT_SESSION_TIME, 180);
  // The letters come from four draws; the last draw gives the capital, the first the final
  // small letter.
  int draws[4];
  for (int& d : draws) d = rand();
  char id[64];
  snprintf(id, sizeof id, "%d%c%d%c%c%c", static_cast<int>(time(nullptr)), 'A' + draws[3] % 26,
           static_cast<int>(index % 100), 'a' + draws[2] % 26, 'a' + draws[1] % 26,
           'a' + draws[0] % 26);
  rc->vp_append(list, 0, ATTR_ACCT_SESSION_ID, id);
  return list;
}

// The request's user name and credentials are the command line's, and the engine writes them
// itself: a list's own (a captured packet's, a profile's) would make a second User-Name or a
// second password beside them.
void drop_credentials(list_ptr& list, bool user, bool access) {
  VALUE_PAIR* head = list.release();
  for (VALUE_PAIR** link = &head; *link;) {
    VALUE_PAIR* vp = *link;
    const int a = vp->attribute;
    const bool credential = a == radpacket::attr_user_password ||
                            a == radpacket::attr_chap_password ||
                            a == radpacket::attr_chap_challenge;
    if (vp->vendor == 0 && ((user && a == radpacket::attr_user_name) || (access && credential))) {
      *link = vp->next;
      vp->next = nullptr;
      vp_free(vp);
    } else {
      link = &vp->next;
    }
  }
  list.reset(head);
}

// ---- the named-option form ------------------------------------------------------------------

int run_named(tarvix* app, registry* settings, aaContext* opts, const char* profname,
              unsigned int role, unsigned int authmethod) {
  heap_text defserver;
  const char* server = or_null(option(opts, "server"));
  if (!server) {
    defserver = setting(settings, "tvdefaultserver");
    server = defserver.get();
  }
  const char* login = option(opts, "login");
  if (!login) login = option(opts, "username");
  if (!login) login = option(opts, "user");
  const char* password = option(opts, "password");
  if (!password) password = option(opts, "pass");

  const bool known_role = role == PROFILE_ROLE_AUTH || role == PROFILE_ROLE_ACCT ||
                          role == PROFILE_ROLE_DISCONNECT || role == PROFILE_ROLE_COA;
  if (known_role && server_missing(app, static_cast<int>(role), server)) return CLI_ERROR;
  list_ptr list(app->profile2vp(profname, opts));
  if (!list && (role == PROFILE_ROLE_AUTH || role == PROFILE_ROLE_ACCT))
    list.reset(builtin_list(app->rc, acct_rows::none, 0));
  drop_credentials(list, login != nullptr, role == PROFILE_ROLE_AUTH);
  printf("REQUEST (%s) to %s for user %s:\n", or_na(profname), or_na(server), or_na(login));
  print_vp(app, list.get());
  fflush(stdout);

  radclient* rc = app->rc;
  response_ptr r;
  switch (role) {
    case PROFILE_ROLE_AUTH:
      r.reset(rc->auth(server, login, password ? password : "", static_cast<int>(authmethod),
                       list.get()));
      break;
    case PROFILE_ROLE_ACCT: r.reset(rc->acct(server, login, list.get())); break;
    case PROFILE_ROLE_DISCONNECT: r.reset(rc->disconnect(server, login, list.get())); break;
    case PROFILE_ROLE_COA: r.reset(rc->coa(server, login, list.get())); break;
    default:
      printf("Unknown profile role type: %d\n", static_cast<int>(role));
      fflush(stdout);
      return CLI_ERROR;
  }
  run_state s;
  s.sent = 1;
  s.count_response(r.get());
  print_single(app, r.get(), server, true, false);
  s.totals();
  return s.passed() ? CLI_PASSED : CLI_FAILED;
}

// ---- the positional form --------------------------------------------------------------------

struct list_user {
  std::string name;
  std::string password;
};

// 0 with the entries (possibly none), or -1 when the file cannot be opened.
int read_userlist(const char* path, std::vector<list_user>& users) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[USERLIST_LINE_MAX + 1];
  bool continued = false;  // the rest of a line longer than the buffer
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    const bool skip = continued;
    continued = !whole && !feof(f);
    if (skip || continued) continue;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n > USERLIST_FIELD_MAX) continue;
    const char* blanks = " \t";
    char* save = nullptr;
    char* user = strtok_r(line, blanks, &save);
    char* pass = user ? strtok_r(nullptr, blanks, &save) : nullptr;
    if (user && pass) users.push_back({user, pass});
  }
  fclose(f);
  return 0;
}

bool dotted_ipv4(const char* text) {
  in_addr a;
  return strchr(text, '.') && inet_pton(AF_INET, text, &a) == 1;
}

// Where the password stands: after the server address and the user name, one further on
// with "delimited" (the usage text puts it first). The word after "userlist" or "file" is
// that keyword's file.
int password_position(int argc, char** argv) {
  const int first = dotted_ipv4(argv[1]) ? 2 : 1;
  bool delimited = false;
  for (int i = first; i < argc; i++) {
    if (strcasecmp(argv[i], "userlist") == 0 || strcasecmp(argv[i], "file") == 0)
      i++;
    else if (strcasecmp(argv[i], "delimited") == 0)
      delimited = true;
  }
  return first + (delimited ? 1 : 0) + 1;
}

struct positional {
  int first = 1;  // index of the first word after the server address
  const char* server_arg = nullptr;
  bool pap = false, chap = false, start = false, stop = false, delimited = false;
  const char* userlist_file = nullptr;
  std::vector<list_user> users;
  bool packet = false;
  list_ptr packet_list;
};

// ---- packet files ------------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool alnum(char c) { return hex_digit(c) >= 0 || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z'); }

// The dump's bytes, paired as the decoder pairs them (two letters or digits in a row make a
// byte, anything else separates). The decoder would read a pair that is no hexadecimal number,
// or a lone last digit, as a zero byte or nothing: here they are faults, with their place.
bool dump_bytes(const char* text, std::vector<unsigned char>& bytes, std::string& why) {
  for (const char* p = text; *p;) {
    if (!alnum(*p)) {
      ++p;
      continue;
    }
    const size_t at = static_cast<size_t>(p - text) + 1;
    if (!p[1] || !alnum(p[1]) || hex_digit(p[0]) < 0 || hex_digit(p[1]) < 0) {
      const std::string pair(p, p[1] && alnum(p[1]) ? 2 : 1);
      why = "'" + pair + "' at character " + std::to_string(at) + " is no hexadecimal byte";
      return false;
    }
    bytes.push_back(static_cast<unsigned char>(hex_digit(p[0]) << 4 | hex_digit(p[1])));
    p += 2;
  }
  return true;
}

// Where whole attributes of one type byte and one length byte, from `at` to `end`, leave a
// single byte over (which the decoder passes over without a word), or `end` when they do not.
// Broken framing is left to the decoder, which names it.
size_t stray_byte(const std::vector<unsigned char>& bytes, size_t at, size_t end) {
  while (at + 2 <= end) {
    const size_t len = bytes[at + 1];
    if (len < 2 || at + len > end) return end;
    at += len;
  }
  return at + 1 == end ? at : end;
}

std::string stray_text(unsigned char byte, const std::string& after) {
  char hex[3];
  snprintf(hex, sizeof hex, "%02x", byte);
  return std::string("the byte ") + hex + " after the last attribute" + after +
         " makes no attribute";
}

// A Vendor-Specific attribute of the common layout that holds nothing, or leaves a byte over;
// empty when it is whole (other layouts are the decoder's to judge).
std::string vendor_fault(const std::vector<unsigned char>& bytes, size_t at, size_t len) {
  constexpr size_t vendor_header = 6;  // type, length, vendor id
  if (bytes[at] != radpacket::attr_vendor_specific || len < vendor_header) return "";
  uint32_t id = 0;
  for (size_t i = 2; i < vendor_header; i++) id = id << 8 | bytes[at + i];
  const int vendor = static_cast<int>(id);
  if (vendor == radpacket::vendor_usr || vendor == radpacket::vendor_wimax ||
      radpacket::two_byte_type_vendor(vendor))
    return "";
  const std::string of = " of vendor " + std::to_string(id);
  if (len == vendor_header) return "the Vendor-Specific attribute" + of + " holds no attribute";
  const size_t stray = stray_byte(bytes, at + vendor_header, at + len);
  return stray == at + len ? "" : stray_text(bytes[stray], of);
}

// What the decoder would pass over without a word: a single byte after the last attribute,
// at the top or inside a Vendor-Specific attribute, or an empty Vendor-Specific attribute.
std::string unseen_fault(const std::vector<unsigned char>& bytes) {
  const size_t stray = stray_byte(bytes, 0, bytes.size());
  if (stray != bytes.size()) return stray_text(bytes[stray], "");
  for (size_t at = 0; at + 2 <= bytes.size();) {
    const size_t len = bytes[at + 1];
    if (len < 2 || at + len > bytes.size()) break;
    const std::string why = vendor_fault(bytes, at, len);
    if (!why.empty()) return why;
    at += len;
  }
  return "";
}

// A captured Message-Authenticator was made with a secret the dump does not hold, and every
// request is signed anew: it is left out before decoding, so that the decoder's complaint
// about it cannot hide one about a broken attribute.
void drop_message_authenticator(std::vector<unsigned char>& bytes) {
  for (size_t at = 0; at + 2 <= bytes.size();) {
    const size_t len = bytes[at + 1];
    if (len < 2 || at + len > bytes.size()) return;
    const auto first = bytes.begin() + static_cast<long>(at);
    if (bytes[at] == radpacket::attr_message_authenticator)
      bytes.erase(first, first + static_cast<long>(len));
    else
      at += len;
  }
}

// The dump's attributes made ready for the decoder; false with `why` set for a fault the
// decoder would not report.
bool top_level(std::vector<unsigned char>& bytes, std::string& why) {
  why = unseen_fault(bytes);
  if (!why.empty()) return false;
  drop_message_authenticator(bytes);
  return true;
}

// The decoded attributes, or none with `why` set when the decoder dropped or could not reach
// one of them.
VALUE_PAIR* decode_dump(radclient* rc, const std::vector<unsigned char>& bytes, std::string& why) {
  std::string hex;
  char pair[4];
  for (unsigned char b : bytes) {
    snprintf(pair, sizeof pair, "%02x ", b);
    hex += pair;
  }
  VALUE_PAIR* list = nullptr;
  char* message = nullptr;
  bool whole = false;
  rc->hex_decode(hex.c_str(), list, &message, &whole);
  std::unique_ptr<char, void (*)(void*)> own_message(message, ::free);
  if (whole && list && !(message && *message)) return list;
  vp_free(list);
  why = message && *message ? message : "it holds no attributes";
  return nullptr;
}

// The engine refuses to send an attribute it cannot encode (an empty value among them) and
// the run would only count an error: the same encoding, tried here, names it first.
bool encodable(radclient* rc, VALUE_PAIR* list, std::string& why) {
  std::vector<unsigned char> packet(radclient::packet_max, 0);
  int pos = radpacket::header_size;
  char message[256] = "";
  if (rc->radius_encode(list, "", nullptr, packet.data(), radclient::packet_max, &pos, message,
                        sizeof message) == 0)
    return true;
  why = *message ? message : "its attributes cannot be encoded";
  return false;
}

// A packet file as the list to send. It is sent as written or not at all: a file that cannot
// be read, is no clean hexadecimal dump, holds an attribute the decoder drops or one the
// engine would not send is a set-up error, told on one line.
bool read_packet(tarvix* app, const char* file, positional& p) {
  size_t size = 0;
  char* text = fileread(file, &size);
  if (!text) {
    fprintf(stderr, "Could not open packet file %s for read\n", file);
    return false;
  }
  std::vector<unsigned char> bytes;
  std::string why;
  // Text ends at a NUL byte: whatever followed would be left out unseen.
  const size_t nul = strlen(text);
  if (nul < size) why = "a NUL byte at character " + std::to_string(nul + 1) + " ends its text";
  const bool hex = nul == size && dump_bytes(text, bytes, why);
  free(text);
  if (hex && top_level(bytes, why)) p.packet_list.reset(decode_dump(app->rc, bytes, why));
  if (p.packet_list && encodable(app->rc, p.packet_list.get(), why)) return true;
  fprintf(stderr, "Packet file %s does not decode: %s\n", file, why.c_str());
  return false;
}

// The keyword scan: 0, or CLI_ERROR after a user-list or packet-file error.
int scan_keywords(int argc, char** argv, tarvix* app, positional& p) {
  if (dotted_ipv4(argv[1])) {
    p.server_arg = argv[1];
    p.first = 2;
  }
  for (int i = p.first; i < argc; i++) {
    const char* a = argv[i];
    if (strcasecmp(a, "userlist") == 0) {
      const char* file = i + 1 < argc ? argv[i + 1] : nullptr;
      std::vector<list_user> users;
      // Without its list the run would send the keyword and the file name as a user name and
      // a password.
      if (!file || read_userlist(file, users) != 0) {
        fprintf(stderr, "userlist could not open %s for read.\n", file ? file : "");
        return CLI_ERROR;
      }
      if (users.empty()) {
        fprintf(stderr, "userlist %s holds no line with a user name and a password.\n", file);
        return CLI_ERROR;
      }
      i++;
      p.userlist_file = file;
      p.users = std::move(users);
    } else if (strcasecmp(a, "delimited") == 0) {
      p.delimited = true;
    } else if (strcasecmp(a, "pap") == 0) {
      p.pap = true;
    } else if (strcasecmp(a, "chap") == 0) {
      p.chap = true;
    } else if (strcasecmp(a, "start") == 0) {
      p.start = true;
    } else if (strcasecmp(a, "stop") == 0) {
      p.stop = true;
    } else if (strcasecmp(a, "file") == 0 && i + 1 < argc) {
      if (!read_packet(app, argv[++i], p)) return CLI_ERROR;
      p.packet = true;
    }
  }
  if (!p.start && !p.stop && !p.pap && !p.chap) p.pap = true;
  return 0;
}

// The default profile of the run's kind; none for a packet given on the command line.
heap_text default_profile(registry* settings, const positional& p) {
  if (p.packet) return heap_text();
  if (p.pap || p.chap) return setting(settings, "tvdefaultprof");
  if (p.start) return setting(settings, "tvdefaultstart");
  if (p.stop) return setting(settings, "tvdefaultstop");
  return heap_text();
}

// What every request of a positional run shares.
struct request_plan {
  const char* server = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  const char* profname = nullptr;  // the default profile, when one is set
  acct_rows rows = acct_rows::none;
  bool listed = false;  // a user list gives each request's user and password
  size_t next_user = 0;
};

// The count: the last argument as a number, unless that is the password or below 1; then one
// request, or one per listed user.
long request_count(int argc, char** argv, int passpos, const positional& p) {
  long count = strtol(argv[argc - 1], nullptr, 10);
  if (count < 1 || argc - 1 == passpos)
    count = p.users.empty() ? 1 : static_cast<long>(p.users.size());
  return count;
}

// Request `index`: the packet file's list (the same for every request), else the default
// profile's, else the built-in attributes, sent with the run's user and password.
response_ptr send_positional(tarvix* app, positional& p, const request_plan& plan, long index) {
  radclient* rc = app->rc;
  const bool access = plan.rows == acct_rows::none;
  list_ptr own;
  VALUE_PAIR* list = p.packet_list.get();
  if (!p.packet) {
    if (plan.profname) own.reset(app->profile2vp(plan.profname, nullptr));
    if (!own) own.reset(builtin_list(rc, plan.rows, index));
    drop_credentials(own, true, access);
    list = own.get();
  }
  if (!access) return response_ptr(rc->acct(plan.server, plan.user, list));
  const int method = p.pap ? PROFILE_AUTH_PAP : PROFILE_AUTH_CHAP;
  return response_ptr(rc->auth(plan.server, plan.user, plan.password, method, list));
}

// The requests of the run, with their progress lines; the last response.
response_ptr run_requests(tarvix* app, positional& p, request_plan& plan, run_state& s,
                          std::atomic<bool>* stopflag) {
  const bool listed = plan.listed && static_cast<long>(p.users.size()) == s.count;
  s.lastline = mstime();
  response_ptr r;
  for (long index = 0; index < s.count && !stopflag->load(); index++) {
    if (plan.listed) {
      if (plan.next_user >= p.users.size()) {
        stopflag->store(true);
        break;
      }
      plan.user = p.users[plan.next_user].name.c_str();
      plan.password = p.users[plan.next_user].password.c_str();
      plan.next_user++;
    }
    r = send_positional(app, p, plan, index);
    s.sent++;
    s.count_response(r.get());
    if (s.count > 1 || plan.listed) s.tell_reason(r.get());
    s.progress(listed, plan.user);
    if (s.good + s.bad + s.timeouts == s.count) break;
  }
  return r;
}

int run_positional(int argc, char** argv, tarvix* app, registry* settings, aaContext* opts,
                   std::atomic<bool>* stopflag) {
  positional p;
  if (scan_keywords(argc, argv, app, p) != 0) return CLI_ERROR;
  request_plan plan;
  plan.listed = !p.users.empty();
  heap_text defserver = setting(settings, "tvdefaultserver");
  plan.server = p.server_arg;
  if (!plan.server) plan.server = defserver.get();
  if (!plan.server) plan.server = or_null(option(opts, "server"));
  heap_text profname = default_profile(settings, p);
  plan.profname = profname.get();

  const int userpos = p.first + (p.delimited ? 1 : 0);
  const int passpos = userpos + 1;
  if (passpos >= argc) {
    cli_usage();
    return CLI_ERROR;
  }
  plan.rows = p.start ? acct_rows::start : p.stop ? acct_rows::stop : acct_rows::none;
  if (server_missing(app, plan.rows == acct_rows::none ? RA_ROLE_AUTH : RA_ROLE_ACCT, plan.server))
    return CLI_ERROR;
  plan.user = argv[userpos];
  plan.password = argv[passpos];
  drop_credentials(p.packet_list, true, plan.rows == acct_rows::none);

  run_state s;
  s.delimited = p.delimited;
  s.count = request_count(argc, argv, passpos, p);
  s.step = s.count / 10;
  for (const list_user& u : p.users)
    s.userwidth = std::max(s.userwidth, static_cast<int>(u.name.size()));
  if (!p.delimited) {
    printf("\n Checking Radius %s %s: \n", plan.listed ? "users in" : "user",
           plan.listed ? p.userlist_file : plan.user);
    fflush(stdout);
  }
  response_ptr r = run_requests(app, p, plan, s, stopflag);
  if (s.count == 1 && !plan.listed) print_single(app, r.get(), plan.server, false, p.packet);
  s.totals();
  // A run cut short by a stop signal did not test what it was asked to.
  const bool complete = s.sent == s.count || (plan.listed && plan.next_user >= p.users.size());
  return s.passed() && complete ? CLI_PASSED : CLI_FAILED;
}

// ---- attribute printing ---------------------------------------------------------------------

// Printable ASCII and well-formed UTF-8 go out as they are, whatever the locale says (a
// machine may have none but C): the terminal shows the text the server sent. Control bytes, C1
// controls among them, and bytes of no whole character are escaped in octal.
void print_quoted(const VALUE_PAIR* vp) {
  putchar('"');
  const size_t size = static_cast<size_t>(vp->size);
  for (size_t i = 0; i < size;) {
    const unsigned char c = static_cast<unsigned char>(vp->data[i]);
    if (c >= 0x20 && c < 0x7F) {
      putchar(c);
      i++;
      continue;
    }
    const size_t n = c >= 0x80 ? ftable::utf8_length(vp->data + i) : 0;
    const bool c1_control =
        n == 2 && c == 0xC2 && static_cast<unsigned char>(vp->data[i + 1]) < 0xA0;
    if (n > 0 && i + n <= size && !c1_control) {
      fwrite(vp->data + i, 1, n, stdout);
      i += n;
    } else {
      printf("\\%03o", c);
      i++;
    }
  }
  putchar('"');
}

void print_string(const VALUE_PAIR* vp) {
  if (!vp->data || vp->size <= 0) return;
  const unsigned char* d = reinterpret_cast<const unsigned char*>(vp->data);
  printf("%s = ", vp->name);
  if (vp->vendor == VENDOR_MICROSOFT &&
      (vp->attribute == MS_CHAP_RESPONSE || vp->attribute == MS_CHAP2_RESPONSE)) {
    printf("<size:%d  Data:CHAP  id:%d  flags:%d>", vp->size, d[0], vp->size > 1 ? d[1] : 0);
  } else if (vp->vendor == VENDOR_MICROSOFT && vp->attribute == MS_CHAP_CHALLENGE) {
    printf("<size:%d  Data:CHAP>", vp->size);
  } else if (vp->vendor == 0 && vp->attribute == ATTR_EAP_MESSAGE && vp->size > 3) {
    static const char* const codes[] = {"Request", "Response", "Success", "Failure"};
    const int code = d[0];
    const int type = vp->size >= 5 && (code == 1 || code == 2) ? d[4] : 0;
    printf("<CODE:%s ID:%d LEN:%d TYPE:%d DATA:", code >= 1 && code <= 4 ? codes[code - 1] : "N/A",
           d[1], (d[2] << 8) | d[3], type);
    for (int i = 5; i < vp->size; i++) printf("%2.2x ", d[i]);
    printf(">");
  } else {
    print_quoted(vp);
  }
}

void print_integer(tarvix* app, const VALUE_PAIR* vp) {
  const char* named =
      vp->type == DICT_TYPE_INTEGER64
          ? nullptr
          : app->rc->value_name(vp->vendor, vp->attribute, static_cast<int>(vp->value.integer));
  if (named)
    printf("%s = %s", vp->name, named);
  else if (vp->type == DICT_TYPE_INTEGER64)
    printf("%s = %lld", vp->name, static_cast<long long>(vp->value.integer64));
  else if (vp->type == DICT_TYPE_SIGNED)
    printf("%s = %d", vp->name, static_cast<int>(vp->value.integer));
  else
    printf("%s = %lu", vp->name, static_cast<unsigned long>(vp->value.integer));
}

void print_value(tarvix* app, const VALUE_PAIR* vp) {
  char buf[128];
  switch (vp->type) {
    case DICT_TYPE_TAG_IPADDR: printf("[%d] ", vp->tag); [[fallthrough]];
    case DICT_TYPE_IPADDR:
      ip2str(buf, vp->value.integer);
      printf("%s = %s", vp->name, buf);
      break;
    case DICT_TYPE_IPADDR6:
      ipv6addr2str(buf, vp->value.ipv6);
      printf("%s = %s", vp->name, buf);
      break;
    case DICT_TYPE_IPADDR6PREFIX:
      ipv6prefix2str(buf, vp->value.ipv6prefix[1], &vp->value.ipv6prefix[2]);
      printf("%s = %s", vp->name, buf);
      break;
    case DICT_TYPE_OCTETS:
    case DICT_TYPE_ABINARY:
      printf("%s =", vp->name);
      for (int i = 0; vp->data && i < vp->size; i++)
        printf(" %02x", static_cast<unsigned char>(vp->data[i]));
      break;
    case DICT_TYPE_TAG_STRING:
    case DICT_TYPE_TAG_TUNNELPW: printf("[%d] ", vp->tag); [[fallthrough]];
    case DICT_TYPE_STRING:
    case DICT_TYPE_TUNNELPW: print_string(vp); break;
    case DICT_TYPE_TAG_INTEGER: printf("[%d] ", vp->tag); [[fallthrough]];
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_INTEGER64:
    case DICT_TYPE_INTEGER16:
    case DICT_TYPE_INTEGER8:
    case DICT_TYPE_SIGNED: print_integer(app, vp); break;
    case DICT_TYPE_TAG_DATE: printf("[%d] ", vp->tag); [[fallthrough]];
    case DICT_TYPE_DATE: {
      char date[DATETEXT_SIZE];
      const char* text = time2string(static_cast<time_t>(vp->value.integer), date, app->dateformat,
                                     static_cast<char>(app->datesep), 1);
      printf("%s = %s", vp->name, text ? text : "");
      break;
    }
    default: printf("Unknown type %d", vp->type); break;
  }
}

}  // namespace

bool cli_selected(int argc, char** argv) {
  if (argc < 2) return false;
  aa_ptr opts(args2aa(argc, argv));
  if (!opts) return false;
  for (const char* key : {"debug", "config", "x"})
    if (aa_get(opts.get(), key)) return false;
  return true;
}

bool cli_usage_error(int argc, char** argv) {
  bool error = argc <= 2;
  if (!error) {
    aa_ptr opts(args2aa(argc, argv));
    const bool named = opts && option(opts.get(), "profile");
    error = !named && password_position(argc, argv) >= argc;
  }
  if (error) cli_usage();
  return error;
}

int cli_exitcode(int result) {
  switch (result) {
    case CLI_PASSED: return 0;
    case CLI_FAILED: return 1;
    default: return 2;
  }
}

void cli_usage() {
  printf("\n %s v%s %s for %s\n", "Tarvix", PRODUCT_VERSION, PRODUCT_TITLE, "Ostrel");
  printf(
      "Exit status: 0 when every request was accepted or acknowledged, 1 otherwise, 2 on a usage "
      "or set-up error.\n\n");
  printf(
      "Usage: tarvix [username] [password] [# of checks]\n"
      "Usage: tarvix coa|pod -server servername -profile profilename -login username "
      "[...-profileattrs "
      "profilevalues]\n"
      "Usage: tarvix [username] START|STOP [# of checks]\n"
      "Usage: tarvix [username] FILE debugfile.txt [# of checks]\n"
      "Usage: tarvix USERLIST listofusers.txt \n"
      "Prefixing these options /w DELIMITED  outputs in tab-delimited form.\n");
  printf("\n");
  fflush(stdout);
}

void print_vp(tarvix* app, VALUE_PAIR* list) {
  radclient* rc = app->rc;
  for (VALUE_PAIR* vp = list; vp; vp = vp->next) {
    if (!vp->name) {
      const DICT_ATTR* da = rc->dict_getbyid(vp->vendor, vp->attribute);
      vp->name = strdup(da ? da->name : "N/A");
      if (!vp->name) continue;
    }
    const DICT_VENDOR* v = rc->dict_vendor(vp->vendor);
    if (v)
      printf("  [%s] ", v->name);
    else
      printf("  [%d] ", vp->vendor);
    print_value(app, vp);
    printf("\n");
  }
  fflush(stdout);
}

int cli_run(int argc, char** argv, tarvix* app, registry* settings, std::atomic<bool>* stop) {
  if (argc <= 2) {
    cli_usage();
    return CLI_USAGE;
  }
  aa_ptr opts(args2aa(argc, argv));
  if (!opts) return CLI_ERROR;
  const char* profname = option(opts.get(), "profile");
  if (profname) {
    unsigned int role = 0, authmethod = 0;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(app->profiles_lock);
      const profile* pr = app->profiles.find(profname);
      if (pr) {
        found = true;
        role = pr->role;
        authmethod = pr->authmethod;
      }
    }
    // Sending the words of a mistyped profile command as a user name and password would
    // reach a real server with nonsense; refuse instead.
    if (!found) {
      fprintf(stderr, "Unknown profile name: %s\n", profname);
      return CLI_ERROR;
    }
    return run_named(app, settings, opts.get(), profname, role, authmethod);
  }
  return run_positional(argc, argv, app, settings, opts.get(), stop);
}
