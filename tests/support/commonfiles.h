// Common settings files as people and editors write them: the administrator password line in
// every spelling (letter case, blanks and tabs before the key and around "="), line end,
// text encoding and section placement, and lines that only look like it (comments, other
// keys). Generated, so that a test covers every combination instead of a few examples.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct commonfile {
  std::string name;   // what the row is, for a failure message
  std::string bytes;  // the file
  bool haskey;        // whether a person reads a password line in it
};

// The ASCII text in one of the encodings of commonfile_encodings().
inline std::string commonfile_encode(const std::string& text, size_t encoding) {
  struct form {
    size_t width;
    bool big;
    bool bom;
  };
  static const form forms[] = {{1, false, false}, {1, false, true}, {2, false, true},
                               {2, false, false}, {2, true, true},  {2, true, false},
                               {4, false, true},  {4, true, true},  {4, false, false}};
  const form& f = forms[encoding];
  std::string out;
  auto put = [&](unsigned long c) {
    if (f.width == 1) {
      out += static_cast<char>(c);
      return;
    }
    for (size_t k = 0; k < f.width; k++) {
      size_t shift = 8 * (f.big ? f.width - 1 - k : k);
      out += static_cast<char>((c >> shift) & 0xFF);
    }
  };
  if (f.bom) {
    if (f.width == 1)
      out += "\xEF\xBB\xBF";
    else
      put(0xFEFF);
  }
  for (unsigned char c : text) put(c);
  return out;
}

inline const std::vector<std::string>& commonfile_encodings() {
  static const std::vector<std::string> names = {"UTF-8",        "UTF-8 BOM",    "UTF-16LE BOM",
                                                 "UTF-16LE",     "UTF-16BE BOM", "UTF-16BE",
                                                 "UTF-32LE BOM", "UTF-32BE BOM", "UTF-32LE"};
  return names;
}

// A file holding `line` (without line end) in the given section placement.
inline std::string commonfile_place(const std::string& line, const std::string& eol,
                                    size_t placement) {
  switch (placement) {
    case 0:  // before any header
      return line + eol + "Other=1" + eol;
    case 1: return "[]" + eol + line + eol;
    case 2: return "[ ]" + eol + "; by hand" + eol + line + eol;
    case 3:  // a second [] section
      return "[]" + eol + "A=1" + eol + "[Other]" + eol + "B=2" + eol + "[]" + eol + line + eol;
    case 4: return "[Other]" + eol + line;  // the last line without a line end
    default: return " [ ] " + eol + "\t" + line + eol;
  }
}
constexpr size_t commonfile_placements = 6;

// Every combination of key spelling, blanks and line end, in every encoding and placement:
// several thousand files. `stride` takes every stride-th one (1: all), always keeping each
// encoding, line end and placement.
inline std::vector<commonfile> commonfiles_with_key(size_t stride = 1) {
  static const char* const keys[] = {"WCPassword", "wcpassword", "WCPASSWORD", "wCpAsSwOrD"};
  static const char* const before[] = {"", " ", "\t", " \t "};
  static const char* const around[] = {"=", " =", "= ", " = ", "\t=\t", "\t= ", "  =  "};
  static const char* const eols[] = {"\n", "\r\n", "\r"};
  std::vector<commonfile> rows;
  size_t i = 0;
  for (size_t enc = 0; enc < commonfile_encodings().size(); enc++)
    for (const char* eol : eols)
      for (size_t place = 0; place < commonfile_placements; place++)
        for (const char* key : keys)
          for (const char* b : before)
            for (const char* a : around) {
              if (i++ % stride != 0) continue;
              std::string line = std::string(b) + key + a + "pw";
              rows.push_back({commonfile_encodings()[enc] +
                                  " eol=" + (eol[0] == '\r' ? eol[1] ? "CRLF" : "CR" : "LF") +
                                  " place=" + std::to_string(place) + " line='" + line + "'",
                              commonfile_encode(commonfile_place(line, eol, place), enc), true});
            }
  return rows;
}

// Files without a password line: comments, longer or shorter key names, empty files, in every
// encoding, line end and placement.
inline std::vector<commonfile> commonfiles_without_key() {
  static const char* const lines[] = {"; WCPassword=pw",  "#WCPassword=pw",  "\t;WCPassword = pw",
                                      "WCPasswordOld=pw", "XWCPassword=pw",  "Password=pw",
                                      "WCPass=pw",        "EKey=WCPassword", ""};
  static const char* const eols[] = {"\n", "\r\n", "\r"};
  std::vector<commonfile> rows;
  size_t i = 0;
  for (size_t enc = 0; enc < commonfile_encodings().size(); enc++)
    for (const char* eol : eols)
      for (size_t place = 0; place < commonfile_placements; place++) {
        std::string line = lines[i++ % (sizeof lines / sizeof *lines)];
        rows.push_back({commonfile_encodings()[enc] + " place=" + std::to_string(place) +
                            " line='" + line + "'",
                        commonfile_encode(commonfile_place(line, eol, place), enc), false});
      }
  rows.push_back({"empty", "", false});
  return rows;
}

}  // namespace testsupport
