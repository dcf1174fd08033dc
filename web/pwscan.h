// Whether the common settings file holds the administrator password key, judged as a person
// reading the file would judge it, and independently of the ini reader.
//
// The first-run form lets anyone on the machine choose the password, so it may be offered only
// when the file is missing or plainly holds no password line. A line counts as the key when,
// after any blanks (tabs, no-break and other wide spaces, a byte-order mark), it begins with
// "WCPassword" in any letter case followed by a blank, "=", ":" or the line's end; characters
// that are never drawn (soft hyphens, joiners, direction marks) count for nothing before and
// inside the key. A line whose first visible character is ";" or "#" is a comment. Sections
// do not matter. Lines end with LF, CR LF, CR alone or a Unicode line break. The file is read
// as UTF-8, as UTF-16 and UTF-32 in both byte orders (with or without a byte-order mark) and
// as Latin-1; the key found in any of these readings counts, so no encoding an editor may
// have used can hide it.
#pragma once

#include <cstddef>
#include <string>

enum class pwkey_state {
  absent,      // the file is missing, or no line of it is the key
  present,     // a line of it is the key
  unreadable,  // it is there but cannot be read whole (not a regular file, no permission, ...)
};

struct pwkey_scan {
  pwkey_state state = pwkey_state::absent;
  std::string why;  // for unreadable: what stands in the way, for a log line
};

// Whether the text holds a key line of the key (ASCII letters, compared ignoring case).
bool pwkey_intext(const char* data, size_t length, const char* key = "WCPassword");

// The state of the file at path. Never blocks on a FIFO or a device; a dangling link or a path
// through something that is not a folder is unreadable, not missing.
pwkey_scan pwkey_scanfile(const char* path, const char* key = "WCPassword");
