// Prints every case of the encoder/decoder table as one JSON line: the whole Access-Request
// as encoded and the attributes that the engine's decoder reads back from it.
//   radcodec_dump TABLE_DIR
// Or decodes one received reply the same way:
//   radcodec_dump TABLE_DIR --decode SECRET REQUEST_AUTHENTICATOR_HEX PACKET_HEX
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "radclient/packet_internal.h"
#include "radclient/radclient_internal.h"
#include "radclient/testdata/encdec/encdec_table.h"

static std::string json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Finishes an object that the caller has begun: the caller prints the opening brace and its own
// fields up to a trailing comma. A null list gives an empty array.
static void print_attrs(VALUE_PAIR* decoded) {
  printf("\"attrs\": [");
  for (VALUE_PAIR* vp = decoded; vp; vp = vp->next)
    printf(
        "%s{\"name\": %s, \"vendor\": %d, \"attr\": %d, \"tag\": %d, \"type\": %d, \"value\": %s}",
        vp == decoded ? "" : ", ", json(vp->name).c_str(), vp->vendor, vp->attribute, vp->tag,
        vp->type, json(encdec::show_value(vp)).c_str());
  printf("]}\n");
}

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 6 && strcmp(argv[2], "--decode") == 0)) {
    fprintf(stderr, "usage: radcodec_dump TABLE_DIR [--decode SECRET AUTHENTICATOR PACKET]\n");
    return 2;
  }
  radclient rc;
  if (rc.dict_builtin() != 0 || !encdec::load_dictionary(rc, argv[1])) {
    fprintf(stderr, "cannot load the dictionary\n");
    return 1;
  }
  RA_SERVER server;
  if (argc == 6) {
    auto authenticator = encdec::from_hex(argv[4]);
    auto packet = encdec::from_hex(argv[5]);
    // strcpy() below has no limit of its own, so the secret's length is checked first. The
    // authenticator must be exactly 16 bytes, the size of that field in a RADIUS packet.
    if (authenticator.size() != 16 || strlen(argv[3]) > RA_SECRET_MAX) return 2;
    RA_PARMS rec;
    memset(&rec, 0, sizeof rec);
    rec.server = &server;
    strcpy(rec.secret, argv[3]);
    VALUE_PAIR* decoded = nullptr;
    int r = rc.packet_decode(&rec, authenticator.data(), packet.data(),
                             static_cast<int>(packet.size()), decoded);
    printf("{\"result\": %d, \"message\": %s, ", r, json(rec.message).c_str());
    print_attrs(decoded);
    vp_free(decoded);
    // A packet that fails to decode still exits with 0; the outcome is in "result" and "message".
    return 0;
  }
  for (const auto& tc : encdec::load_cases(argv[1])) {
    VALUE_PAIR* list = nullptr;
    if (encdec::build_list(rc, tc, list) != 0) {
      fprintf(stderr, "%s: cannot build the list\n", tc.name.c_str());
      return 1;
    }
    memcpy(encdec::fixed_salt, tc.salt, 2);
    // rc is shared by all cases, so the salt source is set or cleared each time; otherwise a fixed
    // salt would carry over into a case without one.
    radclient_test_access::set_salt_source(rc, tc.has_salt ? encdec::fixed_salt_source : nullptr);
    std::vector<unsigned char> buf(radclient::packet_max);
    int pos = 0;
    rc.radius_encode(list, encdec::secret, encdec::vector, buf.data(), radpacket::payload_max,
                     &pos);
    // Cuts the buffer down to the bytes the encoder wrote, so that the packet has no unused tail.
    buf.resize(static_cast<size_t>(pos));
    auto packet = encdec::request_packet(buf);
    vp_free(list);

    RA_PARMS rec;
    memset(&rec, 0, sizeof rec);
    rec.server = &server;
    strcpy(rec.secret, encdec::secret);
    VALUE_PAIR* decoded = nullptr;
    int r = rc.packet_decode(&rec, encdec::vector, packet.data(), static_cast<int>(packet.size()),
                             decoded);
    printf(
        "{\"case\": %s, \"dissector\": %s, \"result\": %d, \"message\": %s, \"packet\": \"%s\", ",
        json(tc.name).c_str(), tc.dissector ? "true" : "false", r, json(rec.message).c_str(),
        encdec::to_hex(packet.data(), static_cast<int>(packet.size())).c_str());
    print_attrs(decoded);
    vp_free(decoded);
  }
  return 0;
}
