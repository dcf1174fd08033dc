// Contract checks guard programming errors (null arguments, a store used in the wrong mode),
// never input. A failed check prints the source unit, the line and the full member
// signature, then aborts.
#pragma once

[[noreturn]] void contract_fail(const char* unit, int line, const char* function,
                                const char* condition);

#define CONTRACT(unit, condition) \
  ((condition) ? (void)0 : contract_fail((unit), __LINE__, __PRETTY_FUNCTION__, #condition))
