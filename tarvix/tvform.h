// Reading posted form tables (field name -> text) the way a settings store over the table
// reads them: a missing or blank field leaves the caller's value alone, a number field that
// is no number reads as 0.
#pragma once

#include <cstdlib>
#include <cstring>

#include "foundation/aacontext.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "tarvix/ftable.h"

namespace tvform {

inline const char* field(aaContext* form, const char* key) {
  return static_cast<const char*>(aa_get(form, key));
}

template <class T>
inline void number(aaContext* form, const char* key, T& value) {
  const char* text = field(form, key);
  if (!strblank(text)) value = static_cast<T>(strtol(text, nullptr, 10));
}

// Copies t into the buffer, cut to its size. The cut never splits a UTF-8 character: half a
// character would show as garbage and could read back from the data files as a line break.
inline void copy(char* buf, const char* t, size_t size) {
  size_t end = 0;
  while (t[end] != '\0') {
    size_t n = ftable::utf8_length(t + end);
    if (n == 0) n = 1;
    if (end + n > size - 1) break;
    end += n;
  }
  if (t[end] == '\0') {
    strncopy(buf, t, size);
    return;
  }
  memcpy(buf, t, end);
  buf[end] = '\0';
}

// A blank text leaves the value; a longer one is cut to the buffer.
inline void text(aaContext* form, const char* key, char* buf, size_t size) {
  const char* t = field(form, key);
  if (!strblank(t)) copy(buf, t, size);
}

// The value a secret field gives the record: null when it keeps the record's value (absent
// or "NOCHANGE").
inline const char* secret_field(aaContext* form, const char* key) {
  const char* t = field(form, key);
  return t && strcmp(t, "NOCHANGE") != 0 ? t : nullptr;
}

// A present field replaces the text, even an empty one; "NOCHANGE" keeps a secret.
inline void present(aaContext* form, const char* key, char* buf, size_t size, bool secret = false) {
  const char* t = field(form, key);
  if (!t) return;
  if (secret && strcmp(t, "NOCHANGE") == 0) return;
  copy(buf, t, size);
}

}  // namespace tvform
