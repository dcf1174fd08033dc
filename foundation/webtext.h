// Text conversions for the web side: HTML escaping and entity decoding, one attribute out
// of an HTML tag, form URL encoding and decoding, page URLs and splitting http/https URLs.
//
// Letters and digits are ASCII only, whatever the locale. Functions that return a new string
// return a malloc'ed string the caller frees; in-place functions never make a text longer.
// Bounded functions take the whole buffer size (NUL included) and always terminate.
#pragma once

#include <cstddef>

// '"', '&', '<' and '>' become "&quot;", "&amp;", "&lt;" and "&gt;". NULL when memory runs out.
char* htmlescape(const char* text);

// As htmlescape, into a buffer: as many whole escaped pieces as leave room for the NUL.
// A NULL buffer or a size of 0 does nothing.
void htmlescapebuf(const char* text, char* buf, size_t size);

// Decodes "&amp;", "&apos;", "&gt;", "&lt;", "&nbsp;" and "&quot;" (any case, ';' required)
// in place; any other '&' stays. Returns the new length.
size_t htmldecode(char* text);

// The value of attribute `name` (its first `namelen` characters, compared without regard to
// case) in a tag's text, taken from the first occurrence outside double quotes, decoded with
// htmlvaluedecode. NULL when the attribute is missing, has no '=' or memory runs out.
// The tag text is never changed.
char* htmltagvalue(const char* tag, const char* name, size_t namelen);

// A copy of at most `len` characters of `text` (it stops at a NUL) with "&lt;", "&gt;" and
// "&quot;" (any case) decoded. NULL when memory runs out.
char* htmlvaluedecode(const char* text, size_t len);

// True when `pos` (a position in the text that begins at `start`) lies outside double quotes:
// the quotes from start up to and including pos are even in number.
bool outsidequotes(const char* start, const char* pos);

// Form URL encoding: ' ' becomes '+'; letters, digits, '-', '.', '_' and '~' stay; every
// other byte becomes '%' and two upper-case hex digits. The length goes to *len when given
// (0 on failure). NULL when memory runs out.
char* urlencode(const char* text, size_t* len = nullptr);

// The body of a script string literal (either quote) that reads back as `text`: ASCII letters
// and digits stay; every other ASCII character becomes "\xHH"; every other character of UTF-8
// text becomes "\uHHHH" (a surrogate pair above U+FFFF), a byte that is not part of a whole
// UTF-8 sequence "\uFFFD", as the browser reads it in the page. The result holds only letters,
// digits and backslashes, so it stays a string whatever the context: in an attribute, in a
// SCRIPT element, next to "</script>" or a line separator. NULL when memory runs out.
char* scriptescape(const char* text);

// Form URL decoding in place: '+' becomes ' ', '%' and the two characters after it become the
// byte they spell (hexbyte), a '%' with fewer than two characters after it stays.
// Returns text.
char* urldecode(char* text);

// The byte that two hexadecimal digits spell, or ' ' when either is no hex digit.
char hexbyte(char high, char low);

// Writes base "/" page with its extension replaced by `ext` into buf (blanks removed):
// no '/' is added when the base ends in '/' or holds a '?', or the page begins with '/'.
// A non-empty ext replaces what follows a '.' among the last 6 characters; an empty one cuts
// the text at that '.'. page and ext may be NULL. Returns 0, or -1 with an empty buffer
// when the parts do not fit.
int urlpathname(char* buf, size_t size, const char* base, const char* page, const char* ext);

// Splits an "http://" (port 80) or "https://" (port 443) URL, scheme in any case, into port,
// host (an IPv6 literal without its brackets) and path ("/" when there is none). A port is
// 1 to 65535 written in digits only; a ':' at the end keeps the default. Returns 0 with
// *host and *path malloc'ed, or -1 with both NULL.
int urlsplit(const char* url, int* port, char** host, char** path);
