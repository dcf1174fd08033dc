/*
 * Checks that a failed contract aborts with its unit, line and full signature, and that a
 * formatted text_exception keeps its text when an argument changes.
 */
#include "foundation/contract.h"

#include <gtest/gtest.h>

#include "foundation/text_exception.h"

namespace {
void needs_pointer(const char* p) { CONTRACT(p != nullptr); }
}  // namespace

TEST(Contract, FailureNamesUnitLineAndSignature) {
  EXPECT_DEATH(
      needs_pointer(nullptr),
      "contract_test\\.cpp:[0-9]+: void \\{anonymous\\}::needs_pointer\\(const char\\*\\): "
      "Assertion `p != nullptr' failed");
  needs_pointer("x");
}

TEST(TextException, FormatOwnsItsText) {
  std::string arg = "registry";
  text_exception e = text_exception::format("Error initializing %s: %d", arg.c_str(), 7);
  // Were the text borrowed from arg, this would change what the next line reads.
  arg.clear();
  EXPECT_STREQ(e.what(), "Error initializing registry: 7");
}
