// Attribute decoder: turns the attribute area of a received packet into a VALUE_PAIR list,
// through Vendor-Specific formats, TLVs, RFC 6929 extended attributes (reassembling long
// ones) and WiMAX continuations, checks a Message-Authenticator and reveals salted passwords.
//
// The bytes come from the network and from the browser: every length is checked against its
// container before anything is read, and a malformed attribute costs only itself.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/contract.h"
#include "foundation/md5.h"
#include "radclient/dicttype_internal.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient_internal.h"

struct radclient::decode_state {
  RA_PARMS* rec;
  const unsigned char* vector;
  const unsigned char* packet;
  int packet_size;
  VALUE_PAIR* head;  // newest first while decoding
  int tlv_top;
  int tlv_nested;
  unsigned char frag[radpacket::payload_max];
  int frag_len;  // 0 when no reassembly is under way
  int frag_vid;
  int frag_aid;
  bool frag_more;     // the last collected piece announced more
  bool frag_discard;  // an oversized reassembly: drop its remaining pieces
  bool reassembling;  // the collected value is being decoded
};

namespace {

// The node under construction: freed with everything it holds unless it reaches the list.
struct node_deleter {
  void operator()(VALUE_PAIR* vp) const { vp_free(vp); }
};
using node_holder = std::unique_ptr<VALUE_PAIR, node_deleter>;

using decode_state = radclient::decode_state;

void say(decode_state* st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(decode_state* st, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(st->rec->message, sizeof st->rec->message, fmt, ap);
  va_end(ap);
}

uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A container being read: its bytes, what is left and the ids it reports in messages.
struct cursor {
  const unsigned char* p;
  int left;
  int size;
  int aid;
  int vid;
};

bool need(decode_state* st, const cursor& c, int n, const char* field) {
  if (c.left >= n) return true;
  say(st, "Container (AID:%d VID:%d) not large enough for %.64s field %d/%d", c.aid, c.vid, field,
      c.size - c.left + n, c.size);
  return false;
}

int take_u(cursor& c, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | c.p[i];
  c.p += n;
  c.left -= n;
  return v;
}

bool decode_frame(decode_state* st, cursor& c, int vlen, const unsigned char** value) {
  if (vlen < 0) {
    say(st,
        "Length of decoded attribute value is less than the minimum required framing length (%d)",
        vlen);
    return false;
  }
  if (vlen > c.left) {
    say(st, "Container for attribute value is smaller than requested (%d/%d)", vlen, c.left);
    return false;
  }
  *value = c.p;
  c.p += vlen;
  c.left -= vlen;
  return true;
}

bool decode_take(decode_state* st, cursor& c, const unsigned char** value, int* vlen) {
  if (c.left < 0) {
    say(st, "Attribute value remaining data is a negative value (%d)", c.left);
    return false;
  }
  *value = c.p;
  *vlen = c.left;
  c.p += c.left;
  c.left = 0;
  return true;
}

}  // namespace

static int dict_type(radclient* rc, int vid, int aid) {
  DICT_ATTR* da = rc->dict_getbyid(vid, aid);
  return da ? static_cast<int>(da->type) : 6;
}

// Long extended and WiMAX pieces: collected until the piece without the More bit arrives.
static int decode_fragment(radclient* rc, decode_state* st, const unsigned char* data, int n,
                           bool more, int type, int level, int vid, int aid) {
  if (st->frag_discard) {
    if (st->frag_vid == vid && st->frag_aid == aid) {
      if (!more) st->frag_discard = false;
      return -1;
    }
    st->frag_discard = false;
  }
  if (st->reassembling && (more || st->frag_len > 0)) {
    say(st, "Fragment (AID:%d VID:%d) inside a reassembled attribute is not supported", aid, vid);
    return -1;
  }
  if (st->frag_len == 0) {
    if (!more) return rc->attr_decode(st, data, n, type, level, vid, aid);
    if (n > radpacket::payload_max) {
      say(st,
          "FRAGMENT (AID:%d VID:%d) of size %d is larger than maximum allowable RADIUS packet "
          "length",
          aid, vid, n);
      return -1;
    }
    memcpy(st->frag, data, static_cast<size_t>(n));
    st->frag_len = n;
    st->frag_vid = vid;
    st->frag_aid = aid;
    st->frag_more = true;
    return 0;
  }
  if (st->frag_vid != vid || st->frag_aid != aid) {
    say(st,
        "Fragment reassembly failed. Expecting AID:%d VID:%d (frag len:%d) received AID:%d VID:%d "
        "(Len:%d)",
        st->frag_aid, st->frag_vid, st->frag_len, aid, vid, n);
    // The reassembly starts over with this piece, whatever its More bit, so that the rest of
    // the broken attribute is never taken for a whole value.
    st->frag_len = 0;
    if (n <= radpacket::payload_max) {
      memcpy(st->frag, data, static_cast<size_t>(n));
      st->frag_len = n;
      st->frag_vid = vid;
      st->frag_aid = aid;
      st->frag_more = more;
    }
    return -1;
  }
  if (n > radpacket::payload_max - st->frag_len) {
    say(st,
        "Fragment (AID:%d VID:%d) of size %d is larger than maximum allowable RADIUS packet length",
        aid, vid, n);
    st->frag_len = 0;
    st->frag_discard = more;
    return -1;
  }
  memcpy(st->frag + st->frag_len, data, static_cast<size_t>(n));
  st->frag_len += n;
  st->frag_more = more;
  if (more) return 0;
  int total = st->frag_len;
  st->frag_len = 0;
  st->reassembling = true;
  int r = rc->attr_decode(st, st->frag, total, type, level, vid, aid);
  st->reassembling = false;
  return r;
}

// ---- containers: each reads its children and hands every one back to attr_decode -------

namespace {

// A packet's attribute area; a child that fails to decode leaves its siblings in.
int decode_packet_area(radclient* rc, decode_state* st, cursor& c, int level, int vendorid) {
  const unsigned char* value = nullptr;
  while (c.left >= 2) {
    int t = take_u(c, 1);
    int l = take_u(c, 1);
    if (!decode_frame(st, c, l - 2, &value)) return -1;
    int ctype = (t == radpacket::attr_vendor_specific && vendorid == 0)
                    ? int(DICT_TYPE_VSA)
                    : dict_type(rc, vendorid, t);
    rc->attr_decode(st, value, l - 2, ctype, level, vendorid, t);
  }
  return 0;
}

// Vendor-Specific: the vendor id, then attributes in the vendor's own layout.
int decode_vsa(radclient* rc, decode_state* st, cursor& c, int level) {
  if (!need(st, c, 4, "vendor id")) return -1;
  int vendor = static_cast<int>(static_cast<uint32_t>(take_u(c, 2)) << 16 |
                                static_cast<uint32_t>(take_u(c, 2)));
  c.vid = vendor;
  const unsigned char* value = nullptr;
  int vlen = 0;
  while (c.left >= 2) {
    int t;
    bool more = false;
    if (vendor == radpacket::vendor_usr) {
      if (!need(st, c, 4, "attribute type")) return -1;
      t = static_cast<int>(static_cast<uint32_t>(take_u(c, 2)) << 16 |
                           static_cast<uint32_t>(take_u(c, 2)));
      if (!decode_take(st, c, &value, &vlen)) return -1;
    } else if (radpacket::two_byte_type_vendor(vendor)) {
      int lw = vendor == radpacket::vendor_starent ? 2 : 1;
      if (!need(st, c, 2, "attribute type")) return -1;
      t = take_u(c, 2);
      if (!need(st, c, lw, "attribute length")) return -1;
      vlen = take_u(c, lw) - 2 - lw;
      if (!decode_frame(st, c, vlen, &value)) return -1;
    } else if (vendor == radpacket::vendor_wimax) {
      t = take_u(c, 1);
      int l = take_u(c, 1);
      if (!need(st, c, 1, "fragment")) return -1;
      more = (take_u(c, 1) & 0x80) != 0;
      vlen = l - 3;
      if (!decode_frame(st, c, vlen, &value)) return -1;
    } else {
      t = take_u(c, 1);
      vlen = take_u(c, 1) - 2;
      if (!decode_frame(st, c, vlen, &value)) return -1;
    }
    int ctype = dict_type(rc, vendor, t);
    if (vendor == radpacket::vendor_wimax)
      decode_fragment(rc, st, value, vlen, more, ctype, level, vendor, t);
    else
      rc->attr_decode(st, value, vlen, ctype, level, vendor, t);
  }
  return 0;
}

// TLV: children one level down; the counters number the groups for the tag field.
int decode_tlv(radclient* rc, decode_state* st, cursor& c, int level, int vendorid,
               int attributeid) {
  if (level == 0) {
    st->tlv_top++;
    st->tlv_nested = 0;
  } else {
    st->tlv_nested++;
  }
  const unsigned char* value = nullptr;
  while (c.left >= 2) {
    int t = take_u(c, 1);
    int child = radclient::attrid_push(attributeid, t);
    if (child == 0) {
      say(st, "Recursion level (%d) unsupported", level + 1);
      return -1;
    }
    int l = take_u(c, 1);
    if (!decode_frame(st, c, l - 2, &value)) return -1;
    rc->attr_decode(st, value, l - 2, dict_type(rc, vendorid, child), level + 1, vendorid, child);
  }
  return 0;
}

// Extended and long extended: one child, whose type byte follows (and a More flag for long).
int decode_extended(radclient* rc, decode_state* st, cursor& c, int type, int level, int vendorid,
                    int attributeid) {
  if (!need(st, c, 1, "attribute type")) return -1;
  int et = take_u(c, 1);
  bool more = false;
  if (type == DICT_TYPE_EXTFRAG) {
    if (!need(st, c, 1, "fragment")) return -1;
    more = (take_u(c, 1) & 0x80) != 0;
  }
  const unsigned char* value = nullptr;
  int vlen = 0;
  if (!decode_take(st, c, &value, &vlen)) return -1;
  int child = attributeid, ctype = DICT_TYPE_EVS;
  if (!(et == radpacket::attr_vendor_specific && vendorid == 0)) {
    child = radclient::attrid_push(attributeid, et);
    if (child == 0) {
      say(st, "Recursion level (%d) unsupported", level + 1);
      return -1;
    }
    ctype = dict_type(rc, vendorid, child);
  }
  if (type == DICT_TYPE_EXTFRAG)
    return decode_fragment(rc, st, value, vlen, more, ctype, level, vendorid, child);
  return rc->attr_decode(st, value, vlen, ctype, level, vendorid, child);
}

// Extended vendor-specific: vendor id, the vendor's type byte, the value.
int decode_evs(radclient* rc, decode_state* st, cursor& c, int level, int attributeid) {
  if (!need(st, c, 4, "vendor id")) return -1;
  int vendor = static_cast<int>(static_cast<uint32_t>(take_u(c, 2)) << 16 |
                                static_cast<uint32_t>(take_u(c, 2)));
  if (!need(st, c, 1, "attribute type")) return -1;
  int child = radclient::attrid_push(attributeid, take_u(c, 1));
  if (child == 0) {
    say(st, "Recursion level (%d) unsupported", level);
    return -1;
  }
  const unsigned char* value = nullptr;
  int vlen = 0;
  if (!decode_take(st, c, &value, &vlen)) return -1;
  return rc->attr_decode(st, value, vlen, dict_type(rc, vendor, child), level, vendor, child);
}

// ---- leaf values: one decoder per value family, each false with the message set -----------

// Strings, octets and passwords: a heap copy with a NUL after it; passwords revealed when the
// record can (else masked).
bool leaf_bytes(radclient* rc, decode_state* st, VALUE_PAIR* vp, const unsigned char* value,
                int vlen) {
  vp->data = static_cast<char*>(malloc(static_cast<size_t>(vlen) + 1));
  if (!vp->data) {
    say(st, "Out of memory allocating vp string value");
    return false;
  }
  if (vlen > 0) memcpy(vp->data, value, static_cast<size_t>(vlen));
  vp->data[vlen] = 0;
  if (dict_type_is_password(vp->type)) {
    if (st->rec->server && st->vector)
      return rc->tunnel_pw_decode(st->rec, st->vector, vp) == radpacket::tunnel_pw_ok;
    memset(vp->data, '?', static_cast<size_t>(vlen));
  }
  return true;
}

// Four-byte values: integers, dates, IPv4 addresses, signed; a tagged integer of three bytes,
// an untagged address read as tagged, and an eight-byte vendor integer are taken as well.
bool leaf_integer(decode_state* st, VALUE_PAIR* vp, const char* name, const unsigned char* value,
                  int vlen, int vendorid) {
  const int type = vp->type;
  if (vlen == 4) {
    vp->value.integer = be32(value);
  } else if (vlen == 3 && type == DICT_TYPE_TAG_INTEGER) {
    vp->value.integer =
        static_cast<uint32_t>(value[0]) << 16 | static_cast<uint32_t>(value[1]) << 8 | value[2];
  } else if (vlen == 3 && type == DICT_TYPE_TAG_IPADDR) {
    vp->value.integer = be32(value - 1);  // an untagged address: the "tag" is its first byte
  } else if (vlen == 8 && type == DICT_TYPE_INTEGER && vendorid != 0) {
    vp->value.integer64 = static_cast<uint64_t>(be32(value)) << 32 | be32(value + 4);
    vp->type = DICT_TYPE_INTEGER64;
    return true;
  } else {
    say(st, "Invalid attribute length for %.64s.  Actual: %d bytes, Expected: 4 bytes", name, vlen);
    return false;
  }
  vp->size = 4;
  return true;
}

// Fixed-size values other than the four-byte ones.
bool leaf_fixed(decode_state* st, VALUE_PAIR* vp, const char* name, const unsigned char* value,
                int vlen) {
  switch (vp->type) {
    case DICT_TYPE_IPADDR6:
      if (vlen != 16) {
        say(st, "IPv6 attribute %.64s has an invalid length. Actual: %d bytes, Expected: 16 bytes",
            name, vlen);
        return false;
      }
      memcpy(vp->value.ipv6, value, 16);
      return true;
    case DICT_TYPE_INTEGER64:
      if (vlen != 8) {
        say(st,
            "64-bit integer attribute %.64s has an invalid length.  Actual: %d bytes, Expected: 8 "
            "bytes",
            name, vlen);
        return false;
      }
      vp->value.integer64 = static_cast<uint64_t>(be32(value)) << 32 | be32(value + 4);
      return true;
    case DICT_TYPE_INTEGER16:
      if (vlen != 2) {
        say(st,
            "16-bit integer attribute %.64s has an invalid length.  Actual: %d bytes, Expected: 2 "
            "bytes",
            name, vlen);
        return false;
      }
      vp->value.integer = static_cast<uint32_t>(value[0]) << 8 | value[1];
      return true;
    default:  // DICT_TYPE_INTEGER8
      if (vlen != 1) {
        say(st,
            "8-bit integer attribute %.64s has an invalid length.  Actual: %d bytes, Expected: 1 "
            "byte",
            name, vlen);
        return false;
      }
      vp->value.integer = value[0];
      return true;
  }
}

// Addresses of variable form: an IPv6 prefix, an IPv4-or-IPv6 combo address.
bool leaf_address(decode_state* st, VALUE_PAIR* vp, const char* name, const unsigned char* value,
                  int vlen) {
  if (vp->type == DICT_TYPE_IPADDR6PREFIX) {
    if (vlen < 2 || vlen > 18) {
      say(st,
          "IPv6 prefix attribute %.64s has an invalid length.  Actual: %d bytes, Expected range "
          "between 2 and 18 "
          "bytes",
          name, vlen);
      return false;
    }
    memcpy(vp->value.ipv6prefix, value, static_cast<size_t>(vlen));
    vp->size = 18;
    return true;
  }
  if (vlen == 4) {
    vp->value.integer = be32(value);
    vp->type = DICT_TYPE_IPADDR;
  } else if (vlen == 16) {
    memcpy(vp->value.ipv6, value, 16);
    vp->type = DICT_TYPE_IPADDR6;
  } else {
    say(st,
        "Combo IP attribute %.64s has an invalid length.  Actual: %d bytes, Expected: 4 or 16 "
        "bytes",
        name, vlen);
    return false;
  }
  return true;
}

// A leaf attribute: its tag, a new node named from the dictionary, the value by its family.
int decode_leaf(radclient* rc, decode_state* st, const unsigned char* data, int length, int type,
                int level, int vendorid, int attributeid) {
  cursor c{data, length, length, attributeid, vendorid};
  int tag = 0;
  const unsigned char* value = data;
  int vlen = length;
  // A tagged string has a tag only when its first byte can be one (31 or less).
  if (dict_type_is_tagged(static_cast<uint32_t>(type)) &&
      (type != DICT_TYPE_TAG_STRING || (length > 0 && data[0] <= 31))) {
    if (!need(st, c, 1, "tag")) return -1;
    tag = data[0];
    value = data + 1;
    vlen = length - 1;
  }
  if (level > 0 && tag == 0) tag = (10 * st->tlv_top + st->tlv_nested) & 0xFF;

  node_holder vp(static_cast<VALUE_PAIR*>(calloc(1, sizeof(VALUE_PAIR))));
  if (!vp) {
    say(st, "Out of memory allocating vp");
    return -1;
  }
  vp->vendor = vendorid;
  vp->attribute = attributeid;
  vp->type = static_cast<uint16_t>(type);
  vp->tag = static_cast<uint8_t>(tag);
  vp->size = vlen;
  DICT_ATTR* da = rc->dict_getbyid(vendorid, attributeid);
  if (da && da->name[0]) {
    vp->name = strdup(da->name);
  } else {
    char name[64];
    snprintf(name, sizeof name, "Unknown-Attribute-V%d-A%d", vendorid, attributeid);
    vp->name = strdup(name);
  }
  const char* name = vp->name ? vp->name : "N/A";
  const uint32_t family = static_cast<uint32_t>(type);
  bool ok = false;
  if (dict_type_is_bytes(family) || dict_type_is_password(family)) {
    ok = leaf_bytes(rc, st, vp.get(), value, vlen);
  } else if (dict_type_is_four_byte(family)) {
    ok = leaf_integer(st, vp.get(), name, value, vlen, vendorid);
  } else if (type == DICT_TYPE_IPADDR6 || type == DICT_TYPE_INTEGER64 ||
             type == DICT_TYPE_INTEGER16 || type == DICT_TYPE_INTEGER8) {
    ok = leaf_fixed(st, vp.get(), name, value, vlen);
  } else if (type == DICT_TYPE_IPADDR6PREFIX || type == DICT_TYPE_COMBOIP) {
    ok = leaf_address(st, vp.get(), name, value, vlen);
  } else {
    say(st, "Attribute %.64s internal attribute type mismatch (%d)", name, type);
  }
  if (!ok) return -1;
  vp->next = st->head;
  st->head = vp.release();
  return 0;
}

}  // namespace

int radclient::attr_decode(decode_state* st, const unsigned char* data, int length, int type,
                           int level, int vendorid, int attributeid) {
  if (length < 0) {
    say(st,
        "Attempt to decode negative (%d) bytes of data. AID:%d, VID:%d, Type: %d, Nest level: %d",
        length, attributeid, vendorid, type, level);
    return -1;
  }
  if (type < 0 || !dict_type_is_known(static_cast<uint32_t>(type))) {
    DICT_ATTR* da = dict_getbyid(vendorid, attributeid);
    if (da)
      say(st, "Attribute %.64s has unrecognized attribute type %d", da->name, type);
    else
      say(st, "Attribute %d, Vendor %d encountered unrecognized attribute type %d", attributeid,
          vendorid, type);
    return -1;
  }
  cursor c{data, length, length, attributeid, vendorid};
  switch (type) {
    case DICT_TYPE_PACKET: return decode_packet_area(this, st, c, level, vendorid);
    case DICT_TYPE_VSA: return decode_vsa(this, st, c, level);
    case DICT_TYPE_TLV: return decode_tlv(this, st, c, level, vendorid, attributeid);
    case DICT_TYPE_EXT:
    case DICT_TYPE_EXTFRAG: return decode_extended(this, st, c, type, level, vendorid, attributeid);
    case DICT_TYPE_EVS: return decode_evs(this, st, c, level, attributeid);
    default: return decode_leaf(this, st, data, length, type, level, vendorid, attributeid);
  }
}

int radclient::tunnel_pw_decode(RA_PARMS* rec, const unsigned char* vector, VALUE_PAIR* vp) {
  CONTRACT(rec != nullptr && vp != nullptr && vector != nullptr);
  int len = vp->data ? vp->size : 0;
  if (len <= 2 || len >= 259) {
    snprintf(rec->message, sizeof rec->message,
             "Tunnel password size error. (%d) Attribute is too small", len - 2);
    return radpacket::tunnel_pw_bad_size;
  }
  if ((len - 2) % radpacket::hiding_block != 0) {
    snprintf(rec->message, sizeof rec->message,
             "Tunnel password size error. (%d) Must be a multiple of 16", len - 2);
    return radpacket::tunnel_pw_not_blocks;
  }
  const unsigned char* cipher = reinterpret_cast<const unsigned char*>(vp->data);
  unsigned char plain[256];
  size_t secret_len = strnlen(rec->secret, sizeof rec->secret);
  unsigned char b[radpacket::hiding_block];
  for (int i = 0; i < len - 2; i += radpacket::hiding_block) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, rec->secret, static_cast<unsigned int>(secret_len));
    if (i == 0) {
      md5_update(&ctx, vector, radpacket::authenticator_size);
      md5_update(&ctx, cipher, 2);
    } else {
      md5_update(&ctx, cipher + 2 + i - radpacket::hiding_block, radpacket::hiding_block);
    }
    md5_final(b, &ctx);
    for (int j = 0; j < radpacket::hiding_block; ++j) plain[i + j] = cipher[2 + i + j] ^ b[j];
  }
  int pwlen = plain[0];
  if (len < pwlen + 3) {
    snprintf(rec->message, sizeof rec->message,
             "Tunnel password size error. Decoded password length (%d) larger than attribute size "
             "(%d). Verify "
             "secrets match.",
             pwlen, len);
    return radpacket::tunnel_pw_wrong_length;
  }
  memcpy(vp->data, plain + 1, static_cast<size_t>(pwlen));
  vp->data[pwlen] = 0;
  vp->size = pwlen;
  return radpacket::tunnel_pw_ok;
}

namespace {

// The value of the first top-level Message-Authenticator, found by walking the raw attributes
// so that a malformed attribute after it cannot hide it; *len is its value length. Null when
// there is none before the end or the first broken length.
const unsigned char* find_message_authenticator(const unsigned char* packet, int length, int* len) {
  for (int at = radpacket::header_size; at + 2 <= length;) {
    const int l = packet[at + 1];
    if (l < 2 || at + l > length) return nullptr;
    if (packet[at] == radpacket::attr_message_authenticator) {
      *len = l - 2;
      return packet + at + 2;
    }
    at += l;
  }
  return nullptr;
}

// Whether the HMAC-MD5 of the packet, with its Message-Authenticator zeroed and `auth` in
// the authenticator field, is the value given.
bool message_authenticator_matches(const unsigned char* packet, int length, const unsigned char* ma,
                                   const unsigned char* auth, const char* secret) {
  std::vector<unsigned char> copy(packet, packet + length);
  memset(copy.data() + (ma - packet), 0, radpacket::message_authenticator_size);
  memcpy(copy.data() + radpacket::authenticator_offset, auth, radpacket::authenticator_size);
  unsigned char digest[radpacket::message_authenticator_size];
  hmac_md5(copy.data(), length, secret, static_cast<int>(strnlen(secret, RA_SECRET_MAX + 1)),
           digest);
  return memcmp(digest, ma, radpacket::message_authenticator_size) == 0;
}

// Checks a present Message-Authenticator; false with the message set when it is wrong. An
// Access-Request's answer is signed over the request's authenticator. Answers to the other
// requests are signed over 16 zero bytes by FreeRADIUS and by the text of RFC 5176 as most
// read it, over the request's authenticator by the other reading: either is accepted.
// Disconnect and CoA requests themselves are signed over zeros.
bool message_authenticator_ok(RA_PARMS* rec, const unsigned char* vector,
                              const unsigned char* packet, int length) {
  int ma_len = 0;
  const unsigned char* ma = find_message_authenticator(packet, length, &ma_len);
  if (!ma) return true;
  if (ma_len != radpacket::message_authenticator_size) {
    snprintf(rec->message, sizeof rec->message,
             "Message authenticator length is invalid.  Expected:%d Actual:%d",
             radpacket::message_authenticator_size, ma_len);
    return false;
  }
  static const unsigned char zeros[radpacket::authenticator_size] = {0};
  const int code = packet[radpacket::code_offset];
  const bool request =
      code == radpacket::code_disconnect_request || code == radpacket::code_coa_request;
  const bool other_reply =
      rec->role == RA_ROLE_ACCT || rec->role == RA_ROLE_DISCONNECT || rec->role == RA_ROLE_COA;
  bool ok;
  if (request || !vector)
    ok = message_authenticator_matches(packet, length, ma, zeros, rec->secret);
  else if (other_reply)
    ok = message_authenticator_matches(packet, length, ma, zeros, rec->secret) ||
         message_authenticator_matches(packet, length, ma, vector, rec->secret);
  else
    ok = message_authenticator_matches(packet, length, ma, vector, rec->secret);
  if (!ok)
    snprintf(rec->message, sizeof rec->message,
             "Incorrect message authenticator (check shared secrets)");
  return ok;
}

// The body of packet_decode; *ma_wrong tells a wrong Message-Authenticator from broken framing.
int decode_packet(radclient* rc, RA_PARMS* rec, const unsigned char* vector,
                  const unsigned char* packet, int size, VALUE_PAIR*& list, bool* ma_wrong) {
  CONTRACT(packet != nullptr && ma_wrong != nullptr);
  *ma_wrong = false;
  RA_PARMS scratch;
  bool checked = rec != nullptr;
  if (!rec) {
    memset(&scratch, 0, sizeof scratch);
    rec = &scratch;
  }
  if (size < radpacket::header_size) {
    snprintf(
        rec->message, sizeof rec->message,
        "Received RADIUS packet size is smaller than the packet header length. Header:%d Packet:%d",
        radpacket::header_size, size);
    return -1;
  }
  int hdrlen = radpacket::packet_length(packet);
  if (hdrlen > size) {
    snprintf(
        rec->message, sizeof rec->message,
        "Received RADIUS packet size is smaller than the packet header length. Header:%d Packet:%d",
        hdrlen, size);
    return -1;
  }
  decode_state local;
  decode_state* st = &local;
  st->rec = rec;
  st->vector = vector;
  st->packet = packet;
  st->packet_size = hdrlen;
  st->head = nullptr;
  st->tlv_top = 0;
  st->tlv_nested = 0;
  st->frag_len = 0;
  st->frag_vid = 0;
  st->frag_aid = 0;
  st->frag_more = false;
  st->frag_discard = false;
  st->reassembling = false;
  int r = rc->attr_decode(st, packet + radpacket::header_size, hdrlen - radpacket::header_size,
                          DICT_TYPE_PACKET, 0, 0, 0);
  if ((st->frag_len > 0 && st->frag_more) || st->frag_discard)
    snprintf(rec->message, sizeof rec->message,
             "Fragment reassembly incomplete: AID:%d VID:%d ended without its last fragment",
             st->frag_aid, st->frag_vid);

  // Newest first while decoding: reverse into packet order.
  VALUE_PAIR* decoded = nullptr;
  while (st->head) {
    VALUE_PAIR* vp = st->head;
    st->head = vp->next;
    vp->next = decoded;
    decoded = vp;
  }

  // A wrong signature outweighs every other fault of the packet: a forger must not get a
  // broken attribute past the check. Its attributes are not handed out.
  if (checked && !message_authenticator_ok(rec, vector, packet, hdrlen)) {
    *ma_wrong = true;
    vp_free(decoded);
    return -1;
  }
  VALUE_PAIR** tail = &list;
  while (*tail) tail = &(*tail)->next;
  *tail = decoded;
  return r < 0 ? -1 : 0;
}

}  // namespace

int radclient::packet_decode(RA_PARMS* rec, const unsigned char* vector,
                             const unsigned char* packet, int size, VALUE_PAIR*& list) {
  bool ma_wrong = false;
  return decode_packet(this, rec, vector, packet, size, list, &ma_wrong);
}

int radclient::hex_decode(const char* text, VALUE_PAIR*& list, char** message, bool* whole) {
  CONTRACT(text != nullptr && message != nullptr);
  auto alnum = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  };
  auto hex = [](char ch) {
    return ch >= '0' && ch <= '9'   ? ch - '0'
           : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
           : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                    : -1;
  };
  std::vector<unsigned char> packet(radpacket::header_size + radpacket::payload_max, 0);
  int n = 0;
  bool overflow = false;
  for (const char* p = text; *p;) {
    if (!alnum(*p)) {
      ++p;
      continue;
    }
    if (!p[1]) break;  // a lone last digit makes no byte
    if (n == radpacket::payload_max) {
      overflow = true;
      break;
    }
    int hi = hex(p[0]), lo = hex(p[1]);
    packet[radpacket::header_size + n++] =
        (hi < 0 || lo < 0) ? 0 : static_cast<unsigned char>(hi << 4 | lo);
    p += 2;
  }
  int total = radpacket::header_size + n;
  radpacket::set_packet_length(packet.data(), total);
  RA_PARMS rec;
  memset(&rec, 0, sizeof rec);
  static const unsigned char zeros[radpacket::authenticator_size] = {0};
  bool ma_wrong = false;
  int decoded = decode_packet(this, &rec, zeros, packet.data(), total, list, &ma_wrong);
  if (decoded != 0 && ma_wrong) {
    // A dump comes without its secret: its Message-Authenticator can only be reported, and
    // the attributes are shown all the same.
    decoded = packet_decode(nullptr, zeros, packet.data(), total, list);
  }
  if (whole) *whole = decoded == 0 && !overflow;
  char size_msg[128];
  if (overflow)
    snprintf(size_msg, sizeof size_msg,
             "Packet decoder received more attribute data than maximum allowable RADIUS payload "
             "length of %d bytes",
             radpacket::payload_max);
  free(*message);
  *message = strdup(overflow ? size_msg : rec.message);
  return 0;
}
