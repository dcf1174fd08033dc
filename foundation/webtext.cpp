/*
 * Converts text between plain form and the forms used in HTML, script strings and URLs, and builds
 * and splits URL paths. The escaping functions leave their input alone and write to a new buffer
 * or the caller's; htmldecode and urldecode rewrite the caller's text in place, which works
 * because decoding never lengthens it. Results returned as new strings come from malloc, belong to
 * the caller and are null when memory is short. The helpers in the unnamed namespace hold no state
 * and supply the character classes, caseless matching and entity table that the public functions
 * share.
 */
#include "foundation/webtext.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"

namespace {

// Character classes of the POSIX locale, whatever the process locale is.
bool isdigitc(char c) { return c >= '0' && c <= '9'; }
// The explicit ranges exclude bytes of 0x80 and above, so urlencode and scriptescape always send
// the bytes of a multi-byte character down their escaping paths.
bool isalnumc(char c) { return isdigitc(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upperc(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isspacec(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Yields 0 to 15, or -1 for a character that is no hex digit, which hexbyte tests before combining
// two digits.
int hexval(char c) {
  if (isdigitc(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `text` begins with the n characters of `word`, ignoring case.
bool startsi(const char* text, const char* word, size_t n) {
  // The NUL test comes first, so a text shorter than `word` ends the comparison at its terminator
  // and is never read beyond it.
  for (size_t i = 0; i < n; i++)
    if (text[i] == '\0' || upperc(text[i]) != upperc(word[i])) return false;
  return true;
}

// First occurrence of the n characters of `word` in `text`, ignoring case.
const char* findi(const char* text, const char* word, size_t n) {
  // The match is tried before the end test, so an empty word is found even at the terminating NUL;
  // htmltagvalue has to allow for that.
  for (const char* p = text;; p++) {
    if (startsi(p, word, n)) return p;
    if (*p == '\0') return nullptr;
  }
}

// Null means the character stands for itself. htmlescape relies on getting the same answer in its
// sizing pass and its writing pass.
const char* htmlentity(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

char* heapcopy(const char* text, size_t len) {
  char* s = static_cast<char*>(malloc(len + 1));
  if (s != nullptr) {
    memcpy(s, text, len);
    s[len] = '\0';
  }
  return s;
}

// Compacts in place from index `from`, leaving the part before it untouched. Only the space
// character is dropped; tabs stay.
void removeblanks(std::string& s, size_t from) {
  size_t out = from;
  for (size_t i = from; i < s.size(); i++)
    if (s[i] != ' ') s[out++] = s[i];
  s.resize(out);
}

}  // namespace

char* htmlescape(const char* text) {
  CONTRACT(text != nullptr);
  // First pass: adds up the exact output length, so that the second pass can write without bounds
  // checks. "a<b" needs 1 + 4 + 1 = 6 bytes plus the NUL.
  size_t len = 0;
  for (const char* p = text; *p != '\0'; p++) {
    const char* e = htmlentity(*p);
    len += e != nullptr ? strlen(e) : 1;
  }
  char* out = static_cast<char*>(malloc(len + 1));
  if (out == nullptr) return nullptr;
  char* q = out;
  for (const char* p = text; *p != '\0'; p++) {
    const char* e = htmlentity(*p);
    if (e != nullptr) {
      size_t n = strlen(e);
      memcpy(q, e, n);
      q += n;
    } else {
      *q++ = *p;
    }
  }
  *q = '\0';
  return out;
}

void htmlescapebuf(const char* text, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  size_t used = 0;
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; p++) {
      const char* e = htmlentity(*p);
      const char* piece = e != nullptr ? e : p;
      size_t n = e != nullptr ? strlen(e) : 1;
      // An entity is written whole or not at all, and one byte is kept for the NUL. With size 5 an
      // initial "<" is dropped, not fitting 5 or more: 0 + 4 >= 5 is false, so it fits, while size
      // 4 leaves an empty string.
      if (used + n >= size) break;
      memcpy(buf + used, piece, n);
      used += n;
    }
  }
  buf[used] = '\0';
}

size_t htmldecode(char* text) {
  CONTRACT(text != nullptr);
  static const struct {
    const char* name;
    char c;
  } entities[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'},
                  {"&lt;", '<'},  {"&nbsp;", ' '},  {"&quot;", '"'}};
  char* out = text;
  const char* p = text;
  while (*p != '\0') {
    if (*p == '&') {
      bool decoded = false;
      for (const auto& e : entities) {
        size_t n = strlen(e.name);
        // Every name is longer than its one-character replacement, so `out` never overtakes `p`.
        // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and stays so.
        if (startsi(p, e.name, n)) {
          *out++ = e.c;
          p += n;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    *out++ = *p++;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

char* htmlvaluedecode(const char* text, size_t len) {
  CONTRACT(text != nullptr);
  static const struct {
    const char* name;
    size_t len;
    char c;
  } entities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}};
  // `len` is only an upper limit; a NUL before it ends the input. The decoded text is never
  // longer, so len + 1 bytes are enough.
  len = strnlen(text, len);
  char* out = static_cast<char*>(malloc(len + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  size_t i = 0;
  while (i < len) {
    if (text[i] == '&') {
      bool decoded = false;
      for (const auto& e : entities) {
        // The length test keeps an entity that straddles the end of the range from being matched
        // with characters beyond it.
        if (len - i >= e.len && startsi(text + i, e.name, e.len)) {
          out[o++] = e.c;
          i += e.len;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out[o++] = text[i++];
  }
  out[o] = '\0';
  return out;
}

bool outsidequotes(const char* start, const char* pos) {
  CONTRACT(start != nullptr && pos != nullptr && pos >= start);
  size_t quotes = 0;
  // The character at `pos` is counted as well, so an opening quote is itself reported as inside
  // and a closing one as outside.
  for (const char* p = start; p <= pos; p++)
    if (*p == '"') quotes++;
  return quotes % 2 == 0;
}

char* htmltagvalue(const char* tag, const char* name, size_t namelen) {
  CONTRACT(tag != nullptr && name != nullptr);
  namelen = strnlen(name, namelen);
  const char* at = tag;
  for (;;) {
    // A hit inside a double-quoted value is skipped and the search resumes one character later, so
    // in title="name" name="x" the second word is the one used.
    at = findi(at, name, namelen);
    if (at == nullptr) return nullptr;
    if (outsidequotes(tag, at)) break;
    // An empty name matches at the final NUL too; the search must not pass it.
    if (*at == '\0') return nullptr;
    at++;
  }
  const char* p = at + namelen;
  while (isspacec(*p)) p++;
  if (*p != '=') return nullptr;
  while (*p == '=') p++;
  while (isspacec(*p)) p++;
  const char* value = p;
  const char* end;
  if (*p == '"' || *p == '\'') {
    value = p + 1;
    end = strchr(value, *p);
    // Without a closing quote the value runs to the end of the text.
    if (end == nullptr) end = value + strlen(value);
  } else {
    end = p;
    while (*end != '\0' && !isspacec(*end)) end++;
  }
  return htmlvaluedecode(value, static_cast<size_t>(end - value));
}

char* urlencode(const char* text, size_t* len) {
  if (len != nullptr) *len = 0;
  CONTRACT(text != nullptr);
  auto kept = [](char c) { return isalnumc(c) || c == '-' || c == '.' || c == '_' || c == '~'; };
  size_t n = 0;
  // Sizes the output exactly: one byte for a kept character or a blank, three for "%" and two hex
  // digits. "a b&" gives 1 + 1 + 1 + 3 = 6, which is also what `len` receives.
  for (const char* p = text; *p != '\0'; p++) n += (kept(*p) || *p == ' ') ? 1 : 3;
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  char* q = out;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == ' ') {
      *q++ = '+';
    } else if (kept(*p)) {
      *q++ = *p;
    } else {
      *q++ = '%';
      q = hexencode(q, p, 1, true);
    }
  }
  *q = '\0';
  if (len != nullptr) *len = n;
  return out;
}

char hexbyte(char high, char low) {
  int h = hexval(high);
  int l = hexval(low);
  // An invalid digit turns the whole pair into a blank; "41" gives 4 * 16 + 1 = 65, "A".
  if (h < 0 || l < 0) return ' ';
  return static_cast<char>(h * 16 + l);
}

char* scriptescape(const char* text) {
  CONTRACT(text != nullptr);
  std::string out;
  auto unit = [&](long u) {
    const unsigned char bytes[] = {static_cast<unsigned char>(u >> 8),
                                   static_cast<unsigned char>(u & 0xff)};
    out += "\\u" + hexencode(bytes, sizeof bytes);
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    if (isalnumc(static_cast<char>(*p))) {
      out += static_cast<char>(*p++);
    } else if (*p < 0x80) {
      out += "\\x" + hexencode(p, 1);
      p++;
    } else {
      size_t length = 1;
      long point = utf8_codepoint(p, &length);
      if (point < 0) {
        unit(0xfffd);
      } else if (point > 0xffff) {
        // Points above 0xffff need a surrogate pair. For 0x1f600 the offset is 0xf600: its upper
        // bits give 0xd800 + 0x3d = 0xd83d, its lower ten 0xdc00 + 0x200 = 0xde00.
        unit(0xd800 + ((point - 0x10000) >> 10));
        unit(0xdc00 + ((point - 0x10000) & 0x3ff));
      } else {
        unit(point);
      }
      p += length;
    }
  }
  char* copy = static_cast<char*>(malloc(out.size() + 1));
  if (copy != nullptr) memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

char* urldecode(char* text) {
  CONTRACT(text != nullptr);
  char* out = text;
  const char* p = text;
  while (*p != '\0') {
    if (*p == '+') {
      *out++ = ' ';
      p++;
    } else if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      *out++ = hexbyte(p[1], p[2]);
      p += 3;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
  return text;
}

int urlpathname(char* buf, size_t size, const char* base, const char* page, const char* ext) {
  CONTRACT(buf != nullptr && base != nullptr);
  if (size == 0) return -1;
  // Clears the result before the inputs are read, so a refusal for lack of room leaves an empty
  // string; `base` and `page` must therefore not point into `buf`.
  buf[0] = '\0';
  std::string text(base);
  removeblanks(text, 0);
  bool slash = false;
  if (page != nullptr) {
    slash = !(!text.empty() && text.back() == '/') && text.find('?') == std::string::npos &&
            page[0] != '/';
  }
  size_t need = strlen(base) + (slash ? 1 : 0) + (page != nullptr ? strlen(page) : 0) +
                (ext != nullptr ? strlen(ext) : 0);
  if (need >= size) return -1;
  if (page != nullptr) {
    if (slash) text += '/';
    size_t from = text.size();
    text += page;
    removeblanks(text, from);
    if (ext != nullptr && text.size() > 6) {
      size_t dot = text.rfind('.');
      // An extension counts only when its dot is among the last six characters; the size test
      // above keeps the subtraction from wrapping. "/app/list.html" has 14 characters and its dot
      // at 9, and 9 >= 8, so "xml" gives "/app/list.xml".
      if (dot != std::string::npos && dot >= text.size() - 6) {
        if (ext[0] == '\0') {
          text.resize(dot);
        } else {
          text.resize(ext[0] == '.' ? dot : dot + 1);
          size_t at = text.size();
          text += ext;
          removeblanks(text, at);
        }
      }
    }
  }
  // The checked sum bounds the result: blanks only shrink it and the new extension replaces
  // at least the text it follows.
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

int urlsplit(const char* url, int* port, char** host, char** path) {
  CONTRACT(url != nullptr && port != nullptr && host != nullptr && path != nullptr);
  *host = nullptr;
  *path = nullptr;
  int defport;
  const char* p;
  if (startsi(url, "http://", 7)) {
    defport = 80;
    p = url + 7;
  } else if (startsi(url, "https://", 8)) {
    defport = 443;
    p = url + 8;
  } else {
    return -1;
  }
  const char* slash = strchr(p, '/');
  const char* hostend = slash != nullptr ? slash : p + strlen(p);
  std::string hostpart(p, hostend);

  std::string hostname;
  std::string porttext;
  bool hasport = false;
  size_t close = hostpart.find(']');
  if (close != std::string::npos || (!hostpart.empty() && hostpart[0] == '[')) {
    // Brackets must open the host and be closed. They are stripped from the result: "[::1]:8080"
    // gives host "::1" and port 8080.
    if (close == std::string::npos || hostpart[0] != '[') return -1;
    hostname = hostpart.substr(1, close - 1);
    std::string rest = hostpart.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return -1;
      hasport = true;
      porttext = rest.substr(1);
    }
  } else {
    size_t colon = hostpart.find(':');
    hostname = hostpart.substr(0, colon);
    if (colon != std::string::npos) {
      hasport = true;
      porttext = hostpart.substr(colon + 1);
    }
  }
  if (hostname.empty()) return -1;

  int portnum = defport;
  // A colon with nothing after it keeps the scheme's default port.
  if (hasport && !porttext.empty()) {
    long v = 0;
    for (char c : porttext) {
      if (!isdigitc(c)) return -1;
      v = v * 10 + (c - '0');
      // Checking after each digit stops a long run of digits before `v` can overflow.
      if (v > 65535) return -1;
    }
    if (v < 1) return -1;
    portnum = static_cast<int>(v);
  }

  char* h = heapcopy(hostname.data(), hostname.size());
  char* pa = slash != nullptr ? heapcopy(slash, strlen(slash)) : heapcopy("/", 1);
  // The outputs are set only once both copies exist. On failure `host` and `path` stay null and
  // `port` keeps its old value; free accepts the null one.
  if (h == nullptr || pa == nullptr) {
    free(h);
    free(pa);
    return -1;
  }
  *host = h;
  *path = pa;
  *port = portnum;
  return 0;
}
