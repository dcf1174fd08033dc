// TEMP-CODEC: stand-in until the attribute list branch lands. Never committed.
#include <cstdlib>
#include <cstring>
#include "radclient/radclient.h"
// Converts between attribute lists and packet bytes laid out as type, length and value, copying
// values unchanged. Encoding advances *pos past what it wrote; decoding starts after the 20-byte
// header and feeds each value to vp_append, which the text and number variants also end in.
int radclient::radius_encode(VALUE_PAIR* list, const char*, const unsigned char*, unsigned char* packet,
                             int maxlen, int* pos, char*, size_t) {
  for (VALUE_PAIR* vp = list; vp; vp = vp->next) {
    // An attribute that does not fit is skipped, yet a shorter one later may still be written.
    if (*pos + 2 + vp->size > maxlen) continue;
    packet[*pos] = uint8_t(vp->attribute);
    // The length counts its own two header bytes: a 4-byte value stores 6.
    packet[*pos + 1] = uint8_t(vp->size + 2);
    memcpy(packet + *pos + 2, vp->data, size_t(vp->size));
    *pos += vp->size + 2;
  }
  return 0;
}
int radclient::packet_decode(RA_PARMS*, const unsigned char*, const unsigned char* packet, int size,
                             VALUE_PAIR*& list) {
  VALUE_PAIR** tail = &list;
  while (*tail) tail = &(*tail)->next;
  // Lengths below 2 would stop the walk advancing; those or a cut-off attribute end it, keeping
  // what was decoded.
  for (int at = 20; at + 2 <= size && packet[at + 1] >= 2 && at + packet[at + 1] <= size; at += packet[at + 1]) {
    vp_append(*tail, 0, packet[at], reinterpret_cast<const char*>(packet + at + 2), packet[at + 1] - 2);
    while (*tail) tail = &(*tail)->next;
  }
  return 0;
}
int radclient::vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* bytes, int length) {
  auto* vp = static_cast<VALUE_PAIR*>(calloc(1, sizeof(VALUE_PAIR)));
  vp->vendor = vendorid;
  vp->attribute = attributeid;
  vp->size = length;
  vp->type = 6;
  // The extra byte holds a NUL not counted in size.
  vp->data = static_cast<char*>(malloc(size_t(length) + 1));
  memcpy(vp->data, bytes, size_t(length));
  vp->data[length] = 0;
  VALUE_PAIR** t = &list;
  while (*t) t = &(*t)->next;
  *t = vp;
  return 0;
}
int radclient::vp_append(VALUE_PAIR*& list, int vendorid, int attributeid, const char* text) {
  return vp_append(list, vendorid, attributeid, text, int(strlen(text)));
}
int radclient::vp_append_num(VALUE_PAIR*& list, int vendorid, int attributeid, uint64_t number) {
  // Most significant byte first: 258 becomes 0, 0, 1, 2.
  char b[4] = {char(number >> 24), char(number >> 16), char(number >> 8), char(number)};
  return vp_append(list, vendorid, attributeid, b, 4);
}
