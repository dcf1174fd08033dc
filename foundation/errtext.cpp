// Locale-independent texts for errno values, masking of sensitive values for display, and the
// common name of a distinguished name.

#include "foundation/errtext.h"

#include <cerrno>
#include <cstring>

#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"

namespace {

// Our own texts, so that log lines read the same whatever the C library or locale says.
const char* const errtexts[] = {
    /*   0 */ nullptr,
    /*   1 */ "Operation not permitted",
    /*   2 */ "No such file or directory",
    /*   3 */ "No such process",
    /*   4 */ "Interrupted system call",
    /*   5 */ "I/O error",
    /*   6 */ "No such device or address",
    /*   7 */ "Argument list too long",
    /*   8 */ "Exec format error",
    /*   9 */ "Bad file number",
    /*  10 */ "No child processes",
    /*  11 */ "Operation would block",
    /*  12 */ "Out of memory",
    /*  13 */ "Permission denied",
    /*  14 */ "Bad address",
    /*  15 */ "Block device required",
    /*  16 */ "Device or resource busy",
    /*  17 */ "File exists",
    /*  18 */ "Cross-device link",
    /*  19 */ "No such device",
    /*  20 */ "Not a directory",
    /*  21 */ "Is a directory",
    /*  22 */ "Invalid argument",
    /*  23 */ "File table overflow",
    /*  24 */ "Too many open files",
    /*  25 */ "Not a typewriter",
    /*  26 */ "Text file busy",
    /*  27 */ "File too large",
    /*  28 */ "No space left on device",
    /*  29 */ "Illegal seek",
    /*  30 */ "Read-only file system",
    /*  31 */ "Too many links",
    /*  32 */ "Broken pipe",
    /*  33 */ "Math argument out of domain of func",
    /*  34 */ "Math result not representable",
    /*  35 */ "Resource deadlock would occur",
    /*  36 */ "File name too long",
    /*  37 */ "No record locks available",
    /*  38 */ "Function not implemented",
    /*  39 */ "Directory not empty",
    /*  40 */ "Too many symbolic links encountered",
    /*  41 */ nullptr,
    /*  42 */ "No message of desired type",
    /*  43 */ "Identifier removed",
    /*  44 */ "Channel number out of range",
    /*  45 */ "Level 2 not synchronized",
    /*  46 */ "Level 3 halted",
    /*  47 */ "Level 3 reset",
    /*  48 */ "Link number out of range",
    /*  49 */ "Protocol driver not attached",
    /*  50 */ "No CSI structure available",
    /*  51 */ "Level 2 halted",
    /*  52 */ "Invalid exchange",
    /*  53 */ "Invalid request descriptor",
    /*  54 */ "Exchange full",
    /*  55 */ "No anode",
    /*  56 */ "Invalid request code",
    /*  57 */ "Invalid slot",
    /*  58 */ nullptr,
    /*  59 */ "Bad font file format",
    /*  60 */ "Device not a stream",
    /*  61 */ "No data available",
    /*  62 */ "Timer expired",
    /*  63 */ "Out of streams resources",
    /*  64 */ "Machine is not on the network",
    /*  65 */ "Package not installed",
    /*  66 */ "Object is remote",
    /*  67 */ "Link has been severed",
    /*  68 */ "Advertise error",
    /*  69 */ "Srmount error",
    /*  70 */ "Communication error on send",
    /*  71 */ "Protocol error",
    /*  72 */ "Multihop attempted",
    /*  73 */ "RFS specific error",
    /*  74 */ "Not a data message",
    /*  75 */ "Value too large for defined data type",
    /*  76 */ "Name not unique on network",
    /*  77 */ "File descriptor in bad state",
    /*  78 */ "Remote address changed",
    /*  79 */ "Can not access a needed shared library",
    /*  80 */ "Accessing a corrupted shared library",
    /*  81 */ "lib section in a.out corrupted",
    /*  82 */ "Attempting to link in too many shared libraries",
    /*  83 */ "Cannot exec a shared library directly",
    /*  84 */ "Illegal byte sequence",
    /*  85 */ "Interrupted system call should be restarted",
    /*  86 */ "Streams pipe error",
    /*  87 */ "Too many users",
    /*  88 */ "Socket operation on non-socket",
    /*  89 */ "Destination address required",
    /*  90 */ "Message too long",
    /*  91 */ "Protocol wrong type for socket",
    /*  92 */ "Protocol not available",
    /*  93 */ "Protocol not supported",
    /*  94 */ "Socket type not supported",
    /*  95 */ "Operation not supported on transport endpoint",
    /*  96 */ "Protocol family not supported",
    /*  97 */ "Address family not supported by protocol",
    /*  98 */ "Address already in use",
    /*  99 */ "Cannot assign requested address",
    /* 100 */ "Network is down",
    /* 101 */ "Network is unreachable",
    /* 102 */ "Network dropped connection because of reset",
    /* 103 */ "Software caused connection abort",
    /* 104 */ "Connection reset by peer",
    /* 105 */ "No buffer space available",
    /* 106 */ "Transport endpoint is already connected",
    /* 107 */ "Transport endpoint is not connected",
    /* 108 */ "Cannot send after transport endpoint shutdown",
    /* 109 */ "Too many references: cannot splice",
    /* 110 */ "Connection timed out",
    /* 111 */ "Connection refused",
    /* 112 */ "Host is down",
    /* 113 */ "No route to host",
    /* 114 */ "Operation already in progress",
    /* 115 */ "Operation now in progress",
    /* 116 */ "Stale file handle",
    /* 117 */ "Structure needs cleaning",
    /* 118 */ "Not a XENIX named type file",
    /* 119 */ "No XENIX semaphores available",
    /* 120 */ "Is a named type file",
    /* 121 */ "Remote I/O error",
    /* 122 */ "Quota exceeded",
    /* 123 */ "No medium found",
    /* 124 */ "Wrong medium type",
    /* 125 */ "Operation Canceled",
};

// Static storage, like the table's texts, so a caller of errnotext never frees the result.
const char unknown_error[] = "Unknown error";

// Line ends count as blanks here. dn2cn uses this set to find the end of a key and to trim values.
bool isblankch(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isspacech(char c) { return isblankch(c) || c == '\v' || c == '\f'; }
bool isalnumch(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Tests the half-open range from..to; an empty range passes.
bool allof(const char* s, size_t from, size_t to, bool (*ok)(char)) {
  for (size_t i = from; i < to; ++i)
    if (!ok(s[i])) return false;
  return true;
}

}  // namespace

// Numbers outside 0 to 125 and the null entries (0, 41 and 58) all give the unknown text, so the
// result is never null. The sign is tested before the cast, which would turn a negative number
// into a huge index.
const char* errnotext(int err) {
  const size_t n = sizeof errtexts / sizeof errtexts[0];
  if (err < 0 || static_cast<size_t>(err) >= n || !errtexts[err]) return unknown_error;
  return errtexts[err];
}

int lasterror() { return errno; }

// errno is read at the moment of the call, so call this before anything else that may set it.
const char* lasterrortext() { return errnotext(errno); }

// Works in two steps: bring the value into buf and trim it, then overwrite the part that the type
// hides. A null value gives an empty text, and a blank one is left without a mask. A type outside
// the four cases leaves the trimmed text as it is.
void datamask_mask(const char* value, int type, char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  if (size < 1) return;
  if (!value) {
    buf[0] = '\0';
    return;
  }
  // A caller may pass buf itself as the value to mask it in place; the copy is then skipped.
  if (value != buf) strncopy(buf, value, size);
  if (strblank(buf)) return;
  strtrim(buf);
  // Measured after the trim, because the positions below count from the end of the trimmed text.
  size_t n = std::strlen(buf);
  switch (type) {
    case DATAMASK_ALL: strncopy(buf, "########", size); break;
    // "12345678" becomes "####5678". Four characters or fewer would be shown whole, so they are
    // replaced by a fixed mask that hides their length too.
    case DATAMASK_LAST4:
      if (n <= 4)
        strncopy(buf, "########", size);
      else
        std::memset(buf, '#', n - 4);
      break;
    // Above ten characters the first six and last four stay: a 16-character value keeps 6, hides
    // 16 - 10 = 6 and keeps 4. From five to ten only the last four stay, since n - 10 would be
    // zero at ten and wrap around below it.
    case DATAMASK_CARD:
      if (n < 5)
        strncopy(buf, "########", size);
      else if (n <= 10)
        std::memset(buf, '#', n - 4);
      else
        std::memset(buf + 6, '#', n - 10);
      break;
    case DATAMASK_STARS: strncopy(buf, "********", size); break;
    default: break;
  }
}

// Tells whether a text has the shape datamask_mask produces for the same type, so the length
// limits and ranges in the two functions must change together. The text is trimmed in place, so
// the caller's buffer may change. A blank text is not a mask.
bool datamask_check(char* text, int type) {
  if (strblank(text)) return false;
  strtrim(text);
  size_t n = std::strlen(text);
  auto hashorspace = [](char c) { return c == '#' || isspacech(c); };
  auto starorspace = [](char c) { return c == '*' || isspacech(c); };
  auto hash = [](char c) { return c == '#'; };
  switch (type) {
    case DATAMASK_ALL: return allof(text, 0, n, hashorspace);
    case DATAMASK_LAST4:
      // Only the hidden part is tested: "####5678" passes because positions 0 to 3 are hashes,
      // whatever the last four are. A short text must be hashes or white space throughout, but
      // need not be eight long.
      return n <= 4 ? allof(text, 0, n, hashorspace) : allof(text, 0, n - 4, hash);
    case DATAMASK_CARD:
      if (n < 5) return allof(text, 0, n, hashorspace);
      if (n <= 10) return allof(text, 0, n - 4, hash);
      // For 16 characters this tests positions 6 to 11, the same six that the mask overwrites.
      return allof(text, 6, n - 4, hash);
    case DATAMASK_STARS: return allof(text, 0, n, starorspace);
    default: return false;
  }
}

// Walks the elements from left to right and copies the value of the first CN into buf, returning
// 1. "/O=x/CN=host" gives "host". Every return of 0 leaves buf untouched.
int dn2cn(const char* dn, char* buf, size_t size) {
  if (!dn || !*dn || !buf || size < 1) return 0;
  // The first character settles the separator for the whole name, so the other one is plain text:
  // "CN=a/b,O=x" gives "a/b".
  const char sep = dn[0] == '/' ? '/' : ',';
  const char* p = dn;
  while (*p) {
    // Key: from its first letter or digit to "=", a blank or the element's end.
    while (*p && *p != sep && !isalnumch(*p)) ++p;
    if (!*p) break;
    // An empty element, such as the one before a leading "/", is stepped over.
    if (*p == sep) {
      ++p;
      continue;
    }
    const char* key = p;
    while (*p && *p != '=' && !isblankch(*p) && *p != sep) ++p;
    // Taken before the blanks are skipped, so "CN = host" still has a key of length 2.
    size_t keylen = static_cast<size_t>(p - key);
    while (isblankch(*p)) ++p;
    // A key with a blank inside it also ends here. The separator is left for the next round to
    // step over.
    if (*p != '=') {  // an element without "=" has no value
      while (*p && *p != sep) ++p;
      continue;
    }
    // Value: after the "=" and any blanks; leading characters such as the "*." of a
    // wildcard name belong to it.
    ++p;
    while (isblankch(*p)) ++p;
    const char* val = p;
    size_t vallen;
    if (*p == '"') {
      // Inside quotes a separator belongs to the value: CN="a, b",O=c gives "a, b". Without a
      // closing quote the value runs to the end of the text.
      val = ++p;
      while (*p && *p != '"') ++p;
      vallen = static_cast<size_t>(p - val);
      while (*p && *p != sep) ++p;
    } else {
      while (*p && *p != sep) ++p;
      // Trailing blanks are dropped by moving `end` back, which stops at val so that an empty or
      // blank value gets length 0.
      const char* end = p;
      while (end > val && isblankch(end[-1])) --end;
      vallen = static_cast<size_t>(end - val);
    }
    // The length test comes first, so longer keys that merely begin with CN do not match.
    if (keylen == 2 && (key[0] == 'C' || key[0] == 'c') && (key[1] == 'N' || key[1] == 'n')) {
      // The value needs room for its NUL: "host" fits a size of 5 but not 4. One that is too long
      // is refused rather than cut, and later elements are not tried.
      if (vallen + 1 > size) return 0;
      std::memcpy(buf, val, vallen);
      buf[vallen] = '\0';
      return 1;
    }
    if (*p == sep) ++p;
  }
  return 0;
}
