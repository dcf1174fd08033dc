// "$name" placeholder substitution: each function returns a new malloc'ed copy of the text
// with the placeholders replaced by values from the table (looked up with aa_get, so the
// table decides whether names match in any case), or NULL when memory runs out. A NULL table
// gives an unchanged copy. Names are at most 63 characters long for the lookup; inserted
// values are never scanned again.
#pragma once

#include "foundation/aacontext.h"

// Plain text. Names are letters, digits and "_". "$name" missing stays as written; "$.name"
// is optional (nothing when missing). A value inserted right after a double quote has its
// double quotes and backslashes turned into blanks.
char* keysub(const char* text, aaContext* values);

// Text for an HTML page: values are HTML-escaped. Names are letters and digits.
char* htmlkeysub(const char* text, aaContext* values);

// Text inside a JSON string: values are escaped so that the string stays valid JSON (control
// characters and bytes that are no UTF-8 become \u00XX). Names are letters and digits.
char* jsonkeysub(const char* text, aaContext* values);

// SQL statement templates. "$name": the value when it is numeric text, else NULL; "$'name":
// the value quoted with apostrophes doubled, NULL when missing; "$-name": as "$name", but a
// missing name drops the whole line (an empty line stays).
char* querykeysub(const char* text, aaContext* values);
