// Disconnect/CoA listener fuzz target: the input is one received datagram, handled as the
// listener thread handles it: size, code and Length checks, the sender's choice, the Request
// Authenticator, the decoder with its Message-Authenticator check, the callback and the
// answer (sent nowhere: the socket is -1).
//
// The first byte chooses whether the request is signed afresh with the listed secret (odd),
// so that inputs reach the decoder and the answer, or kept as given (even), so that the
// authenticator checks see arbitrary bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/md5.h"
#include "radclient/listener_internal.h"

namespace {

const char secret[] = "testing123";

struct fixture {
  radclient rc;
  VALUE_PAIR* error_cause = nullptr;
  sockaddr_in peer{};
  fixture() {
    rc.dict_builtin();
    rc.server_add("127.0.0.1", secret, 0, 0, 0, 12, 0, 1);
    rc.vp_append_num(error_cause, 0, radpod::attr_error_cause, 0);
    rc.pod_request_cb = [](void*, int, VALUE_PAIR* list) {
      // The verdict follows the decoded list, so that every answer kind is reached.
      int n = 0;
      for (VALUE_PAIR* vp = list; vp; vp = vp->next) n += vp->size;
      return n % 3 == 0 ? 0 : n % 3 == 1 ? 404 : -2;
    };
    rc.pod_message_cb = [](void*, const char* text) {
      if (strlen(text) > 700) __builtin_trap();
    };
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(3799);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fixture* f = new fixture;
  if (size < 1 || size > radpod::receive_max + 1) return 0;
  // Exactly the received bytes on the heap, so that any read past them is caught.
  std::vector<unsigned char> packet(data + 1, data + size);
  if ((data[0] & 1) && packet.size() >= 20) {
    const size_t length = std::min<size_t>(packet.size(), size_t(packet[2] << 8 | packet[3]));
    if (length >= 20) {
      memset(packet.data() + 4, 0, 16);
      md5_context ctx;
      md5_init(&ctx);
      md5_update(&ctx, packet.data(), unsigned(length));
      md5_update(&ctx, secret, unsigned(strlen(secret)));
      md5_final(packet.data() + 4, &ctx);
    }
  }
  RA_PARMS rec;
  memset(&rec, 0, sizeof rec);
  radpod::handle(f->rc, rec, f->error_cause, packet.data(), int(packet.size()),
                 reinterpret_cast<const sockaddr*>(&f->peer), -1);
  return 0;
}
