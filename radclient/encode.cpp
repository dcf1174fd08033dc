// Attribute encoder: turns a VALUE_PAIR list into RADIUS attribute bytes, with the
// Vendor-Specific formats, nested TLVs, RFC 6929 extended and long extended attributes
// (fragmented when long) and RFC 2868 salted passwords.
//
// One attribute group (a top-level attribute with everything nested in it) is built in a
// fixed buffer and copied into the packet only when it is complete, so a group that fails
// leaves no bytes behind.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/contract.h"
#include "foundation/md5.h"
#include "foundation/numtext.h"
#include "radclient/dicttype_internal.h"
#include "radclient/packet_internal.h"
#include "radclient/radclient_internal.h"
#include "radclient/random_buffer.h"

namespace {

const int kMaxLevels = 8;
const int kMaxSalts = 256;

bool two_byte_vendor(int vendorid) { return radpacket::two_byte_type_vendor(vendorid); }

// Unknown types, and the frames only the decoder reads by, cannot be written at a level. A type
// beyond int's range (negative here) is left to the value's own type.
bool unencodable_level(int type) {
  return type >= 0 && (!dict_type_is_known(static_cast<uint32_t>(type)) || type == DICT_TYPE_EVS ||
                       type == DICT_TYPE_PACKET || type == DICT_TYPE_VSA);
}

}  // namespace

int radclient::attrid_push(int id, int byte) {
  uint32_t u = static_cast<uint32_t>(id);
  if (u & 0xFF000000u) return 0;
  return static_cast<int>((u << 8) | (static_cast<uint32_t>(byte) & 0xFF));
}

int radclient::attrid_levels(int id) {
  uint32_t u = static_cast<uint32_t>(id);
  int zeros = 0;
  for (int shift = 24; shift >= 0 && ((u >> shift) & 0xFF) == 0; shift -= 8) ++zeros;
  return zeros;
}

struct radclient::tx_info {
  unsigned char buf[radpacket::payload_max];
  int buflen;
  int len[kMaxLevels];
  int width[kMaxLevels];
  int len_pos[kMaxLevels];
  unsigned char frag[kMaxLevels];
  int len_curpos;
  int frag_pos;  // offset of the flags byte of a fragmentable attribute, -1 when none
  const char* secret;
  const unsigned char* vector;
  int error;
  const char* why;  // reason of the first error, for the caller's message
  unsigned char* packet;
  int packet_maxlen;
  int packet_curpos;
  unsigned char salts[kMaxSalts][2];  // Tunnel-Password salts used in this packet
  int nsalts;
};

namespace {

using tx_info = radclient::tx_info;

void tx_fail(tx_info* tx, int code, const char* why) {
  if (tx->error) return;
  tx->error = code;
  tx->why = why;
}

void tx_clear(tx_info* tx) {
  tx->buflen = 0;
  tx->len_curpos = 0;
  tx->frag_pos = -1;
  tx->error = radpacket::encode_ok;
  tx->why = nullptr;
}

void tx_write(tx_info* tx, const void* bytes, int n) {
  if (tx->error) return;
  if (n < 0 || n > radpacket::payload_max - tx->buflen) {
    tx_fail(tx, radpacket::encode_group_too_large,
            "the attribute group is larger than a packet can carry");
    return;
  }
  if (n > 0) memcpy(tx->buf + tx->buflen, bytes, static_cast<size_t>(n));
  tx->buflen += n;
  for (int i = 0; i < tx->len_curpos; ++i) tx->len[i] += n;
}

void tx_put8(tx_info* tx, uint32_t v) {
  unsigned char b = static_cast<unsigned char>(v);
  tx_write(tx, &b, 1);
}

void tx_put16(tx_info* tx, uint32_t v) {
  unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  tx_write(tx, b, 2);
}

void tx_put32(tx_info* tx, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  tx_write(tx, b, 4);
}

// Appends a placeholder length field; the new level counts the header bytes already written
// for it (`header`) plus the field itself.
void tx_openlen(tx_info* tx, int width, int header) {
  if (tx->error) return;
  if (tx->len_curpos >= kMaxLevels) {
    tx_fail(tx, radpacket::encode_too_deep, "it is nested too deeply");
    return;
  }
  int pos = tx->buflen;
  unsigned char zero[2] = {0, 0};
  tx_write(tx, zero, width);
  if (tx->error) return;
  int i = tx->len_curpos++;
  tx->len[i] = header + width;
  tx->width[i] = width;
  tx->len_pos[i] = pos;
  tx->frag[i] = 0;
}

void tx_openlen8(tx_info* tx, int header) { tx_openlen(tx, 1, header); }
void tx_openlen16(tx_info* tx, int header) { tx_openlen(tx, 2, header); }

void tx_fragflag(tx_info* tx) {
  if (tx->error) return;
  if (tx->len_curpos == 0) {
    tx_fail(tx, radpacket::encode_no_flags_field, "its flags byte has no length field");
    return;
  }
  tx->frag_pos = tx->buflen;
  tx_put8(tx, 0);
  tx->frag[tx->len_curpos - 1] = 1;
}

bool tx_putlen(tx_info* tx, unsigned char* base, int i, int value) {
  int limit = tx->width[i] == 1 ? radpacket::length8_max : radpacket::length16_max;
  if (value < 0 || value > limit) {
    tx_fail(tx, radpacket::encode_length_overflow, "its value is too long for its length field");
    return false;
  }
  unsigned char* p = base + tx->len_pos[i];
  if (tx->width[i] == 1) {
    p[0] = static_cast<unsigned char>(value);
  } else {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
  }
  return true;
}

// Closes the innermost open level unless it is fragmentable (its length is only known when
// the group is split).
void tx_freeze_last(tx_info* tx) {
  if (tx->error || tx->len_curpos == 0) return;
  int i = tx->len_curpos - 1;
  if (tx->frag[i]) return;
  if (tx_putlen(tx, tx->buf, i, tx->len[i])) tx->len_curpos--;
}

// Writes every open length less `offset` into `base` (the build buffer or a fragment copy).
void tx_freeze_fake(tx_info* tx, unsigned char* base, int offset) {
  for (int i = 0; i < tx->len_curpos && !tx->error; ++i)
    tx_putlen(tx, base, i, tx->len[i] - offset);
}

void tx_flush(tx_info* tx, const unsigned char* bytes, int n) {
  if (tx->error) return;
  if (n > tx->packet_maxlen - tx->packet_curpos) {
    tx_fail(tx, radpacket::encode_packet_full, "the packet would grow beyond its maximum size");
    return;
  }
  memcpy(tx->packet + tx->packet_curpos, bytes, static_cast<size_t>(n));
  tx->packet_curpos += n;
}

// Finishes the group: closes its levels and copies it into the packet, split into RFC 6929
// (or WiMAX) fragments when a fragmentable attribute outgrows one attribute. Returns the
// group's error code; a failed group leaves the packet position where the group began.
int tx_commit(tx_info* tx) {
  int start = tx->packet_curpos;
  while (!tx->error && tx->len_curpos > 0 && !tx->frag[tx->len_curpos - 1]) tx_freeze_last(tx);
  if (!tx->error && tx->buflen > 0) {
    if (tx->len_curpos == 0) {
      tx_flush(tx, tx->buf, tx->buflen);
    } else if (tx->len[0] <= radpacket::attr_max) {
      tx_freeze_fake(tx, tx->buf, 0);
      tx->buf[tx->frag_pos] = 0;
      tx_flush(tx, tx->buf, tx->buflen);
    } else {
      int total = tx->buflen;
      int header = tx->frag_pos + 1;
      int per_fragment = radpacket::attr_max - header;
      tx_freeze_fake(tx, tx->buf, total - radpacket::attr_max);
      tx->buf[tx->frag_pos] = 0x80;
      tx_flush(tx, tx->buf, radpacket::attr_max);
      unsigned char piece[radpacket::attr_max];
      for (int offset = radpacket::attr_max; offset < total && !tx->error; offset += per_fragment) {
        int chunk = std::min(per_fragment, total - offset);
        int fragment_len = header + chunk;
        memcpy(piece, tx->buf, static_cast<size_t>(header));
        tx_freeze_fake(tx, piece, total - fragment_len);
        piece[tx->frag_pos] = offset + chunk < total ? 0x80 : 0;
        memcpy(piece + header, tx->buf + offset, static_cast<size_t>(chunk));
        tx_flush(tx, piece, fragment_len);
      }
    }
  }
  if (tx->error) tx->packet_curpos = start;
  return tx->error;
}

// One level of a node's packed attribute id.
struct level_info {
  int prefix;
  int type;    // type byte(s) of this level
  int vendor;  // vendor of this level
  int dtype;   // dictionary type, octets when unknown
};

struct node_info {
  VALUE_PAIR* vp;
  int nlevels;  // levels of the packed id
  int leaf;     // level that carries the value
  level_info li[4];
};

}  // namespace

int radclient::level_attributeid(int vendorid, int attributeid, int zeros, int level, bool* last,
                                 int* type, int* vendor) const {
  uint32_t id = static_cast<uint32_t>(attributeid);
  bool plain =
      (attributeid >= -radpacket::attr_type_max && attributeid <= radpacket::attr_type_max) ||
      vendorid == radpacket::vendor_usr || (two_byte_vendor(vendorid) && id <= 0xFFFF);
  if (plain) {
    if (last) *last = true;
    if (type) *type = attributeid;
    if (vendor) *vendor = vendorid;
    return attributeid;
  }
  int significant = 4 - zeros;
  int levels = two_byte_vendor(vendorid) ? significant - 1 : significant;
  if (level >= levels) level = levels - 1;
  int shift = 8 * (levels - 1 - level);
  uint32_t prefix = id >> shift;
  if (last) *last = shift == 0;
  if (type)
    *type =
        static_cast<int>(level == 0 && two_byte_vendor(vendorid) ? prefix & 0xFFFF : prefix & 0xFF);
  if (vendor) {
    *vendor = vendorid;
    if (level == 0 && vendorid != 0) {
      DICT_ATTR* da = dict_getbyid(vendorid, static_cast<int>(prefix));
      if (!da || da->type != DICT_TYPE_TLV) *vendor = 0;
    }
  }
  return static_cast<int>(prefix);
}

namespace {

int count_levels(int vendorid, int attributeid) {
  uint32_t id = static_cast<uint32_t>(attributeid);
  if ((attributeid >= -radpacket::attr_type_max && attributeid <= radpacket::attr_type_max) ||
      vendorid == radpacket::vendor_usr || (two_byte_vendor(vendorid) && id <= 0xFFFF))
    return 1;
  int significant = 4 - radclient::attrid_levels(attributeid);
  return two_byte_vendor(vendorid) ? significant - 1 : significant;
}

// Ids compared byte by byte from the most significant used byte; a shorter id counts as if
// padded with zero bytes at its end.
int tlv_compare(void*, const VALUE_PAIR* a, const VALUE_PAIR* b) {
  uint32_t x = static_cast<uint32_t>(a->attribute)
               << (8 * radclient::attrid_levels(a->attribute) % 32);
  uint32_t y = static_cast<uint32_t>(b->attribute)
               << (8 * radclient::attrid_levels(b->attribute) % 32);
  if (a->attribute == 0) x = 0;
  if (b->attribute == 0) y = 0;
  return x > y ? 1 : x < y ? -1 : 0;
}

}  // namespace

// A node belongs to a TLV when it has the TLV's tag and vendor and the same id down to the
// TLV's level.
static bool tlv_member(radclient* rc, const VALUE_PAIR* vp, int level, int prefix, int vendorid,
                       int tag) {
  if (vp->tag != tag || vp->vendor != vendorid) return false;
  if (count_levels(vp->vendor, vp->attribute) <= level) return false;
  return rc->level_attributeid(vp->vendor, vp->attribute, radclient::attrid_levels(vp->attribute),
                               level, nullptr, nullptr, nullptr) == prefix;
}

int radclient::tunnel_pw_encode(const char* secret, const unsigned char* vector,
                                unsigned char* output, VALUE_PAIR* vp, const unsigned char* salt) {
  CONTRACT(secret != nullptr && vector != nullptr && vp != nullptr && output != nullptr);
  int n = vp->data ? vp->size : 0;
  if (n < 0 || n >= 256) return -1;
  unsigned char fresh[2];
  if (!salt) {
    new_salt(fresh);
    salt = fresh;
  }
  // Length byte, password, zero padding to a multiple of 16.
  unsigned char plain[256] = {0};
  plain[0] = static_cast<unsigned char>(n);
  if (n > 0) memcpy(plain + 1, vp->data, static_cast<size_t>(n));
  const int block = radpacket::hiding_block;
  int padded = (n + 1 + block - 1) / block * block;
  output[0] = salt[0];
  output[1] = salt[1];
  size_t secret_len = strlen(secret);
  unsigned char b[block];
  for (int i = 0; i < padded; i += block) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, secret, static_cast<unsigned int>(secret_len));
    if (i == 0) {
      md5_update(&ctx, vector, radpacket::authenticator_size);
      md5_update(&ctx, salt, 2);
    } else {
      md5_update(&ctx, output + 2 + i - block, block);
    }
    md5_final(b, &ctx);
    for (int j = 0; j < block; ++j) output[2 + i + j] = plain[i + j] ^ b[j];
  }
  return 2 + padded;
}

// RFC 2868 §3.5: a random salt with its most significant bit set.
void radclient::new_salt(unsigned char salt[2]) {
  if (salt_source) {
    salt_source(salt);
  } else if (random_buffer_fill(salt, 2) != 0) {
    int r = rand();
    salt[0] = static_cast<unsigned char>(r >> 8);
    salt[1] = static_cast<unsigned char>(r);
  }
  salt[0] |= 0x80;
}

namespace {

// Strings and octets as they are.
void put_bytes(tx_info* tx, const VALUE_PAIR* vp) {
  if (!vp->data || vp->size <= 0) {
    tx_fail(tx, radpacket::encode_bad_value, "its value is empty");
    return;
  }
  tx_write(tx, vp->data, vp->size);
  // Cisco-AVPair text travels NUL-terminated.
  if (vp->vendor == 9 && vp->attribute == 1 && vp->data[vp->size - 1] != 0) tx_put8(tx, 0);
}

// The fixed-size values other than the four-byte ones, and the combo address, which settles
// here on the family its value has.
void put_other_fixed(tx_info* tx, VALUE_PAIR* vp) {
  switch (vp->type) {
    case DICT_TYPE_INTEGER16: tx_put16(tx, vp->value.integer); break;
    case DICT_TYPE_INTEGER8: tx_put8(tx, vp->value.integer); break;
    case DICT_TYPE_INTEGER64:
      tx_put32(tx, static_cast<uint32_t>(vp->value.integer64 >> 32));
      tx_put32(tx, static_cast<uint32_t>(vp->value.integer64));
      break;
    case DICT_TYPE_IPADDR6: tx_write(tx, vp->value.ipv6, 16); break;
    case DICT_TYPE_IPADDR6PREFIX: tx_write(tx, vp->value.ipv6prefix, 18); break;
    case DICT_TYPE_COMBOIP:
      // A comboip added as a number carries the number's text: an IPv4 address in the value.
      if (vp->size == 4 || (vp->data && vp->size > 0 && onlydigits(vp->data))) {
        vp->type = DICT_TYPE_IPADDR;
        tx_put32(tx, vp->value.integer);
      } else if (vp->size == 16) {
        vp->type = DICT_TYPE_IPADDR6;
        tx_write(tx, vp->value.ipv6, 16);
      } else {
        tx_fail(tx, radpacket::encode_bad_value, "its address is neither IPv4 nor IPv6");
      }
      break;
    default: tx_fail(tx, radpacket::encode_bad_value, "its value type cannot be encoded"); break;
  }
}

}  // namespace

int radclient::value_encode(tx_info* tx, VALUE_PAIR* vp) {
  const uint32_t type = vp->type;
  if (dict_type_is_bytes(type)) {
    put_bytes(tx, vp);
  } else if (type == DICT_TYPE_TAG_INTEGER) {
    // Its tag, written before, stands in for the value's first byte.
    tx_put8(tx, vp->value.integer >> 16);
    tx_put16(tx, vp->value.integer);
  } else if (dict_type_is_four_byte(type)) {
    tx_put32(tx, vp->value.integer);
  } else if (!dict_type_is_password(type)) {
    put_other_fixed(tx, vp);
  } else if (!tx->error) {
    // Each salted password of a packet gets its own salt (RFC 2868 §3.5).
    unsigned char salt[2];
    new_salt(salt);
    for (bool clash = true; clash;) {
      clash = false;
      for (int i = 0; i < tx->nsalts && !clash; ++i)
        clash = tx->salts[i][0] == salt[0] && tx->salts[i][1] == salt[1];
      if (clash) {
        unsigned v = ((static_cast<unsigned>(salt[0]) << 8 | salt[1]) + 1) & 0x7FFF;
        salt[0] = static_cast<unsigned char>(0x80 | v >> 8);
        salt[1] = static_cast<unsigned char>(v);
      }
    }
    unsigned char out[2 + 256];
    int n = tunnel_pw_encode(tx->secret, tx->vector, out, vp, salt);
    if (n < 0) {
      tx_fail(tx, radpacket::encode_bad_value, "its password is 256 bytes or longer");
    } else {
      if (tx->nsalts < kMaxSalts) {
        tx->salts[tx->nsalts][0] = salt[0];
        tx->salts[tx->nsalts][1] = salt[1];
        tx->nsalts++;
      }
      tx_write(tx, out, n);
    }
  }
  return tx->error;
}

namespace {

void describe(radclient* rc, const VALUE_PAIR* vp, char* out, size_t size) {
  const char* name = vp->name;
  if (!name || !*name) {
    DICT_ATTR* da = rc->dict_getbyid(vp->vendor, vp->attribute);
    if (da && da->name[0]) name = da->name;
  }
  if (name)
    snprintf(out, size, "%.64s", name);
  else
    snprintf(out, size, "Unknown-Attribute-V%d-A%d", vp->vendor, vp->attribute);
}

// The levels of the node's attribute id with their dictionary types, down to its leaf: the
// first level that is no container, or that cannot be encoded.
void analyse(const radclient* rc, VALUE_PAIR* vp, node_info* ni) {
  ni->vp = vp;
  ni->nlevels = count_levels(vp->vendor, vp->attribute);
  int zeros = radclient::attrid_levels(vp->attribute);
  ni->leaf = ni->nlevels - 1;
  for (int k = 0; k < ni->nlevels; ++k) {
    level_info& l = ni->li[k];
    l.prefix =
        rc->level_attributeid(vp->vendor, vp->attribute, zeros, k, nullptr, &l.type, &l.vendor);
    DICT_ATTR* da = rc->dict_getbyid(l.vendor, l.prefix);
    l.dtype = da ? static_cast<int>(da->type) : int(DICT_TYPE_OCTETS);
    if (!dict_type_is_container(static_cast<uint32_t>(l.dtype)) || unencodable_level(l.dtype)) {
      ni->leaf = k;
      break;
    }
  }
}

// The header of level k: type (after a Vendor-Specific header with the vendor's layout at the
// top), the length fields opened, a fragment flag where the parent or the vendor has one.
void put_level_header(tx_info* tx, const node_info& cur, int k) {
  const level_info& l = cur.li[k];
  if (k == 0) {
    if (l.vendor == 0) {
      tx_put8(tx, l.type);
      tx_openlen8(tx, 1);
    } else {
      tx_put8(tx, radpacket::attr_vendor_specific);
      tx_openlen8(tx, 1);
      tx_put32(tx, static_cast<uint32_t>(l.vendor));
      if (l.vendor == radpacket::vendor_usr) {
        tx_put32(tx, static_cast<uint32_t>(l.type));
      } else if (two_byte_vendor(l.vendor)) {
        tx_put16(tx, l.type);
        if (l.vendor == radpacket::vendor_starent)
          tx_openlen16(tx, 2);
        else
          tx_openlen8(tx, 2);
      } else {
        tx_put8(tx, l.type);
        tx_openlen8(tx, 1);
      }
      if (l.vendor == radpacket::vendor_wimax) tx_fragflag(tx);
    }
  } else {
    int parent = cur.li[k - 1].dtype;
    if (parent == DICT_TYPE_TLV) {
      tx_put8(tx, l.type);
      tx_openlen8(tx, 1);
    } else if (l.vendor == 0) {
      tx_put8(tx, l.type);
      if (parent == DICT_TYPE_EXTFRAG) tx_fragflag(tx);
    } else {
      tx_put8(tx, radpacket::attr_vendor_specific);
      if (parent == DICT_TYPE_EXTFRAG) tx_fragflag(tx);
      tx_put32(tx, static_cast<uint32_t>(l.vendor));
      tx_put8(tx, l.type);
    }
  }
}

// How a node continues the open group at one of its levels.
enum class level_step {
  shared,   // the previous node's header at this level is this node's too
  sibling,  // a new child of the same TLV: the levels inside the previous child are closed
  restart,  // a new group: the open one is committed first
};

// The attribute group under construction: opened by its first node, written level by level
// into the build buffer, then committed into the packet or, on failure, rolled back with the
// first failure kept for the caller.
struct group_writer {
  radclient* rc;
  tx_info* tx;
  char* message;
  size_t message_size;
  int first_error = radpacket::encode_ok;
  bool open = false;
  bool grouped = false;           // the TLV's children are gathered behind its first one
  int group_level = -1;           // the level of that TLV
  int lvl_end[4] = {0, 0, 0, 0};  // open length fields once each level's header was written
  VALUE_PAIR* first = nullptr;
  VALUE_PAIR* err_node = nullptr;
  level_info top{};

  void start(const node_info& cur) {
    if (open) return;
    open = true;
    first = cur.vp;
    top = cur.li[0];
  }

  // How `cur` continues the group at level k after `prev`; a sibling closes what `prev` left open.
  level_step follow(const node_info& cur, const node_info& prev, int k) {
    if (cur.nlevels == 1) return level_step::restart;
    int depth = grouped && group_level < k ? group_level : k;
    bool equal = cur.vp->tag == prev.vp->tag && prev.leaf >= depth;
    for (int j = 0; equal && j <= depth; ++j)
      equal = prev.li[j].type == cur.li[j].type && prev.li[j].vendor == cur.li[j].vendor;
    if (!equal) return level_step::restart;
    const level_info& l = cur.li[k];
    if (k < cur.leaf && prev.leaf > k && prev.li[k].type == l.type && prev.li[k].vendor == l.vendor)
      return level_step::shared;
    // Only a TLV holds several children; anything else starts a new attribute.
    if (k == 0 || cur.li[k - 1].dtype != DICT_TYPE_TLV) return level_step::restart;
    while (!tx->error && tx->len_curpos > lvl_end[k - 1] && !tx->frag[tx->len_curpos - 1])
      tx_freeze_last(tx);
    return level_step::sibling;
  }

  // A level's header; the length fields open after it tell a later sibling what to close.
  void write_header(const node_info& cur, int k) {
    put_level_header(tx, cur, k);
    lvl_end[k] = tx->len_curpos;
  }

  // Copies the group into the packet, or leaves the packet as it was and keeps the first
  // failure; either way the next group starts empty.
  void commit() {
    if (open && tx->error == 0) tx_commit(tx);
    if (tx->error && first_error == 0) {
      first_error = tx->error;
      if (message && message_size && (err_node || first)) report();
    }
    tx_clear(tx);
    open = false;
    grouped = false;
    group_level = -1;
    first = nullptr;
    err_node = nullptr;
  }

  void report() {
    // A group that fails as a whole is named by its outermost attribute.
    VALUE_PAIR outer{};
    const VALUE_PAIR* named = err_node;
    if (!named) {
      outer.vendor = top.vendor;
      outer.attribute = top.prefix;
      named = &outer;
    }
    char name[96];
    describe(rc, named, name, sizeof name);
    snprintf(message, message_size, "Attribute %s (VID:%d AID:%d) was not sent: %s", name,
             named->vendor, named->attribute, tx->why ? tx->why : "encoding failed");
  }
};

// Moves the members of `head`'s TLV at `level` (id `prefix`), from `nodes[i]` on, ahead of the
// other nodes and in id order.
void gather_tlv(radclient* rc, std::vector<VALUE_PAIR*>& nodes, size_t i, int level, int prefix,
                const VALUE_PAIR* head) {
  auto from = nodes.begin() + static_cast<long>(i);
  auto mid = std::stable_partition(from, nodes.end(), [&](const VALUE_PAIR* vp) {
    return tlv_member(rc, vp, level, prefix, head->vendor, head->tag);
  });
  std::stable_sort(from, mid,
                   [](VALUE_PAIR* a, VALUE_PAIR* b) { return tlv_compare(nullptr, a, b) < 0; });
}

}  // namespace

// Walks the nodes, deciding per level whether a node shares its container with the one
// before; the group, the level analysis, the headers and the values are handled elsewhere.
int radclient::radius_encode(VALUE_PAIR* list, const char* secret, const unsigned char* vector,
                             unsigned char* packet, int packet_maxlen, int* pos, char* message,
                             size_t message_size) {
  CONTRACT(packet != nullptr && pos != nullptr && *pos >= 0);
  static const unsigned char zero_vector[radpacket::authenticator_size] = {0};
  tx_info tx;
  tx.secret = secret ? secret : "";
  tx.vector = vector ? vector : zero_vector;
  tx.packet = packet;
  tx.packet_maxlen = std::min(packet_maxlen, static_cast<int>(packet_max));
  tx.packet_curpos = *pos;
  tx.nsalts = 0;
  tx_clear(&tx);
  if (message && message_size) message[0] = 0;

  // The caller's list keeps its order: grouping reorders this array only.
  std::vector<VALUE_PAIR*> nodes;
  for (VALUE_PAIR* vp = list; vp; vp = vp->next) nodes.push_back(vp);

  group_writer group{this, &tx, message, message_size};
  node_info prev{};
  for (size_t i = 0; i < nodes.size(); ++i) {
    node_info cur;
    analyse(this, nodes[i], &cur);
    bool diverged = !group.open;
    for (int k = 0; k <= cur.leaf; ++k) {
      const level_info& l = cur.li[k];
      if (!diverged) {
        level_step step = group.follow(cur, prev, k);
        if (step == level_step::shared) continue;
        diverged = true;
        if (step == level_step::restart) {
          group.commit();
          k = -1;
          continue;
        }
      }
      group.start(cur);
      if (unencodable_level(l.dtype)) {
        tx_fail(&tx, radpacket::encode_bad_value, "its dictionary type cannot be encoded");
        break;
      }
      if (l.dtype == DICT_TYPE_TLV && !group.grouped) {
        // Gather the TLV's children from here on, in id order, ahead of the other nodes.
        gather_tlv(this, nodes, i, k, l.prefix, cur.vp);
        group.grouped = true;
        group.group_level = k;
        if (nodes[i] != cur.vp) analyse(this, nodes[i], &cur);
      }
      group.write_header(cur, k);
      if (k == cur.leaf) {
        if (k == cur.nlevels - 1 && (l.dtype == DICT_TYPE_EXT || l.dtype == DICT_TYPE_EXTFRAG)) {
          tx_fail(&tx, radpacket::encode_bad_value, "an extended attribute needs an extended type");
          break;
        }
        if (dict_type_is_tagged(static_cast<uint32_t>(l.dtype))) tx_put8(&tx, cur.vp->tag);
        value_encode(&tx, cur.vp);
        tx_freeze_last(&tx);
      }
    }
    if (tx.error && !group.err_node) group.err_node = cur.vp;
    prev = cur;
  }
  group.commit();
  *pos = tx.packet_curpos;
  return group.first_error;
}
