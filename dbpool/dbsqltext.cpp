// SQL text per database product: value lists for INSERT statements, date-time literals, function
// and quote characters, timestamps to time_t, and the database server's clock.
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/contract.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"

namespace {
constexpr int DATE_SIZE = 72;

// Bytes of the character that starts at p in the character set: UTF-8 by its lead byte, the
// double-byte sets of MariaDB by theirs, one byte in every other set.
size_t charbytes(const std::string& charset, const unsigned char* p) {
  const unsigned b = *p;
  if (charset.empty() || charset.compare(0, 4, "utf8") == 0)
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (charset == "gbk" || charset == "big5" || charset == "euckr" || charset == "gb2312")
    return b >= 0x81 ? 2 : 1;
  if (charset == "sjis" || charset == "cp932")
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
  if (charset == "ujis" || charset == "eucjpms") return b == 0x8F ? 3 : b >= 0x8E ? 2 : 1;
  return 1;
}

// Source bytes of at most max bytes (max <= 0: all) that end on a whole character of the
// MariaDB session's character set, of UTF-8 for every other server.
size_t cutlength(const dbconn& c, const char* value, int max) {
  size_t n = strlen(value);
  if (max <= 0 || n <= static_cast<size_t>(max)) return n;
  size_t cut = 0;
  while (cut < n) {
    const size_t next = cut + charbytes(c.dbtype == DBT_MYSQL ? c.charset : std::string(),
                                        reinterpret_cast<const unsigned char*>(value + cut));
    if (next > static_cast<size_t>(max)) break;
    cut = next;
  }
  return cut;
}

// PostgreSQL: E'...' with quotes and backslashes doubled and every byte beyond ASCII escaped.
// The literal is plain ASCII read the same way under either standard_conforming_strings and in
// every client encoding, also those whose characters can end in a quote or backslash byte. A
// database that knows its characters (UTF8, LATIN1, ...) gets Unicode escapes, which it turns
// into its own encoding or refuses; text that is not UTF-8 cannot be written there. A SQL_ASCII
// database knows no characters and stores bytes: it gets each byte as a hexadecimal escape,
// since it refuses every Unicode escape beyond ASCII.
bool pgliteral(const std::string& encoding, const char* value, size_t n, std::string& out) {
  const bool bytes = encoding == "SQL_ASCII";
  out = "E'";
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  for (size_t i = 0; i < n;) {
    size_t len = 0;
    if (bytes && p[i] >= 0x80) {
      out += "\\x" + hexencode(p + i, 1, true);
      i++;
      continue;
    }
    // A character ends within the n bytes: they were cut on whole characters.
    const long cp = utf8_codepoint(p + i, &len);
    if (cp < 0 || len > n - i) return false;
    if (cp == '\'' || cp == '\\') {
      out += static_cast<char>(cp);
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += strprintf("\\u%04X", static_cast<unsigned>(cp));
    } else {
      out += strprintf("\\U%08X", static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '\'';
  return true;
}

// The literal of n bytes of value for the connection's server; false when it has none. MariaDB
// gets the bytes in hex behind the session's character-set introducer (_utf8mb4 X'...'): with
// no escape character in it, no sql_mode and no later change of character set can turn it, and
// the server refuses bytes that are no text of that set. Other servers read no escapes in
// '...': quotes doubled.
bool literal(const dbconn& c, const char* value, size_t n, std::string& out) {
  if (c.dbtype == DBT_POSTGRES) return pgliteral(c.charset, value, n, out);
  if (c.dbtype == DBT_MYSQL) {
    out = "_" + c.charset + " X'" + hexencode(value, n, true) + "'";
    return true;
  }
  out = "'";
  for (size_t i = 0; i < n; i++) {
    out += value[i];
    if (value[i] == '\'') out += value[i];
  }
  out += '\'';
  return true;
}

void append(char* text, bool comma, const std::string& piece) {
  CONTRACT(text != nullptr);
  char* end = text + strlen(text);
  if (comma) *end++ = ',';
  memcpy(end, piece.data(), piece.size());
  end[piece.size()] = '\0';
}

// Writes the comma and the piece at pos when they and a NUL fit.
int append(char* buf, int size, int& pos, bool comma, const std::string& piece) {
  CONTRACT(buf != nullptr && pos >= 0 && pos < size);
  const size_t need = (comma ? 1 : 0) + piece.size() + 1;
  if (need > static_cast<size_t>(size - pos)) return -1;
  char* at = buf + pos;
  if (comma) *at++ = ',';
  memcpy(at, piece.data(), piece.size());
  at[piece.size()] = '\0';
  pos += static_cast<int>(need - 1);
  return 0;
}

std::string fixed(int precision, double value) { return strprintf("%0.*f", precision, value); }

std::string date(time_t t, int dbtype) {
  char buf[DATE_SIZE];
  return dbpool::datetext(t, buf, dbtype);
}
}  // namespace

// ---- free of any connection --------------------------------------------------------------

char* dbpool::datetext(time_t t, char* buf, int dbtype) {
  struct tm tm;
  if (!localtm(&tm, t)) {
    snprintf(buf, DATE_SIZE, "NULL");
    return buf;
  }
  const char* fmt;
  switch (dbtype) {
    case DBT_UNKNOWN:
    case DBT_MSSQL:
    case DBT_SYBASE:
    case DBT_POSTGRES: fmt = "'%d%.2d%.2d %d:%d:%d'"; break;
    case DBT_ORACLE: fmt = "TO_DATE('%d%.2d%.2d %d:%d:%d','yyyymmdd hh24:mi:ss')"; break;
    case DBT_MYSQL: fmt = "'%d-%.2d-%.2d %d:%d:%d'"; break;
    default: fmt = "#%d-%.2d-%.2d %d:%d:%d#"; break;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buf, DATE_SIZE, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
#pragma GCC diagnostic pop
  return buf;
}

const char* dbpool::sqlfunction(int kind, int dbtype) {
  static const char* const table[][2] = {
      {"GetDate()", "suser_sname()"},
      {"GetDate()", "suser_sname()"},
      {"Now()", "'Unknown'"},
      {"GetDate()", "suser_name()"},
      {"sysdate", "user"},
      {"Now()", "user()"},
      {"Now()", "CURRENT_USER"},
  };
  if (dbtype < 0 || dbtype > DBT_POSTGRES || kind < 1 || kind > 2) return nullptr;
  return table[dbtype][kind - 1];
}

namespace {
bool bare(const char* s) {
  if (!s || !isalpha(static_cast<unsigned char>(*s))) return false;
  for (; *s; s++)
    if (!isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
  return true;
}
}  // namespace

const char* dbpool::quotechar(int dbtype, const char* ident, bool opening) {
  if (ident && bare(ident)) return nullptr;
  switch (dbtype) {
    case DBT_MSSQL:
    case DBT_SYBASE: return opening ? "[" : "]";
    case DBT_ORACLE:
    case DBT_POSTGRES: return "\"";
    case DBT_MYSQL: return "`";
    default: return nullptr;
  }
}

// A name is read by the server in the client's character set, which the caller need not know.
// In the double-byte sets (gbk, big5, sjis, cp932, ...) a byte beyond ASCII can take the next
// byte as the second half of its character, and every byte from "0" on can be such a second
// half: a back-quote or "]" after it would no longer close or double anything. Such a closing
// quote character therefore quotes only ASCII names; a name with any other byte is refused.
// The double quote lies below every second half: a byte beyond ASCII before it makes the server
// refuse the text, never read past the quote.
std::string dbpool::quotename(int dbtype, const char* ident) {
  if (!ident) return std::string();
  const char* open = quotechar(dbtype, ident, true);
  const char* close = quotechar(dbtype, ident, false);
  if (!open) return bare(ident) ? ident : std::string();
  const bool swallowable = static_cast<unsigned char>(*close) >= '0';
  std::string s = open;
  for (const char* p = ident; *p; p++) {
    if (swallowable && static_cast<unsigned char>(*p) >= 0x80) return std::string();
    s += *p;
    if (*p == *close) s += *p;
  }
  return s + close;
}

const char* dbpool::dbtypename(int dbtype) {
  switch (dbtype) {
    case DBT_MSSQL: return "mssql";
    case DBT_SYBASE: return "sybase";
    case DBT_ORACLE: return "oracle";
    case DBT_MYSQL: return "mysql";
    case DBT_POSTGRES: return "postgres";
    default: return nullptr;
  }
}

time_t dbpool::ts2time(const TIMESTAMP_STRUCT& ts, bool dateonly) {
  auto fill = [&](int isdst) {
    struct tm tm {};
    tm.tm_year = ts.year - 1900;
    tm.tm_mon = ts.month - 1;
    tm.tm_mday = ts.day;
    tm.tm_hour = dateonly ? 0 : ts.hour;
    tm.tm_min = dateonly ? 0 : ts.minute;
    tm.tm_sec = dateonly ? 0 : ts.second;
    tm.tm_isdst = isdst;
    return tm;
  };
  struct tm tm = fill(-1);
  time_t t = mktime(&tm);
  if (tm.tm_hour == (dateonly ? 0 : ts.hour) && tm.tm_min == (dateonly ? 0 : ts.minute)) return t;
  // The local time fell into a daylight-saving gap: read it as standard time.
  tm = fill(0);
  return mktime(&tm);
}

// ---- value lists ---------------------------------------------------------------------------

// The held connection when its server's way of reading text is known, acquiring and connecting
// one first when needed; null when none can be had.
const dbconn* dbpool::query::dialect() {
  // A connection found dead is opened again first: its next session's server is the one that
  // reads the text.
  if (connection < 0 || !conn().connected)
    connection = dp->SQLExec(connection >= 0 ? connection : DBC_TAKE_RUN, grp, wait, nullptr,
                             stmttimeout, alloffline);
  if (connection < 0 || !conn().connected || !conn().dialectknown) return nullptr;
  return &conn();
}

int dbpool::query::escapelen(const char* text) {
  CONTRACT(text != nullptr);
  const dbconn* c = dialect();
  std::string lit;
  if (!c || !literal(*c, text, strlen(text), lit)) return -1;
  return static_cast<int>(lit.size()) - 2;
}

void dbpool::query::addField(char* text, bool comma) { append(text, comma, "NULL"); }

int dbpool::query::addField(char* text, bool comma, const char* value, int max) {
  if (!value) {
    append(text, comma, "NULL");
    return 0;
  }
  const dbconn* c = dialect();
  std::string lit;
  if (!c || !literal(*c, value, cutlength(*c, value, max), lit)) return -1;
  append(text, comma, lit);
  return 0;
}

void dbpool::query::addField(char* text, bool comma, int64_t value) {
  append(text, comma, strprintf("%" PRId64, value));
}
void dbpool::query::addField(char* text, bool comma, int64_t value, int64_t nullmarker) {
  append(text, comma, value == nullmarker ? "NULL" : strprintf("%" PRId64, value));
}
void dbpool::query::addField(char* text, bool comma, unsigned int value) {
  append(text, comma, strprintf("%u", value));
}
void dbpool::query::addField(char* text, bool comma, unsigned int value, unsigned int nullmarker) {
  append(text, comma, value == nullmarker ? "NULL" : strprintf("%u", value));
}
void dbpool::query::addField(char* text, bool comma, int value) {
  append(text, comma, strprintf("%d", value));
}
void dbpool::query::addField(char* text, bool comma, int value, int nullmarker) {
  append(text, comma, value == nullmarker ? "NULL" : strprintf("%d", value));
}
void dbpool::query::addField(char* text, bool comma, double value) {
  append(text, comma, fixed(2, value));
}
void dbpool::query::addField(char* text, bool comma, int precision, double value) {
  append(text, comma, fixed(precision, value));
}
void dbpool::query::addField(char* text, bool comma, dbtime value, int dbtype) {
  append(text, comma, date(value.t, dbtype));
}
void dbpool::query::addField(char* text, bool comma, dbtime value) {
  append(text, comma, date(value.t, dbm()));
}

int dbpool::query::addField(char* buf, int size, int& pos, bool comma) {
  return append(buf, size, pos, comma, "NULL");
}

int dbpool::query::addField(char* buf, int size, int& pos, bool comma, const char* value, int max) {
  if (!value) return append(buf, size, pos, comma, "NULL");
  const dbconn* c = dialect();
  std::string lit;
  // Room for the whole value as a literal, whatever the maximum lets through.
  if (!c || !literal(*c, value, strlen(value), lit)) return -1;
  const size_t whole = (comma ? 1 : 0) + lit.size() + 1;
  if (pos < 0 || pos >= size || whole > static_cast<size_t>(size - pos)) return -1;
  if (!literal(*c, value, max <= 0 ? 0 : cutlength(*c, value, max), lit)) return -1;
  return append(buf, size, pos, comma, lit);
}

int dbpool::query::addField(char* buf, int size, int& pos, bool comma, const char* value) {
  return value ? addField(buf, size, pos, comma, value, static_cast<int>(strlen(value)) + 1)
               : addField(buf, size, pos, comma);
}

int dbpool::query::addField(char* buf, int size, int& pos, bool comma, int precision,
                            double value) {
  return append(buf, size, pos, comma, fixed(precision, value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, double value) {
  return append(buf, size, pos, comma, fixed(2, value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, dbtime value, int dbtype) {
  return append(buf, size, pos, comma, date(value.t, dbtype));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, dbtime value) {
  return append(buf, size, pos, comma, date(value.t, dbm()));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, int64_t value) {
  return append(buf, size, pos, comma, strprintf("%" PRId64, value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, int64_t value,
                            int64_t nullmarker) {
  return append(buf, size, pos, comma, value == nullmarker ? "NULL" : strprintf("%" PRId64, value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, unsigned int value) {
  return append(buf, size, pos, comma, strprintf("%u", value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, unsigned int value,
                            unsigned int nullmarker) {
  return append(buf, size, pos, comma, value == nullmarker ? "NULL" : strprintf("%u", value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, int value) {
  return append(buf, size, pos, comma, strprintf("%d", value));
}
int dbpool::query::addField(char* buf, int size, int& pos, bool comma, int value, int nullmarker) {
  return append(buf, size, pos, comma, value == nullmarker ? "NULL" : strprintf("%d", value));
}

char* dbpool::query::datetext(time_t t, char* buf) { return dbpool::datetext(t, buf, dbm()); }
const char* dbpool::query::sqlfunction(int kind) { return dbpool::sqlfunction(kind, dbm()); }
