// Inside of the Disconnect/CoA listener: the handling of one received datagram, apart from
// the socket, so that it can be driven without a network.
#pragma once

#include <sys/socket.h>

#include "radclient/packet_internal.h"
#include "radclient/radclient.h"

namespace radpod {

using radpacket::attr_error_cause;
constexpr int receive_max = 4096;

// Callback values with a meaning of their own.
constexpr int answer_none = -2;

// Handles one datagram of `size` bytes from `peer`: checks, decodes, asks the owner and
// answers on `fd`. `rec` is the listener's record, `error_cause` its one-node answer list.
// Reports through the owner's message callback; the caller holds nothing.
void handle(radclient& rc, RA_PARMS& rec, VALUE_PAIR* error_cause, const unsigned char* packet,
            int size, const sockaddr* peer, int fd);

// The server of the role whose numeric address is the peer's, compared as binary addresses
// (IPv4-mapped IPv6 as IPv4, zones ignored on both sides); host names never match. The
// caller holds the read lock.
RA_SERVER* sender(radclient& rc, int role, const sockaddr* peer);

}  // namespace radpod
