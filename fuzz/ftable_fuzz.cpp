// Table files as another tool or a damaged disk may leave them, beside a copy NAME.bak of
// the same bytes: every row is read with all column types, then formatted back as rows;
// whatever the formatting accepts must read back the same, and reading never changes either
// file. First byte: bit 0 picks the delimiter (tab or 0xB0), the next bits the column count
// (1 to 8).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvix/ftable.h"

namespace {

// A scratch directory for the run, removed with its files when the process ends.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ftfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
  }
  ~Scratch() {
    for (const char* name : {"/in", "/in.bak", "/out", "/out.bak"}) unlink((dir + name).c_str());
    rmdir(dir.c_str());
  }
};

std::string scratch() {
  static Scratch s;
  return s.dir;
}

using Rows = std::vector<std::vector<std::string>>;

// With `own`, the file is one a table wrote: every row must read as the format says.
Rows readback(const std::string& path, int columns, const char* delimiter, bool own = false) {
  ftable t(path.c_str(), columns, delimiter);
  Rows rows;
  while (t.next()) {
    if (own && (t.rowproblem() != nullptr || !t.rowdelimited())) __builtin_trap();
    std::vector<std::string> row;
    for (int c = 1; c <= columns; c++) {
      char* v = nullptr;
      int i;
      unsigned u;
      long l;
      t.getcol(c, i);
      t.getcol(c, u);
      t.getcol(c, l);
      t.getcol(c, v);
      row.push_back(v ? std::string("=") + v : std::string("-"));
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* delimiter = (data[0] & 1) ? "\t" : "\xB0";
  const int columns = 1 + ((data[0] >> 1) & 7);
  const std::string in = scratch() + "/in";
  const std::string out = scratch() + "/out";
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const std::string& path : {in, in + ".bak"}) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  unlink(out.c_str());

  Rows rows = readback(in, columns, delimiter);
  std::string text;
  bool accepted = true;
  for (const auto& row : rows) {
    std::vector<std::string> values;
    for (const std::string& v : row) values.push_back(v[0] == '=' ? v.substr(1) : std::string());
    accepted = ftable::formatrow(values, delimiter, text).empty() && accepted;
  }
  for (const std::string& path : {in, in + ".bak"}) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string now;
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) now.append(buf, n);
    if (f) fclose(f);
    if (now != bytes) __builtin_trap();  // reading changed or removed a file
  }
  if (accepted) {
    FILE* f = fopen(out.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Empty texts are written as absent, as the format defines.
    for (auto& row : rows)
      for (auto& v : row)
        if (v == "=") v = "-";
    if (readback(out, columns, delimiter, true) != rows) __builtin_trap();
  }
  return 0;
}
