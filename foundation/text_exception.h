// The one exception type of the system: construction and start-up failures and the texts of
// the settings validation travel as a text_exception that owns its message, fixed or formatted.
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
