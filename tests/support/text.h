// Text checks the tests share.
#pragma once
#include <string>

namespace testsupport {

// Whether `part` occurs in `text`: reads better in an expectation than find() != npos.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace testsupport
