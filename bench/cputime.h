// The figures of a timed run of requests, and the CPU time a finished child process reports,
// for the benches that set a program's requests beside their own.
#pragma once

#include <sys/resource.h>

namespace cputime {

// Seconds of wall and CPU time for `requests` requests (0 when the run failed).
struct measured {
  double wall = 0, cpu = 0, requests = 0;
  double per_second() const { return requests / wall; }
  double cpu_us() const { return cpu / requests * 1e6; }
  double per_cpu_second() const { return requests / cpu; }
  void add(const measured& m) {
    wall += m.wall;
    cpu += m.cpu;
    requests += m.requests;
  }
};

// User and system time together, in seconds (from wait4 or getrusage).
inline double seconds(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace cputime
