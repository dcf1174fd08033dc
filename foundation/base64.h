// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding: the one codec
// of the tree (the settings store's pair delegates here). The functions keep their historic
// names uuencode/uudecode, which callers outside rely on; they do no uuencoding.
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

// How a lone alphabet character left after the whole groups is read. It carries only six
// bits, so strictly it makes no byte; the settings store has always read it as the top six
// bits of one more byte, and values it stored are read back that way. A caller's buffer for
// the lenient form needs the same (n + 3) / 4 * 3 + 1 bytes.
enum class base64_tail { strict, lenient };
char* uudecode(const char* text, char*& out, size_t& length, bool allocate, base64_tail tail);

// A new malloc'ed NUL-terminated base64 text of `count` bytes, or null when memory is short.
char* uuencode(unsigned char* data, size_t count);
// The same with CR LF after every `linelength` characters of output (linelength above 0);
// a break is only placed after a complete group, never after the final padded group.
char* uuencode(unsigned char* data, size_t linelength, size_t count);
