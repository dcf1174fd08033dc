// The failure path of contract checks: one report naming the unit, line and member, then abort.

#include "foundation/contract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void contract_fail(const char* file, int line, const char* function, const char* condition) {
  const char* slash = std::strrchr(file, '/');
  const char* unit = slash ? slash + 1 : file;
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", unit, line, function, condition);
  std::fflush(stderr);
  std::abort();
}
