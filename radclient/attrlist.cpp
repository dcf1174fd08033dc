// Attribute lists: VALUE_PAIR nodes built from text or numbers through the dictionary, the
// finders, freeing and the stable list sort shared with the dictionary.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/contract.h"
#include "foundation/netaddr.h"
#include "foundation/numtext.h"
#include "radclient/radclient_internal.h"

namespace {

// Walking a pointer to the link itself makes an empty list the same case as a filled one, and
// keeps attributes in the order they were added. Each append walks the whole list.
void append_node(VALUE_PAIR*& list, VALUE_PAIR* vp) {
  VALUE_PAIR** tail = &list;
  while (*tail) tail = &(*tail)->next;
  *tail = vp;
}

// Leading decimal digits after optional blanks; the value saturates at `limit`.
uint64_t leading_unsigned(const char* text, uint64_t limit) {
  while (*text == ' ' || *text == '\t') ++text;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned d = static_cast<unsigned>(*text - '0');
    // The test comes before the multiplication so that nothing can wrap. With limit 4294967295 and
    // v 429496729, a digit 5 still fits exactly, while a digit 6 lowers the bound to 429496728 and
    // v becomes the limit. Once there, further digits leave it there.
    v = (v > (limit - d) / 10) ? limit : v * 10 + d;
  }
  // Text without a leading digit gives 0 and whatever follows the digits is ignored, so a caller
  // can't tell "abc" from "0".
  return v;
}

int64_t leading_signed(const char* text, int64_t low, int64_t high) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // The magnitude of `low` is one more than that of `high`, and negating `low` directly would
  // overflow for INT64_MIN. For INT32_MIN this computes 2147483647 + 1 = 2147483648.
  uint64_t limit = negative ? static_cast<uint64_t>(-(low + 1)) + 1 : static_cast<uint64_t>(high);
  uint64_t magnitude = leading_unsigned(text, limit);
  if (!negative) return static_cast<int64_t>(magnitude);
  // At the limit `low` is returned as it is, because 2^63 has no positive int64_t to negate.
  return magnitude == limit ? low : -static_cast<int64_t>(magnitude);
}

// IPv4 address text or host name to a host-order address; 0 when it cannot be resolved.
uint32_t resolve_ipv4(const char* text) {
  in_addr a;
  // Dotted text is settled here without a lookup; other text goes to the system resolver, which
  // may block.
  if (inet_pton(AF_INET, text, &a) == 1) return ntohl(a.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  uint32_t addr = 0;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addr) {
      addr = ntohl(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(res);
  return addr;
}

// Decodes hexadecimal text into `out` when the whole text is hexadecimal with at least one
// digit pair. The caller's text is never touched.
bool hex_value_of(const char* text, std::string* out) {
  size_t n = strlen(text);
  if (n == 0 || n > INT_MAX) return false;
  // hexdecode writes its result over its input, hence the copy.
  std::string copy(text, n);
  int count = 0;
  if (hexdecode(&copy[0], static_cast<int>(n), true, &count) != 0) return false;
  if (count <= 0 || static_cast<size_t>(count) >= n) return false;
  out->assign(copy.data(), static_cast<size_t>(count));
  return true;
}

// The second character is read only after a '0', so empty text is not read past its terminator.
bool has_hex_prefix(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

// The vp_append forms all end here. A value lives in one of three places: the value field alone
// for 32-bit numbers, the same field filled from `bytes` for the 8, 16 and 18 byte types, or an
// allocated copy in `data`. The caller keeps its own `bytes`. Returns -1 when memory runs out.
int radclient::vp_new(VALUE_PAIR*& list, const char* name, int tag, int vendorid, int attributeid,
                      int type, uint32_t value, int length, const void* bytes) {
  VALUE_PAIR* vp = static_cast<VALUE_PAIR*>(calloc(1, sizeof(VALUE_PAIR)));
  if (!vp) return -1;
  vp->vendor = vendorid;
  vp->attribute = attributeid;
  vp->type = static_cast<uint16_t>(type);
  vp->tag = static_cast<uint8_t>(tag);
  vp->size = length;
  // Must precede the copy for the wide types below, which overwrites this same field.
  vp->value.integer = value;
  if (name && !(vp->name = strdup(name))) {
    free(vp);
    return -1;
  }
  if (type == DICT_TYPE_IPADDR6 || type == DICT_TYPE_IPADDR6PREFIX || type == DICT_TYPE_INTEGER64) {
    // The number of bytes copied follows from the type, not from `length`, so `bytes` must hold
    // that many.
    size_t n = type == DICT_TYPE_IPADDR6 ? 16 : type == DICT_TYPE_IPADDR6PREFIX ? 18 : 8;
    if (bytes) memcpy(&vp->value, bytes, n);
  } else if (bytes && length > 0) {
    // The extra byte holds a terminator, so text can be read as a C string; `size` stays the true
    // length because the bytes may contain NUL. A zero length skips this branch and leaves `data`
    // null.
    vp->data = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!vp->data) {
      free(vp->name);
      free(vp);
      return -1;
    }
    memcpy(vp->data, bytes, static_cast<size_t>(length));
    vp->data[length] = 0;
  }
  // Linking comes last, so a failed allocation leaves the list as it was.
  append_node(list, vp);
  return 0;
}

// The dictionary type decides how the text is read. Numeric text is never refused, only cut short
// or saturated, whereas an unknown attribute or an address that can't be read returns -1 and adds
// nothing.
int radclient::vp_append(VALUE_PAIR*& list, int tag, int vendorid, int attributeid,
                         const char* text) {
  CONTRACT(text != nullptr);
  DICT_ATTR* da = dict_getbyid(vendorid, attributeid);
  if (!da) return -1;
  int type = static_cast<int>(da->type);
  switch (type) {
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_DATE:
    case DICT_TYPE_TAG_INTEGER:
    case DICT_TYPE_TAG_DATE:
      return vp_new(list, nullptr, tag, vendorid, attributeid, type,
                    static_cast<uint32_t>(leading_unsigned(text, UINT32_MAX)), 4, nullptr);
    // A negative number is kept as its 32-bit two's complement: "-7" becomes 0xFFFFFFF9, which
    // vp_findint64 widens back with its sign.
    case DICT_TYPE_SIGNED:
      return vp_new(list, nullptr, tag, vendorid, attributeid, type,
                    static_cast<uint32_t>(leading_signed(text, INT32_MIN, INT32_MAX)), 4, nullptr);
    // Saturation is at 32 bits, not at the type's width, so "70000" is stored whole with size 2.
    case DICT_TYPE_INTEGER16:
    case DICT_TYPE_INTEGER8:
      return vp_new(list, nullptr, tag, vendorid, attributeid, type,
                    static_cast<uint32_t>(leading_unsigned(text, UINT32_MAX)),
                    type == DICT_TYPE_INTEGER16 ? 2 : 1, nullptr);
    case DICT_TYPE_INTEGER64: {
      // Reading as signed lets "-1" stand for all 64 bits set; positive text saturates at
      // INT64_MAX.
      uint64_t v = static_cast<uint64_t>(leading_signed(text, INT64_MIN, INT64_MAX));
      return vp_new(list, nullptr, tag, vendorid, attributeid, type, static_cast<uint32_t>(v), 8,
                    &v);
    }
    // A colon marks IPv6. The node gets the concrete address type, so the cases below must test
    // the local `type` and not the dictionary's.
    case DICT_TYPE_COMBOIP:
      if (strchr(text, ':'))
        type = DICT_TYPE_IPADDR6;
      else
        type = DICT_TYPE_IPADDR;
      [[fallthrough]];
    case DICT_TYPE_IPADDR:
    case DICT_TYPE_TAG_IPADDR:
    case DICT_TYPE_IPADDR6:
      if (type == DICT_TYPE_IPADDR6) {
        unsigned char addr[16];
        if (str2ipv6addr(text, addr) != 0) return -1;
        return vp_new(list, nullptr, tag, vendorid, attributeid, DICT_TYPE_IPADDR6, 0, 16, addr);
      } else {
        uint32_t addr = resolve_ipv4(text);
        if (addr == 0) return -1;
        return vp_new(list, nullptr, tag, vendorid, attributeid, type, addr, 4, nullptr);
      }
    case DICT_TYPE_IPADDR6PREFIX: {
      // Byte 0 stays zero, byte 1 takes the prefix length and bytes 2 to 17 the address:
      // "2001:db8::/32" puts 32 into byte 1.
      unsigned char prefix[18] = {0};
      if (str2ipv6prefix(text, &prefix[1], &prefix[2]) != 0) return -1;
      return vp_new(list, nullptr, tag, vendorid, attributeid, DICT_TYPE_IPADDR6PREFIX, 0, 18,
                    prefix);
    }
    case DICT_TYPE_OCTETS:
    case DICT_TYPE_TUNNELPW:
    case DICT_TYPE_TAG_TUNNELPW: {
      // Octets are hexadecimal whenever they read as such; a password only when it says so
      // with "0x", so that a password of digits is sent as typed.
      std::string bytes;
      // When decoding fails the text is stored as typed: octets "0a0" have an odd digit and become
      // three characters.
      if ((type == DICT_TYPE_OCTETS || has_hex_prefix(text)) && hex_value_of(text, &bytes))
        return vp_new(list, nullptr, tag, vendorid, attributeid, type, 0,
                      static_cast<int>(bytes.size()), bytes.data());
      break;
    }
    default: break;
  }
  size_t n = strlen(text);
  // The node's size is an int, so longer text can't be represented.
  if (n > INT_MAX) return -1;
  return vp_new(list, nullptr, tag, vendorid, attributeid, type, 0, static_cast<int>(n), text);
}

int radclient::vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* text) {
  return vp_append(list, 0, vendorid, attributeid, text);
}

// Stores the bytes unparsed, NULs included, with no hexadecimal reading. The types refused below
// keep their value in the value field, which this form would leave at 0.
int radclient::vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* bytes,
                         int length) {
  CONTRACT(bytes != nullptr);
  DICT_ATTR* da = dict_getbyid(vendorid, attributeid);
  if (!da) return -1;
  switch (da->type) {
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_IPADDR:
    case DICT_TYPE_DATE:
    case DICT_TYPE_IPADDR6:
    case DICT_TYPE_INTEGER64:
    case DICT_TYPE_IPADDR6PREFIX: return -1;
    default: break;
  }
  if (length < 0) return -1;
  return vp_new(list, nullptr, 0, vendorid, attributeid, static_cast<int>(da->type), 0, length,
                bytes);
}

int radclient::vp_append_num(VALUE_PAIR*& list, int tag, int vendorid, int attributeid,
                             uint64_t number) {
  DICT_ATTR* da = dict_getbyid(vendorid, attributeid);
  if (!da) return -1;
  int type = static_cast<int>(da->type);
  uint32_t low = static_cast<uint32_t>(number);
  switch (type) {
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_IPADDR:
    case DICT_TYPE_DATE:
    case DICT_TYPE_TAG_INTEGER:
    case DICT_TYPE_TAG_IPADDR:
      return vp_new(list, nullptr, tag, vendorid, attributeid, type, low, 4, nullptr);
    case DICT_TYPE_INTEGER64:
      // `low` alone would lose the upper half, so all eight bytes are passed in host order.
      return vp_new(list, nullptr, tag, vendorid, attributeid, type, low, 8, &number);
    case DICT_TYPE_IPADDR6:
    case DICT_TYPE_IPADDR6PREFIX: return -1;
    default: {
      // The number travels as its text beside the low 32 bits; the encoder writes the value
      // field for the tagged dates, the 16- and 8-bit and the signed numbers, and an IPv4
      // address for comboip.
      char text[24];
      int n = ulong2str(text, number);
      return vp_new(list, nullptr, tag, vendorid, attributeid, type, low, n, text);
    }
  }
}

int radclient::vp_append_num(VALUE_PAIR*& list, int vendorid, int attributeid, uint64_t number) {
  return vp_append_num(list, 0, vendorid, attributeid, number);
}

// Returns the first match, still owned by the list. To reach a repeated attribute, search again
// from the match's `next`.
VALUE_PAIR* radclient::vp_find(VALUE_PAIR* list, int vendorid, int attributeid) {
  for (VALUE_PAIR* vp = list; vp; vp = vp->next)
    if (vp->vendor == vendorid && vp->attribute == attributeid) return vp;
  return nullptr;
}

// The type is not checked: a text attribute added by vp_append yields 0. A missing one also sets
// 0, so only the return value tells them apart. `out` may be null to test for presence.
bool radclient::vp_findint(VALUE_PAIR* list, int vendorid, int attributeid, uint32_t* out) {
  VALUE_PAIR* vp = vp_find(list, vendorid, attributeid);
  if (out) *out = vp ? vp->value.integer : 0;
  return vp != nullptr;
}

bool radclient::vp_findint64(VALUE_PAIR* list, int vendorid, int attributeid, uint64_t* out) {
  VALUE_PAIR* vp = vp_find(list, vendorid, attributeid);
  uint64_t v = 0;
  if (vp) {
    // Only signed values are sign-extended: the stored bits 0xFFFFFFFF read as -1 for a signed
    // attribute but as 4294967295 for an integer.
    if (vp->type == DICT_TYPE_INTEGER64)
      v = vp->value.integer64;
    else if (vp->type == DICT_TYPE_SIGNED)
      v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vp->value.integer)));
    else
      v = vp->value.integer;
  }
  if (out) *out = v;
  return vp != nullptr;
}

// The pointer belongs to the node and ends with it. It can be null although the attribute was
// found, for a number or an empty value. The length isn't returned, so data with NULs needs
// vp_find and `size`.
bool radclient::vp_finddata(VALUE_PAIR* list, int vendorid, int attributeid, char** out) {
  VALUE_PAIR* vp = vp_find(list, vendorid, attributeid);
  if (out) *out = vp ? vp->data : nullptr;
  return vp != nullptr;
}
