// Attribute values typed by an operator (profiles, the test page, the command line) through
// vp_append for every dictionary type, then encoded and decoded again as a request would be.
// First byte: the attribute (its type) and whether a tag is given; the rest is the text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "radclient/radclient_internal.h"

namespace {

const int types[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 24, 25, 26, 29};
constexpr int ntypes = sizeof types / sizeof types[0];

// One standard attribute per type, at ids 200 + index.
radclient* client() {
  static radclient* rc = [] {
    auto* c = new radclient();
    c->dict_builtin();
    for (int i = 0; i < ntypes; i++) {
      std::string name = "Fuzz-Type-" + std::to_string(types[i]);
      c->dict_add(name.c_str(), 200 + i, 0, types[i]);
    }
    c->dict_index();
    return c;
  }();
  return rc;
}

bool is_ipv4_type(int type) { return type == 2 || type == 12 || type == 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  radclient* rc = client();
  const int index = data[0] % ntypes;
  const int type = types[index];
  const bool tagged = data[0] & 0x80;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Address text that is no dotted address would be looked up in the DNS; the fuzzer stays
  // off the network.
  in_addr probe;
  if (is_ipv4_type(type) && text.find(':') == std::string::npos &&
      inet_pton(AF_INET, text.c_str(), &probe) != 1)
    return 0;

  VALUE_PAIR* list = nullptr;
  int attr = 200 + index;
  if (tagged)
    rc->vp_append(list, data[0] & 0x1F, 0, attr, text.c_str());
  else
    rc->vp_append(list, 0, attr, text.c_str());
  rc->vp_append(list, 0, attr, text.data(), static_cast<int>(text.size()));
  rc->vp_append_num(list, 0, attr, size * 0x10001u);

  unsigned char packet[radclient::packet_max];
  static const unsigned char vector[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  int pos = 20;
  char message[256];
  rc->radius_encode(list, "testing123", vector, packet, sizeof packet, &pos, message,
                    sizeof message);
  packet[0] = 1;
  packet[1] = 0;
  packet[2] = static_cast<unsigned char>(pos >> 8);
  packet[3] = static_cast<unsigned char>(pos);
  VALUE_PAIR* back = nullptr;
  rc->packet_decode(nullptr, vector, packet, pos, back);
  vp_free(back);
  vp_free(list);
  return 0;
}
