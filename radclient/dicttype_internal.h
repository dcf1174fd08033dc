// Families of dictionary value types as the encoder, the decoder and the dictionary sort them.
// One predicate per family, so that a family gains or loses a type in one place only.
#pragma once

#include <cstdint>

#include "radclient/radclient.h"

// Types the codec reads and writes: the leaf values and the containers. The numbers between
// the two ranges are unassigned.
inline bool dict_type_is_known(uint32_t type) {
  return type <= DICT_TYPE_TAG_TUNNELPW || (type >= DICT_TYPE_TLV && type <= DICT_TYPE_SIGNED);
}

// Values that travel behind a tag byte.
inline bool dict_type_is_tagged(uint32_t type) {
  return type >= DICT_TYPE_TAG_STRING && type <= DICT_TYPE_TAG_TUNNELPW;
}

// Salted passwords, hidden with the secret on the wire.
inline bool dict_type_is_password(uint32_t type) {
  return type == DICT_TYPE_TUNNELPW || type == DICT_TYPE_TAG_TUNNELPW;
}

// Values sent as their bytes, unchanged (passwords are not: they are salted).
inline bool dict_type_is_bytes(uint32_t type) {
  return type == DICT_TYPE_STRING || type == DICT_TYPE_ABINARY || type == DICT_TYPE_OCTETS ||
         type == DICT_TYPE_TAG_STRING;
}

// Numbers, dates and IPv4 addresses held as one 32-bit value: four bytes on the wire, of which
// a tagged integer gives its first to the tag.
inline bool dict_type_is_four_byte(uint32_t type) {
  return type == DICT_TYPE_INTEGER || type == DICT_TYPE_IPADDR || type == DICT_TYPE_DATE ||
         type == DICT_TYPE_TAG_INTEGER || type == DICT_TYPE_TAG_IPADDR ||
         type == DICT_TYPE_TAG_DATE || type == DICT_TYPE_SIGNED;
}

// Containers: their value is further attributes.
inline bool dict_type_is_container(uint32_t type) {
  return type == DICT_TYPE_TLV || type == DICT_TYPE_EXT || type == DICT_TYPE_EXTFRAG;
}
