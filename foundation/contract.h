// Contract checks guard programming errors (null arguments, a store used in the wrong mode),
// never input. A failed check prints the source file (the unit, from __FILE__: no call site
// names it), the line and the full member signature, then aborts.
#pragma once

// `file` is a path as the compiler was given it; the message names its last part.
[[noreturn]] void contract_fail(const char* file, int line, const char* function,
                                const char* condition);

#define CONTRACT(condition) \
  ((condition) ? (void)0 : contract_fail(__FILE__, __LINE__, __PRETTY_FUNCTION__, #condition))
