// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
// The unit keeps its historic name; it does no uuencoding.
#pragma once

#include <cstddef>

// Decodes `text`: leading blanks and tabs are skipped, then the run of alphabet characters
// is decoded; the first character outside the alphabet ("=", a line break, the end of the
// text, anything else) ends the input. The result is NUL-terminated and also stored in
// `out`; the decoded byte count goes to `length`.
// With `allocate` the buffer is malloc'ed (the caller frees it) and null is returned when
// memory is short; without it the decoder writes into `out`, which must hold
// (n + 3) / 4 * 3 + 1 bytes for an n-character text.
char* uudecode(const char* text, char*& out, size_t& length, bool allocate);
char* uudecode(const char* text, char*& out, bool allocate);

// A new malloc'ed NUL-terminated base64 text of `count` bytes, or null when memory is short.
char* uuencode(unsigned char* data, size_t count);
// The same with CR LF after every `linelength` characters of output (linelength above 0);
// a break is only placed after a complete group, never after the final padded group.
char* uuencode(unsigned char* data, size_t linelength, size_t count);
