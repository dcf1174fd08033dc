// One section of an ini file: finding a key, and setting or deleting keys by rewriting the
// whole file.
//
// Files come from any editor: a UTF-8 byte-order mark before the first line is skipped, and a
// line ends with a line feed, a carriage return and a line feed, or a carriage return alone;
// no line end is ever part of a header, key or value, and a rewrite keeps them (new lines take
// the line end of the file's first line). A line that begins with ";" is a comment. A section
// begins at the first line that starts with its header ("[name]", letter case ignored, blanks
// and tabs inside the brackets around the name ignored, anything may follow the "]") and ends
// at the next line that starts with "[" or with one blank and "[". The section without a name
// ("[]") also holds the lines before the first header. A key line is the key, "=" and the
// value; blanks and tabs around the key are not part of it, the value is every byte after the
// first "=".
//
// A file that is not text as this reader knows it (UTF-16, a NUL byte before the end of the
// first header) is neither read nor ever rewritten, and a path that names no regular file (a
// folder, a named pipe, a device) is refused before it is opened for good; the messages name
// the file and the reason.
//
// A rewrite reads the file from its path and replaces it through a safe write (safewrite.h:
// new file beside it, synced, renamed over the path, folder synced), so that the path always
// names a whole file, old or new, for every reader in every process. A rewrite holds a lock on
// the file's folder (flock, shared by every process that rewrites through this code) from the
// read to the rename, so that no process rewrites from a text another one has replaced
// meanwhile. It also holds a read lease on the file, which the kernel grants only while no
// program has it open for writing and which makes a program that opens it meanwhile (a
// person's editor saving in place) show. A file that changes while it is read, or between
// the read and the rename, is read again; a rewrite never writes back a text it did not read
// whole, and waits (for a few seconds at most) for a program that has the file open for
// writing to close it. A process killed mid-rewrite leaves its new file behind; the next
// rewrite of the path in any process removes it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/files.h"

// Result codes of the ini layer.
enum {
  INI_OK = 0,
  INI_ENOMEM = -1,      // memory short (message emptied), or the read handle could not be reopened
  INI_ECREATE = -3,     // the new file could not be created, or the file could not be opened
  INI_EREAD = -4,       // reading the file failed
  INI_ENOSECTION = -5,  // delete: no such section
  INI_ENOKEY = -6,      // no such key (read: or no such section)
  INI_EWRITE = -8,      // writing the new file failed
  INI_ERENAME = -9,     // the final rename failed; the old file is unchanged
};

// Operations of ini_change.
enum { INI_SET = 1, INI_DELETE = 2 };

// Opens a file. With retry and mode "r" (either case), a failed open is retried up to 50
// times 100 ms apart; when the file then still does not exist it is created empty with mode
// 0600 and opened once more. A file that exists is never truncated. Descriptors are
// close-on-exec. For reading, a path that names no regular file is refused at once without
// blocking (errno EISDIR or EINVAL; `why` says what it names). Returns the open file or
// nullptr.
FILE* ini_open(const char* path, const char* mode, bool retry, std::string* why = nullptr);

// A read handle kept open between reads, together with the identity of the file it reads,
// so that a replacement of the path (by any process) is noticed on the next read.
struct ini_reader {
  FILE* f = nullptr;
  file_stamp stamp;   // of the open file when it was opened
  std::string text;   // the file as last read, buffer reused
  ssize_t held = -1;  // bytes of text that hold the file as it is now; -1 none

  ini_reader() = default;
  ini_reader(const ini_reader&) = delete;
  ini_reader& operator=(const ini_reader&) = delete;
  ~ini_reader();

  // Takes over an open file (from ini_open) and records its identity.
  void adopt(FILE* file);
  // Closes the file; the next read opens the path again.
  void reset();
};

// Reads one key of a section. header is "[" + name + "]". The file is read again only when
// the path names another file or the file's size, modification or change time moved on;
// otherwise the text read last is searched. On INI_OK value holds the text
// after the first "=" without the final line feed. INI_ENOMEM, INI_EREAD (err set) or
// INI_ENOKEY otherwise.
int ini_get(ini_reader& r, const char* path, const std::string& header, const char* key,
            std::string& value, std::string& err);

// Reads the file into the handle's text when it changed since the last read (again while it
// changes under the read, for a few seconds at most) and checks that it is text. INI_OK;
// INI_ECREATE (cannot be opened; why says what the path names when it is no regular file),
// INI_EREAD (why: the reason, without the path, when there is one) or INI_ENOMEM.
int ini_load(ini_reader& r, const char* path, std::string& why);

// Whether the bytes are text this reader can parse: not UTF-16 or UTF-32, and no NUL byte
// before the end of the first header line. False with the reason in why.
bool ini_text(const char* data, size_t len, std::string& why);

// The text edit of a rewrite, on whole file contents (exposed for tests and fuzzing).
// Set: the key line goes directly under the first header of the section and every other
// line of that key inside the section is dropped; without the section, the header and the
// key line are appended. For "[]", key lines before any header are dropped too, and when
// keys stand there but no "[]" header does, the key line goes first. Delete: the first key
// line inside the section is dropped. All other bytes are kept. INI_OK, INI_ENOSECTION or
// INI_ENOKEY (delete only).
int ini_edit(const std::string& in, const std::string& header, int op, const char* key,
             const char* value, std::string& out);

// Sets (INI_SET, value required) or deletes (INI_DELETE) one key by rewriting the file at
// path. The rewritten file keeps the old file's mode (and owner when run as root). On
// failure err holds the message and the file is unchanged.
int ini_change(const char* path, const std::string& header, int op, const char* key,
               const char* value, std::string& err);

// One change of a rewrite that changes several keys: INI_SET (value) or INI_DELETE.
struct ini_op {
  int op;
  std::string key;
  std::string value;
};

// Applies every change in order to the file's text and rewrites the file once (one new
// file, one rename), so that the file holds all of them or none. Deleting a key or section
// that is not there is no failure; when no change applies the file is not rewritten.
// INI_OK, or a failure code of the single form with err set and the file unchanged.
int ini_change(const char* path, const std::string& header, const std::vector<ini_op>& ops,
               std::string& err);

// Whether a key or a value can go into an ini file as one line of the section: a key that
// is empty or blank, begins (after its blanks and tabs) with "[", ";" or a byte-order mark, or
// holds "=", a carriage return or a line feed, and a value that holds a carriage return or a
// line feed, would add, hide or end lines.
bool ini_goodkey(const char* key);
bool ini_goodvalue(const char* value);
