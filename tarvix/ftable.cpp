// The flat-file table: opening the file or its copy, reading and splitting rows, the column
// reads, and the formatting of rows for a writer.
#include "tarvix/ftable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/strutil.h"
#include "foundation/text_exception.h"

namespace {

const char* const OUT_OF_MEMORY = "Out of memory";

constexpr char EMPTY_MARK = '\xB3';
constexpr char LF_MARK = '\xB1';
constexpr char CR_MARK = '\xB2';
// A row's bytes and its line feed must fit one read.
constexpr size_t MAX_ROW = ftable::max_line - 2;
const char* const TOO_LONG = "it is longer than the 31999 bytes a row may have";
static_assert(ftable::max_line == 32000, "the text above names the limit");

std::string formattext(const char* fmt, const char* name, int err) {
  char buf[4200];
  snprintf(buf, sizeof buf, fmt, name, err != 0 ? errnotext(err) : "Unknown Error");
  return buf;
}

bool absent(const char* v) { return v == nullptr || static_cast<unsigned char>(v[0]) == 0xB3; }

std::string encode(const char* value) {
  std::string out = value;
  for (char& c : out) {
    if (c == '\n') c = LF_MARK;
    if (c == '\r') c = CR_MARK;
  }
  return out;
}

const char* delimiter_found(char c) {
  switch (c) {
    case '\t': return "it holds a tab";
    case '\n': return "it holds a line feed";
    case '\r': return "it holds a carriage return";
    default: return "it holds the column delimiter";
  }
}

}  // namespace

ftable::ftable(const char* filename, int columns, const char* delimiter) {
  init(filename, columns, delimiter);
}

ftable::ftable(const char* filename, int columns) { init(filename, columns, default_delimiter); }

ftable::~ftable() { close(); }

namespace {

// Whether a byte of a row makes it binary: a control byte that is neither a tab nor a
// delimiter, or DEL.
bool binary_byte(unsigned char c, const std::string& delimiter) {
  return (c < 0x20 && c != '\t' && delimiter.find(static_cast<char>(c)) == std::string::npos) ||
         c == 0x7F;
}

// Whether the file holds what an interrupted rewrite leaves, rather than rows: bytes that end
// inside a row, or binary bytes. Reads from the start and goes back there.
bool damaged(int fd, const std::string& delimiter) {
  char buf[8192];
  char last = '\n';
  bool binary = false;
  for (ssize_t n; !binary && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n && !binary; i++)
      binary = buf[i] != '\r' && buf[i] != '\n' &&
               binary_byte(static_cast<unsigned char>(buf[i]), delimiter);
    last = buf[n - 1];
  }
  lseek(fd, 0, SEEK_SET);
  return binary || last != '\n';
}

std::string open_failure(const std::string& name, int err) {
  if (err == EINVAL) return "flOpen fail on " + name + " [not a regular file]";
  return formattext("flOpen fail on %.1000s [%.3000s]", name.c_str(), err);
}

}  // namespace

// A FIFO is opened without waiting for a writer, so that refusing it cannot hang.
int ftable::open_regular(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  if (err == 0 && fcntl(fd, F_SETFL, 0) != 0) err = errno;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

void ftable::init(const char* ifilename, int columns, const char* idelimiter) {
  CONTRACT(ifilename != nullptr && idelimiter != nullptr && columns > 0);
  filename_ = ifilename;
  delimiter_ = idelimiter;
  backupname_ = filename_ + ".bak";
  columns_ = columns;
  try {
    open_source();
  } catch (...) {
    closed_ = true;
    throw;
  }
  fldata = static_cast<char**>(calloc(static_cast<size_t>(columns_), sizeof(char*)));
  if (fldata == nullptr) {
    fclose(file_);
    file_ = nullptr;
    closed_ = true;
    throw text_exception("out of memory initializing column list");
  }
}

// Picks the file or its copy as the header says and opens it into file_.
void ftable::open_source() {
  int fd = open_regular(filename_);
  if (fd < 0 && errno != ENOENT) throw text_exception(open_failure(filename_, errno));
  // A copy that cannot be read as a regular file is no copy.
  const int copy = open_regular(backupname_);
  source_ = source::file;
  if (copy >= 0) {
    if (fd < 0) {
      source_ = source::copy_for_missing;
    } else if (damaged(fd, delimiter_)) {
      source_ = source::copy_for_damaged;
    } else {
      source_ = source::file_beside_copy;
    }
    if (source_ == source::file_beside_copy) {
      ::close(copy);
    } else {
      if (fd >= 0) ::close(fd);
      fd = copy;
    }
  } else if (fd < 0) {
    // Through a dangling link this makes the file the link names.
    fd = open(filename_.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) throw text_exception(open_failure(filename_, errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // something else came meanwhile
      ::close(fd);
      throw text_exception(open_failure(filename_, EINVAL));
    }
  }
  file_ = fdopen(fd, "r");
  if (file_ == nullptr) {
    const int err = errno;
    ::close(fd);
    throw text_exception(open_failure(filename_, err));
  }
}

void ftable::clearerror() { out_of_memory_ = false; }

const char* ftable::errortext() const { return out_of_memory_ ? OUT_OF_MEMORY : nullptr; }

void ftable::cleanupdata() {
  CONTRACT(fldata != nullptr);
  for (int i = 0; i < columns_; i++) {
    free(fldata[i]);
    fldata[i] = nullptr;
  }
}

bool ftable::next() {
  clearerror();
  if (fldata == nullptr || file_ == nullptr) return false;

  cleanupdata();
  if (!readrow()) return false;
  std::string line = raw_;  // split in place; pieces end at a NUL byte as in any C text
  int column = 0;
  char* save = nullptr;
  for (char* piece = strtok_r(line.data(), delimiter_.c_str(), &save); piece != nullptr;
       piece = strtok_r(nullptr, delimiter_.c_str(), &save)) {
    piece[strcspn(piece, "\n")] = '\0';
    piece[strcspn(piece, "\r")] = '\0';
    if (column >= columns_) continue;
    // The line end after the last delimiter is no value: the column stays absent.
    if (*piece != '\0') {
      fldata[column] = strdup(piece);
      if (fldata[column] == nullptr) out_of_memory_ = true;
    }
    column++;
  }
  return !out_of_memory_;
}

// Reads one row's bytes into raw_ and judges what the format says of a row: it ends with a
// line feed, fits the buffer and holds text, not control bytes.
bool ftable::readrow() {
  raw_.clear();
  problem_ = nullptr;
  bool eol = false;
  for (int c; raw_.size() < max_line - 1 && (c = getc(file_)) != EOF;) {
    raw_ += static_cast<char>(c);
    if (c == '\n') {
      eol = true;
      break;
    }
  }
  if (raw_.empty()) return false;
  if (!continued_) rownumber_++;
  const bool part = continued_;
  continued_ = !eol && raw_.size() == max_line - 1;
  if (part || continued_) {
    problem_ = TOO_LONG;
  } else if (!eol) {
    problem_ = "it has no line end (the file ends inside it)";
  } else {
    size_t end = raw_.size() - 1;
    if (end > 0 && raw_[end - 1] == '\r') end--;  // a CR before the line feed belongs to the end
    for (size_t i = 0; i < end && problem_ == nullptr; i++) {
      if (binary_byte(static_cast<unsigned char>(raw_[i]), delimiter_))
        problem_ = "it holds binary bytes";
    }
    delimited_ = end > 0 && delimiter_.find(raw_[end - 1]) != std::string::npos;
  }
  if (problem_ != nullptr) delimited_ = false;
  return true;
}

std::string ftable::formatrow(const std::vector<std::string>& values, const std::string& delimiter,
                              std::string& out) {
  std::string row;
  for (const std::string& v : values) {
    if (const char* why = unstorable(v.c_str(), delimiter.c_str())) return why;
    const std::string stored = encode(v.c_str());
    if (stored.empty())
      row += EMPTY_MARK;
    else
      row += stored;
    row += delimiter;
  }
  if (row.size() > MAX_ROW)
    return "Row of " + std::to_string(row.size()) + " bytes too long for the file (at most " +
           std::to_string(MAX_ROW) + ")";
  out += row + '\n';
  return std::string();
}

int ftable::getcol(int column, char*& value) {
  clearerror();
  value = nullptr;
  if (fldata == nullptr || !columnok(column)) return -1;
  char* v = fldata[column - 1];
  if (absent(v)) return 0;
  decode(v);  // decoding is idempotent, so reading a column twice gives the same text
  value = v;
  return 0;
}

size_t ftable::utf8_length(const char* text) {
  return utf8_sequence(reinterpret_cast<const unsigned char*>(text));
}

void ftable::decode(char* value) {
  auto* p = reinterpret_cast<unsigned char*>(value);
  while (*p) {
    if (size_t n = utf8_sequence(p)) {
      p += n;
      continue;
    }
    if (*p == 0xB1) *p = '\n';
    if (*p == 0xB2) *p = '\r';
    p++;
  }
}

const char* ftable::unstorable(const char* value, const char* delimiter) {
  if (value == nullptr || *value == '\0') return nullptr;
  for (const char* p = value; *p; p++) {
    if (strchr(delimiter, *p) != nullptr) return delimiter_found(*p);
    // A row holding one would read back as binary and not be loaded.
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return "it holds a control character";
  }
  if (static_cast<unsigned char>(value[0]) == 0xB3)
    return "it begins with the byte 0xB3, which reads back as an empty value";
  std::string stored = encode(value);
  decode(stored.data());
  if (stored != value)
    return "a line break follows an incomplete character, or a byte 0xB1 or 0xB2 stands outside "
           "a character, so it would read back changed";
  return nullptr;
}

int ftable::getcol(int column, int& value) {
  long v = 0;
  char* text = nullptr;
  value = 0;
  if (getcol(column, text) != 0 || text == nullptr) return -1;
  v = strtol(text, nullptr, 10);
  value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return 0;
}

int ftable::getcol(int column, unsigned int& value) {
  char* text = nullptr;
  value = 0;
  if (getcol(column, text) != 0 || text == nullptr) return -1;
  unsigned long v = strtoul(text, nullptr, 10);
  value = v > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(v);
  return 0;
}

int ftable::getcol(int column, long& value) {
  char* text = nullptr;
  value = 0;
  if (getcol(column, text) != 0 || text == nullptr) return -1;
  double d = strtod(text, nullptr);
  if (std::isnan(d)) d = 0;
  // Clamped: a conversion outside long's range is undefined.
  if (d >= 9.2e18)
    value = LONG_MAX;
  else if (d <= -9.2e18)
    value = LONG_MIN;
  else
    value = static_cast<long>(d);
  return 0;
}

int ftable::close() {
  if (closed_) return 0;
  closed_ = true;
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  if (fldata != nullptr) {
    cleanupdata();
    free(fldata);
    fldata = nullptr;
  }
  return 0;
}
