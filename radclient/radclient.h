// The RADIUS client engine: one object holds the dictionary, the list of RADIUS servers with
// their failover state, the last error text, the random source for request authenticators,
// a name-resolution cache and the state of the optional Disconnect/CoA listener.
//
// Layout of this header:
//   1. constants (types, roles, results)
//   2. dictionary records       DICT_VALUE, DICT_ATTR, DICT_VENDOR
//   3. attribute list record    VALUE_PAIR (+ vp_free, list_sort)
//   4. exchange records         RA_SERVER, RA_PARMS, RA_RESPONSE
//   5. class radclient: member functions grouped by unit, then the data members, then what
//      the interface does not fix (private; radclient/radclient_internal.h describes it)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "radclient/rwlock.h"

struct aaContext;
struct event_ms;
class dnscache;
class udp_pool;

// ---- 1. constants --------------------------------------------------------------------------

// Dictionary type codes. 4, 23, 27 and 28 are never read from a dictionary file.
enum : uint32_t {
  DICT_TYPE_STRING = 0,
  DICT_TYPE_INTEGER = 1,
  DICT_TYPE_IPADDR = 2,
  DICT_TYPE_DATE = 3,
  DICT_TYPE_ABINARY = 4,  // Ascend binary filter, raw bytes
  DICT_TYPE_IPADDR6 = 5,
  DICT_TYPE_OCTETS = 6,
  DICT_TYPE_TUNNELPW = 7,  // salted encrypted password without tag
  DICT_TYPE_INTEGER64 = 8,
  DICT_TYPE_IPADDR6PREFIX = 9,
  DICT_TYPE_TAG_STRING = 10,
  DICT_TYPE_TAG_INTEGER = 11,
  DICT_TYPE_TAG_IPADDR = 12,
  DICT_TYPE_TAG_DATE = 13,
  DICT_TYPE_TAG_TUNNELPW = 14,
  DICT_TYPE_TLV = 20,
  DICT_TYPE_EXT = 21,
  DICT_TYPE_EXTFRAG = 22,
  DICT_TYPE_EVS = 23,  // extended vendor-specific content
  DICT_TYPE_COMBOIP = 24,
  DICT_TYPE_INTEGER16 = 25,
  DICT_TYPE_INTEGER8 = 26,
  DICT_TYPE_PACKET = 27,  // a whole packet's attribute area
  DICT_TYPE_VSA = 28,     // Vendor-Specific content
  DICT_TYPE_SIGNED = 29,
};

// Vendor id of the built-in "Norvane-Software" dictionary.
constexpr int NORVANE_VENDOR_ID = 32473;

// The registered ports of the roles, used when neither the server nor the system's service
// list names one.
constexpr uint16_t RA_PORT_AUTH = 1812;
constexpr uint16_t RA_PORT_ACCT = 1813;
constexpr uint16_t RA_PORT_POD = 3799;  // Disconnect and CoA

// Server roles (RA_SERVER::roles bits, RA_PARMS::role).
enum : int {
  RA_ROLE_AUTH = 1,
  RA_ROLE_ACCT = 2,
  RA_ROLE_DISCONNECT = 4,
  RA_ROLE_COA = 8,
};
// How messages name a role (another value is taken for CoA): "authentication", "accounting",
// "Disconnect", "CoA"; and the article before that name, "an" or "a".
const char* ra_role_name(int role);
const char* ra_role_article(int role);

// Result codes of RA_PARMS::result and RA_RESPONSE::result (the last two only in RA_PARMS).
enum : int {
  RA_RESULT_ERROR = -1,
  RA_RESULT_REJECT = 0,  // Access-Reject, Disconnect-NAK, CoA-NAK
  RA_RESULT_ACCEPT = 1,  // Access-Accept, Accounting-Response, Disconnect-ACK, CoA-ACK
  RA_RESULT_NORESPONSE = 2,
  RA_RESULT_SENT = 3,  // sent on a caller's socket, answer not awaited
  RA_RESULT_IDLE = 4,  // idle slot of the bulk engine
};

// ---- 2. dictionary records -----------------------------------------------------------------

constexpr int DICT_NAME_MAX = 80;  // longer names are cut

struct DICT_VALUE {
  char name[DICT_NAME_MAX + 1];
  int number;
  DICT_VALUE* next;
};

struct DICT_ATTR {
  char name[DICT_NAME_MAX + 1];
  uint32_t vendor;
  // Nested attributes pack one byte per level, the outermost in the most significant used
  // byte (extended attribute 241, extended type 1: 0xF101).
  uint32_t id;
  uint32_t type;  // DICT_TYPE_*
  // 1 when there are at least two values and every number is a non-zero power of two (the
  // editor then offers one check box per value); set by indexing.
  int bitmask;
  DICT_VALUE* values;
  DICT_ATTR* next;
};

struct DICT_VENDOR {
  char name[DICT_NAME_MAX + 1];
  uint32_t id;  // 0: the standard dictionary
  DICT_ATTR* attrs;
  aaContext* attrs_byid;    // integer keys: attribute id -> DICT_ATTR
  aaContext* attrs_byname;  // case-insensitive attribute name -> DICT_ATTR
  DICT_VENDOR* next;
};

// ---- 3. attribute list record --------------------------------------------------------------

struct VALUE_PAIR {
  char* name;  // heap text or null
  int vendor;
  int attribute;  // packed like DICT_ATTR::id
  int size;       // the value's length in bytes
  // Heap copy of byte-string values, size + 1 bytes with a NUL after the value; null for
  // numeric and address types.
  char* data;
  union {
    uint32_t integer;              // integers, dates, IPv4 addresses (host order)
    uint64_t integer64;            // host order
    unsigned char ipv6[16];        // network order
    unsigned char ipv6prefix[18];  // 0, prefix length, 16 address bytes
  } value;
  VALUE_PAIR* next;
  uint16_t type;  // DICT_TYPE_*
  uint8_t tag;    // tag of the tagged types, or the TLV group number found by the decoder
};

// Frees every node of the list with its name and data; null is accepted.
void vp_free(VALUE_PAIR* list);

// Stable bottom-up merge sort of a singly linked list through its `next` field: runs of 1, 2,
// 4, ... nodes are merged pass by pass until one pass merges everything. cmp(user, a, b)
// returns a positive number when a must come after b. O(n log n), no allocation.
template <class T>
void list_sort(T** head, int (*cmp)(void* user, const T* a, const T* b), void* user) {
  if (!head || !*head) return;
  for (long run = 1;; run *= 2) {
    T* rest = *head;
    T** tail = head;
    long merges = 0;
    while (rest) {
      merges++;
      T* a = rest;
      long alen = 0;
      while (rest && alen < run) {
        rest = rest->next;
        alen++;
      }
      T* b = rest;
      long blen = 0;
      while (rest && blen < run) {
        rest = rest->next;
        blen++;
      }
      while (alen > 0 || blen > 0) {
        T* take;
        if (blen == 0 || (alen > 0 && cmp(user, a, b) <= 0)) {
          take = a;
          a = a->next;
          alen--;
        } else {
          take = b;
          b = b->next;
          blen--;
        }
        *tail = take;
        tail = &take->next;
      }
    }
    *tail = nullptr;
    if (merges <= 1) return;
  }
}

// ---- 4. exchange records -------------------------------------------------------------------

// One configured RADIUS server; a singly linked list under the radclient. The list changes
// only under the write lock; the counters below change under the read lock from several
// requests at once, hence atomic. Made by ra_server_new, freed by ra_server_free.
struct RA_SERVER {
  char* server;  // host name or numeric address text, heap
  // 0: looked up by service name, else the RADIUS default.
  uint16_t auth_port;
  uint16_t acct_port;
  uint16_t pod_port;                     // Disconnect/CoA
  char* secret;                          // heap, at most 255 characters
  uint32_t roles;                        // RA_ROLE_* bits
  int retries;                           // >= 0
  int timeout;                           // seconds, >= 0
  std::atomic<int> failures{0};          // consecutive requests sent without a valid answer
  std::atomic<time_t> last_request{0};   // seconds
  std::atomic<time_t> last_response{0};  // seconds
  std::atomic<int> requests{0};          // packets sent, resends included
  std::atomic<int> accepts{0};  // Access-Accept, Accounting-Response, Disconnect-ACK, CoA-ACK
  std::atomic<int> rejects{0};  // Access-Reject, Disconnect-NAK, CoA-NAK
  std::atomic<uint8_t> identifier{0};  // last RADIUS identifier used; wraps from 255 to 0
  // Unique for the process: tells a record from a later one that the allocator placed at the
  // same address with the same name and ports (a rebuilt list).
  uint64_t serial = 0;
  RA_SERVER* next = nullptr;
};

constexpr int RA_SECRET_MAX = 255;

// A new record with copies of server and secret (the secret cut to 255 characters), ports,
// roles, retries and time-out 0; null when memory is short.
RA_SERVER* ra_server_new(const char* server, const char* secret);
// Frees the record and its texts; null is accepted.
void ra_server_free(RA_SERVER* s);

// One exchange: the caller fills it, the exchange updates it.
struct RA_PARMS {
  const char* user;            // User-Name, null for none
  const char* password;        // PAP or CHAP password; null when a CHAP response is given
  const char* chap_pw;         // a given CHAP response, 16 bytes
  const char* chap_challenge;  // a given CHAP challenge, sent without its NUL
  uint8_t chap_id;             // identifier byte of a given CHAP response
  int auth_method;             // 1 PAP, 2 CHAP
  int role;                    // RA_ROLE_*
  VALUE_PAIR* request;         // attributes to send; not owned
  VALUE_PAIR* reply;           // decoded reply; owned until handed to an RA_RESPONSE
  RA_SERVER* server;
  uint32_t elapsed;                // milliseconds from the last send to the end of the last wait
  int result;                      // RA_RESULT_*
  int attempts;                    // sends made in this exchange
  int identifier;                  // identifier to use on a caller's socket
  int sockfd4;                     // caller's IPv4 UDP socket, -1: the exchange opens its own
  int sockfd6;                     // caller's IPv6 UDP socket, -1: none
  uint32_t send_time;              // wall clock milliseconds (truncated) of the last send
  void* user_context;              // carried through the bulk engine
  unsigned char vector[16];        // request authenticator sent
  char secret[RA_SECRET_MAX + 1];  // the server's secret, for checking the reply
  char message[512];               // error or warning text, empty when none
};

// Outcome of one request operation; owned by the caller, released with radclient::noresponse.
struct RA_RESPONSE {
  int result;         // -1, 0, 1 or 2
  VALUE_PAIR* reply;  // owned
  char* message;      // heap, or null when the exchange left no text
  uint32_t elapsed;   // milliseconds
};

// ---- 5. the client engine ------------------------------------------------------------------

class radclient {
public:
  // With a cache the object uses it and does not own it; with null it owns a cache of its
  // own with the default lifetime. Like every constructor that acquires resources, it throws
  // text_exception when it cannot (memory or an event short); nothing else fails.
  explicit radclient(dnscache* cache = nullptr);
  // Heap form: null when memory is short.
  static radclient* create(dnscache* cache = nullptr);
  ~radclient();
  radclient(const radclient&) = delete;
  radclient& operator=(const radclient&) = delete;
  // Stops the listener, frees the servers, the dictionary and everything owned. A second
  // call does nothing; the destructor calls it.
  void destroy();

  // ---- client object (radclient.cpp)
  const char* get_error() const { return error; }
  // Replaces the error text by a copy (null: no text). 0, or -1 when the copy cannot be made
  // (no text is left then).
  int set_error(const char* text);
  // 16 unpredictable bytes (getrandom) for a Request Authenticator. 0, or -1 when the system
  // gives none (the buffer is zeroed then).
  int make_vector(unsigned char* vector);
  // A new response that takes over the record's reply list; null when memory is short.
  RA_RESPONSE* parm2response(RA_PARMS* parms);
  static void noresponse(RA_RESPONSE* response);
  // Frees the reply list and clears the record, keeping result, identifier and both sockets.
  static void parms_reset(RA_PARMS* parms);

  // ---- dictionary (dictionary.cpp)
  // Building: 0, or -1 with the error text set (memory shortage: no text).
  int vendor_add(const char* name, int id);
  int dict_add(const char* name, int attr, int vendor, int type);
  int value_add(const char* name, int number, int attr, int vendor);
  // Loads a dictionary file, all or nothing: 0 with every line in and the indexes rebuilt;
  // -1 when a line was wrong (the first error's text set, the dictionary as it was); -2 when
  // the file cannot be opened.
  int dict_add(const char* path);
  int dict_builtin();
  int dict_index();
  void dict_free();
  // Lookups: null or -1 when absent. A text is an attribute number when it is all decimal
  // digits, else a name.
  DICT_ATTR* dict_getbyid(int vendor, int attr) const;
  DICT_ATTR* dict_get(const char* text, int vendor) const;
  DICT_ATTR* dict_get_noidx(const char* text, int vendor) const;
  DICT_ATTR* dict_get_dashless(const char* name) const;
  // The first vendor named so (case ignored), else the number when the text is all decimal
  // digits, else -1.
  int vendor_get(const char* text) const;
  DICT_VENDOR* dict_vendor(int vendor) const;
  DICT_VENDOR* vendors() const { return vendor_list; }
  const char* value_name(int vendor, int attr, int number) const;
  int value_get(int vendor, int attr, const char* name) const;
  // Whether editors show a tag (or TLV group) field for the attribute.
  bool attr_tagged(int vendor, int attr) const;
  static const char* eap_typename(int type);

  // ---- server list: the parts destruction needs (radclient.cpp)
  // Frees every server under the write lock.
  void server_clear();

  // ==== server list, exchange and request operations (servers.cpp, exchange.cpp, requests.cpp)
  // -- server list (servers.cpp)
  enum : int { RA_LIST_OWN = 1, RA_LIST_CALLER = 2 };
  // Appends a server: 0, or -1 with the error text set (memory shortage: no text). RA_LIST_OWN
  // adds to this client's list under the write lock (head unused); a Disconnect or CoA role
  // also adds one record per resolved address, without the authentication and accounting
  // roles, so that a peer is recognised by its numeric address. RA_LIST_CALLER appends one
  // record to *head, without lock or resolution. Ports of 0 are looked up by service name.
  int server_add(int listopt, RA_SERVER** head, const char* address, const char* secret,
                 unsigned short auth_port, unsigned short acct_port, unsigned short pod_port,
                 int roles, int retries, int timeout);
  int server_add(const char* address, const char* secret, unsigned short auth_port,
                 unsigned short acct_port, unsigned short pod_port, int roles, int retries,
                 int timeout);
  int server_add(const char* address, const char* secret, unsigned short auth_port,
                 unsigned short acct_port, int roles, int retries, int timeout);
  int server_add(RA_SERVER** head, const char* address, const char* secret,
                 unsigned short auth_port, unsigned short acct_port, unsigned short pod_port,
                 int roles, int retries, int timeout);
  int server_add(RA_SERVER** head, const char* address, const char* secret,
                 unsigned short auth_port, unsigned short acct_port, int roles, int retries,
                 int timeout);
  // The failover choice among servers with the role (and the name, case ignored, when not
  // null or empty): the first that is answering, not yet failing or past its back-off, else
  // the first with the fewest failures; null when none has the role. Caller holds the read
  // lock.
  RA_SERVER* server_pick(int role, const char* name);
  RA_SERVER* server_pick(int role);
  // Whether the record is still in the list. Caller holds the read lock.
  bool server_listed(const RA_SERVER* server) const;
  // The resolver's text when a server of this name (case ignored) could not be added to this
  // client's list because the name does not resolve; null otherwise. Caller holds the read
  // lock.
  const char* server_unresolved(const char* name) const;
  // The clock of RA_SERVER::last_request and last_response: monotonic seconds, never 0.
  static int64_t server_clock();

  // -- exchange (exchange.cpp)
  // One exchange for the record; the outcome is in its result, message, reply, elapsed and
  // attempts. Caller holds the read lock.
  void rad_authenticate(RA_PARMS* parms);
  // Checks one answer against the record's request: -1 invalid (message set), else the new
  // result (0 or 1) with the reply decoded into the record.
  int result_recv(RA_PARMS* parms, const unsigned char* packet, int size);

  // -- request operations (requests.cpp): a new response for the caller to release with
  // noresponse(), or null when memory is short. Authentication fails over to other servers.
  RA_RESPONSE* auth(RA_SERVER* server, const char* name, const char* user, const char* password,
                    int method, VALUE_PAIR* list);
  RA_RESPONSE* auth(const char* name, const char* user, const char* password, int method,
                    VALUE_PAIR* list);
  RA_RESPONSE* auth(RA_SERVER* server, const char* user, const char* password, int method,
                    VALUE_PAIR* list);
  RA_RESPONSE* auth(const char* user, const char* password, int method, VALUE_PAIR* list);
  // CHAP with a given identifier, 16-byte response and challenge text.
  RA_RESPONSE* auth(RA_SERVER* server, const char* name, const char* user, char chap_id,
                    const char* response, const char* challenge, VALUE_PAIR* list);
  RA_RESPONSE* auth(const char* name, const char* user, char chap_id, const char* response,
                    const char* challenge, VALUE_PAIR* list);
  RA_RESPONSE* auth(RA_SERVER* server, const char* user, char chap_id, const char* response,
                    const char* challenge, VALUE_PAIR* list);
  RA_RESPONSE* auth(const char* user, char chap_id, const char* response, const char* challenge,
                    VALUE_PAIR* list);
  RA_RESPONSE* acct(RA_SERVER* server, const char* name, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* acct(RA_SERVER* server, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* acct(const char* name, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* acct(const char* user, VALUE_PAIR* list);
  RA_RESPONSE* disconnect(const char* name, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* disconnect(RA_SERVER* server, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* disconnect(const char* user, VALUE_PAIR* list);
  RA_RESPONSE* coa(const char* name, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* coa(RA_SERVER* server, const char* user, VALUE_PAIR* list);
  RA_RESPONSE* coa(const char* user, VALUE_PAIR* list);
  // role: RA_ROLE_DISCONNECT or RA_ROLE_COA.
  RA_RESPONSE* pod_request(RA_SERVER* server, const char* name, const char* user, VALUE_PAIR* list,
                           int role);
  // ==== end of server list, exchange and request operations

  // ---- Disconnect/CoA listener: the parts destruction needs (radclient.cpp)
  // When running: sets the stop flag, shuts the listener socket down (the thread closes it)
  // and waits on pod_end in steps of 100 ms until the thread has cleared pod_running. The
  // thread signals pod_end and then clears pod_running as its very last touch of the object.
  void pod_stop();

  // ==== Disconnect/CoA listener and bulk request engine (listener.cpp, bulk.cpp)
  // -- listener: answers Disconnect and CoA requests from servers of those roles as a NAS.
  // The request callback returns 0 or 200..299 for an ACK, -2 for no answer, anything else
  // for a NAK; a value of 1 or more also travels as Error-Cause. Both callbacks run on the
  // listener thread under the server list's read lock and must not change the list.
  using pod_request_fn = int (*)(void* user, int role, VALUE_PAIR* list);
  using pod_message_fn = void (*)(void* user, const char* text);
  // Starts the listener thread on the UDP port: 0, or -1 when the thread cannot start (or
  // one already runs). The request callback is required, the message callback may be null.
  int pod_start(void* user, pod_request_fn request, pod_message_fn message, uint16_t port);
  // The listener thread's body: -1 when it could not start listening (error text set), 0
  // when stopped.
  int pod_listen();
  // Whether the packet's Request Authenticator is MD5(its first `size` bytes with a zero
  // authenticator + the record's server's secret). The packet is not changed.
  bool vrfy_acct_auth(const RA_PARMS* parms, const unsigned char* packet, int size);
  // Sends an answer with the code to the peer: the request's identifier, the list encoded
  // with the record's server's secret, the Response Authenticator over the request's. 0, or
  // -1 with the record's message set.
  int send_reply(RA_PARMS* parms, int code, const unsigned char* request_header, VALUE_PAIR* list,
                 const struct sockaddr* peer, int fd);

  // -- bulk engine: up to 255 requests in flight over one IPv4 and one IPv6 socket; slot i
  // uses identifier i. The request callback fills the slot and sends (tx_acct), leaving
  // RA_RESULT_SENT, RA_RESULT_IDLE (nothing to send now) or RA_RESULT_ERROR. The response
  // callback gets every answer and every expiry (RA_RESULT_NORESPONSE); the response, its
  // reply and message stay the slot's.
  using async_request_fn = void (*)(radclient* client, RA_PARMS* slot, void* user);
  using async_response_fn = void (*)(RA_PARMS* slot, void* user, void* context,
                                     RA_RESPONSE* response);
  // 0 when the run ended normally, -1 with the text in `error` (emptied on success).
  // timeout < 1: 2 s; concurrency < 1: 10, > 255: 255; limit and duration 0: none.
  int run_async(int timeout, int concurrency, int limit, int duration,
                const std::atomic<bool>& stop, async_request_fn request, async_response_fn response,
                void* user, char* error, int error_size);
  // Sends an Accounting-Request on the slot's sockets to any accounting server: 0 when sent,
  // else -1 with the slot's message set.
  int tx_acct(RA_PARMS* slot, const char* user, VALUE_PAIR* list, void* context);
  // ==== end of Disconnect/CoA listener and bulk request engine

  // ---- attribute lists, encoder and decoder (attrlist.cpp, encode.cpp, decode.cpp) -----
  // Packets never grow beyond the RFC 2865 maximum, whatever buffer the caller hands in.
  static constexpr int packet_max = 4096;

  // Attribute lists: each adds one node at the tail and returns 0, or -1 (unknown attribute,
  // unparsable value, no memory) with the list unchanged. vp_new takes the type as given
  // and needs no dictionary entry; the others parse by the dictionary type. Text is never
  // changed: hexadecimal octets are decoded into the node.
  int vp_new(VALUE_PAIR*& list, const char* name, int tag, int vendor, int attr, int type,
             uint32_t value, int length, const void* bytes);
  int vp_append(VALUE_PAIR*& list, int tag, int vendor, int attr, const char* text);
  int vp_append(VALUE_PAIR*& list, int vendor, int attr, const char* text);
  int vp_append(VALUE_PAIR*& list, int vendor, int attr, const char* bytes, int length);
  int vp_append_num(VALUE_PAIR*& list, int tag, int vendor, int attr, uint64_t number);
  int vp_append_num(VALUE_PAIR*& list, int vendor, int attr, uint64_t number);
  static VALUE_PAIR* vp_find(VALUE_PAIR* list, int vendor, int attr);
  static bool vp_findint(VALUE_PAIR* list, int vendor, int attr, uint32_t* out);
  static bool vp_findint64(VALUE_PAIR* list, int vendor, int attr, uint64_t* out);
  static bool vp_finddata(VALUE_PAIR* list, int vendor, int attr, char** out);

  // Packed ids: one more level (0 when the id already uses four bytes); leading zero bytes.
  static int attrid_push(int id, int byte);
  static int attrid_levels(int id);

  // Encoder. Appends the list's attributes at *pos and advances it; the packet never passes
  // min(packet_maxlen, packet_max) bytes, so callers that append attributes afterwards pass
  // their buffer less that room. Returns 0, or the code of the first attribute group that
  // could not be encoded (-1 group too large, -2 nested too deeply, -3 a length that does
  // not fit its field, -4 a value that cannot be encoded or is empty, -6 packet full): that
  // group leaves no bytes, the others are written, and `message` names it. The caller's list
  // keeps its order; comboip values take type 2 or 5.
  int radius_encode(VALUE_PAIR* list, const char* secret, const unsigned char* vector,
                    unsigned char* packet, int packet_maxlen, int* pos, char* message = nullptr,
                    size_t message_size = 0);
  int level_attributeid(int vendor, int attr, int zeros, int level, bool* last, int* type,
                        int* level_vendor) const;
  // RFC 2868 salted password into `output` (258 bytes); its length, or -1 for a password of
  // 256 bytes or more. Without a salt a fresh one is drawn.
  int tunnel_pw_encode(const char* secret, const unsigned char* vector, unsigned char* output,
                       VALUE_PAIR* vp, const unsigned char* salt = nullptr);
  struct tx_info;  // one attribute group under construction (radclient_internal.h)
  int value_encode(tx_info* tx, VALUE_PAIR* vp);

  // Decoder. Appends the packet's attributes to `list` in packet order; a malformed attribute
  // inside a container is dropped with a message in rec->message and its siblings still
  // decode. Returns 0, or -1 with the message set when the packet's length or top-level
  // framing is broken (what decoded before the break is kept) or a Message-Authenticator is
  // present and wrong (checked over the raw packet whatever else is broken; the list is left
  // unchanged). Without a record nothing is checked or reported.
  int packet_decode(RA_PARMS* rec, const unsigned char* vector, const unsigned char* packet,
                    int size, VALUE_PAIR*& list);
  // Reveals a salted password in place: 0, or -1, -2, -3 with rec->message set (named by
  // tunnel_pw_result in radclient/packet_internal.h).
  int tunnel_pw_decode(RA_PARMS* rec, const unsigned char* vector, VALUE_PAIR* vp);
  // Decodes a hexadecimal packet dump without secret; *message (heap, replaced) holds the
  // decoder's message, empty when none. A Message-Authenticator not made with an empty secret
  // is reported in the message; the attributes are listed all the same. Returns 0. When
  // `whole` is given it tells whether the dump decoded to its end: false after a malformed
  // attribute (those before it are listed, the message says why) or more data than a packet
  // holds.
  int hex_decode(const char* text, VALUE_PAIR*& list, char** message, bool* whole = nullptr);
  struct decode_state;  // one packet's decoding (radclient_internal.h)
  int attr_decode(decode_state* st, const unsigned char* data, int length, int type, int level,
                  int vendor, int attr);
  // ---- end of attribute lists, encoder and decoder -------------------------------------

  // ---- data members, in this order -----------------------------------------------------
  unsigned char initialised;
  aaContext* vendor_index;    // vendor id -> DICT_VENDOR
  aaContext* name_index;      // attribute name and decimal id text -> DICT_ATTR, all vendors
  aaContext* dashless_index;  // attribute name without '-' -> DICT_ATTR
  DICT_VENDOR* vendor_list;
  RA_SERVER* server_list;
  char* error;
  void* pod_user;  // handed back to the two listener callbacks
  int (*pod_request_cb)(void* user, int role, VALUE_PAIR* list);
  void (*pod_message_cb)(void* user, const char* text);
  uint16_t podport;
  std::atomic<unsigned char> pod_running;   // 1 while the listener thread lives
  std::atomic<unsigned char> pod_stopping;  // 1 when the listener must end
  std::atomic<int> pod_socket;
  dnscache* cache;
  int urandom_fd;
  event_ms* pod_end;  // signalled by the listener thread when it ends
  // Read by every request for its whole exchange and by the listener per packet; written
  // only to add or remove servers.
  writer_first_lock server_lock;  // a waiting writer goes before new readers
  unsigned char shared_cache;     // the cache was handed in and is not owned
  unsigned char dual_stack;       // IPv6 sockets here also accept IPv4
  unsigned char urandom_isopen;

private:
  friend struct radclient_test_access;

  int set_errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int request_build(RA_PARMS* parms, unsigned char* packet, uint8_t identifier);
  void exchange(RA_PARMS* parms, const struct addrinfo* address);
  RA_RESPONSE* request_run(RA_PARMS* parms, RA_SERVER* server, const char* name, bool failover);
  void new_salt(unsigned char salt[2]);
  struct dict_loadindex* loadindex();  // made on first use
  int dict_read(FILE* file);           // the lines of a dictionary file into the lists

  void (*salt_source)(unsigned char salt[2]) = nullptr;  // tests only
  std::mutex pod_socket_mutex;  // the listener socket's shutdown against its close
  udp_pool* udp_sockets;        // connected sockets reused by the exchanges, per server address
  struct dict_loadindex* loadindex_;  // built while adding, dropped by dict_free
  // The link that ends the server list (the head while it is empty), so that an add does
  // not walk the list; kept under the write lock with the list.
  RA_SERVER** server_tail_ = &server_list;
  // Names that server_add could not resolve, with the resolver's text: a request for such a
  // name can say why it has no server. Kept under the write lock and emptied with the list.
  std::vector<std::pair<std::string, std::string>> unresolved_;
};
