#include "foundation/contract.h"

#include <cstdio>
#include <cstdlib>

void contract_fail(const char* unit, int line, const char* function, const char* condition) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", unit, line, function, condition);
  std::fflush(stderr);
  std::abort();
}
