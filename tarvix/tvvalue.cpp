// Attribute values as the pages show them: dictionary names for numbers, address text and
// dates in the operator's format.

#include "tarvix/tvvalue.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tarvix/dateformat.h"
#include "tarvix/tarvix.h"

int tv_display_type(const VALUE_PAIR* vp) {
  if (vp->type != DICT_TYPE_COMBOIP) return vp->type;
  if (vp->size == 4) return DICT_TYPE_IPADDR;
  if (vp->size == 16) return DICT_TYPE_IPADDR6;
  // A combined address of any other length falls back to bytes, so tv_value_text reports false for
  // it and value_cell prints it in hex.
  return DICT_TYPE_OCTETS;
}

namespace {

// A combined address keeps its bytes in the data; the fixed types keep them in the value.
const unsigned char* address_bytes(const VALUE_PAIR* vp, int size) {
  // The data may be null although the size says 4 or 16, so both are checked; null makes
  // tv_value_text return false.
  if (vp->type == DICT_TYPE_COMBOIP)
    return vp->data && vp->size == size ? reinterpret_cast<const unsigned char*>(vp->data)
                                        : nullptr;
  return vp->value.ipv6;
}

}  // namespace

bool tv_value_text(tarvix* app, const VALUE_PAIR* vp, std::string& text) {
  char buf[INET6_ADDRSTRLEN + 8];
  switch (tv_display_type(vp)) {
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_INTEGER64:
    case DICT_TYPE_TAG_INTEGER:
    case DICT_TYPE_INTEGER16:
    case DICT_TYPE_INTEGER8:
    case DICT_TYPE_SIGNED: {
      const char* name =
          app->rc->value_name(vp->vendor, vp->attribute, static_cast<int>(vp->value.integer));
      if (vp->type == DICT_TYPE_INTEGER64) {
        // value_name takes an int, so a larger number is not looked up: cut to 32 bits, 4294967297
        // would become 1 and be shown under the name of 1.
        name = vp->value.integer64 <= INT32_MAX
                   ? app->rc->value_name(vp->vendor, vp->attribute,
                                         static_cast<int>(vp->value.integer64))
                   : nullptr;
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(vp->value.integer64));
      } else if (vp->type == DICT_TYPE_SIGNED) {
        // The same 32 bits read as signed: 4294967295 is shown as -1.
        snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(vp->value.integer));
      } else {
        snprintf(buf, sizeof buf, "%u", vp->value.integer);
      }
      text = name ? name : buf;
      return true;
    }
    case DICT_TYPE_IPADDR:
    case DICT_TYPE_TAG_IPADDR: {
      uint32_t host = vp->value.integer;
      if (vp->type == DICT_TYPE_COMBOIP) {
        const unsigned char* b = address_bytes(vp, 4);
        if (!b) return false;
        // The bytes are in network order: 192, 0, 2, 1 gives 0xC0000201, printed as 192.0.2.1. The
        // first byte is widened before the shift because 192 << 24 does not fit a signed int.
        host = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
      }
      snprintf(buf, sizeof buf, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
               host & 255);
      text = buf;
      return true;
    }
    case DICT_TYPE_IPADDR6: {
      const unsigned char* b = address_bytes(vp, 16);
      if (!b || !inet_ntop(AF_INET6, b, buf, sizeof buf)) return false;
      text = buf;
      return true;
    }
    case DICT_TYPE_IPADDR6PREFIX: {
      // The address starts at byte 2 and byte 1 holds the prefix length, so 2001:db8:: with 32
      // there reads "2001:db8::/32".
      if (!inet_ntop(AF_INET6, vp->value.ipv6prefix + 2, buf, sizeof buf)) return false;
      text = std::string(buf) + "/" + std::to_string(vp->value.ipv6prefix[1]);
      return true;
    }
    case DICT_TYPE_DATE:
    case DICT_TYPE_TAG_DATE: {
      char date[DATETEXT_SIZE];
      // On false value_cell leaves the cell of a date empty instead of calling its type unknown.
      if (!time2string(static_cast<time_t>(vp->value.integer), date, app->dateformat,
                       static_cast<char>(app->datesep), TM_24))
        return false;
      text = date;
      return true;
    }
    default: return false;
  }
}
