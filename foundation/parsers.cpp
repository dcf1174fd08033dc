// Text-to-table parsers: argument vectors, key=value text, tag attributes, word and delimited
// lists, placeholder names, ini sections and named regular-expression groups.

#include "foundation/parsers.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "foundation/webtext.h"

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// True when text begins with lit (lit in lower case), letters compared in any case.
bool starts_ci(const char* text, const char* lit) {
  for (; *lit; ++text, ++lit)
    if (lower(*text) != *lit) return false;
  return true;
}

// Stores key and value (both malloc'ed) with the table owning them; frees both on failure.
bool store_owned(aaContext* aa, char* key, char* value) {
  if (key && value && aa_set(aa, key, value, AA_OWNKEY | AA_OWNVAL) >= 0) return true;
  std::free(key);
  std::free(value);
  return false;
}

char* dup_string(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void remove_chars(std::string& s, const char* set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!std::strchr(set, c)) out += c;
  s.swap(out);
}

// --- ini2aa -------------------------------------------------------------------------------

// One record of loose "key=value" text. Records end at the record separator, at the end of
// the text or at <br>, <tr> and <p>; the other tags are dealt with inside the record.
class IniRecordParser {
public:
  IniRecordParser(const char* text, size_t len, char recsep, char kvsep)
      : text_(text), len_(len), recsep_(recsep), kvsep_(kvsep) {}

  // Parses the record that starts at pos and stores what it yields. Returns the position of
  // the next record; ok is false when memory ran out.
  size_t parse(aaContext* aa, size_t pos, bool& ok);

  // Stores a "keyonly" value still held back; call once after the last record.
  bool finish(aaContext* aa) {
    if (pending_keyonly_ == kNone) return true;
    const size_t start = pending_keyonly_;
    pending_keyonly_ = kNone;
    return store_keyonly(aa, start);
  }

private:
  enum Phase { BeforeKey, InKey, AfterKey, InValue, Done };

  // Length of the record-ending tag at i, or 0.
  size_t record_tag(size_t i) const {
    if (text_[i] != '<') return 0;
    if (starts_ci(text_ + i, "<br>") || starts_ci(text_ + i, "<tr>")) return 4;
    if (starts_ci(text_ + i, "<p>")) return 3;
    return 0;
  }
  bool at_record_end(size_t i) const { return i >= len_ || text_[i] == recsep_ || record_tag(i); }
  // A tag runs to the next ">" (included), or to the end of the text when not closed. It may
  // span record separators: HTML wraps a tag's attributes onto further lines.
  size_t tag_end(size_t i) const {
    const void* gt = std::memchr(text_ + i + 1, '>', len_ - i - 1);
    return gt ? size_t(static_cast<const char*>(gt) - text_) + 1 : len_;
  }
  // Length of the separator at i ("&eq;" stands for it), or 0.
  size_t separator(size_t i) const {
    if (text_[i] == kvsep_) return 1;
    return starts_ci(text_ + i, "&eq;") ? 4 : 0;
  }
  void begin_value(size_t& i) {
    if (at_record_end(i)) {  // "key=" and nothing after it: no value at all
      phase_ = Done;
      return;
    }
    have_value_ = true;
    phase_ = InValue;
    if (text_[i] == '"') {
      quoted_value_ = is_alnum(text_[i + 1]);
      ++i;
    }
  }
  // Takes the tag at i as the phase dictates and returns where the text goes on.
  size_t markup(size_t i) {
    const size_t end = tag_end(i);
    if (starts_ci(text_ + i, "<td>") || starts_ci(text_ + i, "<b>") ||
        starts_ci(text_ + i, "<i>")) {
      // formatting only: skipped wherever it stands
    } else if (text_[i + 1] == '/') {
      if (phase_ == InValue)
        phase_ = Done;
      else if (phase_ == InKey)
        phase_ = AfterKey;
    } else if (phase_ == InKey) {
      phase_ = AfterKey;
    } else if (phase_ == InValue) {
      value_.append(text_ + i, end - i);
    }
    return end;
  }
  bool store(aaContext* aa, size_t keystart);
  bool store_keyonly(aaContext* aa, size_t keystart);

  static constexpr size_t kNone = size_t(-1);

  const char* text_;
  size_t len_;
  char recsep_, kvsep_;
  Phase phase_ = BeforeKey;
  bool quoted_key_ = false, quoted_value_ = false, have_value_ = false;
  std::string key_, value_;
  // Each lone word replaces "keyonly" with the rest of the whole input. Only the first one
  // (which fixes the entry's place) and the last one matter, so the ones between are held
  // back instead of copying the rest of the input for every lone-word line.
  bool keyonly_stored_ = false;
  size_t pending_keyonly_ = kNone;
};

size_t IniRecordParser::parse(aaContext* aa, size_t i, bool& ok) {
  phase_ = BeforeKey;
  quoted_key_ = quoted_value_ = have_value_ = false;
  key_.clear();
  value_.clear();
  size_t keystart = 0;
  size_t next;
  for (;;) {
    if (i >= len_) {
      next = len_;
      break;
    }
    const char c = text_[i];
    if (c == recsep_) {
      next = i + 1;
      break;
    }
    if (size_t t = record_tag(i)) {
      next = i + t;
      break;
    }
    if (c == '<') {
      i = markup(i);
      continue;
    }
    switch (phase_) {
      case BeforeKey:
        if (is_alnum(c)) {
          phase_ = InKey;
          keystart = i;
          continue;
        }
        if (c == '"' && is_alnum(text_[i + 1])) quoted_key_ = true;
        ++i;
        break;
      case InKey:
        if (size_t s = separator(i)) {
          i += s;
          begin_value(i);
        } else if (quoted_key_ && c == '"') {
          phase_ = AfterKey;
          ++i;
        } else if (c == '=' && kvsep_ != '=') {
          key_.clear();
          keystart = ++i;
        } else {
          key_ += c;
          ++i;
        }
        break;
      case AfterKey:
        if (size_t s = separator(i)) {
          i += s;
          begin_value(i);
        } else {
          ++i;
        }
        break;
      case InValue:
        if (quoted_value_ && c == '"')
          phase_ = Done;
        else
          value_ += c;
        ++i;
        break;
      case Done: ++i; break;
    }
  }
  ok = store(aa, keystart);
  return next;
}

bool IniRecordParser::store_keyonly(aaContext* aa, size_t keystart) {
  std::string rest(text_ + keystart, len_ - keystart);
  remove_chars(rest, "\r\n");
  char* value = dup_string(rest);
  if (value) strtrim(value);
  return store_owned(aa, strdup("keyonly"), value);
}

bool IniRecordParser::store(aaContext* aa, size_t keystart) {
  if (phase_ == InKey) {
    // A lone word: kept under "keyonly" as the rest of the whole input, line ends removed.
    if (keyonly_stored_) {
      pending_keyonly_ = keystart;
      return true;
    }
    keyonly_stored_ = true;
    return store_keyonly(aa, keystart);
  }
  if (!have_value_) return true;
  remove_chars(key_, " -_.\r");
  // A pair named "keyonly" must land after the lone word held back before it.
  if (pending_keyonly_ != kNone && strcasecmp(key_.c_str(), "keyonly") == 0 && !finish(aa))
    return false;
  char* value = dup_string(value_);
  if (value) strtrim(value);
  return store_owned(aa, dup_string(key_), value);
}

}  // namespace

aaContext* args2aa(int argc, const char* const* argv) {
  aaContext* aa = aa_new(AA_NOCASE | AA_ORDERED);
  if (!aa) return nullptr;
  const char* pending = nullptr;
  auto put = [&](const char* key, const char* value) {
    return aa_set(aa, key + 1, value, AA_COPYKEY | AA_COPYVAL) >= 0;
  };
  for (int i = 1; i < argc && argv; ++i) {
    const char* arg = argv[i];
    if (!arg) continue;
    bool ok = true;
    if (arg[0] == '-') {
      if (pending) ok = put(pending, "");
      pending = arg;
    } else if (pending) {
      ok = put(pending, arg);
      pending = nullptr;
    }
    if (!ok) {
      aa_free(aa);
      return nullptr;
    }
  }
  if (pending && !put(pending, "")) {
    aa_free(aa);
    return nullptr;
  }
  return aa;
}

int ini2aa(aaContext* aa, const char* text, char recsep, char kvsep) {
  if (!aa || !text) return -1;
  const size_t len = std::strlen(text);
  try {
    IniRecordParser parser(text, len, recsep, kvsep);
    for (size_t pos = 0; pos < len;) {
      bool ok = true;
      pos = parser.parse(aa, pos, ok);
      if (!ok) return -1;
    }
    if (!parser.finish(aa)) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int htmlattr2aa(aaContext* aa, const char* text, const char* nameattr, const char* valueattr) {
  CONTRACT(aa != nullptr);
  CONTRACT(nameattr != nullptr && valueattr != nullptr);
  if (!text) return 0;
  // htmltagvalue reads up to the end of its text, so each tag is cut at its ">" in a private
  // copy: the caller's text may be a literal or shared.
  std::vector<char> buf(text, text + std::strlen(text) + 1);
  const size_t namelen = std::strlen(nameattr), valuelen = std::strlen(valueattr);
  int result = 0;
  char* p = buf.data();
  while ((p = std::strchr(p, '<')) != nullptr) {
    char* close = std::strchr(p + 1, '>');
    if (close) *close = '\0';
    char* name = htmltagvalue(p + 1, nameattr, namelen);
    if (name) {
      char* value = htmltagvalue(p + 1, valueattr, valuelen);
      if (!value) value = strdup("");
      char* w = name;
      for (const char* r = name; *r; ++r)
        if (!std::strchr("-_. ", *r)) *w++ = *r;
      *w = '\0';
      if (!store_owned(aa, name, value)) result = -1;
    }
    if (!close) break;
    *close = '>';
    p = close + 1;
  }
  return result;
}

aaContext* tokens2aa(const char* delims, const char* text) {
  if (!delims || !text) return nullptr;
  aaContext* aa = aa_new(AA_NOCASE);
  if (!aa) return nullptr;
  char* copy = strdup(text);  // strtok_r cuts; the caller's text stays whole
  bool ok = copy != nullptr;
  if (copy) {
    char* save = nullptr;
    for (char* tok = strtok_r(copy, delims, &save); tok; tok = strtok_r(nullptr, delims, &save)) {
      char* word = strdup(tok);
      if (!word) {
        ok = false;
        continue;
      }
      strtrim(word);
      if (aa_set(aa, word, word, AA_OWNKEY) < 0) {
        std::free(word);
        ok = false;
      }
    }
    std::free(copy);
  }
  if (!ok) {
    aa_free(aa);
    return nullptr;
  }
  return aa;
}

char** strsplit(const char* delim, const char* text) {
  if (!delim || !text || strblank(text)) return nullptr;
  const char d = delim[0];
  size_t delims = 0;
  for (const char* p = text; *p; ++p)
    if (*p == d) ++delims;
  char** list = static_cast<char**>(std::calloc(delims + 2, sizeof(char*)));
  if (!list) return nullptr;
  auto is_space = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  size_t count = 0;
  try {
    const char* p = text;
    for (;;) {
      while (is_space(*p)) ++p;
      if (!*p) break;
      std::string item;
      if (*p == d) {
        // empty item
      } else if (*p == '"') {
        ++p;
        while (*p) {
          if (*p == '"') {
            if (p[1] != '"') {
              ++p;
              break;
            }
            ++p;
          }
          item += *p++;
        }
        // Text between the closing quote and the delimiter stays, with the quote itself.
        const char* start = p;
        while (*p && *p != d) ++p;
        const char* end = p;
        while (end > start && is_space(end[-1])) --end;
        if (end > start) {
          item += '"';
          item.append(start, end);
        }
      } else {
        const char* start = p;
        while (*p && *p != d) ++p;
        const char* end = p;
        while (end > start && is_space(end[-1])) --end;
        item.assign(start, end);
      }
      char* s = dup_string(item);
      if (!s) throw std::bad_alloc();
      list[count++] = s;
      if (*p && *p == d) ++p;  // an empty delimiter string must not step over the end
    }
  } catch (const std::bad_alloc&) {
    strlistfree(list);
    return nullptr;
  }
  return list;
}

int strsplitcount(const char* delim, const char* text) {
  char** list = strsplit(delim, text);
  if (!list) return -1;
  const int n = strlistcount(list);
  strlistfree(list);
  return n;
}

void keylist(const char* text, aaContext* aa) {
  CONTRACT(text != nullptr);
  CONTRACT(aa != nullptr);
  std::string name;
  for (const char* p = std::strchr(text, '$'); p; p = std::strchr(p, '$')) {
    const char* start = ++p;
    while (is_alnum(*p)) ++p;
    name.assign(start, p);
    aa_set(aa, name.c_str(), "", AA_COPYKEY | AA_COPYVAL);
  }
}

char* getsection(const char* text, const char* name) {
  CONTRACT(text != nullptr);
  if (!name) name = "";
  const size_t namelen = std::strlen(name);
  // Finds the next header at or after pos: "[" at a line start and "]" on the same line.
  auto next_header = [text](const char* pos, const char** close) -> const char* {
    for (const char* p = pos; *p; ++p) {
      if (*p != '[' || (p != text && p[-1] != '\r' && p[-1] != '\n')) continue;
      const char* q = p + 1;
      while (*q && *q != ']' && *q != '\r' && *q != '\n') ++q;
      if (*q == ']') {
        *close = q;
        return p;
      }
    }
    return nullptr;
  };
  bool any_header = false;
  const char* close = nullptr;
  for (const char* h = next_header(text, &close); h; h = next_header(close + 1, &close)) {
    any_header = true;
    const size_t len = size_t(close - h - 1);
    if (len != 0 && (len != namelen || std::memcmp(h + 1, name, len) != 0)) continue;
    const char* body = close + 1;
    while (*body == '\r' || *body == '\n') ++body;
    const char* nextclose = nullptr;
    const char* end = next_header(body, &nextclose);
    if (!end) end = body + std::strlen(body);
    return strndup(body, size_t(end - body));
  }
  return any_header ? strdup("") : strdup(text);
}

char** regexgroups(const char* regex) {
  if (!regex) return nullptr;
  constexpr size_t kMaxNames = 400;
  std::vector<std::pair<const char*, size_t>> names;
  for (const char* p = regex; *p && names.size() < kMaxNames; ++p) {
    if (std::strncmp(p, "(?<", 3) != 0 || !is_alnum(p[3])) continue;
    if (p != regex && p[-1] == '\\') continue;
    const char* start = p + 3;
    const char* q = start;
    while (is_alnum(*q)) ++q;
    if (*q == '>') names.emplace_back(start, size_t(q - start));
  }
  char** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    list[i] = strndup(names[i].first, names[i].second);
    if (!list[i]) {
      strlistfree(list);
      return nullptr;
    }
  }
  return list;
}

int strlistcount(char** list) {
  int n = 0;
  if (list)
    while (list[n]) ++n;
  return n;
}

void strlistfree(char** list) {
  if (!list) return;
  for (char** p = list; *p; ++p) std::free(*p);
  std::free(list);
}
