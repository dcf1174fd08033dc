/*
 * Edits, searches and escapes NUL-terminated byte strings and decodes UTF-8, mostly inside buffers
 * the caller owns. The character-removing functions differ only in the test they hand to one
 * in-place filter. The functions that grow text already in a sized buffer first measure it with a
 * helper that also terminates it, so their later arithmetic can rely on a length below the size.
 * The overloads for writable text call the const versions and cast the result back. Nothing is
 * kept between calls; only the owned-string assignment hands heap memory to its caller.
 */
#include "foundation/strutil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/contract.h"
#include "foundation/numtext.h"

namespace {

// Plain ranges keep the answer independent of the locale, and a negative char (a byte above 127
// where char is signed) just fails them; isalpha would need an unsigned value.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// TAB is left out here but counts as a blank for stripquote, so the two sets cannot be merged
// without changing strtrim.
bool is_trim_blank(char c) { return c == ' ' || c == '\r' || c == '\n'; }
bool is_quote_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Keeps the characters that pass `keep`, in place; returns the new length.
template <class Keep>
size_t filter(char* text, Keep keep) {
  if (text == nullptr) return 0;
  // w never gets ahead of r, so each kept character lands on a place already read.
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (keep(*r)) *w++ = *r;
  *w = '\0';
  return static_cast<size_t>(w - text);
}

// Length of the text in a buffer of `size` bytes; a buffer that holds no NUL is cut to size - 1
// so that everything after works on a terminated text.
size_t buffer_text_length(char* buf, size_t size) {
  // strnlen stops at size, so len == size means no NUL was found. The size must be at least 1, or
  // --len would wrap; the callers return early on 0.
  size_t len = strnlen(buf, size);
  if (len == size) buf[--len] = '\0';
  return len;
}

}  // namespace

size_t strncopy(char* dst, const char* src, size_t size) {
  CONTRACT(dst != nullptr);
  if (size == 0) return 0;
  // At most size - 1 characters are taken, which leaves the last byte for the NUL. strnlen also
  // keeps a long or unterminated src from being read beyond that.
  size_t n = src ? strnlen(src, size - 1) : 0;
  // memcpy must not get a null pointer even for zero bytes, hence the empty string. The two areas
  // must not overlap.
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
  return n;
}

size_t strnappend(char* buf, const char* src, size_t size) {
  CONTRACT(buf != nullptr);
  if (size == 0) return 0;
  size_t len = buffer_text_length(buf, size);
  // The room left is at least 1 because len < size. A full buffer therefore passes 1, and strncopy
  // writes just the NUL and returns 0.
  return strncopy(buf + len, src, size - len);
}

int strappend(char* buf, size_t size, const void* src, size_t len, size_t* pos) {
  CONTRACT(buf != nullptr && src != nullptr && pos != nullptr);
  // The first test keeps size - *pos from wrapping. With size 10 and len 3, position 6 leaves 4
  // bytes and fits, while position 7 leaves 3, with none for the NUL, and fails.
  if (*pos >= size || len >= size - *pos) return -1;
  memcpy(buf + *pos, src, len);
  *pos += len;
  buf[*pos] = '\0';
  return 0;
}

int strappendstr(char* buf, size_t size, const char* src, size_t* pos) {
  CONTRACT(src != nullptr);
  return strappend(buf, size, src, strlen(src), pos);
}

// *var must be null or come from malloc, since it is passed to free; the caller owns the new copy.
int strassign(const char* value, char** var) {
  CONTRACT(var != nullptr);
  if (value == nullptr) {
    free(*var);
    *var = nullptr;
    return 0;
  }
  if (*var != nullptr && strcmp(*var, value) == 0) return 0;
  // Copy before freeing: value may point into the old string.
  char* copy = strdup(value);
  if (copy == nullptr) return -1;
  free(*var);
  *var = copy;
  return 0;
}

char* strtrim(char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && is_trim_blank(text[len - 1])) --len;
  text[len] = '\0';
  size_t start = 0;
  while (start < len && is_trim_blank(text[start])) ++start;
  // The + 1 moves the NUL along with the text; memmove is needed because the two ranges overlap.
  if (start > 0) memmove(text, text + start, len - start + 1);
  return text;
}

// Three pointers do the work: one to the opening quote, one to the text after it, and one that
// walks back from the end over trailing blanks. The closing quote is the last one in the text, so
// quotes in between stay: "a"b" gives a"b. The result may point inside text, so it must not be
// passed to free in its place.
char* stripquote(char* text, char quote) {
  CONTRACT(text != nullptr && quote != '\0');
  char* open = text;
  while (is_quote_blank(*open)) ++open;
  if (*open == '\0') return open;  // blank text: empty
  if (*open != quote) return text;
  char* body = open + 1;
  char* end = body + strlen(body);
  while (end > body && is_quote_blank(end[-1])) --end;
  // Must come before the look at end[-1], which would otherwise be the opening quote itself and
  // pass for the closing one. The pointer returned is that of the text's NUL.
  if (end == body) return end + strlen(end);  // only the opening quote: empty
  if (end[-1] != quote) return text;
  end[-1] = '\0';
  return body;
}

size_t strremove(char* text, char c) {
  return filter(text, [c](char x) { return x != c; });
}

size_t stripcrlf(char* text) {
  return filter(text, [](char x) { return x != '\r' && x != '\n'; });
}

size_t strsafe(char* text) {
  return filter(text, [](char x) {
    return is_letter(x) || is_digit(x) || x == ' ' || x == '+' || x == ',' || x == '-' ||
           x == '.' || x == '/' || x == '@' || x == '_';
  });
}

size_t str2ident(char* text) {
  if (text == nullptr) return 0;
  // The replacement has to run before the filter, which would drop these characters instead of
  // keeping their place as "_".
  for (char* p = text; *p; ++p)
    if (*p == ' ' || *p == '-' || *p == '.' || *p == '/') *p = '_';
  return filter(text, [](char x) { return is_letter(x) || is_digit(x) || x == '_'; });
}

char* strsub(char* text, char from, char to) {
  // A NUL as `to` would cut the text at the first replacement.
  CONTRACT(text != nullptr && to != '\0');
  for (char* p = text; *p; ++p)
    if (*p == from) *p = to;
  return text;
}

const char* stristr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (*pattern == '\0') return text;
  // Restart at every position so that a match overlapping an earlier partial match is found.
  for (; *text; ++text) {
    const char* t = text;
    const char* p = pattern;
    while (*t && *p && upperchar(*t) == upperchar(*p)) {
      ++t;
      ++p;
    }
    if (*p == '\0') return text;
    // Later starts have even less text left, so none of them can match.
    if (*t == '\0') return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

char* stristr(char* text, const char* pattern) {
  return const_cast<char*>(stristr(static_cast<const char*>(text), pattern));
}

const char* stristr_end(const char* text, const char* pattern) {
  const char* match = stristr(text, pattern);
  // Matching goes byte for byte, so the match is as long as the pattern. A null pattern gives no
  // match and never reaches strlen.
  return match ? match + strlen(pattern) : nullptr;
}

char* stristr_end(char* text, const char* pattern) {
  return const_cast<char*>(stristr_end(static_cast<const char*>(text), pattern));
}

const char* strafter(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  const char* match = strstr(text, pattern);
  if (match == nullptr) return nullptr;
  const char* end = match + strlen(pattern);
  // Skips one character of any kind, not just "=", but never steps over the NUL.
  return *end ? end + 1 : end;
}

char* strafter(char* text, const char* pattern) {
  return const_cast<char*>(strafter(static_cast<const char*>(text), pattern));
}

size_t sqlescapen(const char* src, size_t max, char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  if (size == 0) return 0;
  size_t w = 0;
  // i < max is tested before src[i] is read, so src needs no NUL within its first max bytes.
  for (size_t i = 0; src != nullptr && i < max && src[i]; ++i) {
    size_t need = src[i] == '\'' ? 2 : 1;
    // Stopping here keeps a pair whole: with size 3, "O'Neil" gives "O", as both apostrophes and
    // the NUL would need 4 bytes.
    if (w + need >= size) break;
    buf[w++] = src[i];
    if (need == 2) buf[w++] = '\'';
  }
  buf[w] = '\0';
  return w;
}

size_t sqlescape(const char* src, char* buf, size_t size) {
  return sqlescapen(src, SIZE_MAX, buf, size);
}

char* sqlescapebuf(char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  if (size == 0) return buf;
  size_t len = buffer_text_length(buf, size);
  for (size_t i = 0; i < len; ++i) {
    if (buf[i] != '\'') continue;
    if (len < size - 1) {
      // Shifts the text from the apostrophe on, NUL included, by one; the old apostrophe stays at
      // i and its copy lands at i + 1. The extra ++i then steps over the copy, which would
      // otherwise be doubled again.
      memmove(buf + i + 1, buf + i, len - i + 1);
      ++len;
      ++i;
    } else {
      buf[i] = ' ';
    }
  }
  return buf;
}

char* strescape(char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  if (size == 0) return buf;
  size_t len = buffer_text_length(buf, size);
  for (size_t i = 0; i < len; ++i) {
    const char* escaped;
    switch (buf[i]) {
      case '\'': escaped = "\\'"; break;
      case '\\': escaped = "\\\\"; break;
      case '<': escaped = "&lt;"; break;
      case '>': escaped = "&gt;"; break;
      default: continue;
    }
    size_t grow = strlen(escaped) - 1;
    // "a<b" has length 3 and "&lt;" adds 3, so with the NUL it needs 7 bytes; in a buffer of 6 the
    // "<" becomes a blank. The loop goes on, since a later, shorter escape may still fit.
    if (len + grow + 1 > size) {
      buf[i] = ' ';
      continue;
    }
    // Moves the rest after buf[i], which is len - i bytes with the NUL. Skipping `grow` places
    // below keeps the backslash or "&" just written from being looked at again.
    memmove(buf + i + 1 + grow, buf + i + 1, len - i);
    memcpy(buf + i, escaped, grow + 1);
    len += grow;
    i += grow;
  }
  return buf;
}

size_t utf8_sequence(const unsigned char* p) {
  CONTRACT(p != nullptr);
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Bytes are checked in order and a NUL is outside each range, so a cut sequence ends here or in
  // the loop before anything past its NUL is read.
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

long utf8_codepoint(const unsigned char* p, size_t* length) {
  CONTRACT(p != nullptr && length != nullptr);
  if (p[0] < 0x80) {
    *length = 1;
    return p[0];
  }
  const size_t n = utf8_sequence(p);
  if (n == 0) return -1;
  // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. E2 82 AC gives 2, then 0x82, then 0x20AC.
  long point = p[0] & (0x3f >> (n - 1));
  for (size_t i = 1; i < n; i++) point = point << 6 | (p[i] & 0x3f);
  *length = n;
  return point;
}

std::string vstrprintf(const char* fmt, va_list ap) {
  CONTRACT(fmt != nullptr);
  // Most texts fit here and take one pass; a longer one is formatted again at its length.
  char small[4096];
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy, taken beforehand.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  // n leaves out the NUL, so a text of 4096 characters already takes the second pass. A negative n
  // matches neither branch and leaves the text empty.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<size_t>(n));
    // The + 1 lets vsnprintf put its NUL on the string's own terminator; without it the last
    // character would be lost.
    std::vsnprintf(&text[0], text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  return text;
}
