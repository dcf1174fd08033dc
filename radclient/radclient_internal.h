// The RADIUS client engine's machinery, shared by its own units, its tests and its fuzz
// targets: what the encoder, the decoder, the dictionary loader and the exchange keep while
// they work, the failover test of one server, and the hooks the tests reach past the
// interface with. Programs use radclient/radclient.h only; protocol numbers live in
// radclient/packet_internal.h.
#pragma once

#include <cstdint>

#include "radclient/radclient.h"

// ---- encoder (encode.cpp) --------------------------------------------------------------------
// radclient::tx_info: one attribute group (a top-level attribute with everything nested in
// it) under construction. The group is built in a fixed payload_max buffer on the caller's
// stack and reaches the packet only when it is complete, so a failed group leaves no bytes.
// Up to eight length fields are open at once, one per nested level; a long extended or WiMAX
// level is fragmentable and is split when the group is committed. The first error sticks:
// every later step does nothing and returns it, and its reason goes to the caller's message.
//
// radclient::new_salt (private): the two salt bytes of one Tunnel-Password, most significant
// bit set, from getrandom (rand() when the system gives none) unless a test installed
// salt_source; tx_info remembers the salts of one packet so that two values never share one.

// ---- decoder (decode.cpp) --------------------------------------------------------------------
// radclient::decode_state: one packet's decoding. The list is kept newest first while
// decoding and turned round at the end; the TLV counters number the groups a tagless TLV
// child reports in its tag; long extended and WiMAX pieces are collected in a payload_max
// buffer and decoded once the last piece arrived (an oversized value is dropped whole).

// ---- dictionary (dictionary.cpp) -------------------------------------------------------------
// What keeps loading a dictionary file linear in its size: beside the lists, vendors by id
// and by name, attributes by id and by name per vendor, and the list tails. Its name buckets
// hold entries in list order, so the first of a bucket is what a walk of the list finds
// first. Made on the first add, kept across loads, dropped by radclient::dict_free.
struct dict_loadindex;

// ---- server list (servers.cpp) ---------------------------------------------------------------
// Whether the failover choice takes the server at once at the given radclient::server_clock()
// time: answered, or within the time its last request may take, or below its retries, or
// past a back-off that grows by one retries x time-out window with every failure.
bool ra_server_usable(const RA_SERVER* server, int64_t now);

// ---- exchange and requests (exchange.cpp, requests.cpp): private members of radclient -------
// request_build: fills the packet for the record's server and identifier; its length, or -1
// with the record's message set. Keeps the authenticator and the secret in the record.
// exchange: sends and resends on one resolved address and waits for the answer; the outcome
// is in the record. Own sockets come from udp_sockets (connected, kept per server address)
// and go back only after a valid answer.
// request_run: the common body of the request operations: under the read lock, the given
// server or the failover choice, the exchange (repeated on other servers when `failover`),
// and the response.
//
// pod_socket_mutex (private) is held while pod_stop shuts the listener's socket down and
// while the listener closes it, so a stop never reaches a descriptor number that was closed
// and handed to someone else.

// ---- tests -----------------------------------------------------------------------------------
// What the unit's tests set or call past the interface; a friend of radclient.
struct radclient_test_access {
  // Salts come from `source` (null: getrandom again), so that encodings are repeatable.
  static void set_salt_source(radclient& rc, void (*source)(unsigned char salt[2])) {
    rc.salt_source = source;
  }
  template <class... Args>
  static int set_errorf(radclient& rc, const char* fmt, Args... args) {
    return rc.set_errorf(fmt, args...);
  }
};
