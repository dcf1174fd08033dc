// Inside the HTTP client: reading a response's status line.
#pragma once

#include <string>

// For a response whose first line is "HTTP/... NNN reason": the status (three letters or
// digits, read as a number) and the reason without carriage returns. False for anything
// else, which the client hands back unchanged.
bool httpstatusline(const char* response, unsigned& status, std::string& reason);
