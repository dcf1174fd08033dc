// The one exception type of the system: construction and start-up failures and the texts of
// the settings validation travel as a text_exception that owns its message, fixed or formatted.
//
// Which constructors throw it: a constructor that can fail for a reason outside the program
// (a file or path, a setting, a system resource: memory, descriptors, threads, events)
// throws text_exception with a text that the program can show or log, and nothing else
// leaves it; it throws only after releasing what it had acquired. A type that must also be
// made where throwing does not fit (C callbacks, failures that are routine) offers a static
// create() returning null for the same failures. Programming errors are contract checks
// (contract.h): they abort, never throw.
#pragma once

#include <exception>
#include <string>

class text_exception : public std::exception {
public:
  explicit text_exception(std::string text) : text_(std::move(text)) {}
  // printf-style constructor helper: text_exception::format("Error %d", n)
  static text_exception format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

private:
  std::string text_;
};
