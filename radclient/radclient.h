// RADIUS client engine (provisional header: replaced by the client-object branch on merge;
// only the block marked "attribute lists, encoder and decoder" belongs to this branch).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "foundation/aacontext.h"
#include "foundation/threads.h"

class dnscache;

struct DICT_VALUE {
  char name[81];
  int number;
  DICT_VALUE* next;
};

struct DICT_ATTR {
  char name[81];
  uint32_t vendorid;
  uint32_t attributeid;
  uint32_t type;
  int bitmask;
  DICT_VALUE* values;
  DICT_ATTR* next;
};

struct DICT_VENDOR {
  char name[81];
  uint32_t vendorid;
  DICT_ATTR* attrs;
  aaContext* ididx;
  aaContext* nameidx;
  DICT_VENDOR* next;
};

struct VALUE_PAIR {
  char* name;
  int vendorid;
  int attributeid;
  int size;
  char* data;
  union {
    uint32_t integer;
    uint64_t integer64;
    unsigned char ipv6[16];
    unsigned char ipv6prefix[18];
  } value;
  VALUE_PAIR* next;
  uint16_t type;
  uint8_t tag;
};

struct RA_SERVER {
  char* server;
  uint16_t authport, acctport, podport;
  char* secret;
  uint32_t roles;
  int retries;
  int timeout;
  int failures;
  long lastrequest;
  long lastresponse;
  int requests;
  int accepts;
  int rejects;
  uint8_t identifier;
  RA_SERVER* next;
};

struct RA_PARMS {
  char* user;
  char* password;
  unsigned char* chap_pw;
  char* chap_challenge;
  uint8_t chap_id;
  int authmethod;
  int role;
  VALUE_PAIR* request;
  VALUE_PAIR* reply;
  RA_SERVER* server;
  uint32_t elapsed;
  int result;
  int attempts;
  int identifier;
  int sockfd4;
  int sockfd6;
  uint32_t sendtime;
  void* user_ctx;
  unsigned char vector[16];
  char secret[256];
  char message[512];
};

struct RA_RESPONSE {
  int result;
  VALUE_PAIR* reply;
  char* message;
  uint32_t elapsed;
};

class radclient {
 public:
  radclient();
  ~radclient();

  int vendor_add(const char* name, int vendorid);
  int dict_add(const char* name, int attributeid, int vendorid, int type);
  int dict_builtin();
  void dict_free();
  DICT_ATTR* dict_getbyid(int vendorid, int attributeid);

  // ---- attribute lists, encoder and decoder --------------------------------------------
  // Packets never grow beyond the RFC 2865 maximum, whatever buffer the caller hands in.
  static const int packet_max = 4096;
  static const int payload_max = packet_max - 20;

  // Attribute lists. Each returns 0, or -1 (unknown attribute, unparsable value, no memory);
  // nodes are added at the tail.
  int vp_new(VALUE_PAIR*& list, const char* name, int tag, int vendorid, int attributeid,
             int type, uint32_t value, int length, const void* bytes);
  int vp_append(VALUE_PAIR*& list, int tag, int vendorid, int attributeid, const char* text);
  int vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* text);
  int vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* bytes, int length);
  int vp_append_num(VALUE_PAIR*& list, int tag, int vendorid, int attributeid, uint64_t number);
  int vp_append_num(VALUE_PAIR*& list, int vendorid, int attributeid, uint64_t number);
  static VALUE_PAIR* vp_find(VALUE_PAIR* list, int vendorid, int attributeid);
  static bool vp_findint(VALUE_PAIR* list, int vendorid, int attributeid, uint32_t* out);
  static bool vp_findint64(VALUE_PAIR* list, int vendorid, int attributeid, uint64_t* out);
  static bool vp_finddata(VALUE_PAIR* list, int vendorid, int attributeid, char** out);
  static void vp_free(VALUE_PAIR* list);
  // Stable bottom-up merge sort of a singly linked list; cmp > 0 puts a after b.
  template <class T>
  static void list_sort(T*& head, int (*cmp)(void* user, const T* a, const T* b), void* user) {
    struct typed {
      int (*cmp)(void*, const T*, const T*);
      void* user;
    } ctx{cmp, user};
    head = static_cast<T*>(list_sort_raw(
        head, offsetof(T, next),
        [](void* c, const void* a, const void* b) {
          typed* t = static_cast<typed*>(c);
          return t->cmp(t->user, static_cast<const T*>(a), static_cast<const T*>(b));
        },
        &ctx));
  }
  static void* list_sort_raw(void* head, size_t next_offset,
                             int (*cmp)(void* user, const void* a, const void* b), void* user);

  // Encoder. Appends the list's attributes at *pos. Returns 0, or the error code of the first
  // attribute group that could not be encoded (that group leaves no bytes, the others are
  // written) with a message naming it in `message` (when given). The caller's list is left
  // in its order; comboip values take type 2 or 5.
  int radius_encode(VALUE_PAIR* list, const char* secret, const unsigned char* vector,
                    unsigned char* packet, int packet_maxlen, int* pos, char* message = nullptr,
                    size_t message_size = 0);
  int level_attributeid(int vendorid, int attributeid, int zeros, int level, bool* last,
                        int* type, int* vendor);
  // RFC 2868 §3.5; writes salt and cipher text to `output` (258 bytes) and returns their
  // length, or -1 for a password of 256 bytes or more. Without a salt a fresh one is drawn.
  int tunnel_pw_encode(const char* secret, const unsigned char* vector, unsigned char* output,
                       VALUE_PAIR* vp, const unsigned char* salt = nullptr);
  struct tx_info;
  int value_encode(tx_info* tx, VALUE_PAIR* vp);
  void new_salt(unsigned char salt[2]);
  // Tunnel-Password salts come from getrandom unless a test installs its own source.
  void (*salt_source)(unsigned char salt[2]) = nullptr;

  // Decoder. Appends the packet's attributes to `list` in packet order; a malformed attribute
  // is dropped with a message in rec->message and its siblings still decode. Returns 0, -1
  // when the packet's length or top-level framing is broken (what decoded before the break is
  // kept), or -2 when a Message-Authenticator is present and wrong (the packet is invalid and
  // the list is left unchanged). Without a record no message is kept and no
  // Message-Authenticator is checked.
  int packet_decode(RA_PARMS* rec, const unsigned char* vector, const unsigned char* packet,
                    int size, VALUE_PAIR*& list);
  int tunnel_pw_decode(RA_PARMS* rec, const unsigned char* vector, VALUE_PAIR* vp);
  int hex_decode(const char* text, VALUE_PAIR*& list, char** message);
  struct decode_state;
  int attr_decode(decode_state* st, const unsigned char* data, int length, int type, int level,
                  int vendorid, int attributeid);
  // ---- end of attribute lists, encoder and decoder ---------------------------------------

 private:
  DICT_VENDOR* vendorlist = nullptr;
};

int attrid_push(int id, int byte);
int attrid_levels(int id);
