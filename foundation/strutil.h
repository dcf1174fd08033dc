// Byte-string editing: bounded copy and append, trimming and quote stripping, character
// removal and replacement, owned-string assignment, case-insensitive search and escaping, the
// UTF-8 sequence reader and printf into a std::string.
// Strings are NUL-terminated bytes; only ASCII letters have a case. Bounded functions take the
// whole buffer size (NUL included), never write beyond it and always leave the buffer
// terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Copies as much of src as fits (src NULL copies nothing); returns the characters copied.
// A size of 0 writes nothing.
size_t strncopy(char* dst, const char* src, size_t size);

// Appends src to the text already in buf; returns the characters appended.
size_t strnappend(char* buf, const char* src, size_t size);

// Writes len bytes of src at *pos and a NUL after them, advancing *pos. -1 (nothing written)
// when they and the NUL do not fit.
int strappend(char* buf, size_t size, const void* src, size_t len, size_t* pos);
int strappendstr(char* buf, size_t size, const char* src, size_t* pos);

// Replaces the malloc'ed string in *var by a copy of value (NULL frees it). An equal value is
// left alone. -1 when memory runs out, with *var unchanged.
int strassign(const char* value, char** var);

// Removes blanks, CR and LF (not TAB) at both ends, in place. Returns text.
char* strtrim(char* text);

// Strips surrounding blanks and one pair of `quote` characters; the closing quote is cut in
// place. Returns the start of the unquoted text, or text itself when it is not quoted.
char* stripquote(char* text, char quote);

// In place; each returns the new length.
size_t strremove(char* text, char c);
size_t stripcrlf(char* text);
size_t strsafe(char* text);    // keeps blank, "+,-./@_", digits and ASCII letters
size_t str2ident(char* text);  // blank, "-", "." and "/" become "_", then keeps [A-Za-z0-9_]

// Replaces every `from` by `to` in place. Returns text.
char* strsub(char* text, char from, char to);

// First occurrence of pattern ignoring ASCII case (an empty pattern matches at the start).
const char* stristr(const char* text, const char* pattern);
char* stristr(char* text, const char* pattern);
// Position just past that occurrence.
const char* stristr_end(const char* text, const char* pattern);
char* stristr_end(char* text, const char* pattern);
// One character past the end of the first case-sensitive occurrence ("name=value", "name" ->
// "value"), or the end of the text when the match ends it.
const char* strafter(const char* text, const char* pattern);
char* strafter(char* text, const char* pattern);

// Copies src doubling every apostrophe, stopping before what would not fit; returns the
// length written. sqlescapen reads at most `max` source characters.
size_t sqlescape(const char* src, char* buf, size_t size);
size_t sqlescapen(const char* src, size_t max, char* buf, size_t size);

// Doubles every apostrophe of the text in buf in place; an apostrophe that no longer fits
// becomes a blank. Returns buf.
char* sqlescapebuf(char* buf, size_t size);

// In place: "'" -> "\'", "\" -> "\\", "<" -> "&lt;", ">" -> "&gt;"; a character whose escape
// no longer fits becomes a blank. Returns buf.
char* strescape(char* buf, size_t size);

// Length of the well-formed UTF-8 sequence of two to four bytes at p (shortest form, no
// surrogate, nothing above U+10FFFF), or 0 when none starts there (an ASCII byte, a stray byte,
// an incomplete sequence). Reads no byte past the first one that ends it, so never past a
// terminating NUL.
size_t utf8_sequence(const unsigned char* p);

// The code point of the character at p and its length in bytes: an ASCII byte (NUL included)
// is its own, a sequence of utf8_sequence gives the code point it spells; -1 (length
// untouched) for anything else. Reads no more bytes than utf8_sequence.
long utf8_codepoint(const unsigned char* p, size_t* length);

// The whole text printf makes of the format and its arguments; empty when the format fails.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);
