// A text file of rows with a fixed number of delimited columns, read from start to end. New
// contents are formatted here (formatrow) and written whole by the caller's safe write.
//
// A copy NAME.bak beside the file (left by a rewrite of earlier versions, or made by a person)
// is read only when the file itself is missing or damaged: cut short, or holding binary
// bytes. Otherwise the file is read and the copy left alone; an empty file too, since that is
// what a save of no records writes, and reading the copy would bring deleted records back.
// Only regular files are read: a folder, a FIFO or a device in place of the file is refused
// at open.
//
// Format: every column is followed by the delimiter (the last one too) and a row ends with a
// line feed; an absent or empty value is the byte 0xB3; a line feed inside a value is 0xB1
// and a carriage return 0xB2. Delimiter characters work as a set and runs of them separate
// like one. Values are UTF-8 text, whose continuation bytes include 0xB1 and 0xB2: on reading,
// such a byte that continues a valid UTF-8 sequence is the text's own, any other one is a
// stored line break (which also reads files written before text was allowed those bytes).
// A value that could not read back as written is refused, never stored altered.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

class ftable {
public:
  static constexpr const char* default_delimiter = "\xB0";
  static constexpr int max_line = 32000;  // read buffer; a longer line reads as several rows

  // Which file a table reads, and why.
  enum class source {
    file,              // the file, no copy beside it
    file_beside_copy,  // the file; a NAME.bak beside it is left alone
    copy_for_missing,  // NAME.bak, the file being missing (it is not created then)
    copy_for_damaged,  // NAME.bak, the file being damaged (left as it is)
  };

  // Opens filename (created empty, 0600, when missing and without a copy) for reading, or its
  // copy NAME.bak as said above. Throws text_exception with "flOpen fail on ..." (a file that
  // is not a regular file included) or an out-of-memory text.
  ftable(const char* filename, int columns, const char* delimiter);
  ftable(const char* filename, int columns);
  ~ftable();
  ftable(const ftable&) = delete;
  ftable& operator=(const ftable&) = delete;

  // The next row into the columns; false at the end of the file or when memory ran out.
  bool next();

  // Column numbers start at 1. 0, or -1 (out value none / 0) for a number outside 1 to the
  // column count, a closed table, or (numbers) an absent column.
  int getcol(int column, char*& value);
  int getcol(int column, int& value);
  int getcol(int column, unsigned int& value);
  int getcol(int column, long& value);  // read as floating point, truncated
  // Why a value cannot be stored in a table with this delimiter so that it reads back
  // unchanged ("it holds a tab", ...), or null when it can. Null and empty values can.
  static const char* unstorable(const char* value, const char* delimiter);
  // Opens a path for reading when it names a regular file (through links): the descriptor, or
  // -1 with errno set: ENOENT when nothing is there, EISDIR for a folder, EINVAL for the others.
  static int open_regular(const std::string& path);
  // Length of the valid UTF-8 sequence of two to four bytes at text, or 0 when none starts
  // there (an ASCII byte, a stray byte, an incomplete sequence).
  static size_t utf8_length(const char* text);
  // Appends one row of the values (empty ones absent) as a table with this delimiter stores
  // it, for a file written whole by other means. Empty, or why the row cannot be stored (a
  // value as unstorable says, or the row too long).
  static std::string formatrow(const std::vector<std::string>& values, const std::string& delimiter,
                               std::string& out);
  // A stored column's text as it reads back: stored line breaks turned back, in place.
  static void decode(char* value);

  // "Out of memory" when the last operation ran out of memory, else null.
  const char* errortext() const;
  void cleanupdata();
  // Closes the file; 0. Later calls do nothing.
  int close();

  // What the format says of the row just read: why it cannot be read as a row (no line end:
  // the file was cut short; binary bytes; longer than a row may be), or null when it can.
  // The columns are filled all the same; the caller decides.
  const char* rowproblem() const { return problem_; }
  // The row ends with a delimiter before its line end, as every row formatrow gives does.
  bool rowdelimited() const { return delimited_; }
  // Line number of the row in the file (1 for the first), and its bytes as read.
  int rownumber() const { return rownumber_; }
  const std::string& rowtext() const { return raw_; }

  source reading() const { return source_; }
  bool reading_backup() const {
    return source_ == source::copy_for_missing || source_ == source::copy_for_damaged;
  }

  char** fldata = nullptr;  // column texts of the current row, owned by the table

private:
  void init(const char* ifilename, int columns, const char* idelimiter);
  void open_source();
  void clearerror();
  bool columnok(int column) const { return column >= 1 && column <= columns_; }
  bool readrow();

  FILE* file_ = nullptr;
  std::string filename_;
  std::string backupname_;
  source source_ = source::file;
  int columns_ = 0;
  std::string delimiter_;
  bool out_of_memory_ = false;
  bool closed_ = false;
  // The row last read.
  std::string raw_;
  const char* problem_ = nullptr;
  bool delimited_ = false;
  int rownumber_ = 0;
  bool continued_ = false;  // the last piece read was cut at the buffer's end
};
