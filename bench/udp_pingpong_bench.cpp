// The loopback UDP ping-pong on two cores, with Access-Request and Access-Accept sized
// datagrams: the ceiling of serial RADIUS round trips on this machine.
//
// Usage: udp_pingpong_bench [ROUND-TRIPS=200000]
#include <cstdio>
#include <cstdlib>

#include "bench/udp_pingpong.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 200000;
  if (count <= 0) return 2;
  pingpong::two_cores pinned;
  pingpong::run(count / 10, 63, 20, false);  // warm-up
  const pingpong::result blocking = pingpong::run(count, 63, 20, false);
  const pingpong::result polling = pingpong::run(count, 63, 20, true);
  printf("UDP ping-pong on loopback, two cores, %d round trips of 63 and 20 bytes\n", count);
  printf("  send + recv:        %.0f round trips/s, %.2f us client CPU each\n", blocking.per_second,
         blocking.cpu_us);
  printf("  send + poll + recv: %.0f round trips/s, %.2f us client CPU each\n", polling.per_second,
         polling.cpu_us);
  return 0;
}
