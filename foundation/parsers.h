// Text-to-table parsers: command-line arguments, loose "key=value" text, HTML tag attributes,
// word lists, quoted delimited lists, placeholder names, ini sections and named regex groups.
//
// Tables are aaContext tables; string arrays are heap arrays of heap strings ended by a NULL
// entry, released with strlistfree. None of these functions changes the caller's text, so
// literals may be passed everywhere.
#pragma once

#include "foundation/aacontext.h"

// Options of a command line: "-name value" pairs, "-name" alone gets the empty value. The
// program name is skipped, a value without a pending name is ignored, "--x" gives the key
// "-x". Case-insensitive table in insertion order (keys and values copied), or NULL.
aaContext* args2aa(int argc, const char* const* argv);

// Loose records ("key=value", "Key: Value", HTML-ish table rows) into the caller's table,
// which owns the stored strings. Records end at the record separator or at <br>, <tr>, <p>.
// 0, or -1 when memory runs out (pairs stored so far stay) or table or text is NULL.
int ini2aa(aaContext* aa, const char* text, char recsep = '\n', char kvsep = '=');

// The name and value attributes of every tag into the caller's table ("-", "_", "." and
// blanks removed from the name). 0, or -1 when an insert failed (the scan goes on).
int htmlattr2aa(aaContext* aa, const char* text, const char* nameattr = "NAME",
                const char* valueattr = "VALUE");

// The words of a text split at any of the delimiter characters (runs count as one), trimmed,
// as a case-insensitive set (each key is its own value). NULL on failure.
aaContext* tokens2aa(const char* delims, const char* text);

// A delimited list with double-quote quoting ("" inside quotes is one quote). The delimiter
// is the first character of delim. NULL for a blank text or when memory runs out.
char** strsplit(const char* delim, const char* text);
// Number of items strsplit would give, or -1 when it gives NULL.
int strsplitcount(const char* delim, const char* text);

// Every "$name" of the text (ASCII letters and digits) as a key with the empty value.
void keylist(const char* text, aaContext* aa);

// A new copy of the body of "[name]" (NULL name: the empty name; "[]" matches any name).
// No matching header: an empty string when the text has headers, else the whole text.
// NULL only when memory runs out.
char* getsection(const char* text, const char* name);

// The names of the named groups "(?<name>...)" of a regular expression, at most 400.
// NULL when memory runs out or the expression is NULL.
char** regexgroups(const char* regex);

int strlistcount(char** list);
void strlistfree(char** list);
