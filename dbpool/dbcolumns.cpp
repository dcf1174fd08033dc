// Result columns: described once into the connection's column table, bound to buffers the pool
// owns and read by name; or read by number straight from the current row.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dbpool/dbpool.h"
#include "dbpool/dbpool_internal.h"
#include "foundation/aacontext.h"
#include "foundation/contract.h"

namespace {

// Describes, binds and reads the columns of a statement's result. SQLDescribe fills the
// connection's column table with one dbcol per distinct name, SQLBindAny gives a dbcol its buffer
// and hands that to the driver, and the readers by name convert what a fetch left there. Reads by
// number go through getdata and need neither table nor binding. Driver calls run inside db_call
// and exchange their values through the connection's io record, because a timed-out call can still
// be running; once c.cut is set, the table and that record must be left alone.
constexpr int MAX_COLUMN_SIZE = 32768;

// Bytes a value of the buffer type needs at least; text room for any number.
size_t ctypesize(SWORD type) {
  // The result is only a lower bound: SQLBindAny takes the larger of it and the described column
  // size. Binary data therefore adds nothing of its own.
  switch (type) {
    case SQL_C_LONG: return sizeof(SQLINTEGER);
    case SQL_C_SBIGINT: return sizeof(SQLBIGINT);
    case SQL_C_DOUBLE: return sizeof(SQLDOUBLE);
    case SQL_C_TYPE_TIMESTAMP: return sizeof(TIMESTAMP_STRUCT);
    case SQL_C_BINARY: return 0;
    default: return 40;
  }
}

// The column's name (however long), type, size and digits into the record's io; false when the
// driver cannot describe it. The PostgreSQL driver may ask the server here.
bool describe(dbconn& c, const dbbound& b, int number) {
  // The lambda captures number by value and writes only into c.io, since it may still run after
  // this function has returned on a time-out.
  return succeeded(db_call(c, b, [&c, number] {
    c.io.buf.assign(256, 0);
    for (;;) {
      SQLSMALLINT len = 0, nullable = 0;
      SQLRETURN rc =
          SQLDescribeCol(c.hstmt, number, reinterpret_cast<SQLCHAR*>(c.io.buf.data()),
                         c.io.buf.size(), &len, &c.io.type, &c.io.size, &c.io.digits, &nullable);
      if (!succeeded(rc)) return rc;
      // len is the full name length even when the name was cut. A 300-character name fails this
      // test against 256 bytes, the buffer grows to 301, and the second pass succeeds because 300
      // < 301. The strict comparison leaves room for the NUL.
      if (len < static_cast<SQLSMALLINT>(c.io.buf.size())) {
        c.io.name.assign(c.io.buf.data());
        return rc;
      }
      c.io.buf.assign(len + 1, 0);
    }
  }));
}

// Converts according to the type the column was bound with, not its SQL type. The caller has to
// rule out SQL NULL first. A double loses its fraction (2.9 gives 2), and text is parsed up to the
// first character that is no digit, so "12.7" gives 12.
int64_t asint64(const dbcol& col) {
  switch (col.ctype) {
    case SQL_C_LONG: {
      SQLINTEGER v;
      memcpy(&v, col.data, sizeof v);
      return v;
    }
    case SQL_C_SBIGINT: {
      SQLBIGINT v;
      memcpy(&v, col.data, sizeof v);
      return v;
    }
    case SQL_C_DOUBLE: {
      SQLDOUBLE v;
      memcpy(&v, col.data, sizeof v);
      return static_cast<int64_t>(v);
    }
    default: return strtoll(col.data, nullptr, 10);
  }
}

// Text is parsed here and not through asint64, which would turn "2.5" into 2. Integer buffers do
// take that route; values beyond 2^53 may be rounded.
double asdouble(const dbcol& col) {
  if (col.ctype == SQL_C_DOUBLE) {
    SQLDOUBLE v;
    memcpy(&v, col.data, sizeof v);
    return v;
  }
  if (col.ctype == SQL_C_CHAR || col.ctype == SQL_C_DEFAULT) return strtod(col.data, nullptr);
  return static_cast<double>(asint64(col));
}

// The result's column table, described first when there is none; null when it cannot be had,
// also after a time-out in the description (the table is then the position's thread's to free).
aaContext* columntable(dbpool* dp, int index) {
  dbconn& c = *dp->pool[index];
  // The return code is not looked at: a table with only some of the columns is still handed out,
  // unless the connection was cut.
  if (!c.aaCols) dp->SQLDescribe(index);
  return c.cut ? nullptr : c.aaCols;
}
}  // namespace

// ---- by pool index -----------------------------------------------------------------------

int dbpool::SQLDescribe(int index) {
  // Returns 0 or -1. The old table is dropped first, so no dbcol pointer obtained earlier may be
  // used after this call.
  if (index < 0 || index >= total || !pool[index] || !pool[index]->status) return -1;
  dbconn& c = *pool[index];
  c.freecols();
  c.aaCols = db_newcols();
  if (!c.aaCols) return -1;
  const dbbound b = callbound(c, "to the description of the result");
  if (!succeeded(db_call(c, b, [&c] { return SQLNumResultCols(c.hstmt, &c.io.count); }))) return -1;
  const int count = c.io.count;
  int rc = 0;
  for (int i = 1; i <= count; i++) {
    // The first column that cannot be described ends the loop; those before it stay in the table
    // and rc is not changed.
    if (!describe(c, b, i)) break;
    // Copied out of io because the next describe call overwrites these fields.
    const std::string name = c.io.name;
    const SQLSMALLINT type = c.io.type;
    const SQLULEN size = c.io.size;
    auto* col = new (std::nothrow) dbcol;
    if (!col) {
      rc = -1;
      continue;
    }
    // The position in the result, counted with dropped duplicates. For id, Name, NAME, body, the
    // third is dropped and body still gets 4, the number SQLBindCol needs.
    col->number = i;
    col->sqltype = type;
    // Drivers give 0 (or nothing sensible) for unbounded types.
    col->size = size == 0 || size > MAX_COLUMN_SIZE ? MAX_COLUMN_SIZE : static_cast<int>(size);
    if (aa_get(c.aaCols, name.c_str())) {
      delete col;  // the first column of a name keeps it
      continue;
    }
    // The key must be copied, as name lives for one pass only. The table owns col once this
    // succeeds; on failure it has to be deleted here.
    if (aa_set(c.aaCols, name.c_str(), col, AA_COPYKEY | AA_OWNVAL) < 0) {
      delete col;
      rc = -1;
    }
  }
  // Set aside in the middle: the table is the position's thread's to free, not a result.
  return c.cut ? -1 : rc;
}

// Returns 0, -1 for a missing column, failed description or failed binding, and -2 when memory
// runs out. Binding again with another type is allowed and reuses the buffer if it is large
// enough.
int dbpool::SQLBindAny(int index, const char* name, SWORD type) {
  if (index < 0 || index >= total || !name || !pool[index]) return -1;
  dbconn& c = *pool[index];
  if (!columntable(this, index)) return -1;  // a time-out is the failure
  auto* col = static_cast<dbcol*>(aa_get(c.aaCols, name));
  char text[256];
  if (!col) {
    snprintf(text, sizeof text, "[dbpool] Column '%.128s' missing from result set", name);
    c.setfailure("IM000", 0, text);
    return -1;
  }
  // A VARCHAR(20) bound as text needs max(20, 40) + 8 = 48 bytes, of which the driver is told 47.
  // A column at the size limit gets 32768 + 8 = 32776. Longer values do not fit and are cut by the
  // driver.
  const size_t need = std::max(static_cast<size_t>(col->size), ctypesize(type)) + 8;
  if (!col->data || col->alloc < need) {
    char* data = static_cast<char*>(calloc(need, 1));
    if (!data) return -2;
    // The old buffer goes only after the new one exists, so running out of memory leaves the
    // column as it was.
    free(col->data);
    col->data = data;
    col->alloc = need;
  }
  col->ctype = type;
  col->ind = 0;
  // One byte less than the buffer: a text value always ends in a NUL.
  if (succeeded(db_call(c, callbound(c, "to the binding of a column"), [&c, col, type] {
        // The driver keeps both addresses, data and ind, and writes to them at each fetch. The
        // dbcol must therefore stay in place for as long as the binding is in use.
        return SQLBindCol(c.hstmt, col->number, type, col->data,
                          static_cast<SQLLEN>(col->alloc - 1), &col->ind);
      })))
    return 0;
  snprintf(text, sizeof text, "[dbpool] Error binding column: %.128s", name);
  c.diag(SQL_HANDLE_STMT, c.hstmt, text);
  return -1;
}

// One column that fails does not stop the others; any failure, also the -2 of SQLBindAny, comes
// back as -1.
int dbpool::SQLBindAll(int index, SWORD type) {
  if (index < 0 || index >= total || !pool[index]) return -1;
  dbconn& c = *pool[index];
  if (!columntable(this, index)) return -1;
  // The names are copied and the walk is closed before the first binding, because SQLBindAny works
  // on the same table and may lose it to a time-out.
  std::vector<std::string> names;
  void* v;
  aa_first(c.aaCols, nullptr);
  for (char* n; (n = aa_next(c.aaCols, &v)) != nullptr;) names.emplace_back(n);
  aa_done(c.aaCols);
  int rc = 0;
  for (const auto& n : names)
    if (SQLBindAny(index, n.c_str(), type) != 0) rc = -1;
  return rc;
}

// Null means an unknown column or SQL NULL. The pointer leads into the pool's own buffer, so the
// caller must not free it and the next fetch overwrites it. A column that is known but was never
// bound breaks the contract.
char* dbpool::SQLGet(int index, const char* name) {
  CONTRACT(index != DBC_NONE && name != nullptr && pool[index]->aaCols != nullptr);
  auto* col = static_cast<dbcol*>(aa_get(pool[index]->aaCols, name));
  if (!col) return nullptr;
  CONTRACT(col->data != nullptr);
  return col->ind == SQL_NULL_DATA ? nullptr : col->data;
}

// Unlike SQLGet, this returns the buffer for SQL NULL too; its bytes then say nothing about the
// current row.
void* dbpool::SQLGetPointer(int index, const char* name) {
  CONTRACT(index != DBC_NONE && name != nullptr && pool[index]->aaCols != nullptr);
  auto* col = static_cast<dbcol*>(aa_get(pool[index]->aaCols, name));
  if (!col) return nullptr;
  CONTRACT(col->data != nullptr);
  return col->data;
}

// ---- on a query --------------------------------------------------------------------------

#define COLUMN_CONTRACT() \
  CONTRACT(dp != nullptr && connection >= 0 && dp->pool[connection]->status == true)
// Kept apart from COLUMN_CONTRACT because some methods work without a table or build it on demand.
// Those using this macro need an earlier description or binding.
#define TABLE_CONTRACT() CONTRACT(dp->pool[connection]->aaCols != nullptr)

// The common step of the readers by name: null for an unknown name, a broken contract for a column
// that was not bound.
dbcol* dbpool::query::column(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  TABLE_CONTRACT();
  auto* col = static_cast<dbcol*>(aa_get(conn().aaCols, name));
  if (col) CONTRACT(col->data != nullptr);
  return col;
}

// Asks the driver and not the table, so columns dropped for a duplicate name are counted as well.
// Returns -1 on failure.
int dbpool::query::colcount() {
  COLUMN_CONTRACT();
  dbconn& c = conn();
  return succeeded(db_call(c, dp->callbound(c, "to the description of the result"),
                           [&c] { return SQLNumResultCols(c.hstmt, &c.io.count); }))
             ? c.io.count
             : -1;
}

// Describes the column afresh by its number, without the table. The older date and time codes are
// folded into SQL_TYPE_TIMESTAMP; the variants by name return the stored code unchanged. 0 means
// failure.
int dbpool::query::colType(int column) {
  COLUMN_CONTRACT();
  dbconn& c = conn();
  if (!describe(c, dp->callbound(c, "to the description of the result"), column)) return 0;
  const int type = c.io.type;
  return type == SQL_DATE || type == SQL_TIME || type == SQL_TIMESTAMP ? SQL_TYPE_TIMESTAMP : type;
}

namespace {
// Builds the table if needed, so its callers work straight after a query is executed. Null does
// not tell a missing column from a failed description.
dbcol* lookup(dbpool* dp, int connection, const char* name) {
  aaContext* cols = columntable(dp, connection);
  return cols ? static_cast<dbcol*>(aa_get(cols, name)) : nullptr;
}
}  // namespace

int dbpool::query::colType(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  dbcol* col = lookup(dp, connection, name);
  return col ? col->sqltype : 0;
}

// Needs an existing table, unlike the variant without text. The text is a constant that the caller
// must neither change nor free. A code outside the list gives "N/A", a missing column "Unknown"
// and 0.
int dbpool::query::colType(const char* name, char*& type) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  TABLE_CONTRACT();
  auto* col = static_cast<dbcol*>(aa_get(conn().aaCols, name));
  const int t = col ? col->sqltype : 0;
  const char* text = "N/A";
  switch (t) {
    case 0: text = "Unknown"; break;
    case SQL_CHAR: text = "char"; break;
    case SQL_NUMERIC: text = "numeric"; break;
    case SQL_DECIMAL: text = "decimal"; break;
    case SQL_INTEGER: text = "integer"; break;
    case SQL_SMALLINT: text = "smallint"; break;
    case SQL_FLOAT: text = "float"; break;
    case SQL_REAL: text = "real"; break;
    case SQL_DOUBLE: text = "double"; break;
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP: text = "datetime"; break;
    case SQL_VARCHAR: text = "varchar"; break;
    case SQL_BIT: text = "bit"; break;
    case SQL_TINYINT: text = "tinyint"; break;
    case SQL_BIGINT: text = "bigint"; break;
  }
  type = const_cast<char*>(text);
  return t;
}

// The size is the one stored by SQLDescribe, at most MAX_COLUMN_SIZE, and not the length of a
// current value. -1 means no such column.
int dbpool::query::colSize(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  dbcol* col = lookup(dp, connection, name);
  return col ? col->size : -1;
}

// Differs from colSize in two ways: the table must exist already, and a missing column gives 0.
int dbpool::query::getSize(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  TABLE_CONTRACT();
  auto* col = static_cast<dbcol*>(aa_get(conn().aaCols, name));
  return col ? col->size : 0;
}

bool dbpool::query::colExists(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  return lookup(dp, connection, name) != nullptr;
}

bool dbpool::query::quoted(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  TABLE_CONTRACT();
  auto* col = static_cast<dbcol*>(aa_get(conn().aaCols, name));
  if (!col) return false;
  switch (col->sqltype) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP: return true;
    default: return false;
  }
}

// The table does not keep the digits, so the driver is asked again by column number. No table is
// built here: without one the answer is -1.
int dbpool::query::colScale(const char* name) {
  COLUMN_CONTRACT();
  CONTRACT(name != nullptr);
  dbconn& c = conn();
  auto* col = c.aaCols ? static_cast<dbcol*>(aa_get(c.aaCols, name)) : nullptr;
  if (!col) return -1;
  return describe(c, dp->callbound(c, "to the description of the result"), col->number)
             ? c.io.digits
             : -1;
}

// The position of the walk is kept in the table itself, so only one walk can run at a time. A
// bindAll between colFirst and colNext would disturb it.
const char* dbpool::query::colFirst() {
  COLUMN_CONTRACT();
  dbconn& c = conn();
  if (!columntable(dp, connection)) return nullptr;
  aa_first(c.aaCols, nullptr);
  return colNext();
}

const char* dbpool::query::colNext() {
  COLUMN_CONTRACT();
  TABLE_CONTRACT();
  dbconn& c = conn();
  char* name = aa_next(c.aaCols, nullptr);
  if (!name) aa_done(c.aaCols);
  return name;
}

int dbpool::query::bindAny(const char* name, SWORD type) {
  COLUMN_CONTRACT();
  return name ? dp->SQLBindAny(connection, name, type) : -1;
}
// The type chosen here decides how the readers treat the buffer: getInt0 and getDouble0 convert
// between numbers and text, while getDateTime and getDate accept only a column bound with
// bindDateTime.
int dbpool::query::bindChar(const char* name) { return bindAny(name, SQL_C_CHAR); }
int dbpool::query::bindInt(const char* name) { return bindAny(name, SQL_C_LONG); }
int dbpool::query::bindDouble(const char* name) { return bindAny(name, SQL_C_DOUBLE); }
int dbpool::query::bindInt64(const char* name) { return bindAny(name, SQL_C_SBIGINT); }
int dbpool::query::bindDateTime(const char* name) { return bindAny(name, SQL_C_TYPE_TIMESTAMP); }
int dbpool::query::bindBinary(const char* name) { return bindAny(name, SQL_C_BINARY); }

int dbpool::query::bindAllAny(SWORD type) {
  COLUMN_CONTRACT();
  return dp->SQLBindAll(connection, type);
}
int dbpool::query::bindAllChar() { return bindAllAny(SQL_C_CHAR); }
int dbpool::query::bindAll() { return bindAllAny(SQL_C_DEFAULT); }

// Returns the raw buffer, which is text only if the column was bound as text. For other types the
// result still serves as a test for SQL NULL.
char* dbpool::query::get(const char* name) {
  dbcol* col = column(name);
  return col && col->ind != SQL_NULL_DATA ? col->data : nullptr;
}

void* dbpool::query::getPointer(const char* name) {
  dbcol* col = column(name);
  return col ? col->data : nullptr;
}

// 0 stands for a missing column, SQL NULL and a real zero alike; get tells NULL from zero. The
// value is narrowed from 64 bits.
int dbpool::query::getInt0(const char* name) {
  dbcol* col = column(name);
  return col && col->ind != SQL_NULL_DATA ? static_cast<int>(asint64(*col)) : 0;
}

int64_t dbpool::query::getInt640(const char* name) {
  dbcol* col = column(name);
  return col && col->ind != SQL_NULL_DATA ? asint64(*col) : 0;
}

double dbpool::query::getDouble0(const char* name) {
  dbcol* col = column(name);
  return col && col->ind != SQL_NULL_DATA ? asdouble(*col) : 0;
}

time_t dbpool::query::getDateTime(const char* name) {
  dbcol* col = column(name);
  if (!col || col->ind == SQL_NULL_DATA || col->ctype != SQL_C_TYPE_TIMESTAMP) return 0;
  TIMESTAMP_STRUCT ts;
  // Copied because the buffer is plain char storage, not a TIMESTAMP_STRUCT object.
  memcpy(&ts, col->data, sizeof ts);
  return ts2time(ts, false);
}

time_t dbpool::query::getDate(const char* name) {
  dbcol* col = column(name);
  if (!col || col->ind == SQL_NULL_DATA || col->ctype != SQL_C_TYPE_TIMESTAMP) return 0;
  TIMESTAMP_STRUCT ts;
  memcpy(&ts, col->data, sizeof ts);
  return ts2time(ts, true);
}

SQLRETURN dbpool::query::getdata(int column, SWORD type, void* buf, SQLLEN length, SQLLEN& ind) {
  COLUMN_CONTRACT();
  CONTRACT(column >= 0);
  ind = 0;
  // Into the record's io first: the call may outlive the caller's buffer.
  dbconn& c = conn();
  // Zero-filled, so that the copy of the full length below never hands out bytes of an earlier
  // value.
  c.io.buf.assign(static_cast<size_t>(length > 0 ? length : 0), 0);
  c.io.n = 0;
  SQLRETURN rc = db_call(c, dp->callbound(c, "to the reading of a value"), [&c, column, type] {
    return SQLGetData(c.hstmt, static_cast<SQLUSMALLINT>(column), type, c.io.buf.data(),
                      static_cast<SQLLEN>(c.io.buf.size()), &c.io.n);
  });
  // After a time-out the call may still be writing to io, so nothing is copied: buf keeps its
  // contents and ind stays 0.
  if (c.cut) return rc;
  ind = c.io.n;
  if (length > 0) memcpy(buf, c.io.buf.data(), static_cast<size_t>(length));
  return rc;
}

namespace {
// What a by-number text or binary read placed in the buffer; a cut value is flagged 01004.
int placed(dbconn& c, SQLRETURN rc, SQLLEN ind, int room) {
  if (!succeeded(rc)) {
    c.diag(SQL_HANDLE_STMT, c.hstmt, "[dbpool] SQLGetData Failed");
    return -1;
  }
  // SQL NULL and an empty value both give 0.
  if (ind == SQL_NULL_DATA) return 0;
  // For text of 5000 characters read into 100 bytes, room is 99 and ind 5000, so 99 is returned.
  if (rc == SQL_SUCCESS_WITH_INFO || ind == SQL_NO_TOTAL || ind > room) {
    // If the driver left no 01004 of its own, one is set, so callers can rely on that state to
    // notice a cut value.
    if (!c.readdiag(SQL_HANDLE_STMT, c.hstmt) || strcmp(c.sqlstate, "01004") != 0)
      c.setfailure("01004", 0, "[dbpool] String data, right truncated");
    return room;
  }
  return static_cast<int>(ind);
}
}  // namespace

int dbpool::query::get(int column, char* buf, int length) {
  CONTRACT(buf != nullptr && length > 0);
  SQLLEN ind;
  SQLRETURN rc = getdata(column, SQL_C_CHAR, buf, length, ind);
  // getdata may have left buf untouched, and old text in it must not pass for a value.
  if (!succeeded(rc) || ind == SQL_NULL_DATA) buf[0] = '\0';
  int n = placed(conn(), rc, ind, length - 1);
  if (n >= 0) buf[n] = '\0';
  return n;
}

// No NUL is added, so the whole length is usable and only the returned count tells where the data
// ends.
int dbpool::query::getBinary(int column, char* buf, int length) {
  CONTRACT(buf != nullptr && length > 0);
  SQLLEN ind;
  SQLRETURN rc = getdata(column, SQL_C_BINARY, buf, length, ind);
  return placed(conn(), rc, ind, length);
}

// Needs no binding or table. A failed read and SQL NULL both give 0.
int dbpool::query::getInt0(int column) {
  SQLINTEGER v = 0;
  SQLLEN ind;
  return succeeded(getdata(column, SQL_C_LONG, &v, sizeof v, ind)) && ind != SQL_NULL_DATA ? v : 0;
}

int64_t dbpool::query::getInt640(int column) {
  SQLBIGINT v = 0;
  SQLLEN ind;
  return succeeded(getdata(column, SQL_C_SBIGINT, &v, sizeof v, ind)) && ind != SQL_NULL_DATA ? v
                                                                                              : 0;
}

double dbpool::query::getDouble0(int column) {
  SQLDOUBLE v = 0;
  SQLLEN ind;
  return succeeded(getdata(column, SQL_C_DOUBLE, &v, sizeof v, ind)) && ind != SQL_NULL_DATA ? v
                                                                                             : 0;
}

time_t dbpool::query::getDateTime(int column) {
  TIMESTAMP_STRUCT ts{};
  SQLLEN ind;
  if (!succeeded(getdata(column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, ind)) ||
      ind == SQL_NULL_DATA)
    return 0;
  return ts2time(ts, false);
}
