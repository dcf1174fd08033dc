// Blocks of the Asterisk manager interface: "Name: value" lines ended by CR LF, a block ended
// by an empty line.
#pragma once

#include <cstddef>

#include "foundation/aacontext.h"

// Stores every "Name: value" line of one block (without its closing empty line) into the
// caller's table as copies: the name is the text before the first ':' with blanks trimmed,
// the value the rest with blanks trimmed; a CR before the line feed is dropped. Lines without
// ':' or with an empty name are skipped; a later line replaces an earlier one of the same
// name. The value is taken as it stands: no markup is interpreted, so a CallerID such as
// "Alice" <1001> keeps its number. 0, or -1 when memory ran out (lines stored so far stay).
int ami_block2aa(aaContext* aa, const char* block, size_t length);

// The offset of the first block end ("\r\n\r\n") in the bytes, or -1 when there is none yet.
long ami_block_end(const char* data, size_t length);
