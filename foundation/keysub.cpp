// "$name" placeholder substitution into fresh copies of a text: plain, and with the values
// escaped for HTML, a JSON string or an SQL statement template as the variant asks.

#include "foundation/keysub.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/contract.h"
#include "foundation/strutil.h"

namespace {

constexpr size_t kMaxName = 63;

enum class Variant { Plain, Html, Json, Query };

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numeric text for a SQL template: digits, blanks, TABs, "." and "-", where a "-" must not be
// doubled and must have a digit somewhere after it. The empty value counts as numeric.
bool numeric(const char* s) {
  for (const char* p = s; *p; ++p) {
    const char c = *p;
    if (!is_digit(c) && c != ' ' && c != '\t' && c != '.' && c != '-') return false;
    if (c == '-') {
      if (p[1] == '-') return false;
      const char* q = p + 1;
      while (*q && !is_digit(*q)) ++q;
      if (!*q) return false;
    }
  }
  return true;
}

void append_html(std::string& out, const char* v) {
  for (; *v; ++v) {
    switch (*v) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *v;
    }
  }
}

// Escapes a value for the inside of a JSON string. Control characters and bytes that are not
// part of well-formed UTF-8 become \u00XX (the byte read as Latin-1), so that any value gives
// valid JSON; well-formed UTF-8 is copied as it is.
void append_json(std::string& out, const char* value) {
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  while (*v) {
    const unsigned char c = *v;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x80) {
          out += char(c);
        } else if (size_t n = c >= 0x80 ? utf8_sequence(v) : 0) {
          out.append(reinterpret_cast<const char*>(v), n);
          v += n;
          continue;
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        }
    }
    ++v;
  }
}

void append_sql_quoted(std::string& out, const char* v) {
  out += '\'';
  for (; *v; ++v) {
    if (*v == '\'') out += '\'';
    out += *v;
  }
  out += '\'';
}

char* to_heap(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char* substitute(const char* text, aaContext* values, Variant variant) {
  if (!values) return strdup(text);
  try {
    std::string out;
    out.reserve(std::strlen(text) + (variant == Variant::Query ? 512 : 192));
    size_t line_start = 0;  // where the current output line began (querykeysub drops lines)
    std::string name;
    const char* p = text;
    while (*p) {
      if (*p != '$') {
        out += *p;
        if (*p == '\r' || *p == '\n') line_start = out.size();
        ++p;
        continue;
      }
      ++p;
      char marker = 0;
      if ((variant == Variant::Plain && *p == '.') ||
          (variant == Variant::Query && (*p == '\'' || *p == '-')))
        marker = *p++;
      const char* start = p;
      while (is_alnum(*p) || (variant == Variant::Plain && *p == '_')) ++p;
      name.assign(start, std::min(size_t(p - start), kMaxName));
      const char* value = static_cast<const char*>(aa_get(values, name.c_str()));

      switch (variant) {
        case Variant::Plain:
          if (value) {
            const bool after_quote = !out.empty() && out.back() == '"';
            const size_t at = out.size();
            out += value;
            if (after_quote)
              for (size_t i = at; i < out.size(); ++i)
                if (out[i] == '"' || out[i] == '\\') out[i] = ' ';
          } else if (marker != '.') {
            out += '$';
            out += name;
          }
          break;
        case Variant::Html:
        case Variant::Json:
          if (!value) {
            out += '$';
            out += name;
          } else if (variant == Variant::Html) {
            append_html(out, value);
          } else {
            append_json(out, value);
          }
          break;
        case Variant::Query:
          if (marker == '\'') {
            if (value)
              append_sql_quoted(out, value);
            else
              out += "NULL";
          } else if (value) {
            out += numeric(value) ? value : "NULL";
          } else if (marker == '-') {
            // The line goes; its line end (if any) is copied as usual and leaves an empty line.
            out.resize(line_start);
            while (*p && *p != '\n') ++p;
          } else {
            out += "NULL";
          }
          break;
      }
    }
    return to_heap(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

char* keysub(const char* text, aaContext* values) {
  CONTRACT(text != nullptr);
  return substitute(text, values, Variant::Plain);
}

char* htmlkeysub(const char* text, aaContext* values) {
  CONTRACT(text != nullptr);
  return substitute(text, values, Variant::Html);
}

char* jsonkeysub(const char* text, aaContext* values) {
  CONTRACT(text != nullptr);
  return substitute(text, values, Variant::Json);
}

char* querykeysub(const char* text, aaContext* values) {
  CONTRACT(text != nullptr);
  return substitute(text, values, Variant::Query);
}
