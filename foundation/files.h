// Small file-system helpers shared by both programs: path text (both "/" and "\" separate,
// and a drive letter such as "C:" marks an absolute path), tests of what a path names, whole
// file reads and writes, pattern search in a directory, and making sure a settings key names
// an absolute directory.
//
// Every returned string is a new malloc'ed string that the caller releases with free();
// a returned table is released with aa_free.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

struct aaContext;
class registry;

// True when the text begins with "/" or "\" or has ":" as its second character.
bool isabspath(const char* path);

// The name joined to the directory with "/" (unless the directory already ends in a
// separator). A NULL or empty directory, or an absolute name, gives a copy of the name.
// NULL when the name is NULL or memory runs out.
char* pathjoin(const char* dir, const char* name);

// The reference path's directory part (up to and including its last separator) followed by
// the name; a copy of the name when the reference is NULL or holds no separator.
char* relpath(const char* ref, const char* name);

// The file name without directory and without anything from its first ".".
char* relname(const char* path);

// Pointer just after the last "/" or "\" of the path, or the path itself.
const char* pathfile(const char* path);
char* pathfile(char* path);

// True when the name ends with the extension (exactly as passed, with or without its dot).
bool extcmp(const char* name, const char* ext);
// The same, ASCII letters compared without regard to case.
bool exticmp(const char* name, const char* ext);

bool fileexists(const char* path);  // stat() succeeds
bool isfile(const char* path);      // ... and names a regular file
bool isdir(const char* path);       // ... and names a directory

// The whole file followed by a NUL; its size (without the NUL) goes to *len when given.
// NULL when the file cannot be opened or read whole, or memory runs out.
char* fileread(const char* path, size_t* len = nullptr);

// Creates or truncates the file and writes the data. 0 on success, -1 when the file cannot
// be created, -2 when writing, flushing or closing fails (a full disk included).
int filewrite(const char* path, const void* data, size_t len);
int filewrite(const char* path, const char* text);

// Table from full path to file name of the regular files that match the pattern
// (fnmatch, case ignored). A pattern naming a directory lists that directory; a pattern
// without "/" searches the current directory. A directory that cannot be opened gives an
// empty table; NULL only when memory runs out.
aaContext* filesearch(const char* pattern);

// Makes sure the key names an absolute directory: when its value is missing, blank or not
// absolute, stores the directory of the program (from argv[0], made absolute with the
// current directory; from /proc/self/exe when argv[0] holds no separator) followed by the
// suffix. 0, -1 when memory runs out, or -2 when the store did not take the value (its errmsg
// says why: a settings file that cannot be written, say).
int defaultdir(const char* argv0, registry* reg, const char* key, const char* suffix = nullptr);

// Closes the descriptor when it is not negative.
void closefd(int fd);

// Which file a path named at one moment, and in what state: device and inode, size, and the
// modification and change times to the nanosecond. A rewrite through a rename gives a new
// inode even within one tick of the clock; a write in place moves the size or the times.
// The one test of "is this still the same file" for every cache of a file's contents.
struct file_stamp {
  bool present = false;  // the path could be stat()ed
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};

  static file_stamp of(const struct stat& st);
  static file_stamp at(const char* path);  // follows links; absent when stat() fails
  static file_stamp of_fd(int fd);         // absent when fstat() fails

  // Both present and the same device and inode: the same file, whatever its contents.
  bool same_file(const file_stamp& o) const;
  // The same presence and, when present, the same file, size and times.
  bool operator==(const file_stamp& o) const;
  bool operator!=(const file_stamp& o) const { return !(*this == o); }
};
