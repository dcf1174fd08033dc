// Encoding a typical Access-Request and decoding a typical Access-Accept, per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "radclient/radclient.h"

namespace {

// Both benchmarks share one fixture, which holds the dictionary, two attribute lists and an answer
// encoded in advance. The encoding loop turns the request list into bytes in a stack buffer, and
// the decoding loop turns the stored answer back into a list that it frees. Decoding has to use
// the vector and secret the answer was encoded with.
const unsigned char kVector[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct fixture {
  radclient rc;
  VALUE_PAIR* request = nullptr;
  VALUE_PAIR* accept = nullptr;
  std::vector<unsigned char> accept_packet;

  fixture() {
    rc.dict_builtin();
    rc.dict_add("Cisco-AVPair", 1, 9, 0);
    rc.dict_index();
    rc.vp_append(request, 0, 1, "alice@example.net");
    rc.vp_append(request, 0, 4, "192.0.2.10");
    rc.vp_append_num(request, 0, 5, 12);
    rc.vp_append_num(request, 0, 6, 2);
    rc.vp_append_num(request, 0, 7, 1);
    rc.vp_append_num(request, 0, 61, 15);
    rc.vp_append(request, 0, 30, "00-11-22-33-44-55:corp");
    rc.vp_append(request, 0, 31, "66-77-88-99-AA-BB");
    rc.vp_append(request, 0, 32, "nas-01.example.net");
    rc.vp_append(request, 9, 1, "client-mac-address=6677.8899.aabb");

    rc.vp_append(accept, 0, 18, "Welcome, alice");
    rc.vp_append_num(accept, 0, 27, 3600);
    rc.vp_append(accept, 0, 8, "198.51.100.7");
    rc.vp_append(accept, 0, 25, "0x3a1b2c3d4e5f60718293a4b5c6d7e8f9");
    rc.vp_append(accept, 1, 0, 64, "13");
    rc.vp_append(accept, 1, 0, 65, "6");
    rc.vp_append(accept, 1, 0, 81, "100");
    rc.vp_append(accept, 1, 0, 69, "vlan-secret");
    rc.vp_append(accept, 9, 1, "shell:priv-lvl=15");
    std::vector<unsigned char> packet(radclient::packet_max);
    // Attributes start at offset 20, behind the RADIUS header of code, identifier, two length
    // bytes and a 16-byte authenticator.
    int pos = 20;
    rc.radius_encode(accept, "testing123", kVector, packet.data(), radclient::packet_max, &pos);
    // Code 2 is Access-Accept. Identifier and authenticator stay zero from the vector's
    // initialization.
    packet[0] = 2;
    // The length goes in high byte first: a pos of 300 would be stored as 1 and 44.
    packet[2] = static_cast<unsigned char>(pos >> 8);
    packet[3] = static_cast<unsigned char>(pos);
    packet.resize(static_cast<size_t>(pos));
    accept_packet = packet;
  }
  ~fixture() {
    vp_free(request);
    vp_free(accept);
  }
};

fixture& shared() {
  // Built on the first call, which both benchmarks make before their timed loops, so the set-up is
  // not measured.
  static fixture f;
  return f;
}

void BM_EncodeAccessRequest(benchmark::State& state) {
  fixture& f = shared();
  unsigned char packet[radclient::packet_max];
  for (auto _ : state) {
    // Encoding moves pos forward, so without this reset each packet would be appended behind the
    // one before.
    int pos = 20;
    f.rc.radius_encode(f.request, "testing123", kVector, packet, radclient::packet_max, &pos);
    benchmark::DoNotOptimize(pos);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAccessRequest);

void BM_DecodeAccessAccept(benchmark::State& state) {
  fixture& f = shared();
  RA_SERVER server;
  RA_PARMS rec;
  memset(&rec, 0, sizeof rec);
  rec.server = &server;
  strcpy(rec.secret, "testing123");
  for (auto _ : state) {
    // Each pass starts from an empty list and frees it inside the loop, so the measured time
    // includes the release.
    VALUE_PAIR* list = nullptr;
    f.rc.packet_decode(&rec, kVector, f.accept_packet.data(),
                       static_cast<int>(f.accept_packet.size()), list);
    benchmark::DoNotOptimize(list);
    vp_free(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAccessAccept);

}  // namespace

BENCHMARK_MAIN();
