// An instant RADIUS server for the loopback benches: the answer function of a pingpong::peer
// (bench/udp_pingpong.h), so that only the client's own work and the round trip are measured.
#pragma once

#include <cstddef>
#include <cstring>

#include "foundation/md5.h"

// An Access-Accept with no attributes for every request, signed with `secret` as RFC 2865 asks.
// A datagram shorter than a header gets no answer (0).
inline size_t instant_accept(const unsigned char* in, size_t n, unsigned char* out,
                             const char* secret) {
  if (n < 20) return 0;
  out[0] = 2;
  out[1] = in[1];
  out[2] = 0;
  out[3] = 20;
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, out, 4);
  md5_update(&ctx, in + 4, 16);
  md5_update(&ctx, secret, unsigned(strlen(secret)));
  md5_final(out + 4, &ctx);
  return 20;
}
