// Packet decoder fuzz target: the first byte chooses the entry, the rest is the input.
//   even: a received packet (header included) through packet_decode, with a secret, so that
//         salted passwords and the Message-Authenticator are worked on too; the next bits
//         choose the role of the request answered, which decides how the signature is keyed;
//   odd:  a hexadecimal packet dump through hex_decode, as the decoder page hands it in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "radclient/radclient_internal.h"

namespace {

radclient* client() {
  static radclient* rc = [] {
    radclient* c = new radclient();
    c->dict_builtin();
    // Containers of every kind, so that nested paths are reachable.
    const struct {
      const char* name;
      int vendor;
      int id;
      int type;
    } attrs[] = {
        {"Ext-1", 0, 241, 21},         {"Ext-1-TLV", 0, 0xF103, 20},
        {"Ext-5", 0, 245, 22},         {"Ext-5-TLV", 0, 0xF503, 20},
        {"TLV-15", 0, 15, 20},         {"TLV-15-4", 0, 0x0F04, 20},
        {"IPv6-Prefix", 0, 97, 9},     {"IPv6-Host", 0, 98, 5},
        {"Combo", 0, 200, 24},         {"Int64", 0, 201, 8},
        {"Int16", 0, 202, 25},         {"Int8", 0, 203, 26},
        {"Signed", 0, 204, 29},        {"Tag-IP", 0, 205, 12},
        {"Odd-Type", 0, 206, 17},      {"Cisco-AVPair", 9, 1, 0},
        {"Cisco-TLV", 9, 2, 20},       {"USR-Type", 429, 1, 1},
        {"Lucent-1", 4846, 1, 1},      {"Starent-1", 8164, 1, 1},
        {"WiMAX-Cap", 24757, 1, 20},   {"WiMAX-Rel", 24757, 0x0101, 0},
        {"WiMAX-Long", 24757, 200, 6}, {"EVS-9", 9, 0xF101, 0},
    };
    c->vendor_add("USR", 429);
    c->vendor_add("Lucent", 4846);
    c->vendor_add("Starent", 8164);
    c->vendor_add("WiMAX", 24757);
    for (const auto& a : attrs) c->dict_add(a.name, a.id, a.vendor, a.type);
    c->dict_index();
    return c;
  }();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  radclient* rc = client();
  VALUE_PAIR* list = nullptr;
  if ((data[0] & 1) == 0 && size > 1) {
    // Exactly the received bytes on the heap, so that any read past them is caught.
    std::vector<unsigned char> packet(data + 1, data + size);
    static RA_SERVER server;
    RA_PARMS rec;
    memset(&rec, 0, sizeof rec);
    rec.server = &server;
    strcpy(rec.secret, "testing123");
    static const int roles[] = {0, RA_ROLE_AUTH, RA_ROLE_ACCT, RA_ROLE_DISCONNECT, RA_ROLE_COA};
    rec.role = roles[(data[0] >> 1) % 5];
    static const unsigned char vector[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    rc->packet_decode(&rec, vector, packet.data(), static_cast<int>(packet.size()), list);
  } else if (data[0] & 1) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    char* message = nullptr;
    rc->hex_decode(text.c_str(), list, &message);
    free(message);
  }
  // Every decoded node must be whole.
  for (VALUE_PAIR* vp = list; vp; vp = vp->next)
    if (vp->data && strlen(vp->data) > static_cast<size_t>(vp->size)) abort();
  vp_free(list);
  return 0;
}
